// A reminder check raising its notification through libnotify, seen by a stand-in notification
// daemon on a private session bus.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/ai/reminder_ticker.hpp"
#include "app/shell/libnotify_notifier.hpp"
#include "libs/mail-core/ics/ics_time.hpp"
#include "libs/mail-core/storage/events.hpp"
#include "tests/app/dispatch/store_fixture.hpp"
#include "tests/libs/mail-core/ics/tz_scope.hpp"
#include "tests/support/notify_phase.hpp"

namespace vyr {
namespace {

using vyr::testing::notify_phase;

// Inside a phase this outer test skips itself; otherwise run_notify_phases runs the
// ReminderNotificationPhase tests.
TEST(ReminderNotification, UnderPrivateBus) {
  if (!notify_phase().empty()) GTEST_SKIP() << "inner phase";
  vyr::testing::run_notify_phases("ReminderNotificationPhase.*");
}

TEST(ReminderNotificationPhase, RaisesTheReminder) {
  const std::string ph = notify_phase();
  if (ph.empty()) GTEST_SKIP() << "runs inside the notification session";
  // Fixing the local zone makes 01:30 UTC read as 09:30 (UTC+8), the time the reminder body must
  // show.
  ics::testing::TzScope zone("Asia/Shanghai");
  test::StoreFile file;
  store::StoreMutex store(file.take());
  const std::int64_t start = ics::utc_seconds({{2026, 3, 3}, 1, 30, 0});  // 09:30 in Shanghai
  {
    // A confirmed event with a ten-minute reminder; its location ends up in the notification body.
    store::CalendarEvent e;
    e.id = "ev-1";
    e.start_at = start;
    e.location = "Room 5";
    e.confirmed = true;
    e.remind_minutes = 10;
    // The guard lives only inside this block, so the store is free again before the reminder check
    // takes it.
    auto [guard, marked] = store.lock();
    ASSERT_TRUE(store::upsert_event(*guard, e));
  }
  LibnotifyNotifier notifier("VYR Mail");
  ASSERT_TRUE(notifier.initialised());
  // Without a notification service the reminder is still taken, and quickly.
  const auto t0 = std::chrono::steady_clock::now();
  // start - 600 is exactly ten minutes before the start, the moment the reminder falls due, so one
  // reminder is taken in every phase.
  EXPECT_EQ(reminders::run_reminder_check(store, notifier, start - 600), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  // Only the daemon phase has a log to read.
  if (ph == "daemon") {
    std::string log;
    for (int i = 0; i < 100; ++i) {
      std::ifstream in(std::getenv("VYR_NOTIFY_LOG"));
      std::stringstream ss;
      ss << in.rdbuf();
      log = ss.str();
      if (log.find("日程提醒") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The body is the month-day, the local time and the location joined by a middle dot, here
    // 03-03 09:30 · Room 5; a second check one minute later (start - 540) must find the reminder
    // already taken.
    EXPECT_NE(log.find("\"日程提醒\" \"03-03 09:30 \u00b7 Room 5\""), std::string::npos) << log;
    // The next check shows it no more.
    EXPECT_EQ(reminders::run_reminder_check(store, notifier, start - 540), 0u);
  }
  std::printf("phase %s ran\n", ph.c_str());
}

}  // namespace
}  // namespace vyr
