// The phishing review through the hooks object, the real agent core and the loopback provider:
// the prompt the model sees, the verdicts, the activity entry, and the refusals that come before
// any model call.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "mail-ai/hooks/mail_ai_hooks.hpp"
#include "tests/mail-ai/host_rig.hpp"
#include "tests/support/account_service.hpp"

namespace vyr::ai {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vyr::testing::AccountService;

// Tests run the phishing review from end to end: MailAiHooks with a fixed mailbox directory, an
// in-memory key vault, and a summarizer slot pointed at a loopback AccountService that returns
// scripted chat-completion replies. Each case scripts the reply, calls phish_review, and then
// checks three things: the verdict, the request body the provider logged, and the entries the
// mail-check callback appended to Rig::activity. A review needs install_host and set_model_config
// first, and the last test shows the errors when either is missing. The provider is one
// process-wide instance that is never deleted, and each SetUp clears it.
AccountService& provider() {
  static AccountService* s = new AccountService();
  return *s;
}

// Maps "m1" to the one eligible mailbox and "blank" to an empty mailbox name, and returns an error
// for any other id; the scope test relies on the last two cases.
class Directory final : public MailboxDirectory {
 public:
  std::expected<std::vector<std::string>, std::string> eligible_mailboxes() const override {
    return std::vector<std::string>{"acct-1"};
  }
  std::expected<std::optional<AiConfig>, std::string> require_consent(const std::string&) const override {
    return std::optional<AiConfig>();
  }
  std::expected<bool, std::string> gmail_probe_clear() const override { return true; }
  std::expected<bool, std::string> gmail_probe_hit() const override { return false; }
  std::expected<std::string, std::string> message_mailbox(const std::string& id) const override {
    if (id == "m1") return std::string("acct-1");
    if (id == "blank") return std::string();
    return std::unexpected(std::string("mailbox unavailable"));
  }
};

// One call of the mail-check callback, stored exactly as it was passed.
struct Activity {
  std::uint32_t kind;
  std::string operation;
  std::uint64_t amount;
  std::string message;
};

// Each test gets a fresh hooks object, temp data directory and vault, while the loopback provider
// is shared across tests.
struct Rig {
  corehost::testing::TempDir dir;
  std::shared_ptr<testing::MemorySecrets> vault = std::make_shared<testing::MemorySecrets>();
  std::unique_ptr<MailAiHooks> hooks;
  std::mutex mu;
  std::vector<Activity> activity;

  Rig() {
    HooksInputs in;
    in.account_origin = "https://account.example.test";
    in.transport = make_http_transport({}, {});
    in.credentials = vault;
    in.spawn.location = corehost::CoreLocationInputs{};
    in.spawn.location->executable = fs::path(VYR_BINARY_DIR) / "bin" / "vyr-mail";
    hooks = std::make_unique<MailAiHooks>(std::move(in));
    // Only the second callback is supplied; it appends under mu, and the tests take the same lock
    // before reading activity.
    hooks->set_mail_checks({{}, [this](std::uint32_t kind, std::string_view op, std::uint64_t amount, std::string msg) {
                              std::lock_guard lk(mu);
                              activity.push_back({kind, std::string(op), amount, std::move(msg)});
                            }});
  }
  // Installs the host with Directory before the model configuration is set.
  void install_and_configure() {
    ASSERT_TRUE(hooks->install_host(HostConfig{dir.path() / "data", "production", std::make_shared<Directory>()}));
    (void)vault->set("ai.summarizer.mock", "sk-phish-test");
    AiConfig cfg;
    cfg.summarizer = SlotConfig{"mock", "test-model", provider().origin(), "openai_chat"};
    auto set = hooks->set_model_config(cfg);
    ASSERT_TRUE(set) << set.error().message;
  }
};

// A minimal chat-completion body with one choice whose message content is the given text; the
// usage counts are placeholders (3 + 1 = 4).
json completion(const std::string& content) {
  return json{{"choices", {{{"message", {{"content", content}}}, {"finish_reason", "stop"}}}},
              {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 1}, {"total_tokens", 4}}}};
}

class PhishReviewCase : public ::testing::Test {
 protected:
  // Clearing the shared provider makes log() hold only this test's requests.
  void SetUp() override {
    ASSERT_TRUE(provider().ready());
    provider().clear();
    rig.install_and_configure();
  }
  void answer(const std::string& content) {
    // Exactly one 200 reply is scripted for the chat endpoint.
    provider().script("POST /chat/completions", json::array({json{{"status", 200}, {"body", completion(content).dump()}}}));
  }
  Rig rig;
};

