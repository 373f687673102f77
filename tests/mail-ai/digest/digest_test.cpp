// The suggestion work of the assistant hooks: the follow-up and unsubscribe filters, the digest
// prompt and its resource, the thread text read through a scripted mail access, the summary's own
// thread, and the digest and summary through the real agent core to the loopback provider.
#include "mail-ai/digest/digest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>
#include <stdexcept>

#include "libs/common/sha256.hpp"
#include "libs/common/utf8.hpp"
#include "mail-ai/hooks/mail_ai_hooks.hpp"
#include "mail-ai/tools/scoped_mail_access.hpp"
#include "tests/mail-ai/host_rig.hpp"
#include "tests/support/account_service.hpp"

namespace vyr::ai {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vyr::testing::AccountService;

// kNow is a fixed Unix time in seconds, so every age below is exact; kDay is one day in seconds.
constexpr std::int64_t kNow = 1'750'000'000;
constexpr std::int64_t kDay = 86400;

// Whole days are the elapsed seconds divided by kDay, rounded down, and a thread is kept only at 3
// or more. For example, exactly 3 days gives 3, 2 days and 23 hours is dropped, and 10 days and 5
// seconds gives 10.
TEST(FollowUpFilter, KeepsThreadsWaitingThreeWholeDaysInInputOrder) {
  struct Case {
    std::int64_t last_sent_at;
    std::optional<std::int32_t> days;  // none: skipped
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Each case runs through the filter on its own; the last field, 2, must come through unchanged
  // in the candidate.
  for (const Case& c : std::initializer_list<Case>{
           {kNow - 3 * kDay, 3},
           {kNow - (3 * kDay - 3600), std::nullopt},  // 2 days 23 hours
           {kNow - 10 * kDay - 5, 10},
           {kNow + 5 * kDay, std::nullopt},           // in the future
           {kMin, std::numeric_limits<std::int32_t>::max()},  // overflow saturates, days held to 32 bits
           {kMax, std::nullopt},
       }) {
    auto out = follow_up_filter({{"k", "s", "w", c.last_sent_at, 2}}, kNow);
    ASSERT_EQ(out.size(), c.days ? 1u : 0u) << c.last_sent_at;
    if (c.days) {
      EXPECT_EQ(out[0], (FollowUpCandidate{"k", "s", "w", *c.days, 2}));
    }
  }
  // b was sent at kNow (0 days) and is dropped. a (9 days) and c (4 days) keep their input order
  // rather than being sorted by age.
  auto order = follow_up_filter({{"a", "", "", kNow - 9 * kDay, 0}, {"b", "", "", kNow, 0}, {"c", "", "", kNow - 4 * kDay, 1}}, kNow);
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0].thread_key, "a");
  EXPECT_EQ(order[1].thread_key, "c");
}

// Kept rows are newsletters and promotions with a link, a non-blank address and at least 3 unread.
// Important and Notification senders are dropped however busy they are. The order is unread count
// descending, and the tie between a and b (5 each) comes out by address, not in input order.
TEST(UnsubscribeFilter, KeepsBulkSendersWithALinkBusiestFirst) {
  using C = MailClass;
  std::vector<UnsubRow> rows{
      {"b@news.test", 5, C::Newsletter, true},
      {"two@news.test", 2, C::Newsletter, true},   // unread 2
      {"three@news.test", 3, C::Promotion, true},  // unread 3 kept
      {"boss@work.test", 50, C::Important, true},
      {"bot@work.test", 50, C::Notification, true},
      {"nolink@news.test", 40, C::Promotion, false},
      {"  \t", 9, C::Newsletter, true},
      {"a@news.test", 5, C::Promotion, true},
      {"big@news.test", 10, C::Newsletter, true},
  };
  std::vector<std::string> kept;
  for (const auto& r : unsubscribe_filter(rows)) kept.push_back(r.from_addr);
  EXPECT_EQ(kept, (std::vector<std::string>{"big@news.test", "a@news.test", "b@news.test", "three@news.test"}));
  // Class names are lowercase and matched case-sensitively.
  EXPECT_EQ(mail_class_from_name("newsletter"), C::Newsletter);
  EXPECT_EQ(mail_class_from_name("Newsletter"), std::nullopt);
  EXPECT_EQ(mail_class_name(C::Promotion), "promotion");
}

