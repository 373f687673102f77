// The smart inbox commands through the dispatcher over a real store file, with the assistant hooks
// installed against the real agent core and the loopback provider answering scripted replies.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "app/ai/assistant_setup.hpp"
#include "app/ai/classify_bodies.hpp"
#include "app/mailbox_directory.hpp"
#include "app/state.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/labels.hpp"
#include "mail-ai/hooks/mail_ai_hooks.hpp"
#include "tests/app/dispatch/harness.hpp"
#include "tests/app/dispatch/store_fixture.hpp"
#include "tests/support/account_service.hpp"
#include "tests/support/scratch_store.hpp"

namespace vyr {
namespace {

using nlohmann::json;
using vyr::testing::AccountService;

// Written by summarizer() under "ai.summarizer.mock", the name matching the summarizer slot's
// provider "mock".
constexpr const char* kKey = "sk-test-SECRET-PROVIDER-KEY-5678";

// A single loopback provider, never destroyed and shared by every test in the binary; the fixture
// clears it in SetUp.
AccountService& provider() {
  static AccountService* s = new AccountService();
  return *s;
}

// Secret store kept in a map guarded by a mutex. The members are mutable so the const interface
// can write. A missing name reads as an empty optional, never an error; set and remove always
// succeed, and removing an absent name changes nothing.
class MemoryVault final : public ai::SecretAccess {
 public:
  std::expected<std::optional<std::string>, std::string> get(std::string_view name) const override {
    std::lock_guard lk(mu_);
    auto it = values_.find(std::string(name));
    return it == values_.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
  }
  std::expected<void, std::string> set(std::string_view name, std::string_view value) const override {
    std::lock_guard lk(mu_);
    values_[std::string(name)] = std::string(value);
    return {};
  }
  std::expected<void, std::string> remove(std::string_view name) const override {
    std::lock_guard lk(mu_);
    values_.erase(std::string(name));
    return {};
  }

 private:
  mutable std::mutex mu_;
  mutable std::map<std::string, std::string> values_;
};

// A scripted provider reply: status 200 and a chat-completions body holding `text` as the message
// content, finish_reason "stop" and fixed usage counts (11 + 7 = 18).
json chat_answer(const std::string& text) {
  json body{{"choices", {{{"message", {{"content", text}}}, {"finish_reason", "stop"}}}},
            {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 7}, {"total_tokens", 18}}}};
  return json{{"status", 200}, {"body", body.dump()}};
}

// The classifier reply shape: verdicts({"m1","m2"}, "important") gives
// {"items":[{"class":"important","id":"m1"},{"class":"important","id":"m2"}]}, with keys sorted by
// nlohmann's default object.
std::string verdicts(const std::vector<std::string>& ids, const std::string& cls) {
  json items = json::array();
  for (const auto& id : ids) items.push_back({{"id", id}, {"class", cls}});
  return json{{"items", items}}.dump();
}

// Half-open range of ids, zero-padded to two digits below 10: range("p", 8, 11) gives p08, p09,
// p10.
std::vector<std::string> range(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(prefix + (i < 10 ? "0" : "") + std::to_string(i));
  return out;
}

// The hooks with a step the test can run between the classification and the save.
class SteppedHooks final : public ai::MailAiHooks {
 public:
  using MailAiHooks::MailAiHooks;
  // Returns the base result unchanged; the hook only runs in between, checked anew on each call.
  Result<ai::ClassifyRun> classify_batch(const std::vector<ai::ClassifyItem>& items, const std::vector<ai::LabelRule>& rules,
                                         const std::optional<ai::Scope>& initiating) override {
    auto run = MailAiHooks::classify_batch(items, rules, initiating);
    if (after_classify) after_classify();
    return run;
  }
  std::function<void()> after_classify;
};

// Harness plus a scratch store, an in-memory vault and the stepped hooks. The constructor installs
// the core host with a mailbox directory over the scratch store file, hands the hooks to the
// state, and seeds account "acct-1" with folder "inbox".
struct Rig : test::Harness {
  testing::ScratchStore scratch{"vyr-classify", "t"};
  std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
  std::shared_ptr<SteppedHooks> hooks;

