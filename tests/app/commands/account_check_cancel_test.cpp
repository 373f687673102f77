// Stopping a running connection test: account_check against servers on 127.0.0.1 that accept the
// connection and never answer, stopped through account_check_cancel.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "libs/common/runtime.hpp"

#include "libs/common/json.hpp"
#include "libs/mail-core/account/account_config.hpp"
#include "tests/app/dispatch/harness.hpp"
#include "tests/app/dispatch/store_fixture.hpp"
#include "tests/support/net/loopback.hpp"

namespace vyr {
namespace {

using Clock = std::chrono::steady_clock;

// Whether a connection waits in the listener's accept queue within `within`.
bool connection_waiting(const testing::Listener& l, std::chrono::milliseconds within) {
  pollfd p{l.fd(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(within.count())) == 1;
}

// Whether the client has closed the connection waiting at `l` (reads end at once).
bool client_let_go(const testing::Listener& l) {
  const int fd = l.accept();
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  bool closed = false;
  // A TLS client's hello may come first; the close follows it.
  for (int i = 0; i < 4 && ::poll(&p, 1, 2000) == 1; ++i) {
    char buf[4096];
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
  }
  ::close(fd);
  return closed;
}

std::string check_payload(std::uint16_t imap_port, std::uint16_t smtp_port, const char* check_id) {
  AccountConfig cfg = test::plain_account("wizard-probe");
  cfg.imap_host = "127.0.0.1";
  cfg.imap_port = imap_port;
  cfg.smtp_host = "127.0.0.1";
  cfg.smtp_port = smtp_port;
  cfg.smtp_tls = TlsMode::Ssl;
  json::Ordered payload{{"cfg", serialize_account_config(cfg)}, {"password", "secret"}};
  if (check_id) payload["checkId"] = check_id;
  return json::write(payload);
}

json::Value cancel(test::Harness& h, const char* check_id) {
  return *json::read(h.call("account_check_cancel", json::write(json::Ordered{{"checkId", check_id}})).text);
}

// The wizard's "back" during a test against a silent server: the waiting IMAP login is cut off at
// once, the SMTP side never starts, and the check answers CANCELLED (which the page drops).
TEST(AccountCheckCancel, StopsAWaitingImapSideAndSkipsSmtp) {
  testing::Listener imap_silent, smtp_silent;
  test::Harness h;
  test::Answer answer;
  const auto start = Clock::now();
  h.dispatcher.invoke_handler("account_check",
                              InvokePayload{InvokePayload::Kind::Json,
                                            check_payload(imap_silent.port(), smtp_silent.port(), "wiz-1")},
                              answer.resolver());
  h.tasks.run_all();
  ASSERT_TRUE(connection_waiting(imap_silent, std::chrono::seconds(15)));
  EXPECT_EQ(cancel(h, "nobody")["data"], false);  // another name stops nothing
  EXPECT_FALSE(answer.wait(std::chrono::milliseconds(300)));

  // The bounds leave room for a loaded machine and the sanitizer build (a TLS set-up there alone
  // can take seconds) while staying well under the sides' own time-outs.
  EXPECT_EQ(cancel(h, "wiz-1")["data"], true);
  ASSERT_TRUE(answer.wait(std::chrono::seconds(10)));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));  // not the 20 s socket time-out
  auto r = *json::read(answer.outcome.text);
  EXPECT_EQ(r["ok"], false) << answer.outcome.text;
  EXPECT_EQ(r["error"]["code"], "CANCELLED");
  EXPECT_TRUE(client_let_go(imap_silent));
  EXPECT_FALSE(connection_waiting(smtp_silent, std::chrono::milliseconds(500)));
  EXPECT_EQ(cancel(h, "wiz-1")["data"], false);  // ended: nothing left to stop
  EXPECT_EQ(answer.count, 1);
}

// Stopped while the SMTP side waits for a greeting that never comes: the answer comes at once, not
// after the side's 30 seconds.
TEST(AccountCheckCancel, StopsAWaitingSmtpSide) {
  testing::RefusingPort imap_refused;
  testing::Listener smtp_silent;
  test::Harness h;
  test::Answer answer;
  h.dispatcher.invoke_handler("account_check",
                              InvokePayload{InvokePayload::Kind::Json,
                                            check_payload(imap_refused.port(), smtp_silent.port(), "wiz-2")},
                              answer.resolver());
  h.tasks.run_all();
  ASSERT_TRUE(connection_waiting(smtp_silent, std::chrono::seconds(15)));
  const auto stopped_at = Clock::now();
  EXPECT_EQ(cancel(h, "wiz-2")["data"], true);
  ASSERT_TRUE(answer.wait(std::chrono::seconds(10)));
  EXPECT_LT(Clock::now() - stopped_at, std::chrono::seconds(10));  // not the side's 30 s
  EXPECT_EQ((*json::read(answer.outcome.text))["error"]["code"], "CANCELLED") << answer.outcome.text;
  EXPECT_TRUE(client_let_go(smtp_silent));
}

void start_check(test::Harness& h, test::Answer& answer, std::string payload) {
  h.dispatcher.invoke_handler("account_check", InvokePayload{InvokePayload::Kind::Json, std::move(payload)},
                              answer.resolver());
  h.tasks.run_all();
}

// A second check under the name of a running one is refused before it contacts anything, so one
// cancel still stops the running check; once a check has ended, by its cancel or on its own, its
// name can be used again.
TEST(AccountCheckCancel, ASecondCheckUnderARunningNameIsRefusedAndTheNameIsFreeAfterTheEnd) {
  testing::Listener imap_silent, smtp_silent;
  test::Harness h;
  test::Answer first, second;
  start_check(h, first, check_payload(imap_silent.port(), smtp_silent.port(), "wiz-3"));
  ASSERT_TRUE(connection_waiting(imap_silent, std::chrono::seconds(15)));
  const int held = imap_silent.accept();  // the first check's connection, kept open and silent
  ASSERT_GE(held, 0);

  start_check(h, second, check_payload(imap_silent.port(), smtp_silent.port(), "wiz-3"));
  ASSERT_TRUE(second.wait(std::chrono::seconds(5)));
  EXPECT_TRUE(second.outcome.resolved);
  EXPECT_EQ(second.outcome.text,
            R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"同一编号的连接测试正在进行"}})");
  EXPECT_FALSE(connection_waiting(imap_silent, std::chrono::milliseconds(500)));  // nothing contacted
  EXPECT_FALSE(first.wait(std::chrono::milliseconds(300)));

  EXPECT_EQ(cancel(h, "wiz-3")["data"], true);
  ASSERT_TRUE(first.wait(std::chrono::seconds(10)));
  EXPECT_EQ((*json::read(first.outcome.text))["error"]["code"], "CANCELLED") << first.outcome.text;
  EXPECT_EQ(cancel(h, "wiz-3")["data"], false);
  ::close(held);

  // Free again after the cancel, then after a check that ran to its own end.
  testing::RefusingPort imap_refused, smtp_refused;
  for (int round = 0; round < 2; ++round) {
    test::Answer again;
    start_check(h, again, check_payload(imap_refused.port(), smtp_refused.port(), "wiz-3"));
    ASSERT_TRUE(again.wait(std::chrono::seconds(10))) << round;
    auto r = *json::read(again.outcome.text);
    EXPECT_EQ(r["ok"], true) << again.outcome.text;
    EXPECT_EQ(r["data"]["imap"]["code"], "HOST_UNREACHABLE") << again.outcome.text;
  }
  EXPECT_EQ(first.count, 1);
  EXPECT_EQ(second.count, 1);
}

