// The per-account loop on scripted operations whose sleeps advance a fake clock, and the
// supervisor's decisions with a recording spawner.
#include <gtest/gtest.h>

#include <deque>

#include "app/sync/background_sync.hpp"
#include "libs/common/clock.hpp"
#include "app/sync/production_hooks.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/folders.hpp"
#include "tests/app/sync/fake_imap.hpp"
#include "tests/app/sync/test_store.hpp"
#include "mail-ai/hooks/assistant_hooks.hpp"
#include "tests/support/recording_app.hpp"
#include "tests/support/hooks_double.hpp"

namespace vyr::sync {
namespace {

using namespace std::chrono_literals;
using testing::run;
using testing::TempStore;
using K = WaitOutcome::Kind;

// Replays queued outcomes in order and logs each call, so a test can compare the exact sequence
// the loop made; sleeps only advance a FakeClock, so long back-offs cost no real time.
class ScriptedOps final : public AccountSyncOps {
 public:
  std::deque<SyncOutcome> syncs;  // exhausted: Stop
  std::deque<K> waits;            // exhausted: FailStop
  FakeClock clock;
  std::vector<std::string> log;
  // -1 turns it off. With N, the decrement goes below zero on sync number N+1, and that sync sets
  // stopped.
  int stop_after_syncs = -1;

  asio::awaitable<SyncOutcome> sync_once() override {
    log.push_back("sync");
    // The decrement comes before the queue is read, so the sync that sets stopped still returns
    // its queued outcome to the loop.
    if (stop_after_syncs >= 0 && --stop_after_syncs < 0) stopped = true;
    if (syncs.empty()) co_return SyncOutcome::Stop;
    auto s = syncs.front();
    syncs.pop_front();
    co_return s;
  }
  asio::awaitable<WaitOutcome> wait_for_change() override {
    log.push_back("wait");
    if (waits.empty()) co_return WaitOutcome{K::FailStop};
    auto w = waits.front();
    waits.pop_front();
    co_return WaitOutcome{w};
  }
  // Records the pause as "sleep N" and moves the fake clock instead of waiting.
  asio::awaitable<void> sleep(std::chrono::seconds d) override {
    log.push_back("sleep " + std::to_string(d.count()));
    clock.sleep_for(d);
    co_return;
  }
  void drop_session() override { log.push_back("drop"); }
  bool stopping() const override { return stopped; }

