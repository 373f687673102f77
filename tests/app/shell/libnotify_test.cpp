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
#include "tests/support/run_command.hpp"

namespace vyr {
namespace {

std::string phase() {
  const char* p = std::getenv("VYR_NOTIFY_PHASE");
  return p ? p : "";
}

TEST(Libnotify, UnderPrivateBus) {
  if (!phase().empty()) GTEST_SKIP() << "inner phase";
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string cmd = "dbus-run-session --config-file=" VYR_SOURCE_DIR
                    "/tests/support/dbus-session.conf -- /usr/bin/python3 " VYR_SOURCE_DIR
                    "/tests/support/notify_session.py '" +
                    self + "' --gtest_filter='LibnotifyPhase.*' 2>&1";
  auto [out, status] = vyr::testing::run_command(cmd);
  ASSERT_NE(status, -1) << "could not start " << cmd;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  for (const char* ph : {"no-service", "daemon"})
    EXPECT_NE(out.find(std::string("phase ") + ph + " ran"), std::string::npos) << out;
}

TEST(LibnotifyPhase, Shows) {
  const std::string ph = phase();
  if (ph.empty()) GTEST_SKIP() << "runs inside the notification session";
  LibnotifyNotifier notifier("VYR Mail");
  ASSERT_TRUE(notifier.initialised());
  if (ph == "no-service") {
    auto t0 = std::chrono::steady_clock::now();
    notifier.show("Nobody", "listening");  // ignored, and quickly
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  } else {
    notifier.show("Ann <ann@x.test>", "季度报告 & <b>plan</b>");
    notifier.show("新邮件", "");
    std::string log;
    for (int i = 0; i < 100; ++i) {
      std::ifstream in(std::getenv("VYR_NOTIFY_LOG"));
      std::stringstream ss;
      ss << in.rdbuf();
      log = ss.str();
      if (log.find("新邮件") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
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