  Rig() {
    ai::HooksInputs in;
    in.account_origin = "https://account.example.test";
    in.transport = ai::make_http_transport({}, {});
    in.credentials = vault;
    in.spawn.location = corehost::CoreLocationInputs{};
    in.spawn.location->executable = std::filesystem::path(VYR_BINARY_DIR) / "bin" / "vyr-mail";
    hooks = std::make_shared<SteppedHooks>(std::move(in));
    // Reads the same file as the scratch state, so mailbox checks see rows written through sql().
    auto directory = std::make_shared<AssistantMailboxes>(
        std::make_shared<vyr::MailboxDirectory>((scratch.dir() / "store.db").string()));
    auto installed = hooks->install_host(ai::HostConfig{scratch.dir() / "data", "test", directory});
    // No summarizer slot is configured yet; each test opts in through summarizer().
    EXPECT_TRUE(installed) << installed.error().message;
    scratch.state->assistant = hooks;
    dispatcher.manage(scratch.state);
    auto account = test::plain_account("acct-1");
    with([&](store::Connection& c) { ASSERT_TRUE(store::upsert_account(c, account)); });
    sql("INSERT INTO folders (id, account_id, name, path) VALUES ('inbox', 'acct-1', 'INBOX', 'INBOX')");
  }

  // Replaces the whole model config, so false leaves no summarizer slot at all. The key is stored
  // either way, so only the slot decides whether a model is called.
  void summarizer(bool on) {
    ai::AiConfig cfg;
    if (on) cfg.summarizer = ai::SlotConfig{"mock", "test-model", provider().origin(), "openai_chat"};
    ASSERT_TRUE(hooks->set_model_config(cfg));
    (void)vault->set("ai.summarizer.mock", kKey);
  }

  // Holds the store lock for the call to `f`. A marked lock fails the test instead of running `f`;
  // an ASSERT inside `f` returns from `f` alone.
  template <class F>
  void with(F f) {
    auto [g, marked] = scratch.state->store.lock();
    ASSERT_FALSE(marked);
    f(*g);
  }
  // execute_batch accepts several statements in one text.
  void sql(const std::string& text) {
    with([&](store::Connection& c) {
      auto r = store::execute_batch(c, text);
      ASSERT_TRUE(r) << text << ": " << r.error().to_string();
    });
  }
  // The first column of the query's row as an integer; the tests use it for COUNT(*) and rule
  // hits.
  std::int64_t count(const std::string& query) {
    std::int64_t n = -1;
    with([&](store::Connection& c) {
      n = *store::query_one<std::int64_t>(c, query, {}, [](const store::Row& r) { return r.i64(0); });
    });
    return n;
  }
  std::string one(const std::string& query) {
    std::string s;
    with([&](store::Connection& c) {
      s = store::query_one<std::string>(c, query, {}, [](const store::Row& r) { return r.text(0); }).value_or("<none>");
    });
    return s;
  }
  // A message whose date orders it: a higher `n` is newer.
  void message(const std::string& id, int n, const std::string& from, const std::string& subject = "hello",
               const std::string& folder = "inbox") {
    // Static, so uids keep rising across every Rig in the process and never repeat within a run.
    static int uid = 0;
    char date[32];
    // `n` seconds into the day: 100 gives T00:01:40 and 501 gives T00:08:21. The hour keeps two
    // digits only while n < 86400.
    std::snprintf(date, sizeof date, "2024-01-01T%02d:%02d:%02d", n / 3600, n / 60 % 60, n % 60);
    with([&](store::Connection& c) {
      ASSERT_TRUE(store::execute(c,
                                 "INSERT INTO messages (id, account_id, folder_id, uid, subject, from_addr, from_name, "
                                 "date, preview) VALUES (?1,'acct-1',?2,?3,?4,?5,'N',?6,'preview')",
                                 {id, folder, ++uid, subject, from, std::string(date)}));
    });
  }
  // Runs the queued tasks and waits up to 60 s. On a timeout the EXPECT fails and whatever text
  // the answer holds is returned.
  std::string answer(std::string_view name, const json& payload = json::object()) {
    test::Answer a;
    dispatcher.invoke_handler(name, InvokePayload{InvokePayload::Kind::Json, payload.dump()}, a.resolver());
    tasks.run_all();
    EXPECT_TRUE(a.wait(std::chrono::seconds(60))) << name;
    return a.outcome.text;
  }
  // The folder id is padded, so every classify call also checks that the command trims it.
  std::string classify() { return answer("ai_classify_now", {{"folderId", " inbox "}}); }
  // message_pk → "label/source". A message with several label rows keeps only the last row the
  // query returns.
  std::map<std::string, std::string> labels() {
    std::map<std::string, std::string> out;
    with([&](store::Connection& c) {
      auto rows = store::query_all<std::pair<std::string, std::string>>(
          c, "SELECT message_pk, label || '/' || source FROM message_labels", {},
          [](const store::Row& r) -> MailResult<std::pair<std::string, std::string>> {
            return std::pair<std::string, std::string>{*r.text(0), *r.text(1)};
          });
      for (auto& [k, v] : *rows) out[k] = v;
    });
    return out;
  }
  std::vector<json> requests() {
    std::vector<json> out;
    for (const auto& r : provider().log()) out.push_back(json::parse(r.body));
    return out;
  }
};

