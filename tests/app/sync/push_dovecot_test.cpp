// The background supervisor end to end on Dovecot: new mail pushed through IDLE, restarts after
// account, proxy-route or revision changes, and the stop on refused credentials. Every wait is for a
// condition; the time limits of the same paths are the PushTiming tests, run with the slow label.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/sync/background_sync.hpp"
#include "app/sync/new_mail.hpp"
#include "app/sync/production_hooks.hpp"
#include "app/sync/sync_lock.hpp"
#include "libs/mail-core/network/proxy.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "tests/support/dovecot_mail.hpp"
#include "tests/support/dovecot_server.hpp"
#include "tests/app/sync/test_store.hpp"
#include "tests/app/sync/unseen_appender.hpp"

namespace vyr::sync {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::RecordingNotifier;
using testing::RecordingSink;
using testing::TempStore;
using vyr::testing::dovecot;
using vyr::testing::password_of;

std::string message(const std::string& subject) {
  return vyr::testing::subject_message(subject, "Pusher <push@example.test>");
}

class PushTest : public ::testing::Test {
 protected:
  void start(const std::string& user, std::string password = {}) {
    user_ = user;
    const auto& servers = dovecot();
    account_ = vyr::testing::imaps_account("acc", user, servers.full.imaps, "Push");
    state_ = db_.state;
    state_->imap_backend = std::make_shared<imap::ImapPool>();
    state_->account_sync_locks = std::make_shared<AccountSyncLocks>();
    save(account_);

    if (password.empty()) password = password_of(user);
    ctx_ = std::make_shared<BackgroundContext>();
    ctx_->state = state_;
    ctx_->events = sink_;
    // The notifier owns what it writes to: a task may still be finishing after the test ends.
    ctx_->notifier = [sink = sink_, desktop = desktop_, state = state_](
                         const std::string& id, std::vector<NotifyCandidate> c) -> asio::awaitable<void> {
      co_await notify_new_mail(NewMailOutputs{sink.get(), desktop.get(), nullptr}, *state, id, std::move(c));
    };
    ctx_->hooks = production_sync_hooks(*state_);
    ctx_->hooks.read_credential = [password](std::string) -> asio::awaitable<MailResult<std::string>> {
      co_return password;
    };
    ctx_->make_idle_backend = [this] {
      auto pool = std::make_shared<imap::ImapPool>();
      std::lock_guard lk(pools_mutex_);
      pools_.push_back(pool);
      return pool;
    };
    ctx_->route_generation = [this] { return generation_.load(); };

    AccountConfig inject = account_;
    inject.id = "inject";
    injector_ = std::make_unique<testing::UnseenAppender>(inject, user, password_of(user));

    strand_.emplace(asio::make_strand(Runtime::shared().executor()));
    asio::co_spawn(*strand_, sync_supervisor_loop(ctx_), asio::bind_cancellation_slot(stop_.slot(), asio::detached));
  }
  // Stops the supervisor and its loops, then ends the IDLE commands they leave behind (a blocking
  // IDLE outlives its aborted loop until the server speaks), so nothing runs after the test.
  void TearDown() override {
    if (!strand_) return;
    std::promise<void> done;
    asio::post(*strand_, [&] {
      stop_.emit(asio::cancellation_type::terminal);
      done.set_value();
    });
    done.get_future().wait();
    auto t0 = Clock::now();
    while (ctx_.use_count() > 1 && Clock::now() - t0 < 5s) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ctx_.use_count(), 1) << "a loop outlived its supervisor";
    std::atomic<bool> finished{false};
    std::thread closer([&] {
      std::lock_guard lk(pools_mutex_);
      for (auto& pool : pools_) pool->remove_session("acc");  // waits for a running IDLE to end
      finished = true;
    });
    // An IDLE may start just after a wake-up, so keep speaking until every pool is closed.
    for (auto t1 = Clock::now(); !finished && Clock::now() - t1 < 20s;) {
      if (injector_) (void)injector_->append("INBOX", message("wake-up"));
      for (int i = 0; i < 60 && !finished; ++i) std::this_thread::sleep_for(5ms);
    }
    closer.join();
  }
  void save(const AccountConfig& a) {
    auto [g, m] = state_->store.lock();
    ASSERT_TRUE(store::upsert_account(*g, a).has_value());
  }
  void append(const std::string& subject) {
    ASSERT_TRUE(injector_->append("INBOX", message(subject)));
  }
  std::size_t count(std::string_view event, std::string_view needle = {}) {
    std::size_t n = 0;
    for (const auto& p : sink_->payloads(event)) n += p.find(needle) != std::string::npos;
    return n;
  }
  // Waits until `event` (with `needle` in its payload) has been seen more than `before` times.
  std::optional<Clock::duration> wait_for(std::string_view event, std::string_view needle, std::size_t before,
                                          std::chrono::milliseconds limit) {
    auto t0 = Clock::now();
    while (Clock::now() - t0 < limit) {
      if (count(event, needle) > before) return Clock::now() - t0;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  // The pass after `idle_before` earlier ones done (the loop then waits for a change; mail that
  // arrives before its IDLE starts is found by comparing the stored last UID).
  void settle(std::size_t idle_before = 0) {
    ASSERT_TRUE(wait_for("sync://state", "\"idle\"", idle_before, 10s)) << "the pass did not finish";
  }
  // Appends one message and waits for its mail://new (naming `message_id`) and the end of its pass.
  void append_and_settle(const std::string& subject, std::string_view message_id) {
    const std::size_t idle_before = count("sync://state", "\"idle\"");
    append(subject);
    ASSERT_TRUE(wait_for("mail://new", message_id, 0, 10s)) << "no mail://new for " << subject;
    settle(idle_before);
  }

  TempStore db_{"push"};
  std::shared_ptr<AppState> state_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<RecordingNotifier> desktop_ = std::make_shared<RecordingNotifier>();
  std::shared_ptr<BackgroundContext> ctx_;
  std::atomic<std::uint64_t> generation_{1};
  std::string user_;
  AccountConfig account_;
  std::unique_ptr<testing::UnseenAppender> injector_;
  std::mutex pools_mutex_;
  std::vector<std::shared_ptr<imap::ImapPool>> pools_;
  std::optional<asio::strand<asio::any_io_executor>> strand_;
  asio::cancellation_signal stop_;
};

#ifndef VYR_PUSH_TIMING

TEST_F(PushTest, AppendFromAnotherClientRaisesMailNewAndOneDesktopNotice) {
  start("user21");
  append("before");
  settle();
  EXPECT_EQ(count("mail://new"), 1u);  // the first pass signals its insert but notifies nothing
  EXPECT_TRUE(desktop_->shown.empty());

  append("pushed");
  ASSERT_TRUE(wait_for("mail://new", "acc:acc:INBOX:2", 0, 10s)) << "no mail://new for the pushed message";
  ASSERT_TRUE(wait_for("mail://new", "acc:acc:INBOX:2", 1, 5s));  // the notifier's own event
  ASSERT_EQ(desktop_->shown.size(), 1u);
  EXPECT_EQ(desktop_->shown[0], (std::pair<std::string, std::string>{"push@example.test", "pushed"}));
}

TEST_F(PushTest, AccountEditAndRevisionRestartTheLoopAndLeaveOneLoop) {
  start("user22");
  settle();
  std::size_t idle_before = 0;
  auto restarted_after = [&](const std::function<void()>& change) {
    std::size_t before = count("sync://state", "\"syncing\"");
    idle_before = count("sync://state", "\"idle\"");
    change();
    return wait_for("sync://state", "\"syncing\"", before, 10s);
  };
  ASSERT_TRUE(restarted_after([&] {
    account_.display_name = "Renamed";
    save(account_);
  })) << "an account edit did not restart the loop";
  settle(idle_before);
  ASSERT_TRUE(restarted_after([&] { state_->accounts_generation.fetch_add(1); }))
      << "a revision change did not restart the loop";
  settle(idle_before);

  // After the restarts exactly one loop is left: each pushed message gives one pass. A second loop
  // would run its own pass for the first message while the second one is pushed and synced.
  const std::size_t before = count("sync://state", "\"syncing\"");
  append_and_settle("after-restarts", "acc:acc:INBOX:1");
  append_and_settle("and-once-more", "acc:acc:INBOX:2");
  EXPECT_EQ(count("sync://state", "\"syncing\""), before + 2);
}

// An edit of how the account logs in ends the old loop's IDLE connection with LOGOUT at once (not
// when the server next speaks), and the new loop waits on a connection made with the new settings.
TEST_F(PushTest, AnEditLogsTheOldIdleConnectionOutAndTheNewLoopUsesTheNewSettings) {
  start("user25");
  settle();
  const auto before = vyr::testing::imap_session_ends("user25");
  const std::size_t idle_before = count("sync://state", "\"idle\"");
  account_.imap_port = dovecot().full.imap;  // the STARTTLS port
  account_.imap_tls = TlsMode::StartTls;
  save(account_);
  EXPECT_TRUE(vyr::testing::another_logout("user25", before, 4000)) << "the old IDLE connection is still open";
  EXPECT_EQ(vyr::testing::imap_session_ends("user25").cut, before.cut);
  settle(idle_before);
  {
    // (Only the old pool is asked: the new one's lock is held by its IDLE.)
    std::lock_guard lk(pools_mutex_);
    ASSERT_EQ(pools_.size(), 2u);
    EXPECT_FALSE(pools_[0]->has_session("acc"));
  }
  std::size_t before_new = count("mail://new");
  append("after-edit");
  EXPECT_TRUE(wait_for("mail://new", "", before_new, 5s)) << "the new loop did not see new mail";
}

TEST_F(PushTest, RefusedCredentialsReportAnErrorAndARevisionChangeStartsAgain) {
  start("user23", "wrong-password");
  ASSERT_TRUE(wait_for("sync://state", "\"error\"", 0, 10s));
  EXPECT_EQ(count("sync://state", "\"syncing\""), 1u);
  // A revision change (a new password saved) starts it again.
  state_->accounts_generation.fetch_add(1);
  EXPECT_TRUE(wait_for("sync://state", "\"syncing\"", 1, 10s));
}

#else  // the time limits, with generous bounds

using PushTiming = PushTest;

TEST_F(PushTiming, AppendFromAnotherClientRaisesMailNewWithinSeconds) {
  start("user25");
  settle();
  append("pushed");
  auto took = wait_for("mail://new", "acc:acc:INBOX:1", 0, 10s);
  ASSERT_TRUE(took) << "no mail://new for the pushed message";
  std::cerr << "[push] APPEND -> mail://new in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(*took).count() << " ms\n";
  EXPECT_LT(*took, 5s);  // about 1 s with IDLE entered; the bound leaves room for a login
}

TEST_F(PushTiming, AccountEditRestartsTheLoopWithinAFewSupervisorTicks) {
  start("user26");
  settle();
  const std::size_t before = count("sync://state", "\"syncing\"");
  account_.display_name = "Renamed";
  save(account_);
  auto took = wait_for("sync://state", "\"syncing\"", before, 15s);
  ASSERT_TRUE(took);
  std::cerr << "[push] account edit -> restart in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(*took).count() << " ms\n";
  EXPECT_LT(*took, 8s);  // one supervisor tick is 2 s
}

TEST_F(PushTiming, RefusedCredentialsStayStoppedPastTheFirstBackOff) {
  start("user27", "wrong-password");
  ASSERT_TRUE(wait_for("sync://state", "\"error\"", 0, 10s));
  // A retrying loop would start its next pass after the first back-off of 1 s.
  EXPECT_FALSE(wait_for("sync://state", "\"syncing\"", 1, 4s)) << "the loop retried refused credentials";
}

#endif  // VYR_PUSH_TIMING

#ifndef VYR_PUSH_TIMING
// The loop's own operations against real servers: a server without IDLE answers Unsupported (the
// loop then polls); a store without an inbox row is a retry.
TEST(BackgroundAccountSyncOps, WaitForChangeOutcomesOnRealServers) {
  const auto& servers = dovecot(/*with_reduced=*/true);
  TempStore db("ops");
  auto state = db.state;
  state->imap_backend = std::make_shared<imap::ImapPool>();
  state->account_sync_locks = std::make_shared<AccountSyncLocks>();
  AccountConfig reduced;
  reduced.id = "reduced";
  reduced.email = "user24";
  reduced.imap_host = reduced.smtp_host = "127.0.0.1";
  reduced.imap_port = servers.reduced.imaps;
  AccountConfig fresh = reduced;
  fresh.id = "fresh";
  fresh.imap_port = servers.full.imaps;
  {
    auto [g, m] = state->store.lock();
    ASSERT_TRUE(store::upsert_account(*g, reduced).has_value());
    ASSERT_TRUE(store::upsert_account(*g, fresh).has_value());
  }
  auto ctx = std::make_shared<BackgroundContext>();
  ctx->state = state;
  ctx->events = std::make_shared<RecordingSink>();
  ctx->hooks = production_sync_hooks(*state);
  ctx->hooks.read_credential = [](std::string) -> asio::awaitable<MailResult<std::string>> {
    co_return password_of("user24");
  };
  auto stop = std::make_shared<std::atomic<bool>>(false);

  BackgroundAccountSync no_idle(ctx, reduced, stop);
  EXPECT_EQ(testing::run(no_idle.sync_once()), SyncOutcome::Synced);
  EXPECT_EQ(testing::run(no_idle.wait_for_change()).kind, WaitOutcome::Kind::Unsupported);
  no_idle.drop_session();

  BackgroundAccountSync no_folders(ctx, fresh, stop);  // never synced: no inbox row yet
  EXPECT_EQ(testing::run(no_folders.wait_for_change()).kind, WaitOutcome::Kind::FailRetry);
  no_folders.drop_session();
}
#endif  // VYR_PUSH_TIMING

}  // namespace
}  // namespace vyr::sync
