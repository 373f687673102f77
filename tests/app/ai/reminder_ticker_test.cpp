// The reminder checks over a real store file with a recording notifier, and the ticker on the
// shared runtime.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app/ai/reminder_ticker.hpp"
#include "app/state.hpp"
#include "libs/mail-core/ics/ics_time.hpp"
#include "libs/mail-core/storage/events.hpp"
#include "libs/common/runtime.hpp"
#include "tests/app/dispatch/store_fixture.hpp"
#include "tests/libs/mail-core/ics/tz_scope.hpp"

namespace vyr::reminders {
namespace {

// One notification as the notifier received it; defaulted equality lets tests compare whole
// batches.
struct Shown {
  std::string title, body;
  bool operator==(const Shown&) const = default;
};

// Records notifications under a mutex, because in the ticker test show runs on a runtime thread
// while the test thread calls take.
class Recording final : public Notifier {
 public:
  void show(const std::string& title, const std::string& body) override {
    std::lock_guard lk(mu);
    shown.push_back({title, body});
  }
  std::vector<Shown> take() {
    std::lock_guard lk(mu);
    // exchange hands back the batch and leaves the list empty, so each check sees only what it
    // caused.
    return std::exchange(shown, {});
  }
  std::mutex mu;
  std::vector<Shown> shown;
};

constexpr std::int64_t kMin = 60;
constexpr std::int64_t kDay = 86400;

struct Reminders : ::testing::Test {
  test::StoreFile file;
  store::StoreMutex store{file.take()};
  Recording notifier;
  // Pins the local zone, so start times in notification bodies are formatted as Shanghai
  // wall-clock time.
  ics::testing::TzScope zone{"Asia/Shanghai"};
  // 2026-03-03 09:30 in Shanghai (a Tuesday).
  const std::int64_t T = ics::utc_seconds({{2026, 3, 3}, 1, 30, 0});