// Expected response text. json(...).dump() quotes and escapes the code and message as the
// dispatcher writes them.
std::string ok(const json& data) { return "{\"ok\":true,\"data\":" + data.dump() + "}"; }
std::string err(const std::string& code, const std::string& message) {
  return "{\"ok\":false,\"error\":{\"code\":" + json(code).dump() + ",\"message\":" + json(message).dump() + "}}";
}

// Counts "- id=" in the dumped request, one per message listed in the classification prompt, so
// chunk sizes can be read from the requests.
int prompt_lines(const json& request) {
  std::string text = request.dump();
  int n = 0;
  for (std::size_t p = text.find("- id="); p != std::string::npos; p = text.find("- id=", p + 1)) ++n;
  return n;
}

class ClassifyCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(provider().ready());
    provider().clear();
  }
  // Built before SetUp runs, so the store, hooks and seed rows exist for every test.
  Rig rig;
};

// Seeds and a stored rule first, the rest through the real core in chunks of 10, 10 and 3. A chunk
// whose reply is unusable (a class in the wrong case, a missing id, prose around the braces, which
// the core's structured-output check already refuses) leaves its messages unlabelled and booked
// failed; the next call takes exactly those again.
TEST_F(ClassifyCommands, RulesThenTheModelThroughTheRealCoreAndFailedChunksAreTakenAgain) {
  rig.summarizer(true);
  // seed-a and seed-b match built-in rules, which give notification and newsletter below.
  rig.message("seed-a", 100, "GitHub <noreply@github.com>");
  rig.message("seed-b", 99, "digest@juejin.cn");
  rig.message("rule-c", 98, "Shop <Deals@Shop.example>");
  // p00 to p22, dated 90 down to 68, so p00 is the newest.
  for (int i = 0; i < 23; ++i) rig.message(range("p", i, i + 1)[0], 90 - i, "person@corp.example");
  auto stored = rig.answer("ai_apply_rule_suggestion",
                           {{"suggestion", {{"kind", "fromAddr"}, {"value", "deals@shop.example"}, {"class", "promotion"},
                                            {"count", 2}, {"sampleMessageIds", {"x1", "x2"}}}}});
  ASSERT_TRUE(stored.starts_with(R"({"ok":true,"data":{"id":"r-)")) << stored;
  const std::string rule_id = json::parse(stored)["data"]["id"];
  // Changes only the first item's class ("promotion" with its quotes is 11 characters). That one
  // verdict is enough to drop the whole chunk.
  auto wrong_case = verdicts(range("p", 10, 20), "promotion");
  wrong_case.replace(wrong_case.find("\"promotion\""), 11, "\"Promotion\"");

  // Chunk p00–p09 has whitespace around the object and is accepted; p10–p19 carries the case
  // error; p20–p22 is wrapped in prose.
  provider().script("POST /chat/completions",
                    json::array({chat_answer(" \n" + verdicts(range("p", 0, 10), "important") + "\n"),
                                 chat_answer(wrong_case),
                                 chat_answer("好的，分类如下：" + verdicts(range("p", 20, 23), "newsletter") + " 以上。")}));
  // 13 = 3 labelled by rule + 10 from the accepted chunk.
  EXPECT_EQ(rig.classify(), ok(13));
  auto reqs = rig.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(prompt_lines(reqs[0]), 10);
  EXPECT_EQ(prompt_lines(reqs[1]), 10);
  EXPECT_EQ(prompt_lines(reqs[2]), 3);
  EXPECT_EQ(reqs[0].dump().find("seed-a"), std::string::npos) << "rule-decided messages never reach the model";
  auto labels = rig.labels();
  EXPECT_EQ(labels.size(), 13u);
  EXPECT_EQ(labels["seed-a"], "notification/rule");
  EXPECT_EQ(labels["seed-b"], "newsletter/rule");
  EXPECT_EQ(labels["rule-c"], "promotion/rule");
  EXPECT_EQ(labels["p00"], "important/llm");
  EXPECT_EQ(labels.count("p10"), 0u);
  EXPECT_EQ(labels.count("p22"), 0u);
  // Only rule-c matched the stored rule, so its hits are 1.
  EXPECT_EQ(rig.count("SELECT hits FROM label_rules WHERE id='" + rule_id + "'"), 1);
  auto entries = rig.hooks->activity_log().entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().operation, "classify_batch");
  EXPECT_EQ(entries.back().message, "total=13 rule=3 llm=10");

  // The 13 messages of the dropped chunks were booked failed: the next call takes them again; this
  // time the reply of the first chunk misses an id.
  provider().clear();
  // Failed messages come back newest first as p10–p19, then p20–p22. The first reply covers
  // p10–p18 only (the range excludes 19), so that chunk is dropped again, while the second is
  // accepted: 3 new labels, 16 in all.
  provider().script("POST /chat/completions", json::array({chat_answer(verdicts(range("p", 10, 19), "promotion")),
                                                           chat_answer(verdicts(range("p", 20, 23), "newsletter"))}));
  EXPECT_EQ(rig.classify(), ok(3));
  EXPECT_EQ(rig.requests().size(), 2u);
  EXPECT_EQ(rig.labels().size(), 16u);
  EXPECT_EQ(rig.labels()["p22"], "newsletter/llm");
  provider().clear();
  provider().script("POST /chat/completions", json::array({chat_answer(verdicts(range("p", 10, 20), "promotion"))}));
  // All ten of p10–p19 are labelled now: 16 + 10 = 26 = 3 by rule + 23 by the model.
  EXPECT_EQ(rig.classify(), ok(10));
  EXPECT_EQ(rig.labels().size(), 26u);
  // Nothing left: 0, and no model call.
  provider().clear();
  EXPECT_EQ(rig.classify(), ok(0));
  EXPECT_TRUE(rig.requests().empty());
  // Nothing was classified again, so the rule's hits stay at 1.
  EXPECT_EQ(rig.count("SELECT hits FROM label_rules WHERE id='" + rule_id + "'"), 1);
}

