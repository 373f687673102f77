// The reminder ticker: once a minute it finds the occurrences of confirmed, unmuted events whose
// reminder time has come, raises one desktop notification for each and records it, so that every
// occurrence of a repeating event is reminded of exactly once. A reminder missed while the computer
// slept or the application was closed is still shown at the next check if its event has not
// started yet.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "app/sync/notifier.hpp"
#include "libs/common/clock.hpp"
#include "libs/mail-core/storage/db.hpp"
#include "libs/mail-core/storage/store_lock.hpp"

namespace vyr {

struct AppState;

namespace reminders {

inline constexpr std::chrono::seconds kTickPeriod{60};
// A reminder whose time came this recently is shown even when its event has just started.
inline constexpr std::int64_t kWindowSeconds = 120;
inline constexpr std::size_t kMaxPerCheck = 50;
inline constexpr std::uint32_t kOccurrencesPerEvent = 8;
inline constexpr std::string_view kDefaultTitle = "日程提醒";

struct Reminder {
  std::string event_id;
  std::int64_t start = 0;  // the occurrence's start
  std::string title;
  std::string body;
  bool operator==(const Reminder&) const = default;
};

// "MM-DD HH:MM" of the start in local time, then " · " and the location when there is one; empty
// when the start has no local date.
std::string reminder_body(std::int64_t start, std::string_view location);

// The reminders due at `now` that were not shown before, earliest start first, at most
// kMaxPerCheck, recorded as shown. A store failure records nothing.
MailResult<std::vector<Reminder>> take_due_reminders(store::Connection& conn, std::int64_t now);

// One check: takes the due reminders under the store mutex, then shows them with the mutex
// released. Answers how many were shown (0 after a store failure or a marked mutex).
std::size_t run_reminder_check(store::StoreMutex& store, Notifier& notifier, std::int64_t now);

// Runs a check every `period`, the first one period after the start, until the process ends or
// `stop` (when given) is set; `clock` must outlive it.
asio::awaitable<void> reminder_ticker(std::shared_ptr<AppState> state, std::shared_ptr<Notifier> notifier,
                                      const Clock& clock, std::chrono::milliseconds period = kTickPeriod,
                                      std::shared_ptr<const std::atomic<bool>> stop = nullptr);

}  // namespace reminders
}  // namespace vyr
