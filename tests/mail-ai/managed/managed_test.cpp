// The managed service client, its status record and the reconciliation of managed requests,
// against the scriptable loopback service.
#include "mail-ai/managed/managed_status.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "mail-ai/calls/call_preparation.hpp"
#include "mail-ai/reconcile/reconcile.hpp"
#include "tests/mail-ai/host_rig.hpp"
#include "tests/support/account_service.hpp"

namespace vyr::ai {
namespace {

using nlohmann::json;
using testing::HostRig;
using vyr::testing::AccountService;

// The service is created once and the pointer is never deleted in this file, so every test shares
// one loopback service for the rest of the process. Fixtures call clear() to reset its scripts and
// request log.
AccountService& service() {
  static AccountService* s = new AccountService();
  return *s;
}

// The int64 limits check that bucket arithmetic saturates rather than wraps.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The credits reply exercises every bucket rule. The available balance is negative. The first
// bucket gives 100−30−80, below zero, and must show 0. The second gives 50, and its extra member
// is ignored. The unusable bucket is left out. The last bucket is an array read by position, whose
// kMax and kMin must saturate at kMax.
json credits_fixture() {
  return json{{"data",
               {{"enabled", false},
                {"summary", {{"available_micro", -5}, {"reserved_micro", 10}, {"debt_micro", 0}}},
                {"buckets",
                 {{{"expires_at", "2027-01-01T00:00:00Z"}, {"approved_micro", 100}, {"spent_micro", 30}, {"reserved_micro", 80}, {"usable", true}},
                  {{"expires_at", "b"}, {"approved_micro", 100}, {"spent_micro", 30}, {"reserved_micro", 20}, {"usable", true}, {"extra", 1}},
                  {{"expires_at", "gone"}, {"approved_micro", 5}, {"spent_micro", 0}, {"reserved_micro", 0}, {"usable", false}},
                  json::array({"c", kMax, kMin, 0, true})}},
                {"next_grants", {{{"at", "2027-02-01"}, {"credits_micro", 5000000}}}}}}};
}

// One data-policy entry with all six members; the failure cases show that dropping one of them,
// deletion, is refused.
json disclosure() {
  return json{{"reviewId", "rev-1"}, {"provider", "P"}, {"termsUrl", "https://t"}, {"retention", "0d"},
              {"deletion", "at once"}, {"processingRegion", "EU"}};
}

// m1's input limit is 4294967295, the largest 32-bit value, and is accepted; one more is refused
// below. m2 has no data_policy member, which reads as an empty list.
json models_fixture() {
  json rates{{"input", 1}, {"output", 2}, {"cache_read", 3}, {"cache_write", 4}};
  return json{{"data",
               {{{"id", "m1"}, {"name", "Model One"}, {"supports_tools", true}, {"max_input_tokens", 4294967295u},
                 {"max_output_tokens", 8192}, {"rates", rates}, {"data_policy", {disclosure()}}},
                {{"id", "m2"}, {"name", "Two"}, {"supports_tools", false}, {"max_input_tokens", 1},
                 {"max_output_tokens", 2}, {"rates", rates}}}}};
}

TEST(ManagedStatusRecord, FixturesFoldIntoTheRecord) {
  auto s = read_managed_status(credits_fixture().dump(), models_fixture().dump());
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_FALSE(s->enabled);
  EXPECT_EQ(s->available_micro, -5);
  // The unusable bucket is gone, and the remaining amounts are 0, 50 and the saturated kMax.
  EXPECT_EQ(s->buckets, (std::vector<CreditBucket>{{"2027-01-01T00:00:00Z", 0}, {"b", 50}, {"c", kMax}}));
  EXPECT_EQ(s->next_grants, (std::vector<CreditGrant>{{"2027-02-01", 5000000}}));
  ASSERT_EQ(s->models.size(), 2u);
  EXPECT_EQ(s->models[0].max_input_tokens, 4294967295u);
  EXPECT_EQ(s->models[0].data_policy, (std::vector<MailDataDisclosure>{{"rev-1", "P", "https://t", "0d", "at once", "EU"}}));
  EXPECT_TRUE(s->models[1].data_policy.empty());
  EXPECT_EQ(s->models[1].cache_write_rate, 4);
  // The written record renames members to camelCase (expiresAt, remainingMicro) and keeps the full
  // 64-bit value.
  EXPECT_EQ(json::parse(vyr::json::write(s->to_json()))["buckets"][2], (json{{"expiresAt", "c"}, {"remainingMicro", kMax}}));
  // kMin−kMax−kMax would overflow; the result clamps at 0 rather than going negative or wrapping.
  EXPECT_EQ(remaining_micro(kMin, kMax, kMax), 0);
}

// Each case changes a fresh copy of both fixtures. Every defect, whether in the credits or the
// models reply, gives the same protocol error and no partial record.
TEST(ManagedStatusRecord, UnreadableRepliesAreProtocolErrors) {
  struct Case {
    const char* name;
    std::function<void(json&, json&)> change;
  };
  const std::vector<Case> cases = {
      {"no data", [](json& c, json&) { c.erase("data"); }},
      {"data null", [](json& c, json&) { c["data"] = nullptr; }},
      {"no next grants", [](json& c, json&) { c["data"].erase("next_grants"); }},
      {"fractional amount", [](json& c, json&) { c["data"]["summary"]["available_micro"] = 12.0; }},
      {"input limit too big", [](json&, json& m) { m["data"][0]["max_input_tokens"] = 4294967296u; }},
      {"negative limit", [](json&, json& m) { m["data"][0]["max_input_tokens"] = -1; }},
      {"null data policy", [](json&, json& m) { m["data"][1]["data_policy"] = nullptr; }},
      {"disclosure without deletion", [](json&, json& m) { m["data"][0]["data_policy"][0].erase("deletion"); }},
      {"models not a list", [](json&, json& m) { m["data"] = json::object(); }},
  };
  for (const auto& c : cases) {
    json credits = credits_fixture(), models = models_fixture();
    c.change(credits, models);
    EXPECT_EQ(read_managed_status(credits.dump(), models.dump()).error(), (AiError{"PROTOCOL_ERROR", "VYR 积分响应无效"})) << c.name;
  }
  // The repeated "enabled" member is refused. The next call shows that a summary given as a
  // three-element array is accepted.
  std::string dup = R"({"data":{"enabled":true,"enabled":false,"summary":[1,2,3],"buckets":[],"next_grants":[]}})";
  EXPECT_FALSE(read_managed_status(dup, models_fixture().dump())) << "a member given twice";
  EXPECT_TRUE(read_managed_status(R"({"data":{"enabled":true,"summary":[1,2,3],"buckets":[],"next_grants":[]}})",
                                  models_fixture().dump()))
      << "the array form of a record";
}

// Each test starts from an empty script and log, a new transport and account, and a session
// holding access token a1 and refresh token r1.
class ManagedServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service().ready());
    service().clear();
    transport = make_http_transport({}, {std::chrono::milliseconds(1), 1});
    account = rig.account(service().origin(), transport);
    testing::set_session(rig.host, AccountSession{"a1", "r1", "dev", "u-1", "a@example.com"});
  }
  // The origin is given a doubled trailing slash, yet the logged paths start with a single "/api",
  // so the client must collapse it.
  ManagedClient client() { return ManagedClient(service().origin() + "//", transport, account, rig.host.session()); }

  HostRig rig;
  std::shared_ptr<HttpTransport> transport;
  std::shared_ptr<AccountContext> account;
  // The same mutex is passed to every managed_status call in these tests.
  std::mutex refresh_lock;
};