  // Stores one event, by default confirmed, not muted, not repeating, with a location and a
  // reminder ten minutes ahead. An id starting with "untitled" gets an empty title, and the
  // reminder then shows under the fixed default title.
  void put(std::string id, std::int64_t start, std::uint32_t minutes = 10, std::string rrule = "",
           std::string location = "Room 5", bool confirmed = true, bool muted = false) {
    store::CalendarEvent e;
    e.id = id;
    e.title = id.starts_with("untitled") ? "" : id;
    e.start_at = start;
    e.location = std::move(location);
    e.rrule = std::move(rrule);
    e.confirmed = confirmed;
    e.remind_minutes = minutes;
    e.muted = muted;
    auto [guard, marked] = store.lock();
    ASSERT_TRUE(store::upsert_event(*guard, e));
  }
  // Runs one reminder check at the given time and returns only the notifications that check
  // produced.
  std::vector<Shown> check(std::int64_t now) {
    run_reminder_check(store, notifier, now);
    return notifier.take();
  }
  void sql(const std::string& text) {
    auto [guard, marked] = store.lock();
    ASSERT_TRUE(store::execute_batch(*guard, text));
  }
};

// The reminder comes due at start minus the reminder minutes. At T-601 nothing shows; at T-600
// untitled-a shows. untitled-b starts one second later, so it shows at T-599, and its empty
// location leaves the separator off the body. The unconfirmed and the muted event never show.
TEST_F(Reminders, ShownOnceWithTheTitleAndTheLocalStart) {
  put("untitled-a", T);
  put("untitled-b", T + 1, 10, "", "");
  put("unconfirmed", T, 10, "", "x", false);
  put("muted", T, 10, "", "x", true, true);
  EXPECT_TRUE(check(T - 601).empty());
  EXPECT_EQ(check(T - 600), (std::vector<Shown>{{"日程提醒", "03-03 09:30 \u00b7 Room 5"}}));
  EXPECT_EQ(check(T - 599), (std::vector<Shown>{{"日程提醒", "03-03 09:30"}}));
  // Later checks while the reminder is still due show nothing again.
  EXPECT_TRUE(check(T - 540).empty());
  EXPECT_TRUE(check(T - 480).empty());
  EXPECT_TRUE(check(T + 60).empty());
}

// A zero-minute reminder comes due exactly at the event's start, not before.
TEST_F(Reminders, AtTheStartAfterSleepAndTooLate) {
  put("zero", T, 0);
  EXPECT_TRUE(check(T - 1).empty());
  EXPECT_EQ(check(T + 30).size(), 1u);  // reminded at its start, which has just come
  // Missed while asleep: shown at the first check after waking while the event has not started.
  put("slept", T + 3600, 30);
  EXPECT_TRUE(check(T + 3600 - 40 * kMin).empty());
  // The reminder time (T+3600 minus 30 minutes) passed between checks; the first check after it,
  // while the event has not started, shows it.
  EXPECT_EQ(check(T + 3600 - 5 * kMin), (std::vector<Shown>{{"slept", "03-03 10:30 \u00b7 Room 5"}}));
  // Missed and already started: not shown.
  put("missed", T + 7200, 30);
  EXPECT_TRUE(check(T + 7200 + 5 * kMin).empty());
}

// Repeating events are expanded so each occurrence is reminded once. The weekly standup began two
// weeks before T, yet it shows 15 minutes before each of the next three weekly starts and not
// again a minute later.
TEST_F(Reminders, EveryOccurrenceOfARepeatingEventOnce) {
  put("standup", T - 14 * kDay, 15, "FREQ=WEEKLY");  // first occurrence two weeks back
  put("daily", T - 3 * kDay + 3600, 15, "FREQ=DAILY;COUNT=4");
  for (int week = 0; week < 3; ++week) {
    const std::int64_t start = T + week * 7 * kDay;
    SCOPED_TRACE(week);
    const auto first = check(start - 15 * kMin);
    bool standup = false;
    for (const auto& s : first) standup = standup || (s.title == "standup");
    EXPECT_TRUE(standup);
    EXPECT_TRUE(check(start - 14 * kMin).empty());
  }
  // The daily event's last (fourth) occurrence is at T + 1 h; its reminder came at T + 45 min.
  EXPECT_EQ(check(T + 50 * kMin), (std::vector<Shown>{{"daily", "03-03 10:30 \u00b7 Room 5"}}));
  // COUNT=4 ends the daily series at T + 1 h, so the next day brings no reminder.
  EXPECT_TRUE(check(T + kDay + 50 * kMin).empty());
  // Each occurrence shows its own date.
  put("monthly", T + 31 * kDay - 3600 * 24 * 31, 60, "FREQ=MONTHLY");
  const auto april = check(ics::utc_seconds({{2026, 4, 3}, 1, 30, 0}) - 3600);
  ASSERT_EQ(april.size(), 1u);
  EXPECT_EQ(april[0].body, "04-03 09:30 \u00b7 Room 5");
}

// A failing query inside the check shows nothing and records nothing as shown, so the reminder is
// still due at the next check once the table is back.
TEST_F(Reminders, AStoreFailureShowsNothingAndTheNextCheckTriesAgain) {
  put("dentist", T);
  sql("ALTER TABLE ai_events RENAME TO ai_events_moved");
  EXPECT_TRUE(check(T - 600).empty());
  sql("ALTER TABLE ai_events_moved RENAME TO ai_events");
  EXPECT_EQ(check(T - 540).size(), 1u);
  // A marked store mutex: nothing, and nothing recorded.
  put("later", T + 3600);
  // Leaving the lock scope by an exception marks the store mutex; the next check then cannot use
  // the store and shows nothing.
  try {
    auto [guard, marked] = store.lock();
    throw std::runtime_error("failed while holding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(check(T + 3000).empty());
}

// Sixty events start one second apart, all due at T-500. One check shows the fifty earliest by
// start. The next check shows the other ten, since the first fifty are now recorded as shown.
TEST_F(Reminders, AtMostFiftyPerCheckEarliestFirst) {
  for (int i = 0; i < 60; ++i) put("e" + std::to_string(100 + i), T + i, 10);
  const auto first = check(T - 500);
  ASSERT_EQ(first.size(), 50u);
  EXPECT_EQ(first.front().title, "e100");
  EXPECT_EQ(first.back().title, "e149");
  const auto rest = check(T - 440);
  ASSERT_EQ(rest.size(), 10u);
  EXPECT_EQ(rest.front().title, "e150");
}

// Wall-clock time is fixed, so the event always stays five minutes away, while monotonic time is
// real so the ticker's period still passes.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::int64_t s) : at(std::chrono::seconds(s)) {}
  std::chrono::system_clock::time_point now() const override { return at; }
  std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point at;
};

TEST(ReminderTicker, ChecksOnceAPeriodAfterStartingOnTheSharedRuntime) {
  test::StoreFile file;
  auto state = std::make_shared<AppState>(file.take());
  const std::int64_t now = 1'900'000'000;
  {
    store::CalendarEvent e;
    e.id = "call";
    e.title = "Call";
    e.start_at = now + 300;
    e.confirmed = true;
    auto [guard, marked] = state->store.lock();
    ASSERT_TRUE(store::upsert_event(*guard, e));
  }
  auto notifier = std::make_shared<Recording>();
  // static so the clock outlives the spawned ticker, which holds it by reference and may still be
  // running when the test body returns.
  static FixedClock clock(now);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  Runtime::shared().spawn(reminder_ticker(state, notifier, clock, std::chrono::milliseconds(30), stop));
  std::vector<Shown> shown;
  // Polls every 10 ms, up to about two seconds in all, until the first tick has shown the
  // reminder.
  for (int i = 0; i < 200 && shown.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    shown = notifier->take();
  }
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Call");
  // Later ticks run, but the reminder was shown once.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_TRUE(notifier->take().empty());
  // Setting the stop flag ends the ticker at its next tick; the sleep gives that tick time to run
  // before the test returns.
  stop->store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the next tick ends it
}

}  // namespace
}  // namespace vyr::reminders
