/*
 * Calendar commands over the events table. Each handler validates its arguments, takes the store
 * mutex and answers BUSY when it is marked, then queries or writes events and turns them into
 * interface JSON. Listing merges single events chosen by the window with repeating events moved to
 * their next occurrence. Saving builds a full user-confirmed event and keeps only the description,
 * rule and source message of an existing row. calendar_command_body binds each command name to its
 * handler, and every handler gets the current time clamped to at least 0.
 */
#include "app/ai/calendar_bodies.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include "app/state.hpp"
#include "libs/common/clock.hpp"
#include "libs/common/fnv1a.hpp"
#include "libs/common/utf8.hpp"
#include "libs/mail-core/ics/ics_scan.hpp"
#include "libs/mail-core/ics/occurrences.hpp"
#include "libs/mail-core/storage/envelopes.hpp"

namespace vyr {

json::Ordered event_to_json(const store::CalendarEvent& e) {
  json::Ordered o = json::Ordered::object();
  o["id"] = e.id;
  o["title"] = e.title;
  o["startAt"] = e.start_at;
  o["endAt"] = e.end_at ? json::Ordered(*e.end_at) : json::Ordered(nullptr);
  o["allDay"] = e.all_day;
  o["location"] = e.location;
  o["description"] = e.description;
  o["rrule"] = e.rrule;
  o["source"] = e.source;
  o["sourceMessage"] = e.source_message;
  o["confidence"] = e.confidence;
  o["confirmed"] = e.confirmed;
  o["remindMinutes"] = e.remind_minutes;
  o["muted"] = e.muted;
  o["approximate"] = e.approximate;
  o["createdAt"] = e.created_at;
  return o;
}

namespace calendar {
namespace {

constexpr std::int64_t kDefaultSpan = 2592000;   // 30 days
constexpr std::int64_t kLookBack = 34560000;     // 400 days
constexpr std::uint32_t kListOccurrences = 64;

CommandResponse invalid(std::string text) { return CommandResponse::failure({"INVALID_ARGUMENT", std::move(text)}); }
CommandResponse busy() { return CommandResponse::failure(store::store_busy_app_error()); }
CommandResponse mail_failure(const MailError& e) { return CommandResponse::failure(app_error_from_mail(e)); }

bool blank(std::string_view s) { return utf8::trim(s).empty(); }

json::Ordered events_json(const std::vector<store::CalendarEvent>& events) {
  json::Ordered list = json::Ordered::array();
  for (const auto& e : events) list.push_back(event_to_json(e));
  return list;
}

std::int64_t minus_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // Only a result below the int64 range can occur here, since b is a positive constant. For
  // example, from near INT64_MIN minus the look-back saturates to INT64_MIN instead of wrapping.
  if (__builtin_sub_overflow(a, b, &out)) return std::numeric_limits<std::int64_t>::min();
  return out;
}

// A fresh "ev-" id: the seed joins the title, the start, the time and a per-process counter, so two
// events saved in the same second with the same title still differ.
std::string generated_event_id(const EventDraft& d, std::int64_t now) {
  // Shared by all threads. fetch_add gives each call its own number even when saves run at the
  // same time.
  static std::atomic<std::uint64_t> counter{0};
  const std::string start = std::to_string(d.start_at);
  const std::string at = std::to_string(now) + ":" + std::to_string(Clock::system().now_millis());
  const std::string n = std::to_string(counter.fetch_add(1));
  return fnv1a_fields_id("ev-", {d.title, start, at, n});
}

}  // namespace

CommandResponse events_list(store::StoreMutex& store, std::optional<std::int64_t> from_arg,
                            std::optional<std::int64_t> until_arg, std::optional<std::uint32_t> limit_arg,
                            std::int64_t now) {
  // With no arguments, the window runs from now to now plus 30 days, and the end saturates at
  // INT64_MAX rather than wrapping.
  const std::int64_t from = from_arg.value_or(now);
  std::int64_t until = 0;
  if (until_arg) until = *until_arg;
  else if (__builtin_add_overflow(now, kDefaultSpan, &until)) until = std::numeric_limits<std::int64_t>::max();
  const std::uint32_t limit = limit_arg.value_or(200);
  // The limit is checked before the lock is taken. Both 0 and 501 are refused.
  if (limit < 1 || limit > 500) return invalid("limit 需在 1–500");

  auto [guard, marked] = store.lock();
  if (marked) return busy();
  // Single events are chosen by the window itself; repeating events by their stored start with a
  // look-back, so that past single events can never crowd the window's own events out.
  auto singles = store::select_events(*guard, " WHERE rrule='' AND start_at >= ?1 AND start_at <= ?2 ORDER BY start_at ASC LIMIT ?3",
                               {from, until, limit});
  auto repeating = store::select_events(*guard, " WHERE rrule<>'' AND start_at >= ?1 AND start_at <= ?2 ORDER BY start_at ASC",
                                 {minus_saturating(from, kLookBack), until});
  // When either query fails, the answer is a successful empty list, not an error.
  if (!singles || !repeating) return CommandResponse::success(json::Ordered::array());

  std::vector<store::CalendarEvent> kept = std::move(*singles);
  for (auto& e : *repeating) {
    // Each repeating event is moved to the first time that ics::event_occurrences gives from
    // `from`. When there is none, it keeps its stored start, and it is kept only if that start
    // lies inside the window.
    const auto next = ics::event_occurrences(e, from, kListOccurrences);
    if (!next.empty()) e.start_at = next.front();
    if (e.start_at >= from && e.start_at <= until) kept.push_back(std::move(e));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const store::CalendarEvent& a, const store::CalendarEvent& b) { return a.start_at < b.start_at; });
  // The singles query is already limited, but the repeating events added to it can exceed the
  // limit. After the sort, the latest entries are dropped: with 200 singles and 3 repeating
  // events, 200 remain.
  if (kept.size() > limit) kept.resize(limit);
  return CommandResponse::success(events_json(kept));
}

