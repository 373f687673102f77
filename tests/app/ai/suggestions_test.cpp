// ai_suggestions over a real store with a recording hooks object (which mailboxes' messages reach
// the digest, pending counts, the filters, a failed digest), and both assistant commands of the
// suggestion panel and the reading pane through the real agent core to the loopback provider.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "app/ai/assistant_setup.hpp"
#include "app/ai/gmail_consent.hpp"
#include "libs/common/clock.hpp"
#include "libs/common/utf8.hpp"
#include "libs/mail-core/storage/commitments.hpp"
#include "libs/mail-core/storage/db.hpp"
#include "libs/mail-core/storage/settings.hpp"
#include "tests/app/ai/mail_fixture.hpp"
#include "tests/mail-ai/host_rig.hpp"
#include "tests/support/account_service.hpp"
#include "tests/support/hooks_double.hpp"

namespace vyr {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Mail;
using testing::AccountService;
using testing::MailRig;

// Hooks whose digest records its input and answers what the test set; the filters are the real ones.
class RecordingHooks final : public vyr::testing::HooksDouble {
 public:
  // Records each input under mu. With zero unread it answers an empty result whatever failure
  // holds; otherwise it answers the set failure, or a result with text "digest", 7 egress
  // characters and the input's unread count.
  Result<ai::DigestResult> daily_digest(const ai::DigestInput& input) override {
    std::lock_guard lk(mu);
    seen.push_back(input);
    if (input.unread == 0) return ai::DigestResult{};  // as the real hooks: no model for nothing
    if (failure) return std::unexpected(*failure);
    return ai::DigestResult{"digest", 7, input.unread};
  }
  std::mutex mu;
  std::vector<ai::DigestInput> seen;
  std::optional<AiError> failure;
};

// Only id and email are set; every other field keeps its default.
AccountConfig account_of(std::string id, std::string email) {
  AccountConfig a;
  a.id = std::move(id);
  a.email = std::move(email);
  return a;
}

// Accounts: plain; the disabled off; Gmail OAuth g-oauth; and three Gmail app-password accounts,
// g-ok, g-stale and g-none, whose consents differ.
struct SuggestionRig : MailRig {
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  ai::AiConfig config;