  // Turns the FakeClock's recorded durations into whole seconds for comparison with plain lists.
  std::vector<long> sleeps() const {
    std::vector<long> out;
    for (auto d : clock.sleeps()) out.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
    return out;
  }
  bool stopped = false;
};

// Twelve Retry outcomes give pauses that double from 1 to 256 and are then capped at 300: 511 + 3
// × 300 = 1411. Once the queue is empty, Stop ends the loop.
TEST(AccountSyncLoop, RepeatedFailuresBackOffDoublingToFiveMinutes) {
  ScriptedOps ops;
  ops.syncs.assign(12, SyncOutcome::Retry);
  run(account_sync_loop(ops));
  EXPECT_EQ(ops.sleeps(), (std::vector<long>{1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300}));
  long total = 0;
  for (long s : ops.sleeps()) total += s;
  EXPECT_EQ(total, 1411);
  // Every pause follows a dropped session.
  for (std::size_t i = 0; i < ops.log.size(); ++i)
    if (ops.log[i].starts_with("sleep")) {
      // i - 1 cannot underflow here, because the log always opens with "sync" and a sleep never
      // comes first.
      EXPECT_EQ(ops.log[i - 1], "drop");
    }
}

TEST(AccountSyncLoop, OnlyACompletedWaitResetsTheBackOff) {
  ScriptedOps ops;
  ops.syncs = {SyncOutcome::Retry, SyncOutcome::Retry, SyncOutcome::Synced, SyncOutcome::Synced, SyncOutcome::Retry,
               SyncOutcome::Synced, SyncOutcome::Retry};
  // Waits are only taken after a Synced outcome, so these three are used by the third, fourth and
  // sixth syncs.
  ops.waits = {K::FailRetry, K::Changed, K::TimedOut};
  run(account_sync_loop(ops));
  // 1, 2 (failed syncs); the successful sync does not reset: the failed wait pauses 4; a completed
  // wait resets, so the next failure pauses 1; a timed-out wait resets too.
  EXPECT_EQ(ops.sleeps(), (std::vector<long>{1, 2, 4, 1, 1}));
}

// After Unsupported the loop never waits again. It polls with a 60-second sleep and no dropped
// session; a failure among the polls still drops the session and pauses on the back-off (1), and
// polling then goes on.
TEST(AccountSyncLoop, ServerWithoutIdleIsPolledEverySixtySecondsForTheRestOfTheTask) {
  ScriptedOps ops;
  ops.syncs = {SyncOutcome::Synced, SyncOutcome::Synced, SyncOutcome::Retry, SyncOutcome::Synced};
  ops.waits = {K::Unsupported};
  run(account_sync_loop(ops));
  EXPECT_EQ(ops.log, (std::vector<std::string>{"sync", "wait", "drop", "sleep 60", "sync", "sleep 60", "sync", "drop",
                                               "sleep 1", "sync", "sleep 60", "sync"}));
}

// A Stop from a sync ends the loop at once, without drop or sleep, leaving later queued outcomes
// unused.
TEST(AccountSyncLoop, StopsOnStopOutcomesAndWhenAsked) {
  ScriptedOps stop_sync;
  stop_sync.syncs = {SyncOutcome::Synced, SyncOutcome::Stop, SyncOutcome::Synced};
  stop_sync.waits = {K::Changed};
  run(account_sync_loop(stop_sync));
  EXPECT_EQ(stop_sync.log, (std::vector<std::string>{"sync", "wait", "sync"}));

  // A FailStop wait ends the loop before the second queued sync runs.
  ScriptedOps stop_wait;
  stop_wait.syncs = {SyncOutcome::Synced, SyncOutcome::Synced};
  stop_wait.waits = {K::FailStop, K::Changed};
  run(account_sync_loop(stop_wait));
  EXPECT_EQ(stop_wait.log, (std::vector<std::string>{"sync", "wait"}));

  // stopping() is honoured after the third sync even though Retry outcomes remain queued: no drop
  // or sleep follows it.
  ScriptedOps asked;
  asked.syncs.assign(5, SyncOutcome::Retry);
  asked.stop_after_syncs = 2;
  run(account_sync_loop(asked));
  EXPECT_EQ(asked.log, (std::vector<std::string>{"sync", "drop", "sleep 1", "sync", "drop", "sleep 2", "sync"}));
}

// Account-level errors (unsupported Gmail, auth, bad argument, not found, cancelled) stop the
// loop; transport, protocol, storage and internal errors retry.
TEST(AccountSyncLoop, ErrorClassification) {
  for (const char* code : {"GMAIL_NOT_SUPPORTED", "AUTH_FAILED", "NEEDS_REAUTH", "INVALID_ARGUMENT", "NOT_FOUND", "CANCELLED"})
    EXPECT_EQ(classify_sync_error(AppError{code, "x"}), SyncOutcome::Stop) << code;
  for (const char* code : {"TIMEOUT", "HOST_UNREACHABLE", "NETWORK", "PROTOCOL_ERROR", "STORAGE", "INTERNAL", "TLS_HANDSHAKE_FAILED"})
    EXPECT_EQ(classify_sync_error(AppError{code, "x"}), SyncOutcome::Retry) << code;

  // Wait errors follow the same split; a mail proxy that is not configured is retried rather than
  // stopping.
  EXPECT_EQ(classify_wait_error(MailError::Auth("x")), K::FailStop);
  EXPECT_EQ(classify_wait_error(MailError::InvalidArgument("x")), K::FailStop);
  EXPECT_EQ(classify_wait_error(MailError::NotFound("x")), K::FailStop);
  EXPECT_EQ(classify_wait_error(MailError::NeedsReauth()), K::FailStop);
  EXPECT_EQ(classify_wait_error(MailError::Network("x")), K::FailRetry);
  EXPECT_EQ(classify_wait_error(MailError::Internal("lock")), K::FailRetry);
  EXPECT_EQ(classify_wait_error(MailError::MailProxyNotConfigured()), K::FailRetry);
}

// ---------------------------------------------------------------- supervisor

AccountConfig plain(const std::string& id) {
  // A password account on a non-Gmail host, which the eligibility table accepts.
  AccountConfig a;
  a.id = id;
  a.email = id + "@example.test";
  a.imap_host = a.smtp_host = "mail.example.test";
  return a;
}

// Gmail by app password on IMAP 993 and SMTP 587 with STARTTLS, the one Gmail shape the table
// accepts; bad_port and bad_smtp each change a single field and lose eligibility.
AccountConfig gmail_app_password(const std::string& id) {
  AccountConfig a = plain(id);
  a.email = id + "@gmail.com";
  a.auth_method = AuthMethod::GmailAppPassword;
  a.imap_host = "imap.gmail.com";
  a.imap_port = 993;
  a.smtp_host = "smtp.gmail.com";
  a.smtp_port = 587;
  a.smtp_tls = TlsMode::StartTls;
  return a;
}

// Eligible: a plain password account, OAuth with a non-Gmail provider, and a well-formed Gmail app
// password. Not eligible: disabled accounts, Gmail OAuth, a Gmail address on a plain password, the
// GmailDirect SMTP route, and wrong Gmail ports.
TEST(BackgroundEligibility, Table) {
  auto disabled = plain("d");
  disabled.disabled = true;
  auto oauth_gmail = plain("og");
  oauth_gmail.auth_method = AuthMethod::OAuth2;
  oauth_gmail.oauth = OAuthMeta{OAuthProviderId::Gmail, "cid", {}};
  auto oauth_other = plain("oo");
  oauth_other.auth_method = AuthMethod::OAuth2;
  oauth_other.oauth = OAuthMeta{OAuthProviderId::Microsoft, "cid", {}};
  auto password_gmail = plain("pg");
  password_gmail.email = "pg@gmail.com";
  auto direct = plain("gd");
  direct.smtp_route = SmtpRoute::GmailDirect;
  auto bad_port = gmail_app_password("bp");
  bad_port.imap_port = 143;
  auto bad_smtp = gmail_app_password("bs");
  bad_smtp.smtp_port = 465;  // 465 needs ssl
  const std::pair<AccountConfig, bool> cases[] = {
      {plain("p"), true},          {disabled, false}, {oauth_gmail, false},  {oauth_other, true},
      {password_gmail, false},     {direct, false},   {gmail_app_password("ga"), true},
      {bad_port, false},           {bad_smtp, false},
  };
  for (const auto& [a, want] : cases) EXPECT_EQ(background_eligible(a), want) << a.id;
}

// Task keeps a raw pointer to its SpawnLog, so the log must outlive every Task. The fixture
// declares log before supervisor and resets the supervisor in TearDown.
struct SpawnLog {
  struct Task final : TaskControl {
    Task(SpawnLog* l, std::string i) : log(l), id(std::move(i)) {}
    void abort() override { log->events.push_back("abort " + id); }
    SpawnLog* log;
    std::string id;
  };
  std::vector<std::string> events;
  // Returns and clears the events, so each tick is checked on its own events only.
  std::vector<std::string> take() { return std::exchange(events, {}); }
};

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = std::make_shared<BackgroundContext>();
    ctx->state = db.state;
    // Reads the fixture's counter, so a test bumps generation to stand for a change of proxy
    // route.
    ctx->route_generation = [this] { return generation; };
    // Each spawn is logged as "spawn id", and the returned Task logs "abort id" when the
    // supervisor aborts it.
    supervisor.emplace(ctx, [this](const AccountConfig& a) -> std::shared_ptr<TaskControl> {
      log.events.push_back("spawn " + a.id);
      return std::make_shared<SpawnLog::Task>(&log, a.id);
    });
  }
  void TearDown() override { supervisor.reset(); }
  void save(const AccountConfig& a) {
    auto [g, m] = db.state->store.lock();
    ASSERT_TRUE(store::upsert_account(*g, a).has_value());
  }
  void remove(const std::string& id) {
    auto [g, m] = db.state->store.lock();
    ASSERT_TRUE(store::delete_account(*g, id).has_value());
  }
  // One supervisor pass, returning only the spawns and aborts that pass caused.
  std::vector<std::string> tick() {
    supervisor->tick();
    return log.take();
  }

