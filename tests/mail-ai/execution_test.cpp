/*
 * Exercises the execution registry and its gate against a fake mailbox directory that lists acc-1
 * and acc-2. Each test builds a Host that installs a HostState, registers executions through
 * register_execution, then changes the session, epoch, mailbox list or lock state and reads what
 * check_gate and is_revoked report. Other tests check that refused registrations leave the calls
 * registry empty, that the registry holds executions only weakly, and that cancel_execution
 * matches both the caller's principal and the id. They also check that cancel kills an attached
 * unreaped child and that Scope's JSON writing and strict reading behave as expected. A timed
 * multi-thread run checks the lock-taking calls for deadlock.
 */
#include "mail-ai/execution/execution.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "tests/mail-ai/host_fixture.hpp"

// Declared so posix_spawn can pass this process's environment to the spawned sleep.
extern char** environ;

namespace vyr::ai {
namespace {

using testing::FakeMailboxes;
using testing::session_for;
using testing::set_session;

// Leaves operation_id empty unless a turn id is given; only a set id can be matched by
// cancel_execution.
ExecutionRequest req(std::string resource, std::vector<std::string> boxes, std::optional<std::string> op = std::nullopt) {
  ExecutionRequest r;
  r.resource = std::move(resource);
  r.mailboxes = std::move(boxes);
  r.operation_id = std::move(op);
  return r;
}

// Each Host owns its own HostState and FakeMailboxes, so epoch, session, registry and mailbox list
// never carry over between cases.
struct Host {
  std::shared_ptr<FakeMailboxes> mailboxes = std::make_shared<FakeMailboxes>(std::vector<std::string>{"acc-1", "acc-2"});
  HostState state;
  // Installs environment "production" and installation id "inst-1". Test ScopeAndPrincipal shows
  // these become the scope's environment and, without a session, its principal "local:inst-1".
  Host() { EXPECT_TRUE(state.install(InstalledHost{"production", "inst-1", nullptr, mailboxes})); }

  // Registers for acc-1 by default; on refusal it records a test failure carrying the error text
  // and returns nullptr, so callers must ASSERT before dereferencing.
  std::shared_ptr<Execution> reg(std::vector<std::string> boxes = {"acc-1"}, std::string resource = "mailbox:acc-1") {
    auto e = register_execution(state, req(resource, std::move(boxes)));
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().to_string());
    return e ? *e : nullptr;
  }
};

// Flattens the gate result to "ok" or the error text, so each expectation is a plain string
// comparison.
std::string gate_text(const Execution& e) {
  auto r = e.check_gate();
  return r ? std::string("ok") : r.error();
}

TEST(ExecutionGate, RegisteredExecutionPassesUntilEachRevokingEvent) {
  struct Case {
    const char* name;
    std::optional<AccountSession> at_registration;
    std::function<void(Host&, Execution&)> event;
    const char* expected;
  };
  // Each case gives the session at registration, one event, and the gate text expected afterwards.
  // A session that appears counts as a principal change, and so does an empty user id that is
  // filled in later. A session that disappears gives "login required" instead.
  const std::vector<Case> cases = {
      {"cancel", std::nullopt, [](Host&, Execution& e) { e.cancel(); }, "execution revoked"},
      {"epoch bump", std::nullopt, [](Host& h, Execution&) { bump_execution_epoch(h.state); }, "execution revoked"},
      {"session appears", std::nullopt, [](Host& h, Execution&) { set_session(h.state, session_for("u1", "a@x.com")); },
       "execution principal changed"},
      {"session disappears", session_for("u1", "a@x.com"), [](Host& h, Execution&) { set_session(h.state, std::nullopt); },
       "login required"},
      {"user changes", session_for("u1", "a@x.com"),
       [](Host& h, Execution&) { set_session(h.state, session_for("u2", "a@x.com")); }, "execution principal changed"},
      {"device changes", session_for("u1", "a@x.com"),
       [](Host& h, Execution&) { set_session(h.state, session_for("u1", "a@x.com", "dev-2")); },
       "execution principal changed"},
      {"user id filled in later", session_for("", "a@x.com"),
       [](Host& h, Execution&) { set_session(h.state, session_for("u1", "a@x.com")); }, "execution principal changed"},
      {"mailbox withdrawn", std::nullopt, [](Host& h, Execution&) { h.mailboxes->set({"acc-2"}); },
       "mailbox authorization revoked"},
      {"directory fails", std::nullopt, [](Host& h, Execution&) { h.mailboxes->fail("storage error: disk I/O error"); },
       "storage error: disk I/O error"},
      {"session lock marked", std::nullopt, [](Host& h, Execution&) { h.state.session()->mark(); }, "session lock"},
  };
  // A fresh Host per case keeps one case's revocation from leaking into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    // The session set here is the principal captured at registration, and later events are
    // compared against it.
    set_session(h.state, c.at_registration);
    auto e = h.reg();
    ASSERT_TRUE(e);
    // Before the event every case must pass, which shows the revocation comes from the event
    // alone.
    EXPECT_EQ(gate_text(*e), "ok");
    EXPECT_FALSE(is_revoked(e.get()));
    c.event(h, *e);
    EXPECT_EQ(gate_text(*e), c.expected);
    // is_revoked follows the gate: once check_gate fails, it reports true.
    EXPECT_TRUE(is_revoked(e.get()));
  }
  // A null execution counts as not revoked.
  EXPECT_FALSE(is_revoked(nullptr));
}