  SuggestionRig() {
    state().assistant = hooks;
    account("plain", "me@plain.test");
    auto off = account_of("off", "me@off.test");
    off.disabled = true;
    account(off);
    auto oauth = account_of("g-oauth", "me@gmail.com");
    oauth.auth_method = AuthMethod::OAuth2;
    oauth.oauth = OAuthMeta{OAuthProviderId::Gmail, "cid", {}};
    account(oauth);
    for (const char* id : {"g-ok", "g-stale", "g-none"}) {
      auto app = account_of(id, std::string(id) + "@gmail.com");
      app.auth_method = AuthMethod::GmailAppPassword;
      app.imap_host = "imap.gmail.com";
      app.smtp_host = "smtp.gmail.com";
      account(app);
    }
    // The saved model configuration; g-ok consented to it, g-stale to an earlier one.
    config.summarizer = ai::SlotConfig{"openai", "s1", "https://api.example", "openai_chat"};
    // earlier differs from config only in the summarizer's model id, so their consent fingerprints
    // differ.
    ai::AiConfig earlier = config;
    earlier.summarizer.model_id = "s0";
    auto [g, m] = state().store.lock();
    // The earlier configuration is saved first and g-stale consents to it, then the current one
    // replaces it and g-ok consents to that. This leaves g-stale's consent out of date and g-none
    // with none.
    EXPECT_TRUE(store::put_setting(*g, std::string(kModelConfigKey), ai_config_to_json(earlier).dump()));
    EXPECT_TRUE(gmail_ai_consent_set(*g, "g-stale", consent_fingerprint(earlier)));
    EXPECT_TRUE(store::put_setting(*g, std::string(kModelConfigKey), ai_config_to_json(config).dump()));
    EXPECT_TRUE(gmail_ai_consent_set(*g, "g-ok", consent_fingerprint(config)));
  }
  // Sends the three lists as the command's arguments, with follow-ups and unsubscribe candidates
  // empty by default, and parses the reply.
  json suggest(const json& digest_ids, const json& follow = json::array(), const json& unsub = json::array()) {
    auto out = call("ai_suggestions", json{{"digestMessageIds", digest_ids}, {"follow", follow}, {"unsubscribe", unsub}}.dump());
    return json::parse(out.text);
  }
};

TEST(Suggestions, DigestTakesOnlyMessagesOfMailboxesTheAssistantMayRead) {
  SuggestionRig rig;
  for (const char* account : {"plain", "off", "g-oauth", "g-ok", "g-stale", "g-none"})
    rig.mail({.id = std::string("m-") + account, .account = account, .from = std::string("from@") + account,
              .subject = "s", .date = "2024-03-04", .preview = std::string("preview ") + account});
  // The ids mix a disabled account, Gmail OAuth, stale and missing consent, an unknown id and
  // m-plain twice; only plain and g-ok messages should reach the digest.
  auto out = rig.suggest({"m-off", "m-plain", "m-g-oauth", "m-g-stale", "unknown", "m-g-ok", "m-g-none", "m-plain"});
  ASSERT_EQ(out["ok"], true) << out.dump();
  ASSERT_EQ(rig.hooks->seen.size(), 1u);
  const auto& input = rig.hooks->seen[0];
  std::vector<std::string> senders;
  for (const auto& item : input.items) senders.push_back(item.sender + "|" + item.preview);
  // Caller's order; a repeated id twice; unknown ids, disabled, Gmail OAuth and unconsented ones left out.
  EXPECT_EQ(senders, (std::vector<std::string>{"from@plain|preview plain", "from@g-ok|preview g-ok",
                                               "from@plain|preview plain"}));
  // unread counts the items handed over, the repeated one included: 2 + 1 = 3.
  EXPECT_EQ(input.unread, 3u);
  // The reply carries the result's text, its unread count and its egress count under egressChars.
  EXPECT_EQ(out["data"]["digest"], json::parse(R"({"text":"digest","unread":3,"egressChars":7})"));
  EXPECT_EQ(out["data"]["followUp"]["partial"], false);
}

TEST(Suggestions, FiltersPendingCountsAndAPartialAnswerWhenTheDigestFails) {
  SuggestionRig rig;
  {
    auto [g, m] = rig.state().store.lock();
    // ann has two pending commitments and one done one, and bob has one pending; only the pending
    // ones are counted.
    for (auto [id, addr, status] : {std::tuple{"c1", "ann@x.test", "pending"}, std::tuple{"c2", "ann@x.test", "pending"},
                                    std::tuple{"c3", "ann@x.test", "done"}, std::tuple{"c4", "bob@x.test", "pending"}}) {
      store::Commitment c{.id = id, .contact_addr = addr, .message_id = "m", .what = "w", .status = status};
      ASSERT_TRUE(store::upsert_commitment(*g, c));
    }
  }
  rig.mail({.id = "m1", .account = "plain", .from = "a@x.test", .subject = "s", .date = "2024-03-04"});
  // With one unread message the recording hooks reach the failure branch, so the digest fails.
  rig.hooks->failure = AiError{"INVALID_ARGUMENT", "no model"};
  const std::int64_t now = Clock::system().now_seconds();
  json follow = json::array({
      {{"threadKey", "t1"}, {"withAddr", "ann@x.test"}, {"subject", "Plan"}, {"lastSentAt", now - 3 * 86400}},
      {{"threadKey", "t2"}, {"withAddr", "ann@x.test"}, {"subject", "Soon"}, {"lastSentAt", now - 3 * 86400 + 3600}},
      {{"threadKey", "t3"}, {"withAddr", "   "}, {"subject", "Blank"}, {"lastSentAt", now - 20 * 86400}},
      {{"threadKey", "t4"}, {"withAddr", " bob@x.test"}, {"subject", "Untrimmed"}, {"lastSentAt", now - 5 * 86400}},
  });
  // Kept: lowercase newsletter or promotion classes with an unsubscribe link and enough unread
  // mail, where five and ten pass but two does not. important, the capitalised Newsletter, junk
  // and the link-less sender are all dropped.
  json unsub = json::array({
      {{"fromAddr", "five@news.test"}, {"hasUnsubscribe", true}, {"class", "newsletter"}, {"unread", 5}},
      {{"fromAddr", "boss@work.test"}, {"hasUnsubscribe", true}, {"class", "important"}, {"unread", 40}},
      {{"fromAddr", "odd@news.test"}, {"hasUnsubscribe", true}, {"class", "Newsletter"}, {"unread", 40}},
      {{"fromAddr", "spam@news.test"}, {"hasUnsubscribe", true}, {"class", "junk"}, {"unread", 40}},
      {{"fromAddr", "two@news.test"}, {"hasUnsubscribe", true}, {"class", "promotion"}, {"unread", 2}},
      {{"fromAddr", "nolink@news.test"}, {"hasUnsubscribe", false}, {"class", "promotion"}, {"unread", 9}},
      {{"fromAddr", "ten@news.test"}, {"hasUnsubscribe", true}, {"class", "promotion"}, {"unread", 10}},
  });
  auto out = rig.suggest({"m1"}, follow, unsub);
  ASSERT_EQ(out["ok"], true) << out.dump();
  const json& d = out["data"];
  // A failed digest answers an empty digest, marks the follow-up part partial and still fills the
  // other lists.
  EXPECT_EQ(d["digest"], json::parse(R"({"text":"","unread":0,"egressChars":0})"));
  EXPECT_EQ(d["followUp"]["partial"], true);
  EXPECT_EQ(d["followUp"]["commitments"], json::array());
  EXPECT_EQ(d["followUp"]["items"], json::parse(R"([
    {"threadKey":"t1","withAddr":"ann@x.test","subject":"Plan","waitingDays":3,"pendingCommitments":2},
    {"threadKey":"t3","withAddr":"   ","subject":"Blank","waitingDays":20,"pendingCommitments":0},
    {"threadKey":"t4","withAddr":" bob@x.test","subject":"Untrimmed","waitingDays":5,"pendingCommitments":0}])"));
  // Kept senders are ordered by unread count, highest first: 10, then 5.
  EXPECT_EQ(d["unsubscribe"]["items"], json::parse(R"([
    {"fromAddr":"ten@news.test","unread":10,"class":"promotion","hasUnsubscribe":true},
    {"fromAddr":"five@news.test","unread":5,"class":"newsletter","hasUnsubscribe":true}])"));
  // generatedAt is stamped no earlier than the now taken before the call.
  EXPECT_GE(d["generatedAt"].get<std::int64_t>(), now);
  // Keys in their order.
  EXPECT_TRUE(rig.call("ai_suggestions", R"({"digestMessageIds":[],"follow":[],"unsubscribe":[]})")
                  .text.starts_with(R"({"ok":true,"data":{"digest":{"text":"","unread":0,"egressChars":0},"followUp":{"items":[],"commitments":[],"partial":false},"unsubscribe":{"items":[]},"generatedAt":)"));
}

TEST(Suggestions, BadInputAndStoreFailures) {
  SuggestionRig rig;
  json ids = json::array();
  // 200 digest ids are accepted; the 201st turns the request into an INVALID_ARGUMENT refusal.
  for (int i = 0; i < 200; ++i) ids.push_back("id" + std::to_string(i));
  EXPECT_EQ(rig.suggest(ids)["ok"], true);
  ids.push_back("one-more");
  EXPECT_EQ(rig.suggest(ids).dump(),
            R"({"error":{"code":"INVALID_ARGUMENT","message":"操作失败：请稍后重试。"},"ok":false})");
  // A follow-up row without its time is the argument reader's refusal.
  EXPECT_FALSE(rig.call("ai_suggestions", R"({"digestMessageIds":[],"follow":[{"threadKey":"t","withAddr":"w","subject":"s"}],"unsubscribe":[]})")
                   .resolved);
  {
    auto [g, m] = rig.state().store.lock();
    // A non-numeric imap_port corrupts the plain account's row, so reading the accounts fails and
    // the command answers ok false.
    ASSERT_TRUE(store::execute_batch(*g, "UPDATE accounts SET imap_port='not a number' WHERE id='plain'"));
  }
  auto broken = rig.suggest({"x"});
  EXPECT_EQ(broken["ok"], false) << broken.dump();
  // Once the store is marked, the command answers INTERNAL with the store-busy message.
  rig.state().store.mark();
  EXPECT_EQ(rig.suggest(json::array()).dump(), R"({"error":{"code":"INTERNAL","message":"存储忙"},"ok":false})");
}


// ---- through the real core ---------------------------------------------------------------------

AccountService& provider() {
  // A separate loopback service acts as the model provider, created once and never deleted.
  static AccountService* s = new AccountService();
  return *s;
}


// An OpenAI-style chat completion whose single choice holds text, stopped normally, with a small
// usage block.
json completion(const std::string& text) {
  return json{{"status", 200},
              {"body", json{{"choices", {{{"message", {{"content", text}}}, {"finish_reason", "stop"}}}},
                            {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 1}, {"total_tokens", 4}}}}
                           .dump()}};
}