  TempStore db{"supervisor"};
  std::shared_ptr<BackgroundContext> ctx;
  std::uint64_t generation = 1;
  SpawnLog log;
  std::optional<SyncSupervisor> supervisor;
};

using Events = std::vector<std::string>;

TEST_F(SupervisorTest, SpawnsEligibleAccountsOnceAndRestartsOnAnyConfigurationChange) {
  EXPECT_EQ(tick(), Events{});
  auto a = plain("a");
  save(a);
  save(gmail_app_password("g"));
  auto og = plain("og");
  og.email = "og@gmail.com";
  save(og);  // Gmail by password: never
  // Sorted because the order of spawns across accounts is not part of what is checked.
  auto first = tick();
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (Events{"spawn a", "spawn g"}));
  EXPECT_EQ(tick(), Events{});

  // Even cosmetic fields such as name, colour and signature restart the task, and the next tick is
  // quiet, so each change is acted on once.
  for (auto change : std::vector<std::function<void(AccountConfig&)>>{
           [](AccountConfig& c) { c.display_name = "New name"; }, [](AccountConfig& c) { c.color_index = 3; },
           [](AccountConfig& c) { c.signature = "--\nme"; }, [](AccountConfig& c) { c.imap_port = 1993; }}) {
    change(a);
    save(a);
    EXPECT_EQ(tick(), (Events{"abort a", "spawn a"}));
    EXPECT_EQ(tick(), Events{});
  }
}