// Every chunk of a call failing is a failure, never "nothing to classify".
TEST_F(ClassifyCommands, AModelFailureWithNothingLabelledIsAnswered) {
  rig.summarizer(true);
  rig.message("m1", 50, "person@corp.example");
  // A 400 from the provider fails the only chunk, so the answer must be an error, not ok(0).
  provider().script("POST /chat/completions", json::array({json{{"status", 400}, {"body", "{}"}}}));
  auto out = json::parse(rig.classify());
  EXPECT_FALSE(out["ok"]) << out.dump();
  EXPECT_TRUE(rig.labels().empty());
}

// Without a summarizer the rule-matched messages are still labelled and the missing model is the
// answer; once it is configured the messages claimed before are classified.
TEST_F(ClassifyCommands, NoSummarizerLabelsByRuleAnswersTheErrorAndALaterRunTakesTheRest) {
  rig.summarizer(false);
  rig.message("seed-a", 100, "noreply@github.com");
  rig.message("m1", 50, "person@corp.example");
  rig.message("m2", 49, "person@corp.example");
  // The error is answered after the rule pass, since seed-a already carries its rule label.
  EXPECT_EQ(rig.classify(), err("INVALID_ARGUMENT", "请先在 AI 设置中配置摘要模型（分类/摘要/改写/润色/翻译使用该槽位）"));
  EXPECT_EQ(rig.labels(), (std::map<std::string, std::string>{{"seed-a", "notification/rule"}}));
  rig.summarizer(true);
  // m1 and m2 were left unlabelled by the refused call and are taken now in one request.
  provider().script("POST /chat/completions", json::array({chat_answer(verdicts({"m1", "m2"}, "important"))}));
  EXPECT_EQ(rig.classify(), ok(2));
  EXPECT_EQ(rig.labels().size(), 3u);
}