CommandResponse event_save(store::StoreMutex& store, const EventDraft& d, std::int64_t now) {
  const std::string_view title = utf8::trim(d.title);
  if (title.empty()) return invalid("标题不能为空");
  // Only the start is checked. end_at is stored as given.
  if (d.start_at < 1) return invalid("开始时间不合法");

  auto [guard, marked] = store.lock();
  if (marked) return busy();
  std::string id;
  if (d.id) {
    // A supplied id is used as it stands, so saving with it replaces any event that has that id.
    id = *d.id;
  } else {
    // A generated id never lands on an existing event.
    for (;;) {
      id = generated_event_id(d, now);
      auto found = store::get_event(*guard, id);
      // A failed lookup also ends the loop, so a store error cannot make it spin.
      if (!found || found->empty()) break;
    }
  }
  std::optional<store::CalendarEvent> existing;
  if (auto found = store::get_event(*guard, id); found && !found->empty()) existing = found->front();

  store::CalendarEvent e;
  e.id = id;
  e.title = std::string(title);
  e.start_at = d.start_at;
  e.end_at = d.end_at;
  e.all_day = false;
  e.location = d.location;
  // Of an existing row, only the description, rule and source message are kept. Every other field
  // is set again below.
  if (existing) {
    e.description = existing->description;
    e.rrule = existing->rrule;
    e.source_message = existing->source_message;
  }
  e.source = "user";
  e.confidence = 100;
  e.confirmed = true;
  // The reminder defaults to 15 minutes and is capped at kMaxRemindMinutes.
  e.remind_minutes = std::min(d.remind_minutes.value_or(15), kMaxRemindMinutes);
  e.muted = false;
  e.approximate = false;
  // created_at is set to the current time on every save, updates included, and is never negative.
  e.created_at = now < 0 ? 0 : now;
  if (auto w = store::upsert_event(*guard, e); !w) return mail_failure(w.error());
  return CommandResponse::success(event_to_json(e));
}

CommandResponse event_change(store::StoreMutex& store, EventChange change, const std::string& id, std::int64_t value) {
  if (blank(id)) return invalid("id 不能为空");
  auto [guard, marked] = store.lock();
  if (marked) return busy();
  MailResult<std::int64_t> n = 0;
  switch (change) {
    case EventChange::Delete: n = store::delete_event(*guard, id); break;
    case EventChange::RemindMinutes:
      n = store::set_event_remind_minutes(
          *guard, id, static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, kMaxRemindMinutes)));
      break;
    case EventChange::Muted: n = store::set_event_muted(*guard, id, value != 0); break;
    case EventChange::Confirmed: n = store::set_event_confirmed(*guard, id, value != 0); break;
  }
  if (!n) return mail_failure(n.error());
  // Answers true only when the store reports at least one affected row, so an unknown id answers
  // false.
  return CommandResponse::success(*n > 0);
}