// A raw plain-text UTF-8 message with CRLF header lines and a blank line before the body.
std::string source(const std::string& subject, const std::string& body, const std::string& from = "Ann <ann@x.test>") {
  return "From: " + from + "\r\nTo: me@plain.test\r\nSubject: " + subject +
         "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n" + body;
}

// The thread text the provider received: what stands between the summary's content markers.
std::string sent_thread_text(const testing::RecordedRequest& request) {
  // Holds the last string met in the walk that contains both the content marker and the summary
  // heading.
  std::string found;
  // The core sends the task as a JSON text inside the message: strings that hold JSON are walked too.
  std::function<void(const json&)> walk = [&](const json& v) {
    if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      if (s.find("<content>\n") != std::string::npos && s.find("【等你什么】") != std::string::npos) found = s;
      // Parsing with exceptions off answers a discarded value for a non-JSON string, so ordinary
      // text is skipped rather than thrown on.
      json inner = json::parse(s, nullptr, false);
      if (!inner.is_discarded() && inner.is_structured()) walk(inner);
    }
    if (v.is_structured())
      for (const auto& child : v) walk(child);
  };
  walk(json::parse(request.body));
  // rfind takes the last closing marker, so a closing marker inside the thread text cannot cut it
  // short.
  const auto start = found.find("<content>\n");
  const auto end = found.rfind("\n</content>");
  // With no match, found is empty and both finds fail, so the answer is empty.
  if (start == std::string::npos || end == std::string::npos) return {};
  // 10 is the length of "<content>\n", the opening marker with its newline.
  return found.substr(start + 10, end - start - 10);
}