TEST_F(ClassifyCommands, AtMostTheHundredNewestPerCallAndHitsCountedPerLabel) {
  rig.sql("INSERT INTO folders (id, account_id, name, path) VALUES ('other', 'acct-1', 'Other', 'Other')");
  // n0 to n149 dated by i, so n149 is the newest.
  for (int i = 0; i < 150; ++i) rig.message("n" + std::to_string(i), i, "news@letters.example");
  rig.message("gone", 500, "news@letters.example");
  rig.message("elsewhere", 501, "news@letters.example", "hello", "other");
  // "gone" is newer than all the others but flagged deleted; "elsewhere" sits in another folder.
  // Neither may be counted.
  rig.sql("UPDATE messages SET deleted=1 WHERE id='gone'");
  auto stored = json::parse(rig.answer(
      "ai_apply_rule_suggestion", {{"suggestion", {{"kind", "fromDomain"}, {"value", "@letters.example"}, {"class", "newsletter"},
                                                   {"count", 3}, {"sampleMessageIds", json::array()}}}}));
  const std::string id = stored["data"]["id"];
  // Rules alone decide every message here, so no summarizer is needed and no model request is
  // made.
  EXPECT_EQ(rig.classify(), ok(100));
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM message_labels WHERE message_pk IN ('n50','n149')"), 2);
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM message_labels WHERE message_pk='n49'"), 0) << "the newest 100 first";
  EXPECT_EQ(rig.classify(), ok(50));
  EXPECT_EQ(rig.classify(), ok(0));
  // 150 hits: each rule-labelled message counts once, over the two calls.
  EXPECT_EQ(rig.count("SELECT hits FROM label_rules WHERE id='" + id + "'"), 150);
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM message_labels WHERE message_pk IN ('gone','elsewhere')"), 0);
  EXPECT_TRUE(provider().log().empty());
}

// A message that leaves the mailbox between the classification and the save stops the save there:
// the labels before it stay, the failure is the answer, and the rest are taken by the next call.
TEST_F(ClassifyCommands, AMessageGoneBeforeTheSaveStopsItThereAndTheRestComeLater) {
  // n0 to n3 dated 10 down to 7, so n0 is saved first.
  for (int i = 0; i < 4; ++i) rig.message("n" + std::to_string(i), 10 - i, "news@letters.example");
  rig.answer("ai_apply_rule_suggestion", {{"suggestion", {{"kind", "fromDomain"}, {"value", "@letters.example"},
                                                          {"class", "newsletter"}, {"count", 2}, {"sampleMessageIds", json::array()}}}});
  // Clears itself first, so it runs only once; it deletes n2 after the rule verdicts and before
  // they are saved.
  rig.hooks->after_classify = [&] {
    rig.hooks->after_classify = nullptr;
    rig.sql("DELETE FROM messages WHERE id='n2'");
  };
  EXPECT_EQ(rig.classify(), err("AI_SCOPE_DENIED", "Classification mailbox changed"));
  EXPECT_EQ(rig.labels(), (std::map<std::string, std::string>{{"n0", "newsletter/rule"}, {"n1", "newsletter/rule"}}));
  EXPECT_EQ(rig.count("SELECT hits FROM label_rules"), 2);
  // n2 is gone for good, leaving n3, which the failed call booked for retry.
  EXPECT_EQ(rig.classify(), ok(1)) << "n3 was booked failed and is taken again";
  EXPECT_EQ(rig.labels().size(), 3u);
}

TEST_F(ClassifyCommands, ClassifyNowRefusals) {
  // A folder id of only blanks is empty after trimming.
  EXPECT_EQ(rig.answer("ai_classify_now", {{"folderId", " \t"}}), err("INVALID_ARGUMENT", "folder_id 不能为空"));
  EXPECT_EQ(rig.classify(), ok(0)) << "an empty folder";
  rig.message("m1", 1, "noreply@github.com");
  // A disabled account is refused before any rule runs: m1 would match the GitHub rule and is left
  // unlabelled.
  rig.sql("UPDATE accounts SET disabled=1 WHERE id='acct-1'");
  EXPECT_EQ(rig.classify(), err("AI_SCOPE_DENIED", "邮箱不可用于 AI"));
  EXPECT_TRUE(rig.labels().empty());
  rig.sql("UPDATE accounts SET disabled=0");
  // Marked unavailable, the hooks refuse before any classification.
  rig.hooks->mark_unavailable();
  EXPECT_EQ(rig.classify(), err("AI_NOT_AVAILABLE", "当前构建不含 AI 助手模块"));
  EXPECT_TRUE(rig.labels().empty());
}

