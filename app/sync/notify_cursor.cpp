/*
 * Parses, writes and advances the per-inbox notification cursor kept as a setting.
 * update_notify_cursor reads the setting and compares each arrival with the old cursor to pick the
 * new unread ids. It then moves the cursor to the highest position seen and writes it back. The
 * InboxArrival overload only converts its input. Parsing and writing both sort and deduplicate
 * `seen`, so it can be binary-searched.
 */
#include "app/sync/notify_cursor.hpp"

#include <algorithm>
#include <iostream>
#include <limits>

#include "libs/common/json.hpp"
#include "libs/mail-core/storage/settings.hpp"

namespace vyr::sync {

namespace {

// Accepts signed integers and unsigned ones up to the int64 maximum; floats, strings and larger
// values are errors.
std::expected<std::int64_t, std::string> read_high(const json::Value& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::unexpected("high out of range");
    return static_cast<std::int64_t>(u);
  }
  return std::unexpected("high is not an integer");
}

std::expected<std::vector<std::string>, std::string> read_seen(const json::Value& v) {
  if (!v.is_array()) return std::unexpected("seen is not an array");
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return std::unexpected("seen holds a non-string");
    out.push_back(e.get<std::string>());
  }
  // Sorted and deduplicated so that update_notify_cursor can binary-search the old cursor's ids.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

std::expected<NotifyCursor, std::string> parse_notify_cursor(std::string_view text) {
  auto v = json::read(text);
  if (!v) return std::unexpected(v.error().display());
  NotifyCursor c;
  if (v->is_array()) {
    // The array form needs exactly two elements, [high, seen], and both must be valid.
    if (v->size() != 2) return std::unexpected("array form needs two elements");
    auto high = read_high((*v)[0]);
    if (!high) return std::unexpected(high.error());
    auto seen = read_seen((*v)[1]);
    if (!seen) return std::unexpected(seen.error());
    c.high = *high;
    c.seen = std::move(*seen);
    return c;
  }
  if (!v->is_object()) return std::unexpected("not an object");
  auto h = v->find("high");
  if (h == v->end()) return std::unexpected("missing field `high`");
  auto high = read_high(*h);
  if (!high) return std::unexpected(high.error());
  c.high = *high;
  // In the object form `seen` may be absent, in which case it stays empty.
  if (auto s = v->find("seen"); s != v->end()) {
    auto seen = read_seen(*s);
    if (!seen) return std::unexpected(seen.error());
    c.seen = std::move(*seen);
  }
  return c;
}

std::string write_notify_cursor(const NotifyCursor& cursor) {
  // Copied and normalised because the working cursor built by update_notify_cursor may hold
  // unsorted or repeated ids.
  std::vector<std::string> seen = cursor.seen;
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  json::Ordered o = json::Ordered::object();
  o["high"] = cursor.high;
  o["seen"] = seen;
  return json::write(o);
}

MailResult<std::vector<std::string>> update_notify_cursor(store::Connection& conn, std::string_view inbox_key,
                                                          const std::vector<CursorArrival>& arrivals) {
  const std::string key = std::string(kNotifyCursorPrefix) + std::string(inbox_key);
  auto stored = store::get_setting(conn, key);
  // A failed read returns the error without writing; a missing setting leaves `existed` false, so
  // a first check reports nothing.
  if (!stored) return std::unexpected(stored.error());

  bool existed = false;
  NotifyCursor old;
  if (*stored) {
    if (auto parsed = parse_notify_cursor(**stored)) {
      old = std::move(*parsed);
      existed = true;
    } else {
      // Start over from this check rather than failing every later check of the inbox.
      std::cerr << "[notify] unreadable notification cursor re-initialised: " << key << '\n';
    }
  }

  NotifyCursor working = old;
  std::vector<std::string> fresh;
  for (const auto& a : arrivals) {
    // Negative positions and empty ids are ignored entirely: they are neither reported nor
    // recorded.
    if (a.position < 0 || a.message_id.empty()) continue;
    // Newness is judged against the old cursor only, so arrival order does not matter.
    if (existed && a.unread && a.position >= old.high &&
        !std::binary_search(old.seen.begin(), old.seen.end(), a.message_id))
      fresh.push_back(a.message_id);
    // With old high 10 and seen [a], unread arrivals a@10, b@10 and c@12 make b and c fresh (a was
    // seen). The working cursor appends a and b at 10, then c raises it to high 12 with seen [c].
    if (a.position > working.high) {
      working.high = a.position;
      working.seen = {a.message_id};
    } else if (a.position == working.high) {
      working.seen.push_back(a.message_id);
    }
  }
  std::sort(fresh.begin(), fresh.end());
  fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());

  std::string text;
  try {
    text = write_notify_cursor(working);
  } catch (...) {
    return std::unexpected(MailError::Storage("Notification cursor encoding"));
  }
  // Written even when nothing is fresh, so that a first check still records the cursor.
  if (auto w = store::put_setting(conn, key, text); !w) return std::unexpected(w.error());
  return fresh;
}

MailResult<std::vector<std::string>> update_notify_cursor(store::Connection& conn, std::string_view inbox_key,
                                                          const std::vector<InboxArrival>& arrivals) {
  std::vector<CursorArrival> converted;
  converted.reserve(arrivals.size());
  // Positions are widened to int64 without any range check.
  for (const auto& a : arrivals) converted.push_back({a.message_id, static_cast<std::int64_t>(a.position), a.unread});
  return update_notify_cursor(conn, inbox_key, converted);
}

}  // namespace vyr::sync
