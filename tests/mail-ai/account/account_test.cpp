// The account session, the account API and the desktop sign-in against the scriptable loopback
// account service; time runs on a fake clock.
#include "mail-ai/account/account.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "mail-ai/account/desktop_login.hpp"
#include "tests/mail-ai/host_rig.hpp"
#include "tests/support/account_service.hpp"

namespace vyr::ai {
namespace {

using nlohmann::json;
using testing::MemorySecrets;
using vyr::testing::AccountService;

AccountService& service() {
  static AccountService* s = new AccountService();
  return *s;
}

// Standard error of the block, captured.
template <typename F>
std::string stderr_of(F&& f) {
  std::fflush(stderr);
  char name[] = "/tmp/vyr-stderr-XXXXXX";
  int fd = ::mkstemp(name);
  int saved = ::dup(2);
  ::dup2(fd, 2);
  f();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::ifstream in(name);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string out = ss.str();
  ::close(fd);
  ::unlink(name);
  return out;
}

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service().ready());
    service().clear();
    context.origin = service().origin();
    context.transport = make_http_transport({}, {std::chrono::milliseconds(1), 1});
    context.clock = &clock;
    context.credentials = secrets;
  }
  void store(const std::string& text) { (void)secrets->set(session_key(context), text); }

  FakeClock clock;
  std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
  AccountContext context;
};

TEST_F(AccountTest, StoredSessionReadsStrictly) {
  store(R"({"access_token":"a","refresh_token":"r","device_id":"d","updated_at":1})");
  auto s = load_stored_session(context);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->user_id, "");
  EXPECT_EQ(s->email, "");
  for (const char* bad : {R"({"access_token":"a","refresh_token":"r","device_id":"d"})",
                          R"({"access_token":"  ","refresh_token":"r","device_id":"d","updated_at":1})",
                          R"({"access_token":"a","access_token":"b","refresh_token":"r","device_id":"d","updated_at":1})",
                          R"({"access_token":"a","refresh_token":"r","device_id":"d","updated_at":-1})", "  ", "[]"}) {
    store(bad);
    EXPECT_FALSE(load_stored_session(context)) << bad;
  }
  ASSERT_TRUE(save_stored_session(context, AccountSession{"a", "r", "d", "u", "e@x"}));
  EXPECT_EQ(*secrets->value(session_key(context)),
            R"({"access_token":"a","refresh_token":"r","device_id":"d","user_id":"u","email":"e@x","updated_at":1700000000})");
  secrets->fail_writes = true;
  EXPECT_EQ(save_stored_session(context, AccountSession{}).error(), (AiError{"NEEDS_REAUTH", "无法保存登录会话，请重新登录"}));
}

TEST_F(AccountTest, MatchingSessionNeverAdoptsAnotherAccount) {
  ASSERT_TRUE(save_stored_session(context, AccountSession{"stored", "r", "dev", "u-1", "a@x"}));
  EXPECT_EQ(load_matching_session(context, AccountSession{"mem", "r", "dev", "", "a@x"}).access_token, "stored");
  EXPECT_EQ(load_matching_session(context, AccountSession{"mem", "r", "dev", "", "b@x"}).access_token, "mem");
  EXPECT_EQ(load_matching_session(context, AccountSession{"mem", "r", "dev", "u-2", "a@x"}).access_token, "mem");
}

TEST_F(AccountTest, AccountMeRefreshesOnceOnUnauthorizedAndSavesTheRotatedPair) {
  service().script("GET /api/v1/auth/me", json::array({json{{"status", 401}}, json{{"status", 200}, {"body", R"({"data":{"user_id":" u-1 "}})"}}}));
  service().script("POST /api/v1/auth/refresh", json::array({json{{"status", 200}, {"body", R"({"access_token":"a2","refresh_token":"r2"})"}}}));
  AccountSession memory{"a1", "r1", "dev", "", "a@x"};
  auto me = fetch_account_me(context, memory);
  ASSERT_TRUE(me) << me.error().message;
  auto log = service().log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].header("Authorization"), "Bearer a1");
  EXPECT_EQ(log[1].path, "/api/v1/auth/refresh");
  EXPECT_EQ(log[2].header("Authorization"), "Bearer a2");
  auto stored = load_stored_session(context);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, "a2");
  EXPECT_EQ(stored->refresh_token, "r2");
  EXPECT_EQ(stored->user_id, " u-1 ") << "kept untrimmed";
  // The stored id without blanks no longer matches.
  service().script("GET /api/v1/auth/me", json::array({json{{"status", 200}, {"body", R"({"user_id":"u-1"})"}}}));
  EXPECT_EQ(fetch_account_me(context, *stored).error(), (AiError{"ACCOUNT_SUBJECT_MISMATCH", "登录账号已变更，请重新登录"}));
}