// The prompt holds every preview in full, but digest_chars counts at most 120 characters of each
// preview, in characters rather than bytes. That gives 10 + 4 for ann's address and four-character
// preview, and 10 + 120 for bob's address and 300-character preview.
TEST(DigestPrompt, CleanSentenceLinesAndCountedCharacters) {
  DigestInput in{{{"ann@x.test", "明天开会"}, {"bob@x.test", std::string(300, 'p')}}, 2};
  const std::string prompt = digest_prompt(in);
  EXPECT_EQ(prompt,
            "以下是收件箱里 2 封未读邮件的「发件人 + 预览开头」。用**一句中文**概括今天要处理什么，不要复述邮件内容，不要客套。\n"
            "<inbox>\n- ann@x.test: 明天开会\n- bob@x.test: " + std::string(300, 'p') + "\n</inbox>");
  EXPECT_EQ(prompt.find("\xEF\xBF\xBD"), std::string::npos);  // no U+FFFD
  EXPECT_EQ(digest_chars(in), 10u + 4u + 10u + 120u);
}

// The resource is "mailspace:" plus the hex SHA-256 of the JSON array of ids in the given order. A
// different set gives a different resource, and an id that is not valid UTF-8 is an INTERNAL
// error.
TEST(MailspaceResource, OneResourcePerSetOfMailboxes) {
  auto a = mailspace_resource({"acct-1", "acct-2"});
  ASSERT_TRUE(a);
  // SHA-256 of ["acct-1","acct-2"]
  EXPECT_EQ(*a, "mailspace:" + [] {
    Sha256 h;
    h.update(std::string_view(R"(["acct-1","acct-2"])"));
    return h.finish_hex();
  }());
  EXPECT_NE(*a, *mailspace_resource({"acct-1"}));
  EXPECT_EQ(mailspace_resource({"bad\xff"}).error(), (AiError{"INTERNAL", "mailspace encoding"}));
}

// Marker prefixes ending in an ASCII or full-width colon are removed repeatedly and
// case-insensitively, and the surrounding space is trimmed. A word with no colon, such as Refund
// or Fwd, stays.
TEST(ThreadText, SubjectMarkersAndTags) {
  for (auto [in, out] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"Re: FW: 回复：Budget", "Budget"},
           {"  fwd:RE:  Plan ", "Plan"},
           {"转发：回复：周报", "周报"},
           {"Re:", ""},
           {"Refund", "Refund"},
           {"Fwd", "Fwd"},
       }) {
    EXPECT_EQ(thread_subject(in), out) << in;
  }
  // The expected text shows that nested brackets are counted by depth, a stray closing bracket is
  // dropped, and entities are left undecoded.
  EXPECT_EQ(strip_tags("<p>Hi <b>there</b></p> a&amp;b <<x>y> z>"), "Hi there a&amp;b  z");
}

