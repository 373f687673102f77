/*
 * Tests for turning a model slot configuration into a prepared AI call, either through
 * prepare_core_call or, for one mailbox, through begin_mailbox_call. The prepared call's host
 * context carries the authorization mode, pinned origin, path prefix, provider key or managed
 * token, data review ids and a pre-send check. A fixture wires a CallHost to a HostRig, a
 * FakeDirectory and a config whose three slots use the own provider and two reviews. Each test
 * then signs in, edits consents, probe flags or stored secrets, and prepares a call. Refusals are
 * checked by code, message and an empty call registry. Two tests run managed calls through the
 * real core against a scripted account service, checking headers, facts, token renewal and that no
 * secret leaks.
 */
#include "mail-ai/calls/call_preparation.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "mail-ai/callbacks/transport_worker.hpp"
#include "mail-ai/calls/core_calls.hpp"
#include "tests/mail-ai/host_rig.hpp"
#include "tests/support/account_service.hpp"

namespace vyr::ai {
namespace {

using nlohmann::json;

class FakeDirectory final : public MailboxDirectory {
 public:
  std::expected<std::vector<std::string>, std::string> eligible_mailboxes() const override {
    return std::vector<std::string>{"gmail-1", "gmail-2", "imap-1"};
  }
  // A mailbox with no stored consent yields an empty optional, not an error. The on_consent hook
  // runs first, so a test can act in the middle of preparation.
  std::expected<std::optional<AiConfig>, std::string> require_consent(const std::string& id) const override {
    std::lock_guard lk(mu);
    if (on_consent) on_consent();
    auto it = consents.find(id);
    if (it == consents.end()) return std::optional<AiConfig>();
    return std::optional<AiConfig>(it->second);
  }
  // Set to false to make managed calls fail with GMAIL_AGENT_AUTH_REQUIRED.
  std::expected<bool, std::string> gmail_probe_clear() const override { return clear; }
  // When true, the prepared call's pre-send check reports that Gmail OAuth AI is paused.
  std::expected<bool, std::string> gmail_probe_hit() const override { return paused; }

  // Mutable so the const require_consent can lock it.
  mutable std::mutex mu;
  std::map<std::string, AiConfig> consents;
  bool clear = true;
  bool paused = false;
  std::function<void()> on_consent;
};

// The fixture stores this slot's key under "ai.assistant.openai". The trailing slash is expected
// to be dropped, giving the prefix "/v1".
const SlotConfig kOwn{"openai", "gpt-test", "https://api.provider.test/v1/", "openai_chat"};
// Leaves the endpoint and format empty; the tests expect them to resolve to the account origin,
// the managed path and openai_chat.
const SlotConfig kManaged{"vyr-managed", "vyr-mail-1", "", ""};

class PreparationTest : public ::testing::Test {
 protected:
  // The session starts signed out, so managed tests must call sign_in. The key is stored with
  // surrounding blanks so the tests can see it trimmed to "sk-own-key".
  PreparationTest() {
    hooks.host = &rig.host;
    hooks.account_origin = "https://account.example.test/";
    hooks.refresh_lock = std::make_shared<std::mutex>();
    hooks.config = std::make_shared<MarkedMutex<AiConfig>>(AiConfig{kOwn, kOwn, kOwn, {"rev-a", "rev-b"}});
    hooks.credentials = rig.secrets;
    hooks.directory = directory;
    // Points at the placeholder origin; the end-to-end tests replace both the origin and the
    // account with the scripted service.
    hooks.account = rig.account(hooks.account_origin, make_http_transport({}, {}));
    (void)rig.secrets->set("ai.assistant.openai", "  sk-own-key \n");
    rig.mailboxes->set({"gmail-1", "gmail-2", "imap-1"});
  }
  // Access token "tok" is what the managed tests expect as managed_token and as "Bearer tok".
  void sign_in() { testing::set_session(rig.host, AccountSession{"tok", "ref", "dev", "u-1", "a@example.com"}); }