TEST(ExecutionGate, MailboxThatComesBackPassesAndEmptyListStillAsksTheDirectory) {
  Host h;
  auto e = h.reg();
  // The gate recomputes against the directory on each call, so withdrawal fails only while acc-1
  // is absent; the order of the restored list does not matter.
  h.mailboxes->set({"acc-2"});
  EXPECT_EQ(gate_text(*e), "mailbox authorization revoked");
  h.mailboxes->set({"acc-2", "acc-1"});
  EXPECT_EQ(gate_text(*e), "ok");

  // An execution with no mailboxes still consults the directory, so a directory failure surfaces
  // as its own error text.
  auto op = h.reg({}, "operation:translate");
  h.mailboxes->fail("accounts unreadable");
  EXPECT_EQ(gate_text(*op), "accounts unreadable");
}

TEST(ExecutionGate, SignInAgainAsSameUserDoesNotReviveOldExecutions) {
  Host h;
  set_session(h.state, session_for("u1", "a@x.com"));
  // Registered at epoch 1 under u1.
  auto e = h.reg();
  set_session(h.state, std::nullopt);
  bump_execution_epoch(h.state);  // sign-out
  set_session(h.state, session_for("u1", "a@x.com"));
  bump_execution_epoch(h.state);  // sign-in
  // The epoch captured at registration is now stale, so signing in again as the same user does not
  // revive the execution.
  EXPECT_EQ(gate_text(*e), "execution revoked");
  auto fresh = h.reg();
  // 1 at installation plus the two bumps gives 3.
  EXPECT_EQ(fresh->scope().epoch, 3u);
  EXPECT_EQ(gate_text(*fresh), "ok");
}

TEST(ExecutionRegistry, ScopeAndPrincipal) {
  Host h;
  auto local = h.reg();
  // Without a session the principal is "local:" followed by the installation id, and the first
  // epoch is 1.
  EXPECT_EQ(local->scope(), (Scope{"mail", "production", "local:inst-1", "mailbox:acc-1", 1}));
  // There is no identity without a session.
  EXPECT_FALSE(local->identity());
  auto id = local->id();
  ASSERT_TRUE(id);
  // The id is a 36-character UUID string with the version digit '4' at index 14.
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ((*id)[14], '4');

  set_session(h.state, session_for("u1", " A@x.com "));
  auto signed_in = h.reg();
  // The principal is the email exactly as stored, neither trimmed nor lower-cased.
  EXPECT_EQ(signed_in->scope().principal, " A@x.com ");  // untrimmed, as stored
  EXPECT_EQ(signed_in->identity(), (Identity{"u1", " A@x.com ", "dev-1"}));
  // Every registration draws a new id.
  EXPECT_NE(*signed_in->id(), *id);
}