// Two checks under different names, started back to back while the blocking pool has one idle
// thread: the second contacts its server at once instead of waiting behind the first's silent
// login, and its cancel stops it while the first goes on.
TEST(AccountCheckCancel, TwoChecksStartedTogetherRunSideBySideAndEachCancelStopsItsOwn) {
  test::Harness h;
  // Whether the idle thread wakes before the second check is handed over is a matter of timing:
  // a few rounds, each with fresh servers and names.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    testing::Listener imap_a, imap_b, smtp_silent;
    test::Answer a, b;
    const std::string id_a = "wiz-a" + std::to_string(round), id_b = "wiz-b" + std::to_string(round);
    // Every thread of the pool idle, then all but one held by jobs that wait for the round's end.
    Runtime::shared().block_on([]() -> asio::awaitable<void> { co_await Runtime::shared().blocking([] {}); }());
    auto& pool = Runtime::shared().blocking_pool();
    const auto settle = [&](auto done) {
      for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    settle([&] { return pool.idle_count() == pool.thread_count(); });
    const std::size_t others = pool.idle_count() - 1;
    std::promise<void> end_of_round;
    std::shared_future<void> ended = end_of_round.get_future().share();
    std::latch holding(static_cast<std::ptrdiff_t>(others));
    for (std::size_t i = 0; i < others; ++i)
      pool.submit([&holding, ended] {
        holding.count_down();
        ended.wait();
      });
    holding.wait();
    settle([&] { return pool.idle_count() == 1; });
    ASSERT_EQ(pool.idle_count(), 1u);
    struct Release {
      std::promise<void>& p;
      ~Release() { p.set_value(); }
    } release{end_of_round};

    h.dispatcher.invoke_handler("account_check",
                                InvokePayload{InvokePayload::Kind::Json,
                                              check_payload(imap_a.port(), smtp_silent.port(), id_a.c_str())},
                                a.resolver());
    h.dispatcher.invoke_handler("account_check",
                                InvokePayload{InvokePayload::Kind::Json,
                                              check_payload(imap_b.port(), smtp_silent.port(), id_b.c_str())},
                                b.resolver());
    h.tasks.run_all();
    ASSERT_TRUE(connection_waiting(imap_a, std::chrono::seconds(15)));
    ASSERT_TRUE(connection_waiting(imap_b, std::chrono::seconds(5)));  // not after the first's time-out

    const auto stopped_at = Clock::now();
    EXPECT_EQ(cancel(h, id_b.c_str())["data"], true);
    ASSERT_TRUE(b.wait(std::chrono::seconds(10)));
    EXPECT_LT(Clock::now() - stopped_at, std::chrono::seconds(10));
    EXPECT_EQ((*json::read(b.outcome.text))["error"]["code"], "CANCELLED") << b.outcome.text;
    EXPECT_FALSE(a.wait(std::chrono::milliseconds(300)));  // the first still waits on its server

    EXPECT_EQ(cancel(h, id_a.c_str())["data"], true);
    ASSERT_TRUE(a.wait(std::chrono::seconds(10)));
    EXPECT_EQ((*json::read(a.outcome.text))["error"]["code"], "CANCELLED") << a.outcome.text;
    EXPECT_EQ(a.count, 1);
    EXPECT_EQ(b.count, 1);
  }
}

// A check started without a name runs as before and is not reachable by any cancel.
TEST(AccountCheckCancel, AnUnnamedCheckRunsToItsOwnEnd) {
  testing::RefusingPort imap_refused, smtp_refused;
  test::Harness h;
  test::Answer answer;
  h.dispatcher.invoke_handler("account_check",
                              InvokePayload{InvokePayload::Kind::Json,
                                            check_payload(imap_refused.port(), smtp_refused.port(), nullptr)},
                              answer.resolver());
  h.tasks.run_all();
  EXPECT_EQ(cancel(h, "")["data"], false);
  ASSERT_TRUE(answer.wait(std::chrono::seconds(10)));
  auto r = *json::read(answer.outcome.text);
  EXPECT_EQ(r["ok"], true) << answer.outcome.text;
  EXPECT_EQ(r["data"]["imap"]["code"], "HOST_UNREACHABLE");
  EXPECT_EQ(r["data"]["smtp"]["code"], "NETWORK");
}

}  // namespace
}  // namespace vyr