  testing::HostRig rig;
  std::shared_ptr<FakeDirectory> directory = std::make_shared<FakeDirectory>();
  CallHost hooks;
};

// The host is lowercased, the default port 443 is dropped, a trailing slash is removed, and a
// query stays in the path. Loopback http is accepted as is.
TEST(EndpointUrl, SplitsCanonicalOriginAndPath) {
  using R = std::pair<std::string, std::string>;
  EXPECT_EQ(validate_endpoint_url("https://API.Provider.test:443/v1/"), (R{"https://api.provider.test", "/v1"}));
  EXPECT_EQ(validate_endpoint_url("https://api.provider.test"), (R{"https://api.provider.test", ""}));
  EXPECT_EQ(validate_endpoint_url("https://api.provider.test:8443/a/b?x=1"), (R{"https://api.provider.test:8443", "/a/b?x=1"}));
  EXPECT_EQ(validate_endpoint_url("http://127.0.0.1:9000/v1"), (R{"http://127.0.0.1:9000", "/v1"}));
  // Rejected: an empty string, only slashes, an uppercase scheme, a non-http scheme, or a missing
  // scheme.
  const AiError bad{"INVALID_ARGUMENT", "端点必须是 http(s) URL"};
  for (const char* text : {"", "///", "HTTPS://api.provider.test", "ftp://x.test", "api.provider.test/v1"})
    EXPECT_EQ(validate_endpoint_url(text).error(), bad) << text;
  // Plain http elsewhere than this machine: never with a key, which the refusal says.
  const AiError insecure{"AI_ENDPOINT_INSECURE",
                         "API Key 不会经明文 http 发往本机以外的地址：请改用 https 端点，或清除该服务商的 API Key"};
  // Plain http to a non-loopback host is refused by default, but accepted when the second argument
  // is false.
  for (const char* text : {"http://api.provider.test/v1", "http://10.0.0.5", "http://192.168.1.5:11434/v1"}) {
    EXPECT_EQ(validate_endpoint_url(text).error(), insecure) << text;
    EXPECT_TRUE(validate_endpoint_url(text, false)) << text;
  }
  EXPECT_EQ(validate_endpoint_url("http://192.168.1.5:11434/v1", false), (R{"http://192.168.1.5:11434", "/v1"}));
  // Without a key, a non-http scheme is still the generic refusal.
  EXPECT_EQ(validate_endpoint_url("ftp://x.test", false).error(), bad);
}

// A model server on the local network is used without a key; a key is never sent to it.
TEST_F(PreparationTest, APlainHttpEndpointOnTheNetworkIsUsedWithoutAKey) {
  // No key is stored under "ai.assistant.ollama", so the call is prepared as byok with an empty
  // provider_key.
  const SlotConfig lan{"ollama", "llama3", "http://192.168.1.5:11434/v1", "openai_chat"};
  auto call = prepare_core_call(hooks, ModelSlot::Assistant, lan, "rewrite", {});
  ASSERT_TRUE(call) << call.error().message;
  EXPECT_EQ(call->host_context.authorization, "byok");
  EXPECT_EQ(call->host_context.pinned_origin, "http://192.168.1.5:11434");
  EXPECT_EQ(call->host_context.path_prefix, "/v1");
  EXPECT_EQ(call->host_context.provider_key, "");
  (void)rig.secrets->set("ai.assistant.ollama", "sk-lan");
  // Once a key exists for this provider, the same LAN endpoint is refused, because the key would
  // travel over plain http.
  EXPECT_EQ(prepare_core_call(hooks, ModelSlot::Assistant, lan, "rewrite", {}).error().code, "AI_ENDPOINT_INSECURE");
  // Over https a key is still required.
  EXPECT_EQ(prepare_core_call(hooks, ModelSlot::Assistant, {"none", "m", "https://lan.test/v1", "openai_chat"}, "rewrite", {})
                .error(),
            (AiError{"INVALID_ARGUMENT", "请先配置所选模型的 API Key"}));
}

TEST_F(PreparationTest, OwnProviderCallCarriesTheTrimmedKeyAndEndpoint) {
  auto call = prepare_core_call(hooks, ModelSlot::Assistant, kOwn, "rewrite", {});
  ASSERT_TRUE(call) << call.error().message;
  EXPECT_EQ(call->host_context.authorization, "byok");
  EXPECT_EQ(call->host_context.pinned_origin, "https://api.provider.test");
  EXPECT_EQ(call->host_context.path_prefix, "/v1");
  EXPECT_EQ(call->host_context.provider_key, "sk-own-key");
  // A pre-send check is attached even to a byok call over no mailboxes.
  EXPECT_TRUE(call->host_context.pre_send_check);
  EXPECT_FALSE(call->host_context.managed_credentials);
  EXPECT_EQ(call->wire.protocol, "openai_chat");
  EXPECT_EQ(call->scope.resource, "operation:rewrite");
  // With no mailboxes, the scope is named after the operation ("operation:rewrite"), and the
  // execution reports that same scope.
  EXPECT_EQ(call->scope, call->execution->scope());
}

TEST_F(PreparationTest, RefusalsBeforeAnythingIsRegistered) {
  struct Case {
    const char* name;
    SlotConfig config;
    std::function<void()> setup;
    AiError expected;
  };
  // Long formats are cut at 40 characters, not bytes. For example, 39 'f' plus "格式" is 41
  // characters and 39+3+3=45 bytes, so the message shows 39 'f', "格", "…" and "(45 bytes)". 10<<20
  // gives 10485760 bytes.
  const std::vector<Case> cases = {
      {"blank model", {"openai", "  ", kOwn.base_url, "openai_chat"}, {}, {"INVALID_ARGUMENT", "请先选择模型"}},
      {"blank endpoint", {"openai", "m", " ", "openai_chat"}, {}, {"INVALID_ARGUMENT", "请先选择服务商与端点"}},
      {"no key", {"anthropic", "m", kOwn.base_url, "anthropic_messages"}, {}, {"INVALID_ARGUMENT", "请先配置所选模型的 API Key"}},
      {"blank key", kOwn, [&] { (void)rig.secrets->set("ai.assistant.openai", " \t"); }, {"INVALID_ARGUMENT", "请先配置所选模型的 API Key"}},
      {"vault down", kOwn, [&] { rig.secrets->fail_reads = true; },
       {"AI_UNAVAILABLE", "钥匙串不可用：credential unavailable; sign in again"}},
      {"format in capitals", {"openai", "m", kOwn.base_url, "OpenAI_Chat"}, {}, {"INVALID_ARGUMENT", "不支持的协议格式 `OpenAI_Chat`"}},
      {"format with blanks", {"openai", "m", kOwn.base_url, " openai_chat"}, {}, {"INVALID_ARGUMENT", "不支持的协议格式 ` openai_chat`"}},
      // A long format is named by its first 40 characters and its length, whatever its size.
      {"format of 40 characters", {"openai", "m", kOwn.base_url, std::string(40, 'f')}, {},
       {"INVALID_ARGUMENT", "不支持的协议格式 `" + std::string(40, 'f') + "`"}},
      {"format of 41 characters", {"openai", "m", kOwn.base_url, std::string(39, 'f') + "格式"}, {},
       {"INVALID_ARGUMENT", "不支持的协议格式 `" + std::string(39, 'f') + "格…` (45 bytes)"}},
      {"format of 10 MB", {"openai", "m", kOwn.base_url, std::string(10 << 20, 'f')}, {},
       {"INVALID_ARGUMENT", "不支持的协议格式 `" + std::string(40, 'f') + "…` (10485760 bytes)"}},
      {"key for a plain http endpoint", {"openai", "m", "http://api.provider.test", "openai_chat"}, {},
       {"AI_ENDPOINT_INSECURE", "API Key 不会经明文 http 发往本机以外的地址：请改用 https 端点，或清除该服务商的 API Key"}},
      {"not an http(s) endpoint", {"openai", "m", "ftp://api.provider.test", "openai_chat"}, {}, {"INVALID_ARGUMENT", "端点必须是 http(s) URL"}},
      {"managed signed out", kManaged, {}, {"AUTH_INVALID_TOKEN", "请先登录 VYR 账号"}},
      {"managed without agent authorisation", kManaged, [&] { sign_in(); directory->clear = false; },
       {"GMAIL_AGENT_AUTH_REQUIRED", "请先启用 Gmail AI 授权"}},
      {"managed without reviews", kManaged, [&] { sign_in(); hooks.config->lock().guard->cloud_data_reviews.clear(); },
       {"AI_CLOUD_DATA_CONSENT", "请先在 AI 设置中确认云端邮件处理说明"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PreparationTest::TearDown();
    // Each case starts from the same state: signed out, vault readable, a clean key, the agent
    // probe clear and only review rev-a. Its setup then breaks one thing.
    testing::set_session(rig.host, std::nullopt);
    rig.secrets->fail_reads = false;
    (void)rig.secrets->set("ai.assistant.openai", "sk-own-key");
    directory->clear = true;
    hooks.config->lock().guard->cloud_data_reviews = {"rev-a"};
    if (c.setup) c.setup();
    auto call = prepare_core_call(hooks, ModelSlot::Assistant, c.config, "rewrite", {});
    // Message is shown by its head only, since the 10 MB case could echo the whole value.
    ASSERT_FALSE(call);
    // Shown by its head: a wrong answer may echo the whole 10 MB value.
    EXPECT_TRUE(call.error() == c.expected) << call.error().code << " " << call.error().message.substr(0, 300);
    // Refusal must happen before the call is added to the host control's call registry.
    EXPECT_TRUE(rig.host.control()->calls.lock().guard->empty()) << "nothing registered";
  }
}

// test_connection succeeds even though the agent probe is not clear, and it carries all configured
// reviews.
TEST_F(PreparationTest, ManagedConnectionTestNeedsNoReviewsButCarriesThem) {
  sign_in();
  directory->clear = false;
  auto call = prepare_core_call(hooks, ModelSlot::Assistant, kManaged, "test_connection", {});
  ASSERT_TRUE(call) << call.error().message;
  EXPECT_EQ(call->host_context.authorization, "managed");
  EXPECT_EQ(call->host_context.pinned_origin, "https://account.example.test");
  // Managed calls are pinned to the account origin, with the managed products path as prefix.
  EXPECT_EQ(call->host_context.path_prefix, "/api/v1/products/managed/v1");
  EXPECT_EQ(call->host_context.managed_token, "tok");
  EXPECT_EQ(call->host_context.product_key, "mail");
  EXPECT_EQ(call->host_context.data_review_ids, (std::vector<std::string>{"rev-a", "rev-b"}));
  // Unlike byok, this managed connection test gets no pre-send check.
  EXPECT_FALSE(call->host_context.pre_send_check);
  EXPECT_TRUE(call->host_context.managed_credentials);
  EXPECT_EQ(call->wire.protocol, "openai_chat");
}

// Per-mailbox consents replace the configured reviews with those of the consent. For gmail-1 that
// leaves only rev-a, although the config lists rev-a and rev-b.
TEST_F(PreparationTest, GmailConsentsNarrowTheReviewsAndTheCheckFollowsChanges) {
  sign_in();
  AiConfig consent_a{kManaged, kManaged, kManaged, {"rev-a"}};
  AiConfig consent_b{kManaged, kManaged, kManaged, {"rev-b"}};
  directory->consents = {{"gmail-1", consent_a}, {"gmail-2", consent_b}};
  auto one = begin_mailbox_call(hooks, ModelSlot::Assistant, kManaged, "classify", "gmail-1");
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->host_context.data_review_ids, (std::vector<std::string>{"rev-a"}));
  // Mailbox calls are scoped as "mailbox:<id>".
  EXPECT_EQ(one->scope.resource, "mailbox:gmail-1");
  EXPECT_EQ(one->execution->scope(), one->scope);
  ASSERT_TRUE(one->host_context.pre_send_check);
  // Check passes while the stored consent still matches the prepared slot.
  EXPECT_TRUE(one->host_context.pre_send_check());
  // Disjoint consents over two mailboxes leave no common review.
  EXPECT_EQ(prepare_core_call(hooks, ModelSlot::Assistant, kManaged, "digest", {"gmail-1", "gmail-2"}).error().code,
            "AI_GOOGLE_DATA_POLICY");
  // Consent saved again for another model: the prepared call's check refuses.
  directory->consents["gmail-1"].assistant.model_id = "other";
  // Check reads the consent again each time it runs, so a consent saved later for another model
  // makes an already prepared call refuse.
  EXPECT_EQ(one->host_context.pre_send_check().error(), "Gmail AI consent changed");
  directory->paused = true;
  // Paused probe is reported by the same check.
  EXPECT_EQ(one->host_context.pre_send_check().error(), "Gmail OAuth AI is currently paused");
  // A byok call over a mailbox consented for another model.
  directory->paused = false;
  // Consent on gmail-2 is for kManaged, so a kOwn call is refused. After the consent is switched
  // to kOwn, the same request succeeds.
  EXPECT_EQ(begin_mailbox_call(hooks, ModelSlot::Assistant, kOwn, "classify", "gmail-2").error().code, "AI_GOOGLE_DATA_POLICY");
  directory->consents["gmail-2"].assistant = kOwn;
  EXPECT_TRUE(begin_mailbox_call(hooks, ModelSlot::Assistant, kOwn, "classify", "gmail-2"));
}

TEST_F(PreparationTest, EpochMovedDuringPreparationCancelsIt) {
  directory->consents = {{"gmail-1", AiConfig{kOwn, kOwn, kOwn, {}}}};
  // Epoch is bumped from inside require_consent, which makes preparation cancel rather than return
  // a call.
  directory->on_consent = [&] { rig.host.control()->epoch.fetch_add(1); };
  EXPECT_EQ(prepare_core_call(hooks, ModelSlot::Assistant, kOwn, "rewrite", {"gmail-1"}).error(),
            (AiError{"AI_CANCELLED", "Authorization changed during call setup"}));
}

// A managed call end to end through the real core: the account token, product, data-review and
// idempotency headers reach the managed service's model path.
TEST_F(PreparationTest, ManagedCallThroughTheRealCore) {
  // Local scripted account service; the managed model path and token refresh are answered from
  // scripts.
  vyr::testing::AccountService service;
  ASSERT_TRUE(service.ready());
  hooks.account_origin = service.origin();
  hooks.account = rig.account(service.origin(), make_http_transport({}, {std::chrono::milliseconds(1), 1}));
  hooks.spawn.location = corehost::CoreLocationInputs{};
  // The real core executable from the build tree is spawned for the completion.
  hooks.spawn.location->executable = std::filesystem::path(VYR_BINARY_DIR) / "bin" / "vyr-mail";
  sign_in();
  json reply{{"choices", {{{"message", {{"content", "Managed hello."}}}, {"finish_reason", "stop"}}}},
             {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 2}, {"total_tokens", 5}}}};
  // Exactly one 200 answer is scripted, so a second request to this path would not get it.
  service.script("POST /api/v1/products/managed/v1/chat/completions", json::array({json{{"status", 200}, {"body", reply.dump()}}}));
  auto call = prepare_core_call(hooks, ModelSlot::Assistant, kManaged, "rewrite", {});
  ASSERT_TRUE(call) << call.error().message;
  auto out = run_text_completion(*call, "Say hello.", "", kCompletionBudget);
  ASSERT_TRUE(out) << out.error().code << " " << out.error().message;
  EXPECT_EQ(*out, "Managed hello.");
  auto log = service.log();
  // One request means no retry took place.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(log[0].header("X-VYR-Product"), "mail");
  EXPECT_EQ(log[0].header("X-VYR-Mail-Data-Reviews"), "rev-a,rev-b");
  auto facts = rig.facts(call->scope);
  ASSERT_EQ(facts.size(), 1u);
  // Idempotency key sent is derived from the fact's request_ref, and the fact records the same
  // value.
  EXPECT_EQ(log[0].header("Idempotency-Key"), corehost::managed_idempotency_key(facts[0].request_ref));
  EXPECT_EQ(facts[0].idempotency_uuid, log[0].header("Idempotency-Key"));
  EXPECT_EQ(facts[0].state, FactState::Completed);
  EXPECT_EQ(facts[0].authorization, "managed");
}

// A managed call whose first provider answer is 401: the core retries with attempt 2, the worker
// renews the token once and stores the rotated pair. No key or token appears in the answer, the
// facts or standard error, also when a request fails and is logged.
TEST_F(PreparationTest, RenewalThroughTheRealCoreLeaksNoSecret) {
  vyr::testing::AccountService service;
  ASSERT_TRUE(service.ready());
  hooks.account_origin = service.origin();
  hooks.account = rig.account(service.origin(), make_http_transport({}, {std::chrono::milliseconds(1), 1}));
  hooks.spawn.location = corehost::CoreLocationInputs{};
  hooks.spawn.location->executable = std::filesystem::path(VYR_BINARY_DIR) / "bin" / "vyr-mail";
  // Both token pairs and the own key; every entry is searched for in the answer, errors, facts and
  // stderr.
  const std::vector<std::string> secrets = {"tok-SECRET-A1", "ref-SECRET-R1", "tok-SECRET-B2", "ref-SECRET-R2", "sk-own-key"};
  testing::set_session(rig.host, AccountSession{secrets[0], secrets[1], "dev", "u-1", "a@example.com"});
  json reply{{"choices", {{{"message", {{"content", "After renewal."}}}, {"finish_reason", "stop"}}}}};
  const std::string path = "POST /api/v1/products/managed/v1/chat/completions";
  // First attempt gets 401, the retry gets 200. The single refresh answer supplies the rotated
  // pair.
  service.script(path, json::array({json{{"status", 401}, {"body", R"({"error":{"message":"expired"}})"}},
                                    json{{"status", 200}, {"body", reply.dump()}}}));
  service.script("POST /api/v1/auth/refresh",
                 json::array({json{{"status", 200}, {"body", json{{"access_token", secrets[2]}, {"refresh_token", secrets[3]}}.dump()}}}));

  std::string answer_text, error_text;
  // Flushing before the redirect keeps earlier buffered output out of the capture file.
  std::fflush(stderr);
  char name[] = "/tmp/vyr-stderr-XXXXXX";
  int fd = ::mkstemp(name);
  // The original stderr is kept so it can be restored after the calls.
  int saved = ::dup(2);
  ::dup2(fd, 2);
  {
    auto call = prepare_core_call(hooks, ModelSlot::Assistant, kManaged, "rewrite", {});
    ASSERT_TRUE(call) << call.error().message;
    auto out = run_text_completion(*call, "Say it.", "", kCompletionBudget);
    ASSERT_TRUE(out) << out.error().code << " " << out.error().message;
    answer_text = *out;
    // A byok call whose provider is unreachable, and an account request that is logged.
    auto byok = prepare_core_call(hooks, ModelSlot::Assistant, kOwn, "rewrite", {});
    ASSERT_TRUE(byok);
    // Port 9 on loopback is expected to be unreachable, so this byok completion fails and its
    // error text is captured.
    byok->host_context.pinned_origin = "http://127.0.0.1:9";
    auto failed = run_text_completion(*byok, "x", "y", kCompletionBudget);
    error_text = failed ? *failed : failed.error().code + " " + failed.error().message;
    // Refresh is scripted to 502 so that refresh_account_tokens fails and writes its
    // request-failure log line.
    service.script("POST /api/v1/auth/refresh", json::array({json{{"status", 502}, {"body", "upstream"}}}));
    auto refused = refresh_account_tokens(*hooks.account, *hooks.account->transport, secrets[3]);
    error_text += refused ? "" : refused.error().message;
  }
  // Flushing again before restoring stderr makes sure everything written so far is in the file.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::ifstream in(name);
  std::stringstream err;
  err << in.rdbuf();
  ::close(fd);
  ::unlink(name);

  EXPECT_EQ(answer_text, "After renewal.");
  auto log = service.log();
  // Expected sequence: the old token, then the refresh, then the retry with the new token.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0].header("Authorization"), "Bearer " + secrets[0]);
  EXPECT_EQ(log[1].path, "/api/v1/auth/refresh");
  EXPECT_EQ(log[2].header("Authorization"), "Bearer " + secrets[2]);
  // Retry must reuse the first attempt's idempotency key so the service can treat both as one
  // request.
  EXPECT_EQ(log[0].header("Idempotency-Key"), log[2].header("Idempotency-Key")) << "the retry is the same request";
  // After renewal, the rotated refresh token is in the live session and the new access token is in
  // stored credentials.
  EXPECT_EQ((*rig.host.session()->lock().guard)->refresh_token, secrets[3]);
  EXPECT_EQ(load_stored_session(*hooks.account)->access_token, secrets[2]);
  // Confirms that stderr was captured, so the absence checks below are meaningful.
  EXPECT_NE(err.str().find("[mail-ai][account] request failed"), std::string::npos) << "something was logged: " << err.str();
  // Facts are listed for the installed principal, or for an empty principal otherwise.
  auto facts = rig.journal->list(rig.host.installed() ? *require_principal(rig.host) : "", "");
  ASSERT_TRUE(facts);
  ASSERT_FALSE(facts->empty());
  std::string fact_text;
  for (const auto& f : *facts) fact_text += f.to_stored_json();
  // Each secret must be absent from all four captured texts.
  for (const auto& secret : secrets) {
    EXPECT_EQ(answer_text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(error_text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(fact_text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(err.str().find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace vyr::ai