TEST_F(SupervisorTest, ProxyGenerationRestartsOnlyProxiedAccountsAndRevisionRestartsAll) {
  auto direct = plain("direct");
  auto proxied = plain("proxied");
  proxied.use_proxy = true;
  save(direct);
  save(proxied);
  tick();
  EXPECT_EQ(tick(), Events{});
  // Only accounts with use_proxy depend on the route generation, so only "proxied" restarts.
  ++generation;
  EXPECT_EQ(tick(), (Events{"abort proxied", "spawn proxied"}));
  EXPECT_EQ(tick(), Events{});  // the same setting again moves nothing

  // A bump of accounts_generation restarts every running task, whatever its settings.
  db.state->accounts_generation.fetch_add(1);
  auto all = tick();
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (Events{"abort direct", "abort proxied", "spawn direct", "spawn proxied"}));
}

// Disabling, deleting and becoming ineligible (the GmailDirect route) each abort a running task,
// and none of them is spawned again.
TEST_F(SupervisorTest, DisabledDeletedAndIneligibleAccountsAreAbortedAndNotRespawned) {
  auto a = plain("a");
  auto b = plain("b");
  auto c = plain("c");
  save(a);
  save(b);
  save(c);
  tick();
  a.disabled = true;
  save(a);
  remove("b");
  c.smtp_route = SmtpRoute::GmailDirect;
  save(c);
  auto gone = tick();
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (Events{"abort a", "abort b", "abort c"}));
  EXPECT_EQ(tick(), Events{});
  EXPECT_TRUE(supervisor->running_ids().empty());
}

TEST_F(SupervisorTest, PoisonedStoreLeavesRunningTasksAlone) {
  save(plain("a"));
  tick();
  // mark() flags the store; the tick that follows neither spawns nor aborts, and a is still
  // reported as running.
  db.state->store.mark();
  EXPECT_EQ(tick(), Events{});
  EXPECT_EQ(supervisor->running_ids(), Events{"a"});
}