TEST(ExecutionRegistry, RefusalsLeaveNothingRegistered) {
  struct Case {
    const char* name;
    std::function<void(Host&)> setup;
    ExecutionRequest request;
    AiError expected;
  };
  // A blank email gives NEEDS_REAUTH. An ineligible mailbox or a failing directory both give the
  // same AI_SCOPE_DENIED text. An earlier cancel_execution of "turn-7" refuses a later
  // registration under that id. A marked lock gives INTERNAL naming that lock.
  const std::vector<Case> cases = {
      {"blank email", [](Host& h) { set_session(h.state, session_for("u1", " \t")); }, req("operation:x", {}),
       {"NEEDS_REAUTH", "Account identity is missing"}},
      {"mailbox not eligible", [](Host&) {}, req("mailbox:gone", {"gone"}),
       {"AI_SCOPE_DENIED", "Execution context no longer authorized"}},
      {"directory failing", [](Host& h) { h.mailboxes->fail("x"); }, req("operation:x", {}),
       {"AI_SCOPE_DENIED", "Execution context no longer authorized"}},
      {"cancelled turn", [](Host& h) { ASSERT_TRUE(cancel_execution(h.state, "turn-7")); },
       req("operation:chat", {}, "turn-7"), {"AI_CANCELLED", "Turn already cancelled"}},
      {"gate lock marked", [](Host& h) { h.state.control()->gate.mark(); }, req("operation:x", {}),
       {"INTERNAL", "execution gate lock"}},
      {"session lock marked", [](Host& h) { h.state.session()->mark(); }, req("operation:x", {}),
       {"INTERNAL", "session lock"}},
      {"calls lock marked", [](Host& h) { h.state.control()->calls.mark(); }, req("operation:x", {}),
       {"INTERNAL", "calls lock"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    c.setup(h);
    auto e = register_execution(h.state, c.request);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), c.expected);
    // A marked calls lock cannot be taken to inspect the registry, so that case skips the
    // emptiness check.
    if (!h.state.control()->calls.is_marked()) {
      EXPECT_TRUE(h.state.control()->calls.lock().guard->empty());
    }
  }

  // A HostState with nothing installed refuses registration with AI_HOST, and require_principal
  // gives the same error.
  HostState bare;
  auto e = register_execution(bare, req("operation:x", {}));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), (AiError{"AI_HOST", "AI host installation is not configured"}));
  EXPECT_EQ(require_principal(bare).error(), e.error());
}

TEST(ExecutionRegistry, KeepsNoExecutionAlive) {
  Host h;
  std::weak_ptr<Execution> weak;
  {
    auto e = h.reg();
    weak = e;
    // One live entry while the shared_ptr is held.
    EXPECT_EQ(h.state.control()->calls.lock().guard->size(), 1u);
  }
  // Dropping the last shared_ptr destroys the execution even though the registry still has its
  // entry.
  EXPECT_TRUE(weak.expired());
  auto other = h.reg();
  // Expired entries are pruned when the next registration runs, so the count is 1, not 2.
  EXPECT_EQ(h.state.control()->calls.lock().guard->size(), 1u);  // the dead entry went at this registration
  bump_execution_epoch(h.state);
  // An epoch bump still reaches live executions after the pruning.
  EXPECT_EQ(gate_text(*other), "execution revoked");
}

TEST(ExecutionRegistry, CancelCommandHitsOnlyTheCallersExecutionsWithThatId) {
  Host h;
  auto mine = h.reg();
  auto untouched = h.reg();  // still holds its random id
  // mine is registered with no session, so its principal is "local:inst-1".
  ASSERT_TRUE(mine->set_id("op-1"));
  set_session(h.state, session_for("u9", "other@x.com"));
  auto theirs = h.reg();
  // theirs shares the id "op-1" but carries the u9 principal.
  ASSERT_TRUE(theirs->set_id("op-1"));
  set_session(h.state, std::nullopt);

  // The session is cleared first, so the caller is the local principal; only mine matches both the
  // principal and the id.
  ASSERT_TRUE(cancel_execution(h.state, "op-1"));
  EXPECT_TRUE(mine->cancel_flag()->load());
  EXPECT_FALSE(untouched->cancel_flag()->load());
  EXPECT_FALSE(theirs->cancel_flag()->load());
  // Two executions for the same resource are independent.
  EXPECT_EQ(gate_text(*untouched), "ok");
}