// A mail rig whose assistant is the real hooks built over a spawned core, with the summarizer
// pointed at the loopback provider.
struct CoreRig : MailRig {
  std::shared_ptr<ai::testing::MemorySecrets> vault = std::make_shared<ai::testing::MemorySecrets>();
  std::shared_ptr<ai::MailAiHooks> hooks;

  CoreRig() {
    account("plain", "me@plain.test");
    account("other", "me@other.test");
    auto app = account_of("g-app", "me@gmail.com");
    app.auth_method = AuthMethod::GmailAppPassword;
    app.imap_host = "imap.gmail.com";
    app.smtp_host = "smtp.gmail.com";
    account(app);
    std::string path;
    {
      auto [g, m] = state().store.lock();
      path = store::database_path(*g);
      // Mail-center account c1 and its cached list: i1 has a text body, i2 has none, and no i9
      // exists.
      EXPECT_TRUE(store::put_setting(*g, "mail-center:accounts",
                                     R"([{"id":"c1","connectionId":"k","origin":"o","subject":"s","email":"me@x.com","displayName":"d"}])"));
      EXPECT_TRUE(store::put_setting(
          *g, "mail-center:data:c1:cache:a",
          R"({"offline":false,"cachedAt":"2026-01-01T00:00:00+00:00","data":{"total":2,"items":[)"
          R"({"id":"i1","mailbox":"me@x.com","subject":"Quote","sender":"s@x.com","text_body":"Price is 10 EUR.","received_at":"2026-01-01"},)"
          R"({"id":"i2","mailbox":"me@x.com","subject":"Other","sender":"t@x.com"}]}})"));
    }
    // The core is the vyr-mail executable from the build's bin folder.
    corehost::SpawnOptions spawn;
    spawn.location = corehost::CoreLocationInputs{};
    spawn.location->executable = fs::path(VYR_BINARY_DIR) / "bin" / "vyr-mail";
    // The hooks share the rig's vault, keep their data under the scratch folder and are given the
    // rig's database path.
    hooks = build_assistant_hooks(AssistantSetup{"https://account.example.test", vault, scratch.dir() / "data", path, spawn});
    state().assistant = hooks;
    ai::AiConfig c;
    // The mock slot's key is put in the vault under the slot's name; clearing the provider
    // afterwards leaves its log empty for the test.
    c.summarizer = ai::SlotConfig{"mock", "sum-model", provider().origin(), "openai_chat"};
    EXPECT_TRUE(hooks->set_model_config(c));
    (void)vault->set("ai.summarizer.mock", "sk-test-SUMMARY-KEY-9");
    EXPECT_TRUE(provider().ready());
    provider().clear();
  }
};