// A mail access whose messages and failures the test sets.
class ScriptedAccess final : public ScopedMailAccess {
 public:
  // Fails with "mailbox unavailable" once a test resets mailbox.
  std::expected<std::string, std::string> mailbox_info() override {
    if (!mailbox) return std::unexpected(std::string("mailbox unavailable"));
    return *mailbox;
  }
  bool supports_drafts() override { return false; }
  // Every query is recorded so tests can check its subject and limit. Listed ids come back as
  // summaries with only id set.
  std::expected<std::vector<MailSummary>, std::string> query_messages(const MailQuery& q) override {
    queries.push_back(q);
    if (query_failure) return std::unexpected(*query_failure);
    std::vector<MailSummary> out;
    for (const auto& id : listed) {
      MailSummary m;
      m.id = id;
      out.push_back(std::move(m));
    }
    return out;
  }
  // A scripted failure for an id wins over its source. An id with neither reads as an absent
  // message rather than an error.
  std::expected<std::optional<std::string>, std::string> read_message(const std::string& id) override {
    if (auto f = read_failures.find(id); f != read_failures.end()) return std::unexpected(f->second);
    auto it = sources.find(id);
    if (it == sources.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  // Builds a raw message with CRLF line endings, a fixed sender, and a UTF-8 plain or HTML body.
  void add(const std::string& id, const std::string& subject, const std::string& body, bool html = false) {
    sources[id] = "From: Ann <ann@x.test>\r\nTo: me@x.test\r\nSubject: " + subject +
                  "\r\nMIME-Version: 1.0\r\nContent-Type: " + (html ? "text/html" : "text/plain") +
                  "; charset=UTF-8\r\n\r\n" + body;
  }
  std::optional<std::string> mailbox = std::string("acct-1");
  std::map<std::string, std::string> sources;
  std::map<std::string, std::string> read_failures;
  std::vector<std::string> listed;
  std::optional<std::string> query_failure;
  std::vector<MailQuery> queries;
};

// Cuts out the text between "<content>\n", which is 10 characters long, and the last
// "\n</content>".
std::string content_of(const std::string& prompt) {
  auto start = prompt.find("<content>\n") + 10;
  return prompt.substr(start, prompt.rfind("\n</content>") - start);
}

// The anchor m1 comes first, then the listed messages in list order, skipping the anchor and the
// unknown "gone". The query uses the anchor's subject with its marker removed and a limit of 10.
// The HTML body of m2 is reduced to text.
TEST(ThreadPrompt, AnchorFirstThenTheSubjectsMessagesReadThroughTheAccess) {
  ScriptedAccess access;
  access.add("m1", "Re: Budget", "Can you send the numbers by Friday?");
  access.add("m2", "Budget", "<p>Numbers <b>attached</b></p>", true);
  access.add("m3", "Budget", "Thanks");
  access.listed = {"m2", "m1", "gone", "m3"};  // the anchor and a missing message are skipped
  auto p = build_thread_prompt(access, "m1");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->messages, 3u);
  ASSERT_EQ(access.queries.size(), 1u);
  EXPECT_EQ(access.queries[0].subject, std::vector<std::string>{"Budget"});
  EXPECT_EQ(access.queries[0].limit, 10u);
  EXPECT_EQ(content_of(p->prompt),
            "[m1] Ann <ann@x.test>:\nCan you send the numbers by Friday?\n\n"
            "[m2] Ann <ann@x.test>:\nNumbers attached\n\n"
            "[m3] Ann <ann@x.test>:\nThanks");
  EXPECT_TRUE(p->prompt.starts_with("下面是同一个邮件线程的 3 封往来。请用中文输出**恰好三段**"));
  EXPECT_NE(p->prompt.find("【对方要什么】"), std::string::npos);
  EXPECT_NE(p->prompt.find("【已定什么】"), std::string::npos);
  EXPECT_NE(p->prompt.find("【等你什么】"), std::string::npos);
}

// The anchor m0 plus ten listed messages, each 2000 ASCII characters and one multi-byte character.
// The content is cut to exactly 8000 Unicode scalars, so the cut counts characters, not bytes.
TEST(ThreadPrompt, ElevenLongMessagesAreCutToExactly8000Characters) {
  ScriptedAccess access;
  for (int i = 0; i < 11; ++i) {
    const std::string id = "m" + std::to_string(i);
    access.add(id, "Long", std::string(2000, 'x') + "长");
    if (i) access.listed.push_back(id);
  }
  auto p = build_thread_prompt(access, "m0");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->messages, 11u);
  EXPECT_EQ(utf8::scalar_count(content_of(p->prompt)), 8000u);
}

