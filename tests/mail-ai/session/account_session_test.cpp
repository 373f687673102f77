// The account operations of the assistant hooks against the scriptable loopback account service:
// browser sign-in from start to the installed session, sign-out, the identity and the activity
// ping. Time runs on a fake clock; the detached jobs are collected and run by the test.
#include "mail-ai/session/account_session.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "mail-ai/hooks/mail_ai_hooks.hpp"
#include "tests/mail-ai/host_rig.hpp"
#include "tests/mail-ai/voice/fake_audio.hpp"
#include "tests/support/account_service.hpp"

namespace vyr::ai {
namespace {

using nlohmann::json;
using testing::MemorySecrets;
using vyr::testing::AccountService;

// The service is created once per process and never destroyed, so every test of the suite shares
// it; SetUp clears its scripts and its request log before each test.
AccountService& service() {
  static AccountService* s = new AccountService();
  return *s;
}

// Builds one scripted reply as the scripts below use it: the status code plus the body serialised
// to a string.
json answer(int status, const json& body) { return json{{"status", status}, {"body", body.dump()}}; }

class AccountOps : public ::testing::Test {
 protected:
  // Asserting ready() first stops the test at once if the loopback service did not start, rather
  // than letting every request fail.
  void SetUp() override {
    ASSERT_TRUE(service().ready());
    service().clear();
    HooksInputs in;
    in.account_origin = service().origin();
    in.transport = make_http_transport({}, {std::chrono::milliseconds(1), 1});
    in.credentials = secrets;
    in.clock = &clock;
    in.audio = audio;
    hooks = std::make_unique<MailAiHooks>(std::move(in));
    // After construction the account features are redirected: their sleeps go through the fake
    // clock, and spawn queues each job instead of starting it and returns true, so the caller
    // takes the spawn as accepted and the test decides when the job runs.
    auto& features = hooks->session_features().account;
    features.sleeper = &clock;
    features.spawn = [this](std::function<void()> job) {
      jobs.push_back(std::move(job));
      return true;
    };
  }

  // The queue is moved out before running, so a job that spawns another appends to the fresh list
  // and is left for a later call instead of running in this pass.
  void run_jobs() {
    auto pending = std::move(jobs);
    // A moved-from vector is valid but unspecified; the clear makes it surely empty before jobs
    // run.
    jobs.clear();
    for (auto& j : pending) j();
  }
  // The execution epoch lives in the host's control block; the tests read it to check how many
  // times an operation advanced it.
  std::uint64_t epoch() const { return hooks->host().control()->epoch.load(); }
  // Installs a session in memory and in the credential store, as a finished sign-in would, without
  // any request to the service.
  void sign_in(AccountSession s) {
    *hooks->host().session()->lock().guard = s;
    ASSERT_TRUE(save_stored_session(*hooks->account_context(), s));
  }
  std::optional<AccountSession> session() const { return *hooks->host().session()->lock().guard; }
  std::string stored_key() const { return session_key(*hooks->account_context()); }
  // Counts logged requests whose path equals this one, whatever their method.
  std::size_t requests_to(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : service().log()) n += r.path == path;
    return n;
  }