// The IDLE compares the server against the inbox's stored UIDVALIDITY and last UID, unless the
// inbox is unsubscribed (the pass does not follow it) or the pass after the last such change left
// them as they were (a server whose SELECT and STATUS disagree must not make the loop spin).
TEST(BackgroundAccountSyncWait, StoredUidsAreComparedOnlyWhileThePassFollowsThem) {
  TempStore db("idle-compare");
  auto state = db.state;
  AccountConfig account;
  account.id = "acc";
  account.email = "me@example.test";
  account.imap_host = account.smtp_host = "127.0.0.1";
  auto fake = std::make_shared<vyr::test::FakeImap>();
  {
    auto [g, m] = state->store.lock();
    ASSERT_TRUE(store::upsert_account(*g, account).has_value());
    // The inbox is stored with UIDVALIDITY 7 and the final flag true; 728 writes it back with
    // false to make it unsubscribed.
    ASSERT_TRUE(store::upsert_folder(*g, "acc:INBOX", "acc", "INBOX", "INBOX", store::SpecialUse::Inbox, 7, true));
    ASSERT_TRUE(store::set_last_seen_uid(*g, "acc:INBOX", 9));
  }
  auto ctx = std::make_shared<BackgroundContext>();
  ctx->state = state;
  ctx->events = std::make_shared<testing::RecordingSink>();
  ctx->hooks = production_sync_hooks(*state);
  // A fixed credential and the FakeImap backend let wait_for_change run an IDLE without a server,
  // and each IDLE's arguments are recorded in fake->idled.
  ctx->hooks.read_credential = [](std::string) -> asio::awaitable<MailResult<std::string>> { co_return "pw"; };
  ctx->make_idle_backend = [fake] { return fake; };
  BackgroundAccountSync ops(ctx, account, std::make_shared<std::atomic<bool>>(false));
  auto set_last_seen = [&](std::uint32_t uid) {
    auto [g, m] = state->store.lock();
    ASSERT_TRUE(store::set_last_seen_uid(*g, "acc:INBOX", uid));
  };
  using O = imap::IdleOutcome;
  struct Step {
    O outcome;
    std::uint32_t last_seen_before;  // set in the store before the wait
    bool compared;                   // the IDLE is given the stored UIDVALIDITY (else 0: no comparison)
  } steps[] = {
      {O::Changed, 9, true},     // compared
      {O::Changed, 9, false},    // the pass stored nothing new after that change: not compared
      {O::TimedOut, 9, false},   // nor after the next change with nothing new
      {O::Changed, 9, true},     // compared again after a wait that ended without a change
      {O::TimedOut, 12, true},   // the pass moved on: compared
  };
  // Each step sets the stored last-seen UID, queues one IDLE outcome and checks what that IDLE
  // received: UIDVALIDITY 7 means the server is compared, 0 means it is not, and the last-seen UID
  // is passed either way.
  for (const auto& step : steps) {
    set_last_seen(step.last_seen_before);
    fake->idle_outcomes = {step.outcome};
    auto waited = run(ops.wait_for_change());
    EXPECT_EQ(waited.kind, step.outcome == O::Changed ? K::Changed : K::TimedOut);
    ASSERT_FALSE(fake->idled.empty());
    EXPECT_EQ(fake->idled.back().uid_validity, step.compared ? 7u : 0u) << "step with last seen " << step.last_seen_before;
    EXPECT_EQ(fake->idled.back().last_seen_uid, step.last_seen_before);
  }
  {
    auto [g, m] = state->store.lock();
    ASSERT_TRUE(store::upsert_folder(*g, "acc:INBOX", "acc", "INBOX", "INBOX", store::SpecialUse::Inbox, 7, false));
  }
  fake->idle_outcomes = {O::TimedOut};
  run(ops.wait_for_change());
  EXPECT_EQ(fake->idled.back().uid_validity, 0u) << "an unsubscribed inbox is not compared";
}

// New mail chosen for notification counts as product activity only while the main window has the
// focus: not when it is in the background, and not when there is no window or it does not answer.
TEST(BackgroundContext, NotifiedMailIsProductActivityOnlyWithTheWindowInFront) {
  // Records every start_product_activity call as channel, platform and version joined by spaces.
  struct Recorder : vyr::testing::HooksDouble {
    std::vector<std::string> calls;
    void start_product_activity(const std::string& channel, const std::string& platform,
                                const std::string& version) override {
      calls.push_back(channel + " " + platform + " " + version);
    }
  };
  TempStore db("product-activity");
  auto hooks = std::make_shared<Recorder>();
  db.state->assistant = hooks;
  auto app = std::make_shared<vyr::testing::RecordingApp>();
  auto ctx = application_background_context(app, db.state);
  ASSERT_TRUE(ctx->on_notified);
  const struct {
    std::optional<bool> focus;
    std::size_t calls_after;
  } cases[] = {{std::nullopt, 0}, {false, 0}, {true, 1}, {false, 1}, {true, 2}};
  for (const auto& c : cases) {
    app->focus_answer = c.focus;
    ctx->on_notified();
    EXPECT_EQ(hooks->calls.size(), c.calls_after) << (c.focus ? (*c.focus ? "focused" : "unfocused") : "no window");
  }
  EXPECT_EQ(hooks->calls.back(), "stable macos 0.3.0");
}

}  // namespace
}  // namespace vyr::sync
