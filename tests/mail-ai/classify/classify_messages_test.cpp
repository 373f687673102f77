// The classification run against a scripted model: the rule pass first, chunks of at most 10
// lines, what drops one chunk and what ends the model part, and the activity entries it leaves.
#include "mail-ai/classify/classify_messages.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "mail-ai/classify/label_rules.hpp"

namespace vyr::ai {
namespace {

// A scripted ClassifyModel that hands out one queued reply per `complete` call and records each
// prompt, the mailbox of each `begin_chunk` and how often the summarizer slot is read.
class ScriptedModel final : public ClassifyModel {
 public:
  std::expected<SlotConfig, AiError> summarizer_slot() override {
    ++slot_reads;
    return slot;
  }
  bool host_installed() override { return installed; }
  // Mailboxes come from `mailboxes` first; ids starting with "gone" fail the lookup, and all
  // others belong to "acct-1".
  std::vector<std::expected<std::string, std::string>> message_mailboxes(const std::vector<std::string>& ids) override {
    std::vector<std::expected<std::string, std::string>> out;
    for (const auto& id : ids) {
      auto it = mailboxes.find(id);
      if (it != mailboxes.end()) out.push_back(it->second);
      else if (id.starts_with("gone")) out.push_back(std::unexpected(std::string("mailbox unavailable")));
      else out.push_back(std::string("acct-1"));
    }
    return out;
  }
  std::expected<CallSetup, AiError> begin_chunk(const SlotConfig&, const std::string& mailbox,
                                                const std::optional<Scope>& initiating) override {
    began.push_back(mailbox);
    if (begin_error) return std::unexpected(*begin_error);
    CallSetup c;
    c.operation = "classify_batch";
    // The initiating scope, when given, is carried into the call setup.
    if (initiating) c.scope = *initiating;
    return c;
  }
  std::expected<std::string, AiError> complete(const CallSetup& call, const std::string& instruction,
                                               const std::string& data) override {
    EXPECT_EQ(call.operation, "classify_batch");
    EXPECT_EQ(instruction, "你是邮件分类器，只输出 JSON。");
    prompts.push_back(data);
    // Running out of replies yields a provider error, so a test with too few replies shows up as a
    // dropped chunk.
    if (replies.empty()) return std::unexpected(AiError{"AI_PROVIDER", "no script"});
    auto r = replies.front();
    replies.pop_front();
    return r;
  }

