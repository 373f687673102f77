/*
 * Builds the JSON answers of the contact list and contact profile commands from contact counts,
 * contact activity and commitments read from the store. The store lock is taken first, and a set
 * busy flag fails the command. Rows are read while the lock is held; the profile builds its JSON
 * only after the lock's scope ends. Stored date texts become Unix seconds through a small
 * hand-written reader that tries RFC 3339, then a zone-less date and time, then a plain day. Day
 * texts also feed the profile's weekly histogram of at most 16 weeks.
 */
#include "app/ai/contacts.hpp"

#include <algorithm>
#include <limits>

#include "app/ai/commitment_bodies.hpp"
#include "app/state.hpp"
#include "libs/common/utf8.hpp"
#include "libs/mail-core/ics/ics_time.hpp"

namespace vyr {
namespace {

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kWeek = 7 * kDay;
constexpr std::int64_t kDormantSeconds = 3888000;  // 45 days
constexpr std::uint32_t kHistogramWeeks = 16;
// The profile searches at most this many contact rows for the address; an address beyond them is
// answered with zero counts.
constexpr std::uint32_t kProfileRows = 5000;
// Passed to contact_activity as the limit on conversations listed in a profile.
constexpr std::uint32_t kProfileThreads = 20;

// Answer given when the store lock reports itself busy.
AppError store_busy() { return AppError{"INTERNAL", "内部存储忙，请重试"}; }

// The counts of an address the store has not seen: the address, every count 0, no date.
store::ContactStat unseen(const std::string& address) {
  store::ContactStat s;
  s.addr = address;
  return s;
}

// A small cursor over a date text: fixed or bounded runs of digits and single characters.
struct Reader {
  std::string_view s;
  std::size_t pos = 0;

