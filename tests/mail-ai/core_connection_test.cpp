/*
 * Tests the host's link to the core process, which exchanges Content-Length framed JSON over the
 * child's standard streams. A fake core that replays raw bytes drives the framing limits and parse
 * errors. Other tests cover request encoding, callback frames routed to a handler on the calling
 * thread, shutdown timing with escalation to SIGKILL, cancellation through an attached execution,
 * and length parsing. Most tests finish by checking that the child was reaped.
 */
#include "mail-ai/corehost/core_connection.hpp"

#include <fcntl.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "mail-ai/corehost/core_launch.hpp"
#include "tests/mail-ai/core_fixture.hpp"
#include "tests/mail-ai/host_fixture.hpp"

namespace vyr::corehost {
namespace {

using testing::expect_gone;
using testing::FakeCoreLayout;
using testing::millis_since;
using testing::TempDir;
using testing::write_file;

// The fake core started directly (no checks, no handshake): it answers its first request with
// the bytes of raw.bin.
std::unique_ptr<CoreConnection> start_raw(const TempDir& home, std::string_view raw, bool exit_after) {
  // The fake core reads its behaviour from files in its HOME folder; "raw-exit" makes it exit
  // after sending the bytes.
  write_file(home.path() / "scenario", "raw");
  write_file(home.path() / "raw.bin", raw);
  if (exit_after) write_file(home.path() / "raw-exit", "");
  // The executable is passed by descriptor as well as by path, and the test's descriptor is closed
  // once the start returns.
  int fd = ::open(VYR_FAKE_CORE, O_RDONLY | O_CLOEXEC);
  auto conn = start_core_process(fd, VYR_FAKE_CORE, home.path(), std::make_shared<CoreHostContext>());
  ::close(fd);
  EXPECT_TRUE(conn) << conn.error();
  // Gives nullptr on failure so that the caller's ASSERT_TRUE stops the case.
  return conn ? std::move(*conn) : nullptr;
}

std::string frame(std::string_view body) { return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body); }

TEST(CoreConnectionFrames, EveryFrameCaseGivesItsText) {
  const std::string reply = R"({"id":1,"result":"ok"})";
  struct Case {
    const char* name;
    std::string raw;
    bool exit_after;
    std::string expected;  // "=ok": the reply's result "ok"
  };
  // 67108864 bytes is 64 MiB: spaces with the reply at the front, so the parser sees trailing
  // whitespace and the body sits exactly at the limit. The next case asks for one byte more.
  std::string big(67108864, ' ');
  big.replace(0, reply.size(), reply);
  const std::vector<Case> cases = {
      {"blank before the colon", "Content-Length : 22\r\n\r\n" + reply, true, "read: no length"},
      {"one byte over 64 MiB", "Content-Length: 67108865\r\n\r\n", true, "read: frame too large"},
      {"exactly 64 MiB", frame(big), true, "=ok"},
      {"non-UTF-8 header", "X-\xff\xfe: 1\r\n" + frame(reply), true, "read: stream did not contain valid UTF-8"},
      {"stream cut inside a frame", "Content-Length: 22\r\n\r\n{\"id\":1", true, "read: failed to fill whole buffer"},
      {"stream cut inside the headers", "Content-Length: 22\r\n", true, "read: core closed"},
      {"exit without a reply", "", true, "read: core closed"},
      {"header name in capitals", "CONTENT-LENGTH: 22\r\n\r\n" + reply, false, "=ok"},
      {"other headers ignored, bare LF", "Content-Type: x\nContent-Length: 22\n\n" + reply, false, "=ok"},
      {"last length counts", "Content-Length: 3\r\nContent-Length: 22\r\n\r\n" + reply, false, "=ok"},
      {"last length unreadable", "Content-Length: 22\r\nContent-Length: x\r\n\r\n" + reply, true, "read: no length"},
      {"plus sign and blanks", "Content-Length:  +22 \r\n\r\n" + reply, false, "=ok"},
      {"minus sign", "Content-Length: -22\r\n\r\n" + reply, true, "read: no length"},
      {"header line over 8 KiB", "X-Pad: " + std::string(9000, 'a') + "\r\n" + frame(reply), true,
       "read: header line too long"},
      {"error null", frame(R"({"id":1,"error":null})"), false, "null"},
      {"error value as compact JSON", frame(R"({"id":1,"error": {"message":"no", "code":-32601}})"), false,
       R"({"code":-32601,"message":"no"})"},
      {"ids as fraction or text and foreign replies are dropped",
       frame(R"({"id":1.0,"result":"x"})") + frame(R"({"id":"1","result":"x"})") + frame(R"({"id":2,"result":"x"})") +
           frame("[1]") + frame(R"({"method":"note"})") + frame(reply),
       false, "=ok"},
      {"reply without result", frame(R"({"id":1})"), false, "=null"},
      {"body not JSON", frame("{nope"), false, "frame json: "},
      {"empty body", frame(""), false, "frame json: EOF while parsing a value"},
  };
  // Each case gets a fresh HOME and core. "=ok" and "=null" select the success checks, and any
  // other expectation is an error prefix, so "frame json: " accepts any parser message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    auto conn = start_raw(home, c.raw, c.exit_after);
    ASSERT_TRUE(conn);
    pid_t pid = conn->pid();
    // The raw core ignores the request's content and answers with raw.bin.
    auto r = conn->request("probe", std::nullopt, null_domain_dispatcher());
    if (c.expected == "=ok") {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, "ok");
    } else if (c.expected == "=null") {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(r->is_null());
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.expected)) << r.error();
    }
    // Destroying the connection must end and reap the child, even after a framing error.
    conn.reset();
    expect_gone(pid);
  }
}

