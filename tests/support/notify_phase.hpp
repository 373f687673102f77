// Running a test program's notification phases against the stand-in notification daemon: the outer
// test starts this same program on a private session bus through notify_session.py, which runs the
// tests matching `filter` once without a notification service and once with the daemon.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/run_command.hpp"

namespace vyr::testing {

// "no-service" or "daemon" inside the session; empty in the outer run.
inline std::string notify_phase() {
  const char* p = std::getenv("VYR_NOTIFY_PHASE");
  return p ? p : "";
}

// Runs the phases and checks that each printed "phase <name> ran".
inline void run_notify_phases(const std::string& filter) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string cmd = "dbus-run-session --config-file=" VYR_SOURCE_DIR
                    "/tests/support/dbus-session.conf -- /usr/bin/python3 " VYR_SOURCE_DIR
                    "/tests/support/notify_session.py '" +
                    self + "' --gtest_filter='" + filter + "' 2>&1";
  auto [out, status] = run_command(cmd);
  ASSERT_NE(status, -1) << "could not start " << cmd;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  for (const char* ph : {"no-service", "daemon"})
    EXPECT_NE(out.find(std::string("phase ") + ph + " ran"), std::string::npos) << out;
}

}  // namespace vyr::testing