TEST_F(PhishReviewCase, AVerdictFromTheModelWithTheWholeMailInThePrompt) {
  // The JSON comes after prose, so the verdict has to be found inside the reply, not parsed from
  // the whole text.
  answer("Here you go: {\"isPhishing\": true, \"reason\": \"asks for the bank password\"}");
  const std::string body = "请立即登录并输入密码 " + std::string(5000, 'x');  // sent whole, never cut
  auto r = rig.hooks->phish_review("m1", "账户异常", body);
  ASSERT_TRUE(r) << r.error().code << " " << r.error().message;
  EXPECT_EQ(r->verdict, PhishVerdict::Phishing);
  EXPECT_EQ(r->reason, "asks for the bank password");

  auto log = provider().log();
  ASSERT_EQ(log.size(), 1u);
  auto sent = json::parse(log[0].body);
  std::string prompt;
  // The system and user messages are joined, and content that is not a string is dumped as JSON,
  // so the searches below work whatever shape each message takes.
  for (const auto& m : sent["messages"]) prompt += m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
  EXPECT_NE(prompt.find("Review the mail for phishing indicators. Reply ONLY with JSON {isPhishing,reason}."),
            std::string::npos) << prompt.substr(0, 400);
  auto at = prompt.find("<subject>");
  ASSERT_NE(at, std::string::npos);
  // The core carries the data as a JSON string: the line break arrives escaped.
  const std::string expected = "<subject>账户异常</subject>\\n<body>请立即登录并输入密码 xxx";
  EXPECT_EQ(prompt.substr(at, expected.size()), expected);
  EXPECT_NE(prompt.find(std::string(5000, 'x') + "</body>"), std::string::npos);

  std::lock_guard lk(rig.mu);
  ASSERT_EQ(rig.activity.size(), 1u);
  // The amount counts characters, not bytes: 4 for the subject, plus 10 CJK characters and a space
  // in the body (11), plus 5000 'x' gives 5015.
  const std::uint64_t chars = 4 + 11 + 5000;
  EXPECT_EQ(rig.activity[0].kind, 3u);
  EXPECT_EQ(rig.activity[0].operation, "phish-review");
  EXPECT_EQ(rig.activity[0].amount, chars);
  EXPECT_EQ(rig.activity[0].message, "chars=" + std::to_string(chars) + " verdict=phishing");
}

TEST_F(PhishReviewCase, AnUnreadableReplyIsReviewUnavailableNotClean) {
  // Prose with no JSON object should give Unavailable, not a clean verdict.
  answer("I think it is fine.");
  auto r = rig.hooks->phish_review("m1", "s", "b");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->verdict, PhishVerdict::Unavailable);
  EXPECT_FALSE(r->is_phishing());
  EXPECT_EQ(r->to_json().dump(), R"({"isPhishing":null,"reason":"","verdict":"unavailable"})");
  std::lock_guard lk(rig.mu);
  ASSERT_EQ(rig.activity.size(), 1u);
  // "s" plus "b" gives chars=2, so the entry is recorded even when no verdict could be read.
  EXPECT_EQ(rig.activity[0].message, "chars=2 verdict=unavailable");
}

// An unknown id fails the scope check, and an empty mailbox name is treated as missing data.
TEST_F(PhishReviewCase, ScopeRefusalsComeBeforeAnyModelCallAndRecordNothing) {
  EXPECT_EQ(rig.hooks->phish_review("elsewhere", "s", "b").error(),
            (AiError{"AI_SCOPE_DENIED", "Message does not belong to an authorized mailbox"}));
  EXPECT_EQ(rig.hooks->phish_review("blank", "s", "b").error(), (AiError{"INVALID_ARGUMENT", "missing mailbox data"}));
  EXPECT_TRUE(provider().log().empty());
  std::lock_guard lk(rig.mu);
  EXPECT_TRUE(rig.activity.empty());
}

TEST_F(PhishReviewCase, AProviderFailureIsReturnedAndRecordsNothing) {
  // The second argument supplies a 500 for requests beyond the scripted one, so a repeated attempt
  // fails as well.
  provider().script("POST /chat/completions", json::array({json{{"status", 500}, {"body", "{}"}}}),
                    json{{"status", 500}, {"body", "{}"}});
  auto r = rig.hooks->phish_review("m1", "s", "b");
  ASSERT_FALSE(r);
  std::lock_guard lk(rig.mu);
  EXPECT_TRUE(rig.activity.empty());
}

// No SetUp runs here, so the host is never installed. The first call fails for lack of a
// summarizer slot, and the second fails on the host once the slot exists.
TEST(PhishReviewHost, NeedsTheSummarizerThenTheHost) {
  Rig rig;
  EXPECT_EQ(rig.hooks->phish_review("m1", "s", "b").error().code, "INVALID_ARGUMENT");
  AiConfig cfg;
  cfg.summarizer = SlotConfig{"mock", "test-model", "http://127.0.0.1:9", "openai_chat"};
  ASSERT_TRUE(rig.hooks->set_model_config(cfg));
  EXPECT_EQ(rig.hooks->phish_review("m1", "s", "b").error(),
            (AiError{"AI_HOST", "AI host installation is not configured"}));
}

}  // namespace
}  // namespace vyr::ai