TEST(CoreConnectionFrames, RequestsAreCompactWithSortedMembersAndCountedIds) {
  FakeCoreLayout l;
  // The handshake's "initialize" takes id 1, so the next request gets id 2.
  auto conn = spawn_core(CoreHostContext{}, l.options());
  ASSERT_TRUE(conn) << conn.error();
  json::Value params = json::Value::object();
  params["zeta"] = 1;
  // Members are inserted as zeta then alpha, and the written bytes list them sorted.
  params["alpha"] = "é";
  auto echo = (*conn)->request("text/complete", params, null_domain_dispatcher());
  ASSERT_TRUE(echo) << echo.error();
  EXPECT_EQ((*echo)["echo"], "text/complete");  // id 2 after "initialize" got id 1
  // The writer's bytes for the same value, as the core receives them.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  json::Value body = {{"method", "m"}, {"id", 3}, {"params", params}};
  // 54 is the body's byte count, with "é" taking two UTF-8 bytes.
  ASSERT_TRUE(write_frame(p[1], body));
  ::close(p[1]);
  char buf[256];
  // The whole frame fits in one pipe read.
  ssize_t n = ::read(p[0], buf, sizeof buf);
  ::close(p[0]);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)),
            "Content-Length: 54\r\n\r\n{\"id\":3,\"method\":\"m\",\"params\":{\"alpha\":\"é\",\"zeta\":1}}");
  // shutdown takes ownership, so the connection is not used after this.
  CoreConnection::shutdown(std::move(*conn));
}

TEST(CoreConnectionFrames, CallbacksGoToTheHandlerOnTheCallThread) {
  TempDir home;
  // The script holds a callback with id 41, a method frame without an id, and finally the reply to
  // request id 1.
  auto conn = start_raw(home,
                        frame(R"({"id":41,"method":"product/tool@dispatch","params":{"tool":"t"}})") +
                            frame(R"({"method":"no-id"})") + frame(R"({"id":1,"result":7})"),
                        false);
  std::vector<std::string> seen;
  auto caller = std::this_thread::get_id();
  // The handler runs inside request on the calling thread. It gets the call's dispatcher, here the
  // null one that refuses with a reason, and answers the core through write_reply.
  conn->set_callback_handler([&](CoreConnection& c, const json::Value& f, const DomainDispatcher& d) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    seen.push_back(json::write(f));
    EXPECT_EQ(d("x", nullptr).reason, "no domain dispatcher for this call");
    EXPECT_TRUE(c.write_reply(json::Value{{"id", 41}, {"result", {{"outcome", "denied"}}}}));
  });
  auto r = conn->request("probe", std::nullopt, null_domain_dispatcher());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 7);
  ASSERT_EQ(seen.size(), 1u);  // the frame without an id is dropped
  EXPECT_EQ(seen[0], R"({"id":41,"method":"product/tool@dispatch","params":{"tool":"t"}})");
}

TEST(CoreConnectionEnd, PoliteCoreIsReapedWithoutKillAndStubbornOnesAreKilled) {
  struct Case {
    const char* mode;
    bool killed;
    double min_ms, max_ms;
  };
  // "polite" exits after shutdown and is reaped with no kill, "linger" is killed after about 1 s,
  // and "ignore-shutdown" after about 2 s.
  const Case cases[] = {
      {"polite", false, 0, 900},
      {"linger", true, 990, 1900},           // answers shutdown, keeps running after its input closes
      {"ignore-shutdown", true, 1990, 3200},  // never answers: 1 s for the answer, 1 s for the exit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    FakeCoreLayout l;
    l.scenario(c.mode);
    auto conn = spawn_core(CoreHostContext{}, l.options());
    ASSERT_TRUE(conn) << conn.error();
    auto child = (*conn)->child();
    pid_t pid = (*conn)->pid();
    auto t0 = std::chrono::steady_clock::now();
    CoreConnection::shutdown(std::move(*conn));
    double took = millis_since(t0);
    EXPECT_GE(took, c.min_ms);
    EXPECT_LT(took, c.max_ms);
    // The child's wait status is recorded under its lock once it is reaped.
    auto status = child->lock().guard->status;
    ASSERT_TRUE(status);
    // killed holds only when the child ended by SIGKILL.
    EXPECT_EQ(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL, c.killed);
    expect_gone(pid);
  }
}