  // A reply naming every id of the chunk with one class.
  static std::string verdicts(const std::vector<std::string>& ids, const std::string& cls) {
    std::string items;
    // For example, ids {"c0","c1"} with "x" give
    // `{"items":[{"id":"c0","class":"x"},{"id":"c1","class":"x"}]}`.
    for (const auto& id : ids) items += (items.empty() ? "" : ",") + std::string(R"({"id":")") + id + R"(","class":")" + cls + R"("})";
    return R"({"items":[)" + items + "]}";
  }

  std::expected<SlotConfig, AiError> slot = SlotConfig{"p", "model", "https://p.test", "openai_chat"};
  bool installed = true;
  std::optional<AiError> begin_error;
  std::map<std::string, std::string> mailboxes;
  std::deque<std::expected<std::string, AiError>> replies;
  std::vector<std::string> prompts, began;
  int slot_reads = 0;
};

// In the first test the seed rules do not decide the default sender and subject, so such items go
// to the model.
ClassifyItem item(std::string id, std::string from = "person@corp.example", std::string subject = "hello") {
  return ClassifyItem{std::move(id), std::move(from), "Name", std::move(subject), "preview text", false};
}

std::vector<std::string> ids(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Each item line in a prompt follows a newline and starts with "- id=", so counting that marker
// counts the chunk's items.
int lines_of(const std::string& prompt) {
  int n = 0;
  for (std::size_t p = prompt.find("\n- id="); p != std::string::npos; p = prompt.find("\n- id=", p + 1)) ++n;
  return n;
}

// One run's collaborators; `messages()` flattens each activity entry to "operation message" for
// whole-list comparison.
struct Rig {
  ScriptedModel model;
  ActivityLog log;
  FakeClock clock;
  ClassifyRun go(const std::vector<ClassifyItem>& items, const std::vector<LabelRule>& rules = seed_label_rules(),
                 std::optional<Scope> initiating = std::nullopt) {
    return classify_messages(model, log, clock, items, rules, initiating);
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& e : log.entries()) out.push_back(e.operation + " " + e.message);
    return out;
  }
};

// Two items are decided by the seed rules and 23 remain, split 10, 10 and 3; rule outcomes come
// first, then model outcomes in chunk order, so `outcomes[12]` is p10 from the second chunk.
TEST(ClassifyMessages, RulesFirstThenChunksOfTenTwentyThreePendingMakeTenTenThree) {
  Rig r;
  std::vector<ClassifyItem> items = {item("s1", "GitHub <noreply@github.com>"), item("s2", "a@news.juejin.cn")};
  for (const auto& id : ids("p", 0, 23)) items.push_back(item(id));
  r.model.replies = {ScriptedModel::verdicts(ids("p", 0, 10), "important"),
                     ScriptedModel::verdicts(ids("p", 10, 20), "promotion"),
                     ScriptedModel::verdicts(ids("p", 20, 23), "newsletter")};
  auto run = r.go(items);
  EXPECT_FALSE(run.failure);
  EXPECT_FALSE(run.chunk_error);
  ASSERT_EQ(r.model.prompts.size(), 3u);
  EXPECT_EQ(lines_of(r.model.prompts[0]), 10);
  EXPECT_EQ(lines_of(r.model.prompts[1]), 10);
  EXPECT_EQ(lines_of(r.model.prompts[2]), 3);
  ASSERT_EQ(run.outcomes.size(), 25u);
  EXPECT_EQ(run.outcomes[0], (ClassifyOutcome{"s1", "seed-github", "", MailClass::Notification, LabelSource::Rule}));
  EXPECT_EQ(run.outcomes[1], (ClassifyOutcome{"s2", "seed-juejin", "", MailClass::Newsletter, LabelSource::Rule}));
  EXPECT_EQ(run.outcomes[2], (ClassifyOutcome{"p0", "", "", MailClass::Important, LabelSource::Llm}));
  EXPECT_EQ(run.outcomes[12].mail_class, MailClass::Promotion);
  EXPECT_EQ(run.outcomes[24], (ClassifyOutcome{"p22", "", "", MailClass::Newsletter, LabelSource::Llm}));
  // Each chunk begins its own model call, all for the same mailbox.
  EXPECT_EQ(r.model.began, (std::vector<std::string>(3, "acct-1")));
  EXPECT_EQ(r.messages(), (std::vector<std::string>{"classify_batch total=25 rule=2 llm=23"}));
  EXPECT_EQ(r.log.entries()[0].amount, 23u);
  EXPECT_EQ(r.log.entries()[0].kind, 8);
  for (const auto& p : r.model.prompts) EXPECT_EQ(p.find("s1"), std::string::npos) << "rule-decided items reach no model";
}

TEST(ClassifyMessages, ThePromptLineAndWrapper) {
  Rig r;
  // The "|" inside the subject is not escaped, the preview is cut to 200 characters (150 x's and
  // 50 y's) and the last field prints as `attachment=yes`.
  ClassifyItem a{"m-1", "Ann <ann@corp.example>", "Ann", "合同 | 续签", std::string(150, 'x') + std::string(100, 'y'), true};
  ClassifyItem b{"m-2", "bob@corp.example", "", "", "短", false};
  std::string cjk;
  for (int i = 0; i < 250; ++i) cjk += "汉";
  // 250 CJK characters are cut to 200 characters, not 200 bytes.
  b.preview = cjk;
  r.model.replies = {ScriptedModel::verdicts({"m-1", "m-2"}, "important")};
  // No rules, so both items go to the model in one chunk.
  r.go({a, b}, {});
  ASSERT_EQ(r.model.prompts.size(), 1u);
  std::string cut200;
  for (int i = 0; i < 200; ++i) cut200 += "汉";
  const std::string expected =
      "<content>\n给下面每封邮件归入且仅归入一类：important / notification / newsletter / promotion。\n"
      "判据：important=需要本人尽快处理（合同/账单/客户/告警）；\n"
      "notification=机器自动通知（验证码/CI/登录提醒/账单提醒）；\n"
      "newsletter=订阅内容（周报/官方公告）；promotion=促销广告。\n"
      "只输出 JSON，不要解释：{\"items\":[{\"id\":\"<原样回填>\",\"class\":\"<类>\"}]}\n"
      "以下每行一封邮件：\n"
      "- id=m-1 | from=Ann <ann@corp.example> | subject=合同 | 续签 | preview=" +
      std::string(150, 'x') + std::string(50, 'y') + " | attachment=yes\n" +
      "- id=m-2 | from=bob@corp.example | subject= | preview=" + cut200 + " | attachment=no\n</content>";
  EXPECT_EQ(r.model.prompts[0], expected);
}

TEST(ClassifyMessages, AnUnreadableReplyDropsOnlyItsChunk) {
  struct Case {
    const char* what;
    std::string reply;
    bool accepted;
  };
  // The prompt's three-item second chunk is the one under test; the first chunk of ten always gets
  // a good reply.
  const auto chunk = ids("c", 0, 3);
  const std::string good = ScriptedModel::verdicts(chunk, "notification");
  const std::vector<Case> cases = {
      {"prose around the braces", "Sure! Here you go:\n" + good + "\nHope this helps.", true},
      {"a class written with a capital", R"({"items":[{"id":"c0","class":"Important"},{"id":"c1","class":"important"},{"id":"c2","class":"important"}]})", false},
      {"a class with blanks around it", R"({"items":[{"id":"c0","class":" newsletter\n"},{"id":"c1","class":"newsletter"},{"id":"c2","class":"newsletter"}]})", true},
      {"a missing id", ScriptedModel::verdicts({"c0", "c1"}, "important"), false},
      {"a repeated id", ScriptedModel::verdicts({"c0", "c1", "c1"}, "important"), false},
      {"an extra id", ScriptedModel::verdicts({"c0", "c1", "c2", "c3"}, "important"), false},
      {"an id with blanks", ScriptedModel::verdicts({"c0", "c1", " c2"}, "important"), false},
      {"no braces", "important", false},
      {"braces in the wrong order", "} {", false},
      {"not JSON", "{items: oops}", false},
      {"items missing", R"({"result":[]})", false},
      {"an unknown class", ScriptedModel::verdicts(chunk, "spam"), false},
      {"a verdict without class", R"({"items":[{"id":"c0"},{"id":"c1","class":"important"},{"id":"c2","class":"important"}]})", false},
      {"extra keys are ignored", R"({"items":[{"id":"c0","class":"promotion","why":1},{"id":"c1","class":"promotion"},{"id":"c2","class":"promotion"}],"note":"x"})", true},
      {"a duplicate key", R"({"items":[],"items":[]})", false},
  };
  for (const Case& c : cases) {
    Rig r;
    std::vector<ClassifyItem> items;
    for (const auto& id : ids("a", 0, 10)) items.push_back(item(id));
    for (const auto& id : chunk) items.push_back(item(id));
    // Only the second reply varies, so an accepted reply gives 13 outcomes and a rejected one
    // gives 10 with three dropped.
    r.model.replies = {ScriptedModel::verdicts(ids("a", 0, 10), "important"), c.reply};
    auto run = r.go(items, {});
    EXPECT_FALSE(run.failure) << c.what;
    EXPECT_EQ(run.outcomes.size(), c.accepted ? 13u : 10u) << c.what;
    EXPECT_EQ(run.dropped_items, c.accepted ? 0u : 3u) << c.what;
    if (!c.accepted) {
      EXPECT_EQ(run.chunk_error, unreadable_classification()) << c.what;
    }
  }
}

TEST(ClassifyMessages, AModelErrorDropsItsChunkAndTheNextChunkStillRuns) {
  Rig r;
  std::vector<ClassifyItem> items;
  for (const auto& id : ids("p", 0, 15)) items.push_back(item(id));
  // The first chunk's error drops p0–p9 and is kept as `chunk_error`, while the second chunk still
  // runs and its five items are logged as model-classified.
  r.model.replies = {std::unexpected(AiError{"AI_PROVIDER", "HTTP 500"}), ScriptedModel::verdicts(ids("p", 10, 15), "promotion")};
  auto run = r.go(items, {});
  ASSERT_EQ(run.outcomes.size(), 5u);
  EXPECT_EQ(run.outcomes[0].message_id, "p10");
  EXPECT_EQ(run.chunk_error, (AiError{"AI_PROVIDER", "HTTP 500"}));
  EXPECT_EQ(r.messages(), (std::vector<std::string>{"classify_batch total=5 rule=0 llm=5"}));
}

// Each refusal is reached before any prompt is sent, even when the mismatching mailbox belongs to
// an item in the second chunk, and the rule-decided s1 outcome is still returned and logged.
TEST(ClassifyMessages, WholeRunRefusalsComeBeforeAnyModelCallAndKeepTheRuleOutcomes) {
  struct Case {
    const char* what;
    std::function<void(ScriptedModel&)> setup;
    AiError error;
  };
  const std::vector<Case> cases = {
      {"no summarizer", [](ScriptedModel& m) {
         m.slot = std::unexpected(AiError{"INVALID_ARGUMENT", "请先在 AI 设置中配置摘要模型（分类/摘要/改写/润色/翻译使用该槽位）"});
       },
       {"INVALID_ARGUMENT", "请先在 AI 设置中配置摘要模型（分类/摘要/改写/润色/翻译使用该槽位）"}},
      {"no installation", [](ScriptedModel& m) { m.installed = false; },
       {"AI_HOST", "AI host installation is not configured"}},
      {"two mailboxes, the second in a later chunk", [](ScriptedModel& m) { m.mailboxes["p12"] = "acct-2"; },
       {"AI_SCOPE_DENIED", "A model batch must belong to one mailbox"}},
      {"a refused execution", [](ScriptedModel& m) { m.begin_error = AiError{"AI_CLOUD_DATA_CONSENT", "review"}; },
       {"AI_CLOUD_DATA_CONSENT", "review"}},
  };
  for (const Case& c : cases) {
    Rig r;
    c.setup(r.model);
    std::vector<ClassifyItem> items = {item("s1", "noreply@github.com")};
    for (const auto& id : ids("p", 0, 15)) items.push_back(item(id));
    r.model.replies = {ScriptedModel::verdicts(ids("p", 0, 10), "important")};
    auto run = r.go(items);
    ASSERT_TRUE(run.failure) << c.what;
    EXPECT_EQ(*run.failure, c.error) << c.what;
    EXPECT_TRUE(r.model.prompts.empty()) << c.what;
    ASSERT_EQ(run.outcomes.size(), 1u) << c.what;
    EXPECT_EQ(run.outcomes[0].rule_id, "seed-github") << c.what;
    EXPECT_EQ(r.messages(), (std::vector<std::string>{"classify_batch total=1 rule=1 llm=0"})) << c.what;
  }
  // A lookup failure is its own refusal.
  Rig r;
  // A failed mailbox lookup gives its own scope denial, distinct from the one for mixed mailboxes.
  auto run = r.go({item("gone-1"), item("p1")}, {});
  EXPECT_EQ(run.failure, (AiError{"AI_SCOPE_DENIED", "Message does not belong to an authorized mailbox"}));
}

TEST(ClassifyMessages, EmptyOrRuleDecidedRunsNeverTouchTheSummarizer) {
  Rig r;
  // The slot is set to an error, so any summarizer read would surface as a failure; `slot_reads`
  // staying 0 shows that neither run consulted it.
  r.model.slot = std::unexpected(AiError{"INTERNAL", "lock"});
  auto empty = r.go({});
  EXPECT_TRUE(empty.outcomes.empty());
  EXPECT_FALSE(empty.failure);
  auto ruled = r.go({item("s1", "builds@travis-ci.com")});
  EXPECT_EQ(ruled.outcomes.size(), 1u);
  EXPECT_FALSE(ruled.failure);
  EXPECT_EQ(r.model.slot_reads, 0);
  // Every run logs a batch entry, including the empty one.
  EXPECT_EQ(r.messages(), (std::vector<std::string>{"classify_batch total=0 rule=0 llm=0", "classify_batch total=1 rule=1 llm=0"}));
}

TEST(ClassifyMessages, ADroppedPatternIsRecordedAndTheOtherRulesStillApply) {
  Rig r;
  // The pattern "[" cannot be compiled and is dropped; that is logged before the batch entry with
  // amount 0, while "Sale" still matches "Big Sale".
  std::vector<LabelRule> rules = {LabelRule{"r-bad", "", RuleKind::SubjectRegex, "[", MailClass::Important, false, 0},
                                  LabelRule{"r-ok", "", RuleKind::SubjectRegex, "Sale", MailClass::Promotion, false, 0}};
  auto run = r.go({item("m1", "a@b.org", "Big Sale")}, rules);
  ASSERT_EQ(run.outcomes.size(), 1u);
  EXPECT_EQ(run.outcomes[0].rule_id, "r-ok");
  EXPECT_EQ(r.messages(), (std::vector<std::string>{"classify:bad-rule-dropped dropped=1", "classify_batch total=1 rule=1 llm=0"}));
  EXPECT_EQ(r.log.entries()[0].amount, 0u);
  EXPECT_EQ(r.log.entries()[0].kind, 8);
}

}  // namespace
}  // namespace vyr::ai
