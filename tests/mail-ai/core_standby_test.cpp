#include "mail-ai/corehost/core_standby.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "tests/mail-ai/core_fixture.hpp"

namespace vyr::corehost {
namespace {

using testing::expect_gone;
using testing::FakeCoreLayout;

bool wait_ready(CoreStandby& standby) {
  for (int i = 0; i < 500 && !standby.ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return standby.ready();
}

CoreHostContext context_for(std::string origin) {
  CoreHostContext c;
  c.authorization = "byok";
  c.pinned_origin = std::move(origin);
  c.provider_key = "sk-test";
  return c;
}

// A core started ahead serves the call that takes it, with that call's context, and is never handed
// out twice; the next one is started at once, and the one left waiting is stopped with the standby.
TEST(CoreStandby, TakenCoreCarriesTheCallsContextAndTheNextOneIsStartedAhead) {
  FakeCoreLayout l;
  pid_t left_waiting = -1;
  std::vector<pid_t> served;
  {
    CoreStandby standby(l.options());
    EXPECT_FALSE(standby.ready());  // nothing is started before it is asked for
    standby.prepare();
    ASSERT_TRUE(wait_ready(standby));
    const pid_t started_ahead = *l.started_pid();
    for (const char* origin : {"https://one.example", "https://two.example"}) {
      SCOPED_TRACE(origin);
      auto core = standby.take(context_for(origin), l.options());
      ASSERT_TRUE(core) << core.error();
      EXPECT_EQ((*core)->host_context()->pinned_origin, origin);
      EXPECT_EQ((*core)->host_context()->provider_key, "sk-test");
      auto echo = (*core)->request("text/complete", json::Value::object(), null_domain_dispatcher());
      ASSERT_TRUE(echo) << echo.error();
      served.push_back((*core)->pid());
      CoreConnection::shutdown(std::move(*core));
      expect_gone(served.back());
      ASSERT_TRUE(wait_ready(standby));
    }
    EXPECT_EQ(served[0], started_ahead);
    EXPECT_NE(served[0], served[1]);
    left_waiting = *l.started_pid();
    EXPECT_NE(left_waiting, served[1]);
    EXPECT_EQ(::kill(left_waiting, 0), 0);
  }
  expect_gone(left_waiting);
}

// A waiting core that has died is not handed out: the call gets a running one.
TEST(CoreStandby, DeadWaitingCoreIsReplacedByAFreshStart) {
  FakeCoreLayout l;
  CoreStandby standby(l.options());
  standby.prepare();
  ASSERT_TRUE(wait_ready(standby));
  const pid_t dead = *l.started_pid();
  ASSERT_EQ(::kill(dead, SIGKILL), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto core = standby.take(context_for("https://one.example"), l.options());
  ASSERT_TRUE(core) << core.error();
  EXPECT_NE((*core)->pid(), dead);
  auto echo = (*core)->request("text/complete", json::Value::object(), null_domain_dispatcher());
  EXPECT_TRUE(echo) << echo.error();
  CoreConnection::shutdown(std::move(*core));
  expect_gone(dead);
}

// A call with other start options gets a core started for it as spawn_core would (its failure
// included), and the standby starts nothing for it.
TEST(CoreStandby, OtherOptionsStartTheirOwnCoreAndFailuresPassThrough) {
  FakeCoreLayout l, other;
  CoreStandby standby(l.options());
  auto core = standby.take(context_for("https://one.example"), other.options());
  ASSERT_TRUE(core) << core.error();
  EXPECT_EQ((*core)->pid(), *other.started_pid());
  CoreConnection::shutdown(std::move(*core));
  EXPECT_FALSE(standby.ready());
  EXPECT_FALSE(l.started_pid());

  SpawnOptions missing = l.options();
  missing.location->executable = l.root.path() / "nowhere" / "vyr-mail";
  auto none = standby.take(context_for("https://one.example"), missing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Mail private core is missing from the fixed package");
}

}  // namespace
}  // namespace vyr::corehost