// An anchor whose subject is only a marker has no thread key. No query runs, and the prompt holds
// the anchor alone.
TEST(ThreadPrompt, FailuresAndTheSubjectlessAnchor) {
  ScriptedAccess access;
  access.add("a", "Re: ", "only me");
  access.listed = {"b"};
  auto alone = build_thread_prompt(access, "a");
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->messages, 1u);
  EXPECT_TRUE(access.queries.empty());  // no thread key, no query

  // An unknown anchor is NOT_FOUND. Read and query failures from the access pass through as
  // AI_UNAVAILABLE with their text, and a blank message source cannot be parsed.
  EXPECT_EQ(build_thread_prompt(access, "nope").error(), (AiError{"NOT_FOUND", "邮件不存在"}));
  access.read_failures["a"] = "message body not synchronized";
  EXPECT_EQ(build_thread_prompt(access, "a").error(), (AiError{"AI_UNAVAILABLE", "message body not synchronized"}));
  access.read_failures.clear();
  access.sources["blank"] = "   ";
  EXPECT_EQ(build_thread_prompt(access, "blank").error().code, "PARSE");

  access.add("t", "Topic", "x");
  access.query_failure = "store busy";
  EXPECT_EQ(build_thread_prompt(access, "t").error(), (AiError{"AI_UNAVAILABLE", "store busy"}));
  access.query_failure.reset();
  // A read failure on a listed message fails the whole prompt, unlike a listed message that is
  // merely absent.
  access.listed = {"u"};
  access.read_failures["u"] = "cross-mailbox message denied";
  EXPECT_EQ(build_thread_prompt(access, "t").error(), (AiError{"AI_UNAVAILABLE", "cross-mailbox message denied"}));
}

// Any exception inside the callable, whether a std::exception or not, becomes the same INTERNAL
// error. Returned values and errors pass through unchanged.
TEST(OwnThread, AnExceptionInsideIsAnInternalErrorNotAnAbort) {
  auto thrown = run_on_own_thread([]() -> std::expected<std::string, AiError> { throw std::runtime_error("boom"); });
  EXPECT_EQ(thrown.error(), (AiError{"INTERNAL", "summary thread panicked"}));
  auto odd = run_on_own_thread([]() -> std::expected<std::string, AiError> { throw 42; });
  EXPECT_EQ(odd.error(), (AiError{"INTERNAL", "summary thread panicked"}));
  EXPECT_EQ(run_on_own_thread([] { return std::expected<std::string, AiError>("ok"); }), "ok");
  EXPECT_EQ(run_on_own_thread([] { return std::expected<std::string, AiError>(std::unexpected(AiError{"AI_LLM", "x"})); })
                .error()
                .code,
            "AI_LLM");
}

// ---- through the real core -------------------------------------------------------------------

constexpr const char* kKey = "sk-test-DIGEST-KEY-1234";

// The loopback provider is created once and never deleted. It lives for the whole test run and is
// shared by every ThroughCore test.
AccountService& provider() {
  static AccountService* s = new AccountService();
  return *s;
}


// eligible holds unsorted ids with a duplicate; fail makes the listing fail. require_consent
// always answers with no config.
class Directory final : public MailboxDirectory {
 public:
  std::expected<std::vector<std::string>, std::string> eligible_mailboxes() const override {
    if (fail) return std::unexpected(std::string("store gone"));
    return eligible;
  }
  std::expected<std::optional<AiConfig>, std::string> require_consent(const std::string&) const override {
    return std::optional<AiConfig>();
  }
  std::expected<bool, std::string> gmail_probe_clear() const override { return true; }
  std::expected<bool, std::string> gmail_probe_hit() const override { return false; }
  std::vector<std::string> eligible{"acct-2", "acct-1", "acct-2"};
  bool fail = false;
};

// A scripted provider reply: HTTP 200 with a chat-completion body that carries text as the message
// content, plus a small usage block.
json completion(const std::string& text) {
  return json{{"status", 200},
              {"body", json{{"choices", {{{"message", {{"content", text}}}, {"finish_reason", "stop"}}}},
                            {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 1}, {"total_tokens", 4}}}}
                           .dump()}};
}

// Each test gets a cleared provider and fresh hooks that start the real core from the build tree,
// with a temporary data directory and the scripted directory.
class ThroughCore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(provider().ready());
    provider().clear();
    HooksInputs in;
    in.account_origin = "https://account.example.test";
    in.transport = make_http_transport({}, {});
    in.credentials = vault;
    in.spawn.location = corehost::CoreLocationInputs{};
    in.spawn.location->executable = fs::path(VYR_BINARY_DIR) / "bin" / "vyr-mail";
    hooks = std::make_unique<MailAiHooks>(std::move(in));
    ASSERT_TRUE(hooks->install_host(HostConfig{dir.path() / "data", "test", directory}));
  }
  // Points the summarizer slot at the loopback provider and stores kKey in the vault. The digest
  // test checks that this key reaches the provider as the bearer token.
  void configure() {
    AiConfig c;
    c.summarizer = SlotConfig{"mock", "sum-model", provider().origin(), "openai_chat"};
    ASSERT_TRUE(hooks->set_model_config(c));
    (void)vault->set("ai.summarizer.mock", kKey);
  }
  corehost::testing::TempDir dir;
  std::shared_ptr<testing::MemorySecrets> vault = std::make_shared<testing::MemorySecrets>();
  std::shared_ptr<Directory> directory = std::make_shared<Directory>();
  std::unique_ptr<MailAiHooks> hooks;
};