  FakeClock clock;
  std::shared_ptr<voice::testing::FakeAudio> audio = std::make_shared<voice::testing::FakeAudio>();
  std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
  std::unique_ptr<MailAiHooks> hooks;
  std::vector<std::function<void()>> jobs;
};

TEST_F(AccountOps, SignInCompletesInTheBackgroundAndTheIdentityAnswersTheProfile) {
  service().script("POST /api/v1/auth/desktop/flows",
                   json::array({answer(200, {{"data", {{"flow_id", "fl-1"}, {"login_url", "https://login.example/fl-1"}, {"expires_in", 300}}}})}));
  service().script("GET /api/v1/auth/desktop/flows/fl-1",
                   json::array({answer(200, {{"status", "pending"}}), answer(200, {{"status", "completed"}, {"ticket", "tk"}})}));
  service().script("POST /api/v1/auth/desktop/ticket-exchange",
                   json::array({answer(200, {{"access_token", "a1"}, {"refresh_token", "r1"}, {"device_id", "dev-1"}, {"email", "u@x.example"}})}));
  json me{{"user_id", "u-1"}, {"email_bound", true}, {"portal_url", "https://portal.example"}, {"email", "u@x.example"},
          {"display_name", "U"}};
  // The identity reply is scripted twice, so up to two GET requests to it are answered.
  service().script("GET /api/v1/auth/me", json::array({answer(200, me), answer(200, me)}));

  const auto before = epoch();
  auto started = hooks->login_start();
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->to_json().dump(), R"({"loginUrl":"https://login.example/fl-1","expiresIn":300})");
  EXPECT_EQ(epoch(), before + 1);
  EXPECT_FALSE(session()) << "the session waits for the browser side";
  // While the browser side is unfinished there is no session, so the identity call answers the
  // re-auth error without a request.
  EXPECT_EQ(hooks->account_me().error(), (AiError{"NEEDS_REAUTH", "请重新登录"}));

  ASSERT_EQ(jobs.size(), 1u);
  // The one queued job polls the flow, reads pending and then completed with a ticket, and
  // exchanges that ticket for tokens; its waits between polls go to the fake clock, so this runs
  // without real delay.
  run_jobs();
  ASSERT_TRUE(session());
  EXPECT_EQ(session()->access_token, "a1");
  // The job advanced the epoch again on installing the session, one step past the advance made by
  // login_start.
  EXPECT_EQ(epoch(), before + 2) << "the new identity revokes work begun before it";

  auto profile = hooks->account_me();
  ASSERT_TRUE(profile) << profile.error().message;
  // The profile's JSON leaves out user_id and gives avatar_url as null when the reply has none.
  EXPECT_EQ(profile->to_json().dump(),
            R"({"email_bound":true,"portal_url":"https://portal.example","email":"u@x.example","display_name":"U","avatar_url":null})");
  // The user id from the identity reply is written back into the session.
  EXPECT_EQ(session()->user_id, "u-1");
}

TEST_F(AccountOps, FlowRepliesAndLifetimes) {
  struct Case {
    json reply;
    std::optional<AiError> error;
    std::int64_t expires_in = 0;
    std::uint64_t deadline_after_now = 0;
  };
  // Traced through the cases: a missing flow_id, or a login_url that is not a string, is a
  // protocol error; expires_in -5 is returned as is but gives a deadline of now plus 0; 12.5, a
  // missing value and 2^64-1 each give 600 returned and a deadline 600 s ahead.
  const std::vector<Case> cases = {
      {{{"login_url", "https://l"}}, AiError{"PROTOCOL_ERROR", "create flow: missing flow_id"}},
      {{{"flow_id", "f"}, {"login_url", 7}}, AiError{"PROTOCOL_ERROR", "create flow: missing login_url"}},
      {{{"flow_id", "f"}, {"login_url", "https://l"}, {"expires_in", -5}}, std::nullopt, -5, 0},
      {{{"flow_id", "f"}, {"login_url", "https://l"}, {"expires_in", 12.5}}, std::nullopt, 600, 600},
      {{{"flow_id", "f"}, {"login_url", "https://l"}}, std::nullopt, 600, 600},
      {{{"flow_id", "f"}, {"login_url", "https://l"}, {"expires_in", 18446744073709551615ull}}, std::nullopt, 600, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    service().clear();
    service().script("POST /api/v1/auth/desktop/flows", json::array({answer(200, c.reply)}));
    const auto before = epoch();
    auto r = hooks->login_start();
    // The epoch is advanced before the reply is checked, so even a refused flow revokes earlier
    // work.
    EXPECT_EQ(epoch(), before + 1) << "the epoch advances whatever the reply";
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
      // The sign-in job is spawned only after a valid reply; jobs from the successful cases above
      // stay queued.
      EXPECT_TRUE(jobs.empty()) << "no sign-in task for a refused flow";
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->expires_in, c.expires_in);
    // The pending flow is read under its lock, held until the end of this iteration.
    auto pending = hooks->session_features().account.pending.lock();
    // The deadline is in whole seconds of the fake clock.
    EXPECT_EQ(pending.guard->deadline, static_cast<std::uint64_t>(clock.now_seconds()) + c.deadline_after_now);
  }
  // The task of an already expired flow ends at its first check without polling.
  service().clear();
  service().script("POST /api/v1/auth/desktop/flows",
                   json::array({answer(200, {{"flow_id", "gone"}, {"login_url", "https://l"}, {"expires_in", 0}})}));
  // The jobs queued by the successful cases are dropped, so only the expired flow's task runs.
  jobs.clear();
  ASSERT_TRUE(hooks->login_start());
  run_jobs();
  // With expires_in 0 the deadline equals now, so the task finds the flow expired at its first
  // check and never polls.
  EXPECT_EQ(requests_to("/api/v1/auth/desktop/flows/gone"), 0u);
}

TEST_F(AccountOps, ASecondStartCancelsTheFirstFlowAndCancelForgetsIt) {
  service().script("POST /api/v1/auth/desktop/flows",
                   json::array({answer(200, {{"flow_id", "one"}, {"login_url", "https://l/1"}}),
                                answer(200, {{"flow_id", "two"}, {"login_url", "https://l/2"}})}));
  // The list for flow one is empty and the third argument answers every request past it, so a poll
  // would succeed if the task ever made one.
  service().script("GET /api/v1/auth/desktop/flows/one", json::array(), answer(200, {{"status", "completed"}, {"ticket", "t"}}));
  ASSERT_TRUE(hooks->login_start());
  // The shared cancel flag of the first flow is kept before a second start replaces it.
  auto first = hooks->session_features().account.pending.lock().guard->cancel;
  ASSERT_TRUE(hooks->login_start());
  auto second = hooks->session_features().account.pending.lock().guard->cancel;
  // The second start set the first flow's flag and installed a fresh, unset flag for its own flow.
  EXPECT_TRUE(first->load());
  EXPECT_FALSE(second->load());
  // The first task ends at its next check: it never polls nor exchanges a ticket.
  auto first_task = std::move(jobs.front());
  jobs.clear();
  first_task();
  // A completed reply was ready, yet no poll was made: the cancel flag is checked before polling.
  EXPECT_EQ(requests_to("/api/v1/auth/desktop/flows/one"), 0u);
  EXPECT_FALSE(session());

  hooks->login_cancel();
  EXPECT_TRUE(second->load());
  // Cancel sets the flag and clears the pending flow's pointer, so a later cancel finds nothing to
  // set.
  EXPECT_FALSE(hooks->session_features().account.pending.lock().guard->cancel);
  hooks->login_cancel();  // nothing pending: still fine
}

TEST_F(AccountOps, SignOutEmptiesTheSessionTheStoredSecretTheDictationAndThePendingFlow) {
  sign_in(AccountSession{"a", "r", "dev", "u", "e@x"});
  auto slot = hooks->voice_slot();
  auto [sender, receiver] = voice::oneshot<std::monostate>();
  // Puts the voice slot in its finishing state, holding a sender, so the test can see sign-out
  // empty it.
  slot->lock().guard->state = voice::VoiceFinishing{Uuid{}, std::move(sender)};
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // Stands for a pending sign-in flow whose flag sign-out must set.
  hooks->session_features().account.pending.lock().guard->cancel = flag;

  const auto before = epoch();
  ASSERT_TRUE(hooks->logout());
  EXPECT_EQ(epoch(), before + 1);
  EXPECT_FALSE(session());
  EXPECT_FALSE(secrets->value(stored_key()));
  EXPECT_TRUE(slot->lock().guard->empty());
  EXPECT_TRUE(flag->load());
  // Sign-out is local: tokens, stored secret, dictation and flow are dropped without calling the
  // service.
  EXPECT_TRUE(service().log().empty()) << "sign-out needs no request";

  // Signed out already: still fine, and the stored entry is deleted again.
  ASSERT_TRUE(secrets->set(stored_key(), "left over"));
  ASSERT_TRUE(hooks->logout());
  EXPECT_FALSE(secrets->value(stored_key()));
}

// A sign-out, or a sign-in started, while the user dictates ends the recording through the hooks'
// own capture slot: the microphone is released and the finish of that dictation answers
// VOICE_UNAVAILABLE without uploading anything.
TEST_F(AccountOps, ASignOutOrSignInDuringARecordingEndsIt) {
  // One flow reply, used only by the sign-in case; the sign-out case makes no request.
  service().script("POST /api/v1/auth/desktop/flows", json::array({answer(200, {{"flow_id", "f"}, {"login_url", "https://l"}})}));
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const AiError unavailable{"VOICE_UNAVAILABLE", "Voice transcription unavailable"};
  struct Case {
    const char* name;
    std::function<bool()> act;
  } cases[] = {
      {"sign-out", [&] { return hooks->logout().has_value(); }},
      {"sign-in", [&] { return hooks->login_start().has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in(AccountSession{"a", "r", "dev", "u", "e@x"});
    auto started = hooks->voice_start(id, {"terms.v1"});
    ASSERT_TRUE(started) << started.error().code << " " << started.error().message;
    // One second's worth of samples at 48000 per second, nonzero, gives the recording content that
    // would otherwise be uploaded at finish.
    std::vector<float> speech(48000, 0.5f);
    ASSERT_TRUE(audio->deliver(speech.data(), speech.size()));
    ASSERT_TRUE(c.act());
    EXPECT_TRUE(hooks->voice_slot()->lock().guard->empty());
    auto text = hooks->voice_finish(id);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), unavailable);
    // The stream may close on another thread, so this waits up to 200 × 5 ms = 1 s for it.
    for (int i = 0; i < 200 && audio->streams_alive() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(audio->streams_alive(), 0) << "the microphone is released";
  }
  // Neither case sent a transcription request.
  EXPECT_EQ(requests_to("/api/v1/products/managed/v1/audio/transcriptions/mail"), 0u);
}

TEST_F(AccountOps, ASignOutWhoseSecretCannotBeDeletedSaysSo) {
  sign_in(AccountSession{"a", "r", "dev", "u", "e@x"});
  secrets->fail_removes = true;
  // With removal failing, logout reports an error, yet it has cleared the session in memory first.
  auto r = hooks->logout();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "AI_UNAVAILABLE");
  EXPECT_NE(r.error().message.find("credential removal failed"), std::string::npos);
  EXPECT_FALSE(session()) << "the session in memory is gone all the same";
}

TEST_F(AccountOps, IdentityRequests) {
  // Signed out: no request at all.
  EXPECT_EQ(hooks->account_me().error(), (AiError{"NEEDS_REAUTH", "请重新登录"}));
  EXPECT_TRUE(service().log().empty());

  // An expired token is refreshed once; the rotated tokens reach the session in memory, and
  // members of the wrong type are answered as false or null.
  sign_in(AccountSession{"old-a", "old-r", "dev", "u-1", "e@x"});
  // The first identity request gets 401; after one refresh the second gets 200 with a string for
  // email_bound and a number for email.
  service().script("GET /api/v1/auth/me",
                   json::array({json{{"status", 401}, {"body", "{}"}},
                                answer(200, {{"user_id", "u-1"}, {"email_bound", "yes"}, {"email", 42}, {"avatar_url", "https://a"}})}));
  service().script("POST /api/v1/auth/refresh", json::array({answer(200, {{"access_token", "new-a"}, {"refresh_token", "new-r"}})}));
  auto p = hooks->account_me();
  ASSERT_TRUE(p) << p.error().message;
  // Traced: email_bound "yes" becomes false, email 42 becomes null, the absent fields are null and
  // avatar_url is kept.
  EXPECT_EQ(*p, (AccountProfile{false, std::nullopt, std::nullopt, std::nullopt, "https://a"}));
  EXPECT_EQ(session()->access_token, "new-a");
  EXPECT_EQ(session()->refresh_token, "new-r");

  // Another account behind the token: the failure's code and text.
  service().script("GET /api/v1/auth/me", json::array({answer(200, {{"user_id", "someone-else"}})}));
  EXPECT_EQ(hooks->account_me().error(), (AiError{"AI_ACCOUNT", "ACCOUNT_SUBJECT_MISMATCH: 登录账号已变更，请重新登录"}));
}

TEST_F(AccountOps, ActivityPingsAreFilteredThrottledAndRefreshOnce) {
  const std::string path = "/api/v1/me/product-activity/mail";
  // Signed out: nothing, and the throttle is not armed.
  hooks->start_product_activity("stable", "linux", "1.0");
  EXPECT_TRUE(jobs.empty());
  sign_in(AccountSession{"a", "r", "dev", "u", "e@x"});
  // The channel filter is case-sensitive: "Stable", "release" and the empty channel queue no job,
  // while "stable", "dev" and "beta" below do.
  for (const char* channel : {"Stable", "release", ""}) hooks->start_product_activity(channel, "linux", "1.0");
  EXPECT_TRUE(jobs.empty());

  // The ping gets 401, then one refresh, then 204 on the retry, giving the three logged requests
  // checked below.
  service().script("POST " + path, json::array({json{{"status", 401}, {"body", "{}"}}, json{{"status", 204}, {"body", ""}}}));
  service().script("POST /api/v1/auth/refresh", json::array({answer(200, {{"access_token", "a2"}, {"refresh_token", "r2"}})}));
  hooks->start_product_activity("stable", "linux", "1.0");
  ASSERT_EQ(jobs.size(), 1u);
  run_jobs();
  auto log = service().log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(json::parse(log[0].body), (json{{"channel", "stable"}, {"platform", "linux"}, {"version", "1.0"}}));
  EXPECT_EQ(log[0].header("Authorization"), "Bearer a");
  EXPECT_EQ(log[1].path, "/api/v1/auth/refresh");
  EXPECT_EQ(log[2].header("Authorization"), "Bearer a2");
  EXPECT_EQ(session()->access_token, "a2");

  // 30 s later: throttled; 60 s after the first: a new ping.
  clock.advance(std::chrono::seconds(30));
  hooks->start_product_activity("stable", "linux", "1.0");
  EXPECT_TRUE(jobs.empty());
  clock.advance(std::chrono::seconds(30));
  // A different channel after 60 s is accepted; its job is dropped unrun below.
  hooks->start_product_activity("dev", "linux", "1.0");
  EXPECT_EQ(jobs.size(), 1u);

  // Unauthorised while the account lock is held: dropped without a refresh.
  jobs.clear();
  clock.advance(std::chrono::seconds(60));
  service().clear();
  service().script("POST " + path, json::array({json{{"status", 401}, {"body", "{}"}}}));
  hooks->start_product_activity("beta", "linux", "1.0");
  {
    // The job runs on this same thread while the refresh lock is held, so it must not wait for
    // that lock; the single logged request shows it dropped the ping instead of refreshing.
    std::lock_guard held(*hooks->refresh_lock());
    run_jobs();
  }
  // The log was cleared before this ping, so one entry means the ping alone.
  EXPECT_EQ(service().log().size(), 1u);
}

}  // namespace
}  // namespace vyr::ai