// The expected log has four entries: credits rejected with 401, refresh, credits retried, then
// models. The retry carries the refreshed token a2. The rotated pair ends up both in the live
// session and in stored account data.
TEST_F(ManagedServiceTest, StatusRefreshesOnceOnARejectedToken) {
  service().script("GET /api/v1/products/managed/credits",
                   json::array({json{{"status", 401}}, json{{"status", 200}, {"body", credits_fixture().dump()}}}));
  service().script("POST /api/v1/auth/refresh", json::array({json{{"status", 200}, {"body", R"({"access_token":"a2","refresh_token":"r2"})"}}}));
  service().script("GET /api/v1/products/managed/v1/models", json::array({json{{"status", 200}, {"body", models_fixture().dump()}}}));
  auto s = managed_status(client(), refresh_lock);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->models.size(), 2u);
  auto log = service().log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[2].header("Authorization"), "Bearer a2");
  // Only the models request carries product_key=mail in its query.
  EXPECT_EQ(log[3].path, "/api/v1/products/managed/v1/models?product_key=mail");
  EXPECT_EQ((*rig.host.session()->lock().guard)->access_token, "a2");
  EXPECT_EQ(load_stored_session(*account)->refresh_token, "r2");
}

// The third argument to script() is a reply used after the scripted list runs out. An empty list
// therefore answers every credits call with 200, so the failure must come from the models request.
// Its error code and message are taken from the server's error body.
TEST_F(ManagedServiceTest, FailuresGiveNoPartialStatus) {
  service().script("GET /api/v1/products/managed/credits", json::array(), json{{"status", 200}, {"body", credits_fixture().dump()}});
  service().script("GET /api/v1/products/managed/v1/models", json::array({json{{"status", 403}, {"body", R"({"error":{"code":"VYR_NO_PLAN","message":"no plan"}})"}}}));
  EXPECT_EQ(managed_status(client(), refresh_lock).error(), (AiError{"VYR_NO_PLAN", "no plan"}));
  service().clear();
  service().script("GET /api/v1/products/managed/credits", json::array({json{{"status", 200}, {"body", R"({"data":null})"}}}));
  EXPECT_EQ(managed_status(client(), refresh_lock).error().message, "VYR 积分响应无效");
  // Credits are read first, and a bad credits reply stops the call before models are requested.
  EXPECT_EQ(service().log().size(), 1u) << "the models are not asked for";
  service().clear();
  // Credits always answer 401, so even after a successful refresh the retry is rejected and the
  // call fails as an invalid token.
  service().script("GET /api/v1/products/managed/credits", json::array(), json{{"status", 401}});
  service().script("POST /api/v1/auth/refresh", json::array({json{{"status", 200}, {"body", R"({"access_token":"a3","refresh_token":"r3"})"}}}));
  EXPECT_EQ(managed_status(client(), refresh_lock).error(), (AiError{"AUTH_INVALID_TOKEN", "登录已失效，请重新登录"}));
  EXPECT_EQ((*rig.host.session()->lock().guard)->access_token, "a3") << "the rotated pair stays installed";
  testing::set_session(rig.host, std::nullopt);
  // With no session at all, the same error code comes back with a different message.
  EXPECT_EQ(managed_status(client(), refresh_lock).error(), (AiError{"AUTH_INVALID_TOKEN", "请先登录 VYR 账号"}));
}