TEST(ThroughCore, ThreadSummaryOfLocalAndCenterMessages) {
  CoreRig rig;
  ASSERT_TRUE(rig.hooks->is_available());
  rig.mail({.id = "l1", .account = "plain", .from = "ann@x.test", .subject = "Re: Offer", .date = "2024-03-04",
            .raw = source("Re: Offer", std::string(5000, 'a'))});
  rig.mail({.id = "l2", .account = "plain", .from = "ann@x.test", .subject = "Offer", .date = "2024-03-03",
            .raw = source("Offer", std::string(5000, 'b'))});
  rig.mail({.id = "l3", .account = "other", .from = "zed@x.test", .subject = "Offer", .date = "2024-03-03",
            .raw = source("Offer", "another mailbox")});
  rig.mail({.id = "g1", .account = "g-app", .from = "ann@x.test", .subject = "Offer", .raw = source("Offer", "gmail")});
  const std::string three = "【对方要什么】周一前确认报价\n【已定什么】无\n【等你什么】确认";
  // Two scripted completions, one for each successful summary below.
  provider().script("POST /chat/completions", json::array({completion(three), completion("【对方要什么】付款\n【已定什么】10 EUR\n【等你什么】无")}));

  // The padded id is trimmed to l1. l1 and l2 of plain form the thread of two; l3 of another
  // account and g1 of the Gmail account stay out.
  auto local = json::parse(rig.call("ai_thread_summary", R"({"messageId":"  l1 "})").text);
  ASSERT_EQ(local["ok"], true) << local.dump();
  EXPECT_EQ(local["data"], (json{{"messageId", "l1"}, {"messageCount", 2}, {"text", three}}));
  auto log = provider().log();
  ASSERT_EQ(log.size(), 1u);
  const std::string text = sent_thread_text(log[0]);
  // Two bodies of 5000 characters each are cut to 8000 Unicode scalars in all.
  EXPECT_EQ(utf8::scalar_count(text), 8000u);  // 2 entries of 5000 characters, cut
  EXPECT_TRUE(text.starts_with("[l1] Ann <ann@x.test>:\naaaa"));
  EXPECT_NE(text.find("[l2] Ann <ann@x.test>:\nbbbb"), std::string::npos);
  EXPECT_EQ(text.find("another mailbox"), std::string::npos);  // the other account's message stays out

  auto center = json::parse(rig.call("ai_thread_summary", R"({"messageId":"center:c1:i1"})").text);
  ASSERT_EQ(center["ok"], true) << center.dump();
  EXPECT_EQ(center["data"]["messageId"], "center:c1:i1");
  EXPECT_EQ(center["data"]["messageCount"], 1);
  // The center item has no display name, which leaves two spaces before the address.
  EXPECT_EQ(sent_thread_text(provider().log()[1]), "[center:c1:i1]  <s@x.com>:\nPrice is 10 EUR.");

  struct Refusal {
    const char* payload;
    const char* answer;
  };
  // i2 is cached without a body and gets the hint to open the message; i9 is not cached at all. g1
  // belongs to the Gmail app-password account, which has no consent in this rig.
  for (const Refusal& r : {
           Refusal{R"({"messageId":" \t"})", R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"message_id 不能为空"}})"},
           Refusal{R"({"messageId":"nope"})", R"({"ok":false,"error":{"code":"AI_SCOPE_DENIED","message":"message unavailable"}})"},
           Refusal{R"({"messageId":"center:c1:i2"})",
                   R"({"ok":false,"error":{"code":"AI_SCOPE_DENIED","message":"message body not synchronized; open the message first"}})"},
           Refusal{R"({"messageId":"center:c1:i9"})",
                   R"({"ok":false,"error":{"code":"AI_SCOPE_DENIED","message":"message body not synchronized"}})"},
           Refusal{R"({"messageId":"g1"})",
                   R"({"ok":false,"error":{"code":"AI_GOOGLE_DATA_POLICY","message":"Gmail AI 暂不可用，其他邮箱可继续使用"}})"},
       }) {
    EXPECT_EQ(rig.call("ai_thread_summary", r.payload).text, r.answer) << r.payload;
  }
  // None of the refusals reached the provider: its log still holds the two summaries.
  EXPECT_EQ(provider().log().size(), 2u);
  // A marked store turns a valid request into INTERNAL.
  rig.state().store.mark();
  EXPECT_EQ(rig.call("ai_thread_summary", R"({"messageId":"l1"})").text,
            R"({"ok":false,"error":{"code":"INTERNAL","message":"内部存储忙，请重试"}})");
}