  bool done() const { return pos == s.size(); }
  // Consumes `c` only when it is the next character; otherwise the position stays where it was.
  bool take(char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  // Between min and max digits (as many as there are, up to max).
  std::optional<int> number(std::size_t min, std::size_t max) {
    std::size_t start = pos;
    int v = 0;
    while (pos < s.size() && pos - start < max && s[pos] >= '0' && s[pos] <= '9') v = v * 10 + (s[pos++] - '0');
    if (pos - start < min) {
      pos = start;
      return std::nullopt;
    }
    return v;
  }
};

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int days_in(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Year-month-day with a four-digit year (the 10 characters a stored date starts with), or the
// wider forms a month and day written with one digit take.
bool read_date(Reader& r, Civil& c, bool fixed_width) {
  auto y = r.number(4, 4);
  if (!y || !r.take('-')) return false;
  // With fixed_width false, "2026-3-5" is accepted; RFC 3339 input uses fixed width and needs "03"
  // and "05".
  auto m = r.number(fixed_width ? 2 : 1, 2);
  if (!m || !r.take('-')) return false;
  auto d = r.number(fixed_width ? 2 : 1, 2);
  // The month is range-checked before days_in runs, so kDays is only indexed with 1..12;
  // "2025-02-29" is rejected while "2024-02-29" passes.
  if (!d || *m < 1 || *m > 12 || *d < 1 || *d > days_in(*y, *m)) return false;
  c.year = *y, c.month = *m, c.day = *d;
  return true;
}

bool read_time(Reader& r, Civil& c, bool fixed_width) {
  const std::size_t min = fixed_width ? 2 : 1;
  auto h = r.number(min, 2);
  if (!h || !r.take(':')) return false;
  auto mi = r.number(min, 2);
  if (!mi || !r.take(':')) return false;
  auto s = r.number(min, 2);
  // A second of 60 is accepted and simply adds 60 seconds, landing on the next minute's first
  // second.
  if (!s || *h > 23 || *mi > 59 || *s > 60) return false;  // 60: a leap second
  c.hour = *h, c.minute = *mi, c.second = *s;
  return true;
}

std::int64_t seconds_of(const Civil& c) {
  const std::int64_t days =
      ics::days_from_civil(ics::CivilDate{c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)});
  // No zone is applied here: 1970-01-02 00:00:00 gives 86400.
  return days * kDay + c.hour * 3600 + c.minute * 60 + c.second;
}

std::optional<std::int64_t> read_rfc3339(std::string_view text) {
  Reader r{text};
  Civil c;
  if (!read_date(r, c, true)) return std::nullopt;
  if (!(r.take('T') || r.take('t') || r.take(' '))) return std::nullopt;
  if (!read_time(r, c, true)) return std::nullopt;
  // Fraction digits are skipped and do not change the value, but a dot must be followed by at
  // least one digit.
  if (r.take('.')) {
    std::size_t start = r.pos;
    while (!r.done() && r.s[r.pos] >= '0' && r.s[r.pos] <= '9') ++r.pos;
    if (r.pos == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  // "Z" means offset 0, so nothing is done.
  if (r.take('Z') || r.take('z')) {
  } else if (!r.done() && (r.s[r.pos] == '+' || r.s[r.pos] == '-')) {
    const bool west = r.s[r.pos++] == '-';
    auto oh = r.number(2, 2);
    if (!oh || !r.take(':')) return std::nullopt;
    auto om = r.number(2, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // Example: "2026-03-05T08:00:00+08:00" gives offset 28800, which is subtracted below, so the
    // result is 00:00 UTC.
    offset = (*oh * 3600 + *om * 60) * (west ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // Trailing text after the zone rejects the whole text.
  if (!r.done()) return std::nullopt;
  return seconds_of(c) - offset;
}

std::optional<std::int64_t> read_date_time(std::string_view text, char separator) {
  Reader r{text};
  Civil c;
  // Single-digit fields are allowed and there is no zone, so the time is taken as UTC.
  if (!read_date(r, c, false) || !r.take(separator) || !read_time(r, c, false) || !r.done()) return std::nullopt;
  return seconds_of(c);
}

std::optional<std::int64_t> read_day(std::string_view text) {
  Reader r{text};
  Civil c;
  if (!read_date(r, c, false) || !r.done()) return std::nullopt;
  return seconds_of(c);
}

}  // namespace

std::int64_t parse_mail_date(std::string_view text) {
  const std::string_view t = utf8::trim(text);
  if (t.empty()) return 0;
  // RFC 3339 needs a zone, so "2026-03-05 14:00:00" fails it and is read by the next form instead.
  if (auto v = read_rfc3339(t)) return *v;
  if (auto v = read_date_time(t, ' ')) return *v;
  if (auto v = read_date_time(t, 'T')) return *v;
  if (auto v = read_day(t)) return *v;
  return 0;
}

std::int64_t week_start(std::int64_t t) {
  std::int64_t days = t / kDay;
  // Integer division truncates towards zero; t = -1 gives days 0, and this step makes it -1.
  if (t % kDay != 0 && t < 0) --days;  // towards minus infinity
  const std::int64_t weekday = ((days + 3) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
  // Example: t = -1 gives days -1 and weekday ((-1+3)%7+7)%7 = 2, so the result is -3 days
  // (1969-12-29, a Monday).
  return (days - weekday) * kDay;
}

std::vector<WeeklyCount> weekly_histogram(const std::vector<std::string>& days) {
  std::vector<std::int64_t> weeks;
  weeks.reserve(days.size());
  // Texts that read_day rejects are dropped before the span is measured.
  for (const auto& d : days)
    if (auto t = read_day(d)) weeks.push_back(week_start(*t));
  if (weeks.empty()) return {};
  const auto [oldest, newest] = std::minmax_element(weeks.begin(), weeks.end());
  // The span is capped at 15 weeks, so there are at most 16 buckets. With newest and oldest 20
  // weeks apart, first = newest minus 15 weeks.
  const std::int64_t span = std::min<std::int64_t>((*newest - *oldest) / kWeek, kHistogramWeeks - 1);
  const std::int64_t first = *newest - span * kWeek;
  std::vector<WeeklyCount> out;
  // Every week in the span gets a bucket, including weeks with no mail.
  for (std::int64_t i = 0; i <= span; ++i) out.push_back({first + i * kWeek, 0});
  for (std::int64_t w : weeks)
    if (w >= first) ++out[static_cast<std::size_t>((w - first) / kWeek)].count;
  return out;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  // On overflow only b's sign matters: subtracting a negative overflowed upwards, so the result is
  // held at max; otherwise it is held at min.
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

ContactRecency contact_recency(std::int64_t last_at, std::int64_t now) {
  // A missing date (0 from parse_mail_date) answers -1 days and not dormant.
  if (last_at < 1) return {};
  const std::int64_t elapsed = saturating_sub(now, last_at);
  // A last mail after `now` gives 0 days and not dormant. Exactly 3888000 s elapsed gives 45 days
  // and dormant.
  return {std::max<std::int64_t>(elapsed, 0) / kDay, elapsed >= kDormantSeconds};
}

json::Ordered contact_stats_json(const store::ContactStat& row) {
  json::Ordered o = json::Ordered::object();
  o["addr"] = row.addr;
  o["displayName"] = row.display_name;
  o["receivedCount"] = row.received;
  o["sentCount"] = row.sent;
  o["lastAt"] = parse_mail_date(row.last_at);
  o["threadCount"] = row.threads;
  o["attachmentCount"] = row.att;
  // Written empty, as the counts were read with an empty account id.
  o["accountId"] = "";
  return o;
}

CommandResponse contact_list(AppState& state, std::optional<std::uint32_t> limit) {
  // Without a limit 200 rows are listed; the limit must be between 1 and 2000.
  const std::uint32_t n = limit.value_or(200);
  if (n == 0 || n > 2000) return CommandResponse::failure({"INVALID_ARGUMENT", "limit 需在 1–2000"});
  auto [conn, marked] = state.store.lock();
  if (marked) return CommandResponse::failure(store_busy());
  auto rows = store::contact_stats(*conn, "", n);
  // A failed read answers STORAGE with the store error's text.
  if (!rows) return CommandResponse::failure({"STORAGE", rows.error().to_string()});
  json::Ordered list = json::Ordered::array();
  for (const auto& row : *rows) list.push_back(contact_stats_json(row));
  return CommandResponse::success(std::move(list));
}

CommandResponse contact_profile(AppState& state, std::string_view addr, std::int64_t now) {
  // The trimmed address is used for the search, the activity read and an unseen answer.
  const std::string address(utf8::trim(addr));
  if (address.empty()) return CommandResponse::failure({"INVALID_ARGUMENT", "地址不能为空"});

  store::ContactStat stat = unseen(address);
  std::vector<store::ThreadRow> threads;
  std::vector<std::string> days;
  std::vector<store::Commitment> commitments;
  {
    auto [conn, marked] = state.store.lock();
    if (marked) return CommandResponse::failure(store_busy());
    bool matched = false;
    // A failed contact_stats read is not reported; the address is then answered with zero counts.
    if (auto rows = store::contact_stats(*conn, "", kProfileRows)) {
      auto same = [&](const store::ContactStat& r) {
        // Only ASCII letters are folded, and ranges::equal also requires equal lengths.
        return std::ranges::equal(r.addr, address, [](char a, char b) {
          auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
          return fold(a) == fold(b);
        });
      };
      if (auto it = std::ranges::find_if(*rows, same); it != rows->end()) {
        stat = *it;
        matched = true;
      }
    }
    if (!matched) stat = unseen(address);
    // Activity is read with the address as typed, while commitments use stat.addr, which is the
    // stored spelling when a row matched. A failed read of either gives an empty list.
    store::ContactActivity activity = store::contact_activity(*conn, address, kProfileThreads);
    threads = std::move(activity.threads).value_or(std::vector<store::ThreadRow>{});
    days = std::move(activity.days);
    commitments = store::list_commitments_for_contact(*conn, stat.addr).value_or(std::vector<store::Commitment>{});
  }

  json::Ordered thread_list = json::Ordered::array();
  for (const auto& t : threads) {
    json::Ordered o = json::Ordered::object();
    o["key"] = t.subject_key;
    o["subject"] = t.subject;
    o["count"] = t.n;
    o["lastAt"] = parse_mail_date(t.last_at);
    o["lastMessageId"] = t.last_id;
    thread_list.push_back(std::move(o));
  }
  json::Ordered commitment_list = json::Ordered::array();
  // The profile lists every status; the page tells the pending ones (with their actions) by it.
  for (const auto& c : commitments) {
    json::Ordered o = commitment_to_json(c);
    o["status"] = c.status;
    commitment_list.push_back(std::move(o));
  }
  json::Ordered weekly = json::Ordered::array();
  for (const auto& w : weekly_histogram(days)) {
    json::Ordered o = json::Ordered::object();
    o["weekStart"] = w.week_start;
    o["count"] = w.count;
    weekly.push_back(std::move(o));
  }

  json::Ordered stat_json = contact_stats_json(stat);
  // Recency uses the parsed lastAt, so a stored date that cannot be read gives -1 and not dormant.
  const ContactRecency recency = contact_recency(stat_json["lastAt"].get<std::int64_t>(), now);
  json::Ordered profile = json::Ordered::object();
  profile["stat"] = std::move(stat_json);
  profile["daysSince"] = recency.days_since;
  profile["dormant"] = recency.dormant;
  profile["threads"] = std::move(thread_list);
  profile["commitments"] = std::move(commitment_list);
  profile["weekly"] = std::move(weekly);
  return CommandResponse::success(std::move(profile));
}

}  // namespace vyr