// reject_managed_embeddings succeeds for a full managed slot with no embeddings, and for a
// non-managed provider whatever the count. A managed slot with a foreign endpoint is refused even
// for one embedding, and a blank model is refused even for none.
TEST(ManagedSlots, EmbeddingsAndPartialMarkersAreRefused) {
  SlotConfig full{"vyr-managed", "m", "vyr-managed", "vyr_managed"};
  EXPECT_TRUE(reject_managed_embeddings(0, full));
  EXPECT_EQ(reject_managed_embeddings(2, full).error().message, "VYR 托管尚未开放向量计量，请为语义搜索配置 BYOK");
  EXPECT_EQ(reject_managed_embeddings(1, SlotConfig{"vyr-managed", "m", "https://x", "openai_chat"}).error().message,
            "请选择 VYR 托管模型，托管端点由 VYR 管理");
  EXPECT_FALSE(reject_managed_embeddings(0, SlotConfig{"vyr-managed", " ", "vyr-managed", "vyr_managed"}));
  EXPECT_TRUE(reject_managed_embeddings(2, SlotConfig{"openai", "m", "https://x", "openai_chat"}));
}

// The fixture adds mailbox mb-1, points the hooks at the service origin, and takes the scope from
// an execution on that mailbox. book() writes its facts under that scope.
class ReconcileTest : public ManagedServiceTest {
 protected:
  void SetUp() override {
    ManagedServiceTest::SetUp();
    rig.mailboxes->set({"mb-1"});
    hooks = ReconcileHost{&rig.host, service().origin() + "/", transport};
    auto e = rig.execution("mailbox:mb-1", {"mb-1"});
    scope = e->scope();
  }
  // begin_dispatch must come before record_outcome, so the fact exists before its state changes.
  // Principal, environment, resource and epoch are copied from the scope so that lookups by
  // principal and resource find the fact.
  FactRecord book(const std::string& ref, const std::string& authorization, const std::string& uuid,
                  FactState outcome = FactState::PendingUnknown) {
    FactRecord f;
    f.request_ref = ref;
    f.kind = "model";
    f.authorization = authorization;
    f.principal = scope.principal;
    f.environment = scope.environment;
    f.resource = scope.resource;
    f.epoch = scope.epoch;
    f.operation = "classify";
    f.request_hash = std::string(64, 'b');
    f.idempotency_uuid = uuid;
    f.attempt = 1;
    EXPECT_TRUE(rig.journal->begin_dispatch(f));
    f.state = outcome;
    EXPECT_TRUE(rig.journal->record_outcome(f));
    return f;
  }
  ReconcileHost hooks;
  Scope scope;
  const std::string id = "2ba65fa8-6bf3-565f-ba2c-7b1cdbb2dd75";
};