// Starts a 60-second /bin/sleep child; the caller must kill and reap it.
pid_t spawn_sleep() {
  pid_t pid = -1;
  char arg0[] = "sleep";
  char arg1[] = "60";
  char* argv[] = {arg0, arg1, nullptr};
  // posix_spawn returns 0 on success and fills pid.
  EXPECT_EQ(::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  return pid;
}

TEST(ExecutionCancel, KillsTheAttachedChildWithoutWaitingForIt) {
  Host h;
  auto e = h.reg();
  // A nullopt status marks the child as not yet reaped, which is the only state cancel signals.
  auto child = std::make_shared<ChildRecord>(ChildState{spawn_sleep(), std::nullopt});
  e->attach_process(child);
  auto t0 = std::chrono::steady_clock::now();
  e->cancel();
  auto took = std::chrono::steady_clock::now() - t0;
  // The 50 ms bound shows cancel does not wait for the 60-second child.
  EXPECT_LT(took, std::chrono::milliseconds(50));
  int status = 0;
  pid_t pid = child->lock().guard->pid;
  // cancel did not reap the child, so this waitpid still collects it.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(gate_text(*e), "execution revoked");
}

TEST(ExecutionCancel, LeavesAReapedOrReleasedChildAlone) {
  Host h;
  auto e = h.reg();
  // A child whose status is known (already reaped): its pid may belong to someone else now.
  pid_t pid = spawn_sleep();
  // A known status of 0 marks the record as reaped, so cancel must not signal the pid.
  auto reaped = std::make_shared<ChildRecord>(ChildState{pid, 0});
  e->attach_process(reaped);
  e->cancel();
  // Signal 0 only probes that the process exists.
  EXPECT_EQ(::kill(pid, 0), 0);  // still running: not signalled
  // A record that no longer exists is not reached through the weak slot.
  reaped.reset();
  // The execution holds the record weakly, so once it is released cancel finds no child.
  e->cancel();
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Every operation that takes several locks runs at once from many threads; a broken lock order
// shows as a deadlock (the run does not finish) or as a sanitizer report.
TEST(ExecutionRegistry, LockOrderHoldsUnderStress) {
  Host h;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::atomic<int> registered{0};
  // Eight threads, each with a generator seeded by its index, so the operation sequence of each
  // thread repeats across runs.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      std::vector<std::shared_ptr<Execution>> held;
      while (!stop.load()) {
        // Seven branches, with registration on two of them, so registration is about twice as
        // likely as any other operation.
        switch (rng() % 7) {
          case 0:
          case 1: {
            // Ids are drawn from five values so cancels regularly hit live registrations.
            auto e = register_execution(h.state, req("operation:x", {}, "op-" + std::to_string(rng() % 5)));
            if (e) {
              ++registered;
              held.push_back(*e);
            }
            break;
          }
          case 2: bump_execution_epoch(h.state); break;
          case 3: (void)cancel_execution(h.state, "op-" + std::to_string(rng() % 5)); break;
          case 4:
            for (auto& e : held) (void)e->check_gate();
            break;
          case 5:
            set_session(h.state, rng() % 2 ? std::optional(session_for("u1", "a@x.com")) : std::nullopt);
            break;
          case 6:
            if (!held.empty()) held.front()->cancel();
            // Capping held at 16 lets executions expire, which exercises pruning during
            // registration.
            if (held.size() > 16) held.clear();
            break;
        }
      }
    });
  }
  // Joining on another thread lets wait_for time out on a deadlock instead of hanging the test: it
  // runs for 700 ms and allows 20 s.
  auto done = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    stop = true;
    for (auto& th : threads) th.join();
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "lock order deadlock";
  EXPECT_GT(registered.load(), 0);
}

TEST(ScopeJson, MemberOrderAndStrictReading) {
  Scope s{"mail", "production", "a@x.com", "mailbox:1", 7};
  // to_json writes members in a fixed order: product, environment, principal, resource, epoch.
  EXPECT_EQ(json::write(s.to_json()),
            R"({"product":"mail","environment":"production","principal":"a@x.com","resource":"mailbox:1","epoch":7})");
  // Reading accepts any member order and ignores the unknown "session_id".
  auto back = Scope::from_json(*json::read(
      R"({"epoch":7,"resource":"mailbox:1","principal":"a@x.com","environment":"production","product":"mail","session_id":"s"})"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  // A missing, mistyped or non-object input is refused with an error naming the problem.
  auto missing = Scope::from_json(*json::read(R"({"product":"mail","environment":"p","principal":"a","resource":"r"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `epoch`");
  auto mistyped = Scope::from_json(*json::read(R"({"product":"mail","environment":"p","principal":"a","resource":"r","epoch":"7"})"));
  ASSERT_FALSE(mistyped);
  EXPECT_EQ(mistyped.error(), "invalid type: string \"7\", expected u64");
  auto not_object = Scope::from_json(*json::read("[1]"));
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error(), "invalid type: sequence, expected struct Scope");
}

}  // namespace
}  // namespace vyr::ai