// A fake core attached to an execution over one mailbox "acc-1". The binding carries the
// execution's scope, so the request gate and cancellation follow that execution. mailboxes points
// into the FakeMailboxes that host keeps.
struct AttachedCore {
  ai::testing::FakeMailboxes* mailboxes;
  ai::HostState host;
  std::shared_ptr<ai::Execution> execution;
  FakeCoreLayout layout;
  std::unique_ptr<CoreConnection> conn;

  explicit AttachedCore(const char* mode) {
    auto boxes = std::make_shared<ai::testing::FakeMailboxes>(std::vector<std::string>{"acc-1"});
    mailboxes = boxes.get();
    host.install(ai::InstalledHost{"production", "inst", nullptr, boxes});
    ai::ExecutionRequest req;
    req.resource = "mailbox:acc-1";
    req.mailboxes = {"acc-1"};
    execution = *ai::register_execution(host, req);
    layout.scenario(mode);
    auto c = spawn_core(CoreHostContext{}, layout.options());
    EXPECT_TRUE(c) << c.error();
    conn = std::move(*c);
    CoreBinding b;
    b.scope = execution->scope();
    b.operation = "chat";
    b.execution = execution;
    conn->attach(std::move(b));
  }
};

TEST(CoreConnectionCancel, CancelDuringABlockedReadReturnsWithinMilliseconds) {
  AttachedCore a("stall-after-init");
  pid_t pid = a.conn->pid();
  // The canceller waits 100 ms so that the request is already blocked reading, then cancels and
  // returns the moment of cancelling.
  auto canceller = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto t = std::chrono::steady_clock::now();
    a.execution->cancel();
    return t;
  });
  auto r = a.conn->request("text/complete", json::Value::object(), null_domain_dispatcher());
  double after_cancel = millis_since(canceller.get());
  ASSERT_FALSE(r);
  // Depending on whether the read sees the closed stream first, either text is accepted.
  EXPECT_TRUE(r.error() == "read: core closed" || r.error() == kCancelledText) << r.error();
  // The blocked request must return within 200 ms of the cancel.
  EXPECT_LT(after_cancel, 200.0);
  auto t0 = std::chrono::steady_clock::now();
  CoreConnection::shutdown(std::move(a.conn));
  EXPECT_LT(millis_since(t0), 300.0) << "the shutdown of a cancelled call waits for nothing";
  expect_gone(pid);
}

TEST(CoreConnectionCancel, FailedGateAndEarlierCancelEndRequestsWithTheCancelledText) {
  EXPECT_EQ(kCancelledText.size(), 59u);
  {
    AttachedCore a("stall-after-init");
    a.mailboxes->set({});  // the mailbox is withdrawn: the gate fails before any read
    auto r = a.conn->request("text/complete", std::nullopt, null_domain_dispatcher());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kCancelledText);
  }
  {
    // Cancelled before the core was attached: attaching kills the child at once.
    AttachedCore a("stall-after-init");
    pid_t pid = a.conn->pid();
    // A second core is spawned and bound to the execution after it has been cancelled; its binding
    // sets only the execution.
    auto fresh = spawn_core(CoreHostContext{}, a.layout.options());
    ASSERT_TRUE(fresh);
    a.execution->cancel();
    CoreBinding b;
    b.execution = a.execution;
    pid_t fresh_pid = (*fresh)->pid();
    (*fresh)->attach(std::move(b));
    // The attach already ended this child, so the request fails with the cancelled text.
    auto r = (*fresh)->request("session/open", std::nullopt, null_domain_dispatcher());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kCancelledText);
    fresh->reset();
    a.conn.reset();
    // Both children must be reaped: the fresh one killed at attach, the first one ended on reset.
    expect_gone(fresh_pid);
    expect_gone(pid);
  }
}

TEST(CoreConnectionEnd, ClosedInputRefusesFurtherRequests) {
  FakeCoreLayout l;
  auto conn = spawn_core(CoreHostContext{}, l.options());
  ASSERT_TRUE(conn);
  (*conn)->close_input();
  // Once stdin is closed, a request is refused with this text without writing a frame.
  auto r = (*conn)->request("text/complete", std::nullopt, null_domain_dispatcher());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "core stdin already closed");
}

TEST(CoreConnectionFrames, LengthValues) {
  // Blanks around the number and a leading plus are allowed.
  EXPECT_EQ(parse_length_value(" +5\t"), 5u);
  // The largest 64-bit value is accepted, and one more overflows to nullopt.
  EXPECT_EQ(parse_length_value("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_length_value("18446744073709551616"), std::nullopt);
  // An inner blank, a lone sign and a hex prefix are refused.
  EXPECT_EQ(parse_length_value("5 5"), std::nullopt);
  EXPECT_EQ(parse_length_value("+"), std::nullopt);
  EXPECT_EQ(parse_length_value("0x10"), std::nullopt);
}

}  // namespace
}  // namespace vyr::corehost