CommandResponse schedule_hint(store::StoreMutex& store, std::string_view message_id) {
  const std::string_view id = utf8::trim(message_id);
  if (id.empty()) return invalid("message_id 不能为空");
  auto [guard, marked] = store.lock();
  if (marked) return busy();
  auto rows = store::events_by_source_message(*guard, id);
  // A failed query answers an empty list, the same as a message with no events.
  return CommandResponse::success(rows ? events_json(*rows) : json::Ordered::array());
}

CommandResponse schedule_scan_message(store::StoreMutex& store, std::string_view message_id, std::int64_t now) {
  const std::string_view id = utf8::trim(message_id);
  if (id.empty()) return invalid("message_id 不能为空");
  auto [guard, marked] = store.lock();
  if (marked) return busy();
  auto raw = store::get_message_raw(*guard, id);
  if (!raw) return mail_failure(raw.error());
  // A message that exists but has no downloaded raw body is refused with NOT_FOUND.
  if (!*raw) return CommandResponse::failure({"NOT_FOUND", "邮件原文未下载"});
  const std::string_view bytes(reinterpret_cast<const char*>((*raw)->data()), (*raw)->size());
  // Answers whatever ics::parse_ics stores for the message's raw bytes, stamped with the current
  // time clamped to at least 0.
  auto stored = ics::parse_ics(*guard, id, bytes, now < 0 ? 0 : now);
  if (!stored) return mail_failure(stored.error());
  return CommandResponse::success(*stored);
}

}  // namespace calendar

std::optional<CommandBody> calendar_command_body(std::string_view command) {
  using namespace calendar;
  // The time is read on each call, so every request sees its own current second, clamped to at
  // least 0.
  auto now = [] { return std::max<std::int64_t>(0, Clock::system().now_seconds()); };
  if (command == "ai_events_list")
    return CommandBody([now](CommandArgs&& a, Responder r) {
      r.resolve(events_list(a.state->store, a.opt_i64("from"), a.opt_i64("until"), a.opt_u32("limit"), now()));
    });
  if (command == "ai_event_save")
    return CommandBody([now](CommandArgs&& a, Responder r) {
      EventDraft d{a.opt_text("id"), a.text("title"), a.opt_i64("startAt").value_or(0), a.opt_i64("endAt"),
                   a.text("location"), a.opt_u32("remindMinutes")};
      r.resolve(event_save(a.state->store, d, now()));
    });
  struct Change {
    std::string_view name;
    EventChange change;
    std::string_view key;
  };
  // Each row gives a command, its change and the argument that carries the value. Delete has no
  // argument and always passes 0.
  static constexpr Change kChanges[] = {{"ai_event_delete", EventChange::Delete, ""},
                                        {"ai_event_set_remind", EventChange::RemindMinutes, "minutes"},
                                        {"ai_event_mute", EventChange::Muted, "muted"},
                                        {"ai_event_confirm", EventChange::Confirmed, "confirmed"}};
  for (const auto& c : kChanges) {
    if (command != c.name) continue;
    // The row is copied into the body. Its string_views refer to literals, so they stay valid.
    return CommandBody([c](CommandArgs&& a, Responder r) {
      std::int64_t value = 0;
      // The reminder reads a number that defaults to 0, and the other changes read a flag as 1 or
      // 0.
      if (c.change == EventChange::RemindMinutes) value = a.opt_u32(c.key).value_or(0);
      else if (!c.key.empty()) value = a.flag(c.key) ? 1 : 0;
      r.resolve(event_change(a.state->store, c.change, a.text("id"), value));
    });
  }
  if (command == "ai_schedule_hint")
    return CommandBody([](CommandArgs&& a, Responder r) { r.resolve(schedule_hint(a.state->store, a.text("messageId"))); });
  if (command == "ai_schedule_scan_message")
    return CommandBody([now](CommandArgs&& a, Responder r) {
      r.resolve(schedule_scan_message(a.state->store, a.text("messageId"), now()));
    });
  return std::nullopt;
}

}  // namespace vyr