TEST_F(ThroughCore, DigestSendsTheCleanPromptOverTheAuthorisedMailboxes) {
  EXPECT_EQ(hooks->daily_digest({{}, 0}), DigestResult{});  // nothing unread: no model needed
  DigestInput in{{{"ann@x.test", "周五前交预算"}, {"bob@x.test", "review the deck"}}, 2};
  // With unread mail but no summarizer configured, the digest is refused before any request is
  // made.
  EXPECT_EQ(hooks->daily_digest(in).error().code, "INVALID_ARGUMENT");  // no summarizer model yet
  configure();
  provider().script("POST /chat/completions", json::array({completion("  今天要交预算并看演示稿。 \n")}));
  auto d = hooks->daily_digest(in);
  ASSERT_TRUE(d) << d.error().message;
  // The reply is trimmed. The count is 10 + 6 + 10 + 15 = 41 characters of addresses and previews,
  // the same amount the activity log records.
  EXPECT_EQ(*d, (DigestResult{"今天要交预算并看演示稿。", 10 + 6 + 10 + 15, 2}));
  auto log = provider().log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("Authorization"), std::string("Bearer ") + kKey);
  const std::string sent = json::parse(log[0].body).dump();
  EXPECT_NE(sent.find("不要复述邮件内容"), std::string::npos);
  EXPECT_NE(sent.find("- ann@x.test: 周五前交预算"), std::string::npos);
  EXPECT_EQ(sent.find("\xEF\xBF\xBD"), std::string::npos);
  auto entries = hooks->activity_log().entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].operation, "daily_digest");
  EXPECT_EQ(entries[0].amount, 41u);
  EXPECT_EQ(entries[0].message, "unread=2");

  // Scope refusals happen before any model call, so the provider log stays at one request.
  directory->eligible = {};
  EXPECT_EQ(hooks->daily_digest(in).error(), (AiError{"AI_SCOPE_DENIED", "No authorized mailboxes"}));
  directory->fail = true;
  EXPECT_EQ(hooks->daily_digest(in).error(), (AiError{"AI_SCOPE_DENIED", "Mailboxes unavailable"}));
  EXPECT_EQ(provider().log().size(), 1u);
}

TEST_F(ThroughCore, SummaryAnswersTheModelsThreeSectionsAndRefusesEmptyReplies) {
  configure();
  auto access = std::make_shared<ScriptedAccess>();
  access->add("m1", "Offer", "Please sign by Monday.");
  const std::string three = "【对方要什么】周一前签字\n【已定什么】无\n【等你什么】签字";
  provider().script("POST /chat/completions", json::array({completion(three), completion("   ")}));
  auto s = hooks->thread_summary("m1", access);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(*s, (ThreadSummary{"m1", three, 1}));
  EXPECT_NE(provider().log()[0].body.find("Please sign by Monday."), std::string::npos);
  // A reply of only spaces is refused as AI_LLM and is not recorded as activity.
  EXPECT_EQ(hooks->thread_summary("m1", access).error(), (AiError{"AI_LLM", "模型未返回可用正文，请重试或更换模型。"}));
  // Only the answered summary is in the activity log.
  auto entries = hooks->activity_log().entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].operation, "thread_summary");
  EXPECT_EQ(entries[0].message, "messages=1");

  // Without a mailbox the summary is refused before the provider is called, so its log stays at
  // the two earlier requests.
  access->mailbox.reset();
  EXPECT_EQ(hooks->thread_summary("m1", access).error(), (AiError{"AI_SCOPE_DENIED", "Thread mailbox missing"}));
  EXPECT_EQ(provider().log().size(), 2u);
}

}  // namespace
}  // namespace vyr::ai
