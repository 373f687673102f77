#include "app/ai/reminder_ticker.hpp"

#include <algorithm>
#include <ctime>
#include <limits>

#include "app/state.hpp"
#include "libs/common/runtime.hpp"
#include "libs/mail-core/ics/occurrences.hpp"
#include "libs/mail-core/storage/event_reminders.hpp"
#include "libs/mail-core/storage/events.hpp"

namespace vyr::reminders {
namespace {

constexpr std::int64_t kForgetAfter = 86400;

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

Reminder make_reminder(const store::CalendarEvent& e, std::int64_t start) {
  return Reminder{e.id, start, e.title.empty() ? std::string(kDefaultTitle) : e.title, reminder_body(start, e.location)};
}

}  // namespace

std::string reminder_body(std::int64_t start, std::string_view location) {
  const std::time_t t = static_cast<std::time_t>(start);
  std::tm local{};
  if (static_cast<std::int64_t>(t) != start || !localtime_r(&t, &local)) return "";
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%m-%d %H:%M", &local) == 0) return "";
  std::string out = buf;
  if (!location.empty()) {
    out += " \u00b7 ";
    out += location;
  }
  return out;
}

MailResult<std::vector<Reminder>> take_due_reminders(store::Connection& conn, std::int64_t now) {
  VYR_TRY(store::ensure_reminder_table(conn));
  const std::int64_t recent = sat_add(now, -kWindowSeconds);
  // Single events: the reminder time has come, and the event has not started yet or its reminder
  // time lies within the window (so a reminder of 0 minutes is still shown at its start).
  auto singles = store::select_event_schedules(conn,
                               " WHERE confirmed=1 AND muted=0 AND rrule=''\n"
                               "   AND start_at - remind_minutes*60 <= ?1\n"
                               "   AND (start_at > ?1 OR start_at - remind_minutes*60 > ?2)\n"
                               "   AND NOT EXISTS (SELECT 1 FROM ai_event_reminders r\n"
                               "                   WHERE r.event_id = ai_events.id AND r.occurrence_at = ai_events.start_at)\n"
                               " ORDER BY start_at ASC LIMIT ?3",
                               {now, recent, static_cast<std::int64_t>(kMaxPerCheck)});
  if (!singles) return std::unexpected(singles.error());
  auto shown = store::shown_reminders_after(conn, sat_add(recent, -1));
  if (!shown) return std::unexpected(shown.error());

  std::vector<Reminder> due;
  for (const auto& e : *singles) due.push_back(make_reminder(e, e.start_at));
  // Repeating events whose first reminder time has come, one row at a time: most have no
  // occurrence near, and none of them is kept.
  auto repeating = store::visit_event_schedules(
      conn, " WHERE confirmed=1 AND muted=0 AND rrule<>'' AND start_at - remind_minutes*60 <= ?1", {now},
      [&](const store::CalendarEvent& e) {
        const std::int64_t lead = static_cast<std::int64_t>(e.remind_minutes) * 60;
        // Occurrence starts in (lo, now + lead]: the reminder time has come and the occurrence has
        // not started, or its reminder time lies within the window.
        const std::int64_t lo = std::min(sat_add(recent, lead), now);
        const std::int64_t hi = sat_add(now, lead);
        for (std::int64_t start : ics::event_occurrences(e, sat_add(lo, 1), kOccurrencesPerEvent)) {
          if (start <= lo || start > hi) break;  // a rule without FREQ answers its start as it is
          if (!shown->contains({e.id, start})) due.push_back(make_reminder(e, start));
        }
      });
  if (!repeating) return std::unexpected(repeating.error());
  std::stable_sort(due.begin(), due.end(), [](const Reminder& a, const Reminder& b) { return a.start < b.start; });
  if (due.size() > kMaxPerCheck) due.resize(kMaxPerCheck);

  store::ShownReminders record;
  for (const auto& r : due) record.emplace(r.event_id, r.start);
  // Most checks find nothing: they write nothing either (old records go with the next write).
  if (!record.empty()) VYR_TRY(store::record_shown_reminders(conn, record, now, sat_add(now, -kForgetAfter)));
  return due;
}

std::size_t run_reminder_check(store::StoreMutex& store, Notifier& notifier, std::int64_t now) {
  std::vector<Reminder> due;
  {
    auto [guard, marked] = store.lock();
    if (marked) return 0;
    auto taken = take_due_reminders(*guard, now);
    if (!taken) return 0;  // nothing was recorded: the next check tries again
    due = std::move(*taken);
  }
  for (const auto& r : due) notifier.show(r.title, r.body);
  return due.size();
}

asio::awaitable<void> reminder_ticker(std::shared_ptr<AppState> state, std::shared_ptr<Notifier> notifier,
                                      const Clock& clock, std::chrono::milliseconds period,
                                      std::shared_ptr<const std::atomic<bool>> stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // Missed ticks are not made up one by one: the record of shown reminders covers the gap.
    next = std::max(next + period, std::chrono::steady_clock::now());
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    if (stop && stop->load()) co_return;
    auto check = [state, notifier, &clock] {
      run_reminder_check(state->store, *notifier, std::max<std::int64_t>(0, clock.now_seconds()));
    };
    co_await Runtime::shared().blocking(std::move(check));
  }
}

}  // namespace vyr::reminders