TEST_F(ClassifyCommands, CorrectionsReplaceTheLabelSuggestARuleAndApplyingItStoresOne) {
  rig.message("m1", 1, "news@x.example");
  rig.message("m2", 2, "news@x.example");

  rig.sql("INSERT INTO message_labels (message_pk, label, source, at) VALUES ('m1','newsletter','llm',5)");
  // Ids and the sender are trimmed, and the address is taken from "Name <addr>". One correction
  // gives no suggestion yet.
  auto first = rig.answer("ai_classify_correct", {{"messageId", " m1 "}, {"fromAddr", " News <news@x.example> "}, {"class", "promotion"}});
  EXPECT_EQ(first, R"({"ok":true,"data":{"outcome":{"messageId":"m1","class":"promotion","source":"user","ruleId":"",)"
                   R"("reason":""},"suggestion":null}})");
  EXPECT_EQ(rig.labels(), (std::map<std::string, std::string>{{"m1", "promotion/user"}})) << "the old label is gone";
  // The same correction again keeps one correction row.
  rig.answer("ai_classify_correct", {{"messageId", "m1"}, {"fromAddr", "News <news@x.example>"}, {"class", "promotion"}});
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM label_corrections"), 1);
  auto second = json::parse(
      rig.answer("ai_classify_correct", {{"messageId", "m2"}, {"fromAddr", "News <news@x.example>"}, {"class", "promotion"}}));
  json suggestion = second["data"]["suggestion"];
  // A second message from the same sender brings the count to 2 and a suggestion. The sample order
  // is not fixed, so both orders are accepted.
  ASSERT_EQ(suggestion["sampleMessageIds"].size(), 2u);
  EXPECT_EQ(suggestion, (json{{"kind", "fromAddr"}, {"value", "news@x.example"}, {"class", "promotion"}, {"count", 2},
                              {"sampleMessageIds", suggestion["sampleMessageIds"][0] == "m1" ? json{"m1", "m2"} : json{"m2", "m1"}}}));
  auto applied = json::parse(rig.answer("ai_apply_rule_suggestion", {{"suggestion", suggestion}}));
  ASSERT_TRUE(applied["ok"]) << applied.dump();
  json rule = applied["data"];
  EXPECT_TRUE(rule["id"].get<std::string>().starts_with("r-"));
  EXPECT_EQ(rule, (json{{"id", rule["id"]}, {"accountId", ""}, {"kind", "fromAddr"}, {"value", "news@x.example"},
                        {"class", "promotion"}, {"builtin", false}, {"hits", 0}}));
  // The "fromAddr" kind is stored as from_addr.
  EXPECT_EQ(rig.one("SELECT match_kind || ' ' || match_value || ' ' || label FROM label_rules"),
            "from_addr news@x.example promotion");
  // Listed after the 25 built-in rules; a built-in rule is never deleted, a stored one by its trimmed id.
  auto list = json::parse(rig.answer("ai_list_rules"))["data"];
  ASSERT_EQ(list.size(), 26u);
  EXPECT_EQ(list[0]["id"], "seed-github");
  EXPECT_EQ(list[25], rule);
  // Deleting a built-in rule answers false rather than an error.
  EXPECT_EQ(rig.answer("ai_delete_rule", {{"ruleId", "seed-github"}}), ok(false));
  EXPECT_EQ(rig.answer("ai_delete_rule", {{"ruleId", " " + rule["id"].get<std::string>() + " "}}), ok(true));
  // Already deleted: false.
  EXPECT_EQ(rig.answer("ai_delete_rule", {{"ruleId", rule["id"]}}), ok(false));
  EXPECT_EQ(rig.answer("ai_delete_rule", {{"ruleId", "  "}}), err("INVALID_ARGUMENT", "rule_id 不能为空"));
  EXPECT_EQ(json::parse(rig.answer("ai_list_rules"))["data"].size(), 25u);

  EXPECT_EQ(rig.answer("ai_classify_correct", {{"messageId", "m1"}, {"fromAddr", "  "}, {"class", "promotion"}}),
            err("INVALID_ARGUMENT", "发件人不能为空"));
  // An empty message id is reported before the blank sender.
  EXPECT_EQ(rig.answer("ai_classify_correct", {{"messageId", ""}, {"fromAddr", "  "}, {"class", "promotion"}}),
            err("INVALID_ARGUMENT", "message_id 不能为空"));
}