// u3 belongs to the Gmail app-password account, which has no consent here, so only u1 and u2 reach
// the model and unread is 2.
TEST(ThroughCore, SuggestionsDigestThroughTheModel) {
  CoreRig rig;
  rig.mail({.id = "u1", .account = "plain", .from = "ann@x.test", .subject = "s", .preview = "周五前交预算"});
  rig.mail({.id = "u2", .account = "other", .from = "bob@x.test", .subject = "s", .preview = "看演示稿"});
  rig.mail({.id = "u3", .account = "g-app", .from = "eve@gmail.com", .subject = "s", .preview = "secret"});
  provider().script("POST /chat/completions", json::array({completion("今天交预算、看演示稿。")}));
  auto out = json::parse(rig.call("ai_suggestions", R"({"digestMessageIds":["u1","u2","u3"],"follow":[],"unsubscribe":[]})").text);
  ASSERT_EQ(out["ok"], true) << out.dump();
  EXPECT_EQ(out["data"]["digest"], json::parse(R"({"text":"今天交预算、看演示稿。","unread":2,"egressChars":30})"));
  EXPECT_EQ(out["data"]["followUp"]["partial"], false);
  auto log = provider().log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].body.find("ann@x.test"), std::string::npos);
  EXPECT_EQ(log[0].body.find("secret"), std::string::npos);  // the unconsented Gmail account's mail
}

}  // namespace
}  // namespace vyr
