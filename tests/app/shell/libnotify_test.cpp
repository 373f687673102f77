// The libnotify adapter against a stand-in notification daemon on a private session bus.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/shell/libnotify_notifier.hpp"
#include "tests/support/notify_phase.hpp"

namespace vyr {
namespace {

using vyr::testing::notify_phase;

// Inside a phase this outer test skips itself; otherwise it hands the LibnotifyPhase tests to
// run_notify_phases, and those tests skip themselves whenever no phase name is set.
TEST(Libnotify, UnderPrivateBus) {
  if (!notify_phase().empty()) GTEST_SKIP() << "inner phase";
  vyr::testing::run_notify_phases("LibnotifyPhase.*");
}

TEST(LibnotifyPhase, Shows) {
  const std::string ph = notify_phase();
  if (ph.empty()) GTEST_SKIP() << "runs inside the notification session";
  LibnotifyNotifier notifier("VYR Mail");
  ASSERT_TRUE(notifier.initialised());
  // In the "no-service" phase nothing receives the call, yet show must still come back within
  // three seconds.
  if (ph == "no-service") {
    auto t0 = std::chrono::steady_clock::now();
    notifier.show("Nobody", "listening");  // ignored, and quickly
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  } else {
    // The title and body carry angle brackets, an ampersand and CJK text, and the checks below
    // look for them verbatim in the log.
    notifier.show("Ann <ann@x.test>", "季度报告 & <b>plan</b>");
    notifier.show("新邮件", "");
    std::string log;
    // The log can lag behind the call, so it is reread up to 100 times, 20 ms apart, until the
    // second notification's title appears.
    for (int i = 0; i < 100; ++i) {
      std::ifstream in(std::getenv("VYR_NOTIFY_LOG"));
      std::stringstream ss;
      ss << in.rdbuf();
      log = ss.str();
      if (log.find("新邮件") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Each search starts after the previous find, so the application name, the title and the body
    // must appear in that order.
    auto first = log.find("Notify \"VYR Mail\"");
    ASSERT_NE(first, std::string::npos) << log;
    auto title = log.find("\"Ann <ann@x.test>\"", first);
    EXPECT_NE(title, std::string::npos) << log;
    EXPECT_NE(log.find("\"季度报告 & <b>plan</b>\"", title), std::string::npos) << log;
    EXPECT_NE(log.find("\"新邮件\" \"\""), std::string::npos) << log;
  }
  std::printf("phase %s ran\n", ph.c_str());
}

}  // namespace
}  // namespace vyr