TEST_F(ReconcileTest, AsksWithTheCanonicalIdAndStoresTheAnswerWithoutChangingTheState) {
  // The stored id is in upper case without hyphens. The request must use the lower-case hyphenated
  // form held in id.
  book("req-1", "managed", "2BA65FA86BF3565FBA2C7B1CDBB2DD75");
  service().script("GET /api/v1/products/managed/requests/" + id,
                   json::array({json{{"status", 200}, {"body", json{{"data", {{"id", id}, {"product_key", "mail"}, {"state", "settled"}, {"x", 1}}}}.dump()}}}));
  auto r = reconcile_managed_request(hooks, "req-1");
  ASSERT_TRUE(r) << r.error().message;
  // Only known members are kept: the unknown "x" is dropped, and the absent usage and actual_micro
  // are stored as null.
  json expected{{"id", id}, {"product_key", "mail"}, {"state", "settled"}, {"usage", nullptr}, {"actual_micro", nullptr}};
  EXPECT_EQ(*r, expected);
  auto log = service().log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/api/v1/products/managed/requests/" + id + "?product_key=mail");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer a1");
  EXPECT_EQ(log[0].header("X-VYR-Product"), "mail");
  // A status query sends no Idempotency-Key header, but it does send the bearer token and the
  // product header.
  EXPECT_FALSE(log[0].header("Idempotency-Key"));
  auto f = rig.journal->get(scope.principal, scope.resource, "req-1");
  // The server answer is stored in the reconciliation field while the fact's own state stays
  // PendingUnknown.
  EXPECT_EQ(f->state, FactState::PendingUnknown);
  EXPECT_EQ(f->reconciliation, expected);
}

TEST_F(ReconcileTest, RefusalsAndMismatches) {
  book("byok-1", "byok", id);
  book("req-2", "managed", id);
  book("bad-uuid", "managed", "not-a-uuid");
  // Checks made locally, before any request: an unknown ref is denied, a byok fact is refused, and
  // a stored id that is not a UUID is an internal error.
  EXPECT_EQ(reconcile_managed_request(hooks, "nope").error(), (AiError{"AI_SCOPE_DENIED", "Unknown owned request"}));
  EXPECT_EQ(reconcile_managed_request(hooks, "byok-1").error(), (AiError{"INVALID_ARGUMENT", "请核对本地副作用回执或邮箱，勿重发"}));
  EXPECT_EQ(reconcile_managed_request(hooks, "bad-uuid").error(), (AiError{"INTERNAL", "invalid stored request ID"}));
  struct Case {
    json reply;
    AiError expected;
  };
  // An id that differs from the request only in letter case counts as a scope mismatch, as does a
  // null data. An empty object is a missing result, and a body that is not JSON is an invalid
  // response. A 401 leaves the result pending and does not trigger a token refresh.
  const std::vector<Case> cases = {
      {json{{"status", 200}, {"body", json{{"data", {{"id", id}, {"product_key", "other"}}}}.dump()}}, {"AI_SCOPE_DENIED", "Server result scope mismatch"}},
      {json{{"status", 200}, {"body", json{{"data", {{"id", "2BA65FA8-6BF3-565F-BA2C-7B1CDBB2DD75"}, {"product_key", "mail"}}}}.dump()}},
       {"AI_SCOPE_DENIED", "Server result scope mismatch"}},
      {json{{"status", 200}, {"body", R"({"data":null})"}}, {"AI_SCOPE_DENIED", "Server result scope mismatch"}},
      {json{{"status", 200}, {"body", "{}"}}, {"INTERNAL", "Missing reconciliation result"}},
      {json{{"status", 200}, {"body", "not json"}}, {"INTERNAL", "Invalid reconciliation response"}},
      {json{{"status", 401}}, {"AI_RECONCILE_PENDING", "服务端结果仍未确认；请稍后查询，勿重发"}},
  };
  for (const auto& c : cases) {
    service().script("GET /api/v1/products/managed/requests/" + id, json::array({c.reply}));
    EXPECT_EQ(reconcile_managed_request(hooks, "req-2").error(), c.expected) << c.reply.dump();
  }
  // After all these failures nothing has been stored for req-2.
  EXPECT_FALSE(rig.journal->get(scope.principal, scope.resource, "req-2")->reconciliation);
  for (const auto& r : service().log()) EXPECT_NE(r.path, "/api/v1/auth/refresh") << "no token refresh";
  // Signed out while the request is in flight: the answer is not booked.
  service().script("GET /api/v1/products/managed/requests/" + id,
                   json::array({json{{"status", 200}, {"delay_ms", 300}, {"body", json{{"data", {{"id", id}, {"product_key", "mail"}}}}.dump()}}}));
  // The reply is held back for 300 ms and the session is cleared after 100 ms, so the sign-out
  // lands while the request is still open. The result is reported as cancelled and is not stored.
  std::thread signout([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    testing::set_session(rig.host, std::nullopt);
  });
  EXPECT_EQ(reconcile_managed_request(hooks, "req-2").error(), (AiError{"AI_CANCELLED", "Query scope revoked"}));
  signout.join();
  EXPECT_FALSE(rig.journal->get(scope.principal, scope.resource, "req-2")->reconciliation);
}

}  // namespace
}  // namespace vyr::ai