TEST_F(AccountTest, SecondUnauthorizedKeepsTheRotatedTokens) {
  service().script("GET /api/v1/auth/me", json::array(), json{{"status", 401}});
  service().script("POST /api/v1/auth/refresh", json::array({json{{"status", 200}, {"body", R"({"access_token":"a2","refresh_token":"r2"})"}}}));
  EXPECT_EQ(fetch_account_me(context, AccountSession{"a1", "r1", "dev", "", "a@x"}).error(),
            (AiError{"AUTH_INVALID_TOKEN", "登录已失效，请重新登录"}));
  EXPECT_EQ(load_stored_session(context)->access_token, "a2");
}

TEST_F(AccountTest, RefreshReplyWithBlankTokenIsAProtocolError) {
  for (const char* body : {R"({"access_token":"","refresh_token":"r"})", R"({"access_token":"a","refresh_token":" "})",
                           R"({"data":{"access_token":"a"}})"}) {
    service().script("POST /api/v1/auth/refresh", json::array({json{{"status", 200}, {"body", body}}}));
    auto r = refresh_account_tokens(context, *context.transport, "r1");
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().code, "PROTOCOL_ERROR");
  }
}

TEST_F(AccountTest, ErrorsMapToUserTextsAndLogOnlyWhatIsNotTheServices) {
  struct Case {
    AccountApiError error;
    AiError expected;
    std::string log;
  };
  const std::vector<Case> cases = {
      {AccountApiError::of(AccountApiError::Kind::Unauthorized), {"AUTH_INVALID_TOKEN", "登录已失效，请重新登录"}, ""},
      {AccountApiError::service("VYR_QUOTA", "余额不足"), {"VYR_QUOTA", "余额不足"}, ""},
      {AccountApiError::http(404, R"({"error":{"code":"NOT_FOUND"}})"), {"NOT_FOUND", "账号服务返回错误"}, ""},
      {AccountApiError::http(502, "bad gateway"), {"SERVICE_UNAVAILABLE", "账号服务暂时不可用，请稍后重试。"},
       "[mail-ai][account] request failed: http 502: bad gateway\n"},
      {AccountApiError::rate_limited(7), {"RATE_LIMITED", "请求过于频繁，请稍后重试。"},
       "[mail-ai][account] request failed: rate limited (retry after Some(7))\n"},
      {AccountApiError::of(AccountApiError::Kind::Timeout), {"TIMEOUT", "连接超时：请稍后重试。"}, "[mail-ai][account] request failed: timeout\n"},
      {AccountApiError::of(AccountApiError::Kind::Decode, "x"), {"INTERNAL", "操作失败：请稍后重试。"},
       "[mail-ai][account] request failed: unexpected response: 响应解析失败：x\n"},
  };
  for (const auto& c : cases) {
    AiError got;
    std::string log = stderr_of([&] { got = account_error_to_app("account", c.error); });
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(log, c.log);
  }
  EXPECT_EQ(parse_account_error("/p", R"({"error":null})").error(), (AiError{"PROTOCOL_ERROR", "request failed"}));
  EXPECT_TRUE(parse_account_error("/p", "").error().message.starts_with("/p: "));
  EXPECT_EQ(*parse_account_error("/p", R"({"data":{"a":1}})"), (json{{"a", 1}}));
}

// Sign-in: a sleeper that advances the fake clock and can act at a given sleep.
struct StepSleeper final : Sleeper {
  FakeClock* clock;
  std::function<void(int)> at_sleep;
  int n = 0;
  void sleep_for(std::chrono::nanoseconds d) override {
    clock->sleep_for(d);
    if (at_sleep) at_sleep(++n);
  }
};

class DesktopLoginTest : public AccountTest {
 protected:
  LoginTask task(std::string flow_id, std::uint64_t lifetime = 600) {
    LoginTask t;
    t.flow_id = std::move(flow_id);
    t.cancel = cancel;
    t.deadline = static_cast<std::uint64_t>(clock.now_seconds()) + lifetime;
    t.account = std::make_shared<AccountContext>(context);
    t.session = slot;
    t.refresh_lock = std::make_shared<std::mutex>();
    sleeper.clock = &clock;
    t.sleeper = &sleeper;
    t.on_signed_in = [this] { ++signed_in; };
    return t;
  }
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SessionSlot> slot = std::make_shared<SessionSlot>();
  StepSleeper sleeper;
  int signed_in = 0;
};