// A message the store does not hold (removed since the view was drawn) is named as missing, not
// reported as a storage failure, and nothing is written for it.
TEST_F(ClassifyCommands, CorrectingAnUnknownMessageAnswersNotFound) {
  rig.message("m1", 1, "news@x.example");
  // " gone " trims to the missing id, and "m1x" shows ids are not matched by prefix.
  for (const char* id : {"gone", " gone ", "m1x"}) {
    EXPECT_EQ(rig.answer("ai_classify_correct", {{"messageId", id}, {"fromAddr", "news@x.example"}, {"class", "promotion"}}),
              err("NOT_FOUND", "邮件不存在"))
        << id;
  }
  EXPECT_TRUE(rig.labels().empty());
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM label_corrections"), 0);
  // The same call for an existing message succeeds, so the refusals above came from the missing
  // message alone.
  EXPECT_EQ(json::parse(rig.answer("ai_classify_correct",
                                   {{"messageId", "m1"}, {"fromAddr", "news@x.example"}, {"class", "promotion"}}))["ok"],
            true);
}

TEST_F(ClassifyCommands, StoredRulesUpsertByKindAndValueAndOddRowsAreLeftOut) {
  json s{{"kind", "fromAddr"}, {"value", "a@x.example"}, {"class", "newsletter"}, {"count", 2}, {"sampleMessageIds", json::array()}};
  auto first = json::parse(rig.answer("ai_apply_rule_suggestion", {{"suggestion", s}}));
  // Hits set by hand, to see whether the upsert below keeps them.
  rig.sql("UPDATE label_rules SET hits=7");
  s["class"] = "promotion";
  auto again = json::parse(rig.answer("ai_apply_rule_suggestion", {{"suggestion", s}}));
  EXPECT_EQ(again["data"]["id"], first["data"]["id"]);
  EXPECT_EQ(rig.one("SELECT label || ' ' || hits FROM label_rules"), "promotion 7") << "the class changes, the hits stay";
  s["kind"] = "fromDomain";
  auto domain = json::parse(rig.answer("ai_apply_rule_suggestion", {{"suggestion", s}}));
  ASSERT_TRUE(domain["ok"]) << "the same value under another kind is a rule of its own: " << domain.dump();
  EXPECT_NE(domain["data"]["id"], first["data"]["id"]);
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM label_rules"), 2);
  s["value"] = " ";
  EXPECT_EQ(rig.answer("ai_apply_rule_suggestion", {{"suggestion", s}}), err("INVALID_ARGUMENT", "规则匹配值不能为空"));
  s["value"] = "b@x.example";
  // Count 2 is accepted above and 1 is refused here.
  s["count"] = 1;
  EXPECT_EQ(rig.answer("ai_apply_rule_suggestion", {{"suggestion", s}}),
            err("INVALID_ARGUMENT", "纠正次数不足，无法生成规则（这是人确认动作的入口）"));

  // One row with an unknown match kind and one with an unknown label; the listing skips both.
  rig.sql("INSERT INTO label_rules (id, match_kind, match_value, label, created_at) VALUES "
          "('odd-kind','from_header','x','promotion',9), ('odd-label','from_addr','y','spam',9)");
  // 27 = 25 built-in + 2 readable stored rules.
  EXPECT_EQ(json::parse(rig.answer("ai_list_rules"))["data"].size(), 27u);
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM label_rules"), 4) << "left out, not removed";
  // With the table gone, listing falls back to the built-in rules instead of failing.
  rig.sql("DROP TABLE label_rules");
  EXPECT_EQ(json::parse(rig.answer("ai_list_rules"))["data"].size(), 25u) << "an unreadable table gives the built-in rules";
}

TEST_F(ClassifyCommands, RuleSuggestionsPerSenderFromStoredCorrections) {
  for (int i = 1; i <= 3; ++i) rig.message("m" + std::to_string(i), i, "a@x.example");
  // Two promotion corrections and one newsletter correction for the same sender.
  rig.sql("INSERT INTO label_corrections (message_pk, from_addr, new_label, at) VALUES "
          "('m1','a@x.example','promotion',1), ('m2','a@x.example','promotion',2), ('m3','a@x.example','newsletter',3)");
  // The unknown sender and the empty one give no suggestion. The count of 3 covers every
  // correction for the sender, not just those of the winning class.
  auto out = rig.answer("ai_rule_suggestions", {{"fromAddrs", {"a@x.example", "nobody@x.example", ""}}});
  // Newsletter entries come before promotion ones (class order), so m3 leads the samples; promotion
  // has two entries against one and wins.
  EXPECT_EQ(out, R"({"ok":true,"data":[{"kind":"fromAddr","value":"a@x.example","class":"promotion","count":3,)"
                 R"("sampleMessageIds":["m3","m2","m1"]}]})");
}