TEST_F(DesktopLoginTest, CompletesAfterPendingPollsAndBindsTheUser) {
  const std::string status_key = "GET /api/v1/auth/desktop/flows/f%201%2F%C3%A9";
  service().script(status_key, json::array({json{{"status", 200}, {"body", R"({"data":{"status":"pending"}})"}},
                                            json{{"status", 503}, {"body", "down"}},
                                            json{{"status", 200}, {"body", R"({"status":"completed"})"}},
                                            json{{"status", 200}, {"body", R"({"status":"completed","ticket":"t-1"})"}}}));
  service().script("POST /api/v1/auth/desktop/ticket-exchange",
                   json::array({json{{"status", 200}, {"body", R"({"data":{"access_token":"a","refresh_token":"r","device_id":"dev","email":"e@x"}})"}}}));
  service().script("GET /api/v1/auth/me", json::array({json{{"status", 200}, {"body", R"({"data":{"user_id":"u-9"}})"}}}));
  ::setenv("HOSTNAME", "  ", 1);
  std::string log_text = stderr_of([&] { complete_desktop_login(task("f 1/é")); });
  ::unsetenv("HOSTNAME");
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(2), std::chrono::seconds(3),
                                                                   std::chrono::seconds(4), std::chrono::seconds(5)}));
  auto log = service().log();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_FALSE(log[0].header("Authorization"));
  EXPECT_EQ(json::parse(log[4].body), (json{{"flow_id", "f 1/é"}, {"ticket", "t-1"}, {"device_name", "VYR Mail"}}));
  EXPECT_EQ(log[5].header("Authorization"), "Bearer a");
  auto installed = *slot->lock().guard;
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->access_token, "a");
  EXPECT_EQ(installed->user_id, "u-9") << "reloaded after the identity check";
  EXPECT_EQ(load_stored_session(context)->user_id, "u-9");
  EXPECT_EQ(signed_in, 1);
  EXPECT_NE(log_text.find("[mail-ai][account] request failed: http 503: down"), std::string::npos);
}

TEST_F(DesktopLoginTest, CancelStopsPollingBeforeTheExchange) {
  service().script("GET /api/v1/auth/desktop/flows/f2", json::array(), json{{"status", 200}, {"body", R"({"status":"completed","ticket":"t"})"}});
  sleeper.at_sleep = [&](int n) {
    if (n == 1) cancel->store(true);
  };
  complete_desktop_login(task("f2"));
  EXPECT_TRUE(service().log().empty());
  EXPECT_FALSE(*slot->lock().guard);
  EXPECT_EQ(signed_in, 0);
}

TEST_F(DesktopLoginTest, PollingFollowsTheScheduleUntilTheDeadline) {
  service().script("GET /api/v1/auth/desktop/flows/f3", json::array(), json{{"status", 200}, {"body", R"({"status":"weird"})"}});
  complete_desktop_login(task("f3", 10));
  EXPECT_EQ(service().log().size(), 4u) << "requests at 2, 5, 9 and 14 s";
  EXPECT_FALSE(*slot->lock().guard);
}

TEST_F(DesktopLoginTest, ExchangeWithoutTokensSavesNothing) {
  service().script("GET /api/v1/auth/desktop/flows/f4", json::array({json{{"status", 200}, {"body", R"({"status":"completed","ticket":""})"}}}));
  service().script("POST /api/v1/auth/desktop/ticket-exchange", json::array({json{{"status", 200}, {"body", R"({"access_token":"a"})"}}}));
  AccountSession before{"old", "old-r", "d", "u", "e"};
  *slot->lock().guard = before;
  complete_desktop_login(task("f4"));
  EXPECT_EQ((*slot->lock().guard)->access_token, "old");
  EXPECT_FALSE(load_stored_session(context));
}

TEST_F(DesktopLoginTest, FlowCreationReadsLifetime) {
  service().script("POST /api/v1/auth/desktop/flows",
                   json::array({json{{"status", 200}, {"body", R"({"flow_id":"f","login_url":"https://x","expires_in":1.5})"}},
                                json{{"status", 200}, {"body", R"({"flow_id":"f","login_url":"https://x","expires_in":30})"}},
                                json{{"status", 200}, {"body", R"({"login_url":"https://x"})"}}}));
  EXPECT_EQ(create_login_flow(context)->deadline, 1'700'000'600u);
  EXPECT_EQ(create_login_flow(context)->deadline, 1'700'000'030u);
  EXPECT_EQ(create_login_flow(context).error(), (AiError{"PROTOCOL_ERROR", "create flow: missing flow_id"}));
  EXPECT_EQ(json::parse(service().log()[0].body), (json{{"client", "vyr-mail"}}));
}

}  // namespace
}  // namespace vyr::ai