TEST_F(ClassifyCommands, BucketsCountDistinctMessagesAndCheckTheirArguments) {
  rig.message("m1", 1, "a@x.example");
  rig.message("m2", 2, "a@x.example");
  rig.message("m3", 3, "a@x.example");
  // m1 carries two labels, m3 one, m2 none.
  rig.sql("INSERT INTO message_labels (message_pk, label, source) VALUES ('m1','promotion','llm'), "
          "('m1','newsletter','user'), ('m3','promotion','rule')");
  auto b = json::parse(rig.answer("ai_inbox_buckets", {{"folderId", "inbox"}}))["data"];
  // The four classes come in a fixed order, newest message first within each, and only the first
  // entry carries the unclassified flag.
  EXPECT_EQ(b, json::parse(R"([{"class":"important","messageIds":[],"hasUnclassified":true},
      {"class":"notification","messageIds":[],"hasUnclassified":false},
      {"class":"newsletter","messageIds":["m1"],"hasUnclassified":false},
      {"class":"promotion","messageIds":["m3","m1"],"hasUnclassified":false}])"))
      << "three label rows over three messages still leave m2 unclassified";
  auto one = json::parse(rig.answer("ai_inbox_buckets", {{"folderId", "inbox"}, {"limit", 1}}))["data"];
  // The limit caps each bucket; promotion keeps its newest message, m3.
  EXPECT_EQ(one[3]["messageIds"], json::array({"m3"}));
  EXPECT_EQ(rig.answer("ai_inbox_buckets", {{"folderId", "inbox"}, {"limit", 0}}), err("INVALID_ARGUMENT", "limit 需在 1–1000"));
  EXPECT_EQ(rig.answer("ai_inbox_buckets", {{"folderId", "inbox"}, {"limit", 1001}}), err("INVALID_ARGUMENT", "limit 需在 1–1000"));
  // The folder id is checked before the limit.
  EXPECT_EQ(rig.answer("ai_inbox_buckets", {{"folderId", " "}, {"limit", 0}}), err("INVALID_ARGUMENT", "folder_id 不能为空"));
  auto empty = json::parse(rig.answer("ai_inbox_buckets", {{"folderId", "nowhere"}}))["data"];
  // An unknown folder has no messages, so nothing is left unclassified.
  EXPECT_FALSE(empty[0]["hasUnclassified"]);
}

TEST_F(ClassifyCommands, BucketsListOnlyTheFoldersMailThatIsNotDeleted) {
  rig.sql("INSERT INTO folders (id, account_id, name, path) VALUES ('trash', 'acct-1', 'Trash', 'Trash')");
  rig.message("m1", 1, "a@x.example");
  rig.message("m2", 2, "a@x.example");
  rig.message("m3", 3, "b@x.example");
  rig.message("m4", 4, "c@x.example");
  rig.sql("INSERT INTO message_labels (message_pk, label, source) VALUES ('m1','important','llm'), "
          "('m2','important','llm'), ('m3','promotion','rule')");
  // Moved to Trash as the move confirms it: flagged deleted in its folder until the sync removes it;
  // and one that a sync found in another folder.
  rig.sql("UPDATE messages SET deleted=1 WHERE id='m2'");
  // m3 moves to Trash, so its promotion label no longer shows in the inbox.
  rig.sql("UPDATE messages SET folder_id='trash' WHERE id='m3'");
  auto b = json::parse(rig.answer("ai_inbox_buckets", {{"folderId", "inbox"}}))["data"];
  EXPECT_EQ(b[0]["messageIds"], json::array({"m1"}));
  EXPECT_EQ(b[3]["messageIds"], json::array());
  EXPECT_TRUE(b[0]["hasUnclassified"]) << "m4 has no label";
  // A deleted message without a label is not mail left to classify.
  rig.sql("UPDATE messages SET deleted=1 WHERE id='m4'");
  b = json::parse(rig.answer("ai_inbox_buckets", {{"folderId", "inbox"}}))["data"];
  // m4 is deleted now, so the inbox has no unlabelled mail left.
  EXPECT_FALSE(b[0]["hasUnclassified"]);
}

}  // namespace
}  // namespace vyr
