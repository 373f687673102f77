/*
 * Tests how AI settings are loaded, restored, persisted and saved through the app store, plus the
 * dispatcher's settings, secret and Gmail-consent commands and the host task runner. Most tests
 * build a Rig: a scratch store whose AppState carries real MailAiHooks backed by in-memory
 * secrets, registered with the harness dispatcher. Commands are called by name with a JSON payload
 * and checked by their answer text. Rows are written and read directly under the store lock, so a
 * test can see exactly what a command persisted. SQLite triggers make chosen keys fail to write,
 * which drives the rollback paths. The host task test runs both on the shared runtime and on a
 * separate io_context.
 */
#include "app/ai/ai_settings.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/ai/gmail_consent.hpp"
#include "app/ai/host_task.hpp"
#include "app/state.hpp"
#include "libs/common/runtime.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/settings.hpp"
#include "mail-ai/hooks/mail_ai_hooks.hpp"
#include "tests/app/dispatch/harness.hpp"
#include "tests/mail-ai/host_rig.hpp"
#include "tests/support/hooks_double.hpp"
#include "tests/support/scratch_store.hpp"

namespace vyr {
namespace {

using ai::AiConfig;
using ai::SlotConfig;

// A fully filled slot, reused as the assistant and summarizer; an empty SlotConfig{} stands for an
// unconfigured slot, which is what the rollback check compares against.
const SlotConfig kOwn{"openai", "gpt-test", "https://api.provider.test/v1", "openai_chat"};

// The hooks use the given in-memory secrets as their credentials, so the Rig can read back what
// the secret command stored through the same object.
std::shared_ptr<ai::MailAiHooks> make_hooks(std::shared_ptr<ai::testing::MemorySecrets> secrets) {
  ai::HooksInputs in;
  in.account_origin = "https://account.example.test";
  in.credentials = std::move(secrets);
  return std::make_shared<ai::MailAiHooks>(std::move(in));
}

// Members are initialised in declaration order: scratch, then secrets, then hooks, which reads
// secrets. Moving hooks above secrets would hand make_hooks an unconstructed pointer.
struct Rig : test::Harness {
  testing::ScratchStore scratch{"vyr-ai-settings", "t"};
  std::shared_ptr<ai::testing::MemorySecrets> secrets = std::make_shared<ai::testing::MemorySecrets>();
  std::shared_ptr<ai::MailAiHooks> hooks = make_hooks(secrets);
  // The hooks are installed on the state before the dispatcher manages it, so every command in
  // these tests reaches this hooks object.
  Rig() {
    scratch.state->assistant = hooks;
    dispatcher.manage(scratch.state);
  }
  AppState& state() { return *scratch.state; }
  // Writes one settings row directly, bypassing the commands; a failed write fails the test and
  // returns from put.
  void put(std::string_view key, std::string_view value) {
    auto [g, m] = state().store.lock();
    ASSERT_TRUE(store::put_setting(*g, key, value));
  }
  // The outer dereference assumes the read itself succeeded; nullopt then means no row exists for
  // the key.
  std::optional<std::string> row(std::string_view key) {
    auto [g, m] = state().store.lock();
    return *store::get_setting(*g, key);
  }
  // Makes every write of one settings key fail inside SQLite.
  void refuse_writes_of(std::string_view key) {
    // One trigger per statement kind aborts with 'refused' when the new row's key matches. The
    // trigger name carries only the key's length, so two refused keys in one rig must differ in
    // length or the second CREATE fails the assertion.
    auto [g, m] = state().store.lock();
    std::string k(key);
    for (const char* op : {"INSERT", "UPDATE"}) {
      std::string sql = std::string("CREATE TRIGGER refuse_") + op + "_" + std::to_string(k.size()) + " BEFORE " + op +
                        " ON ai_settings WHEN NEW.key = '" + k + "' BEGIN SELECT RAISE(ABORT, 'refused'); END;";
      ASSERT_TRUE(store::execute_batch(*g, sql)) << sql;
    }
  }
  // Only the answer text is kept; the payload defaults to an empty JSON object for commands that
  // take no arguments.
  std::string answer(std::string_view name, std::string payload = "{}") { return call(name, std::move(payload)).text; }
};

// Each case puts one row into a fresh store and expects one part when the row is accepted and none
// when it is rejected. The rebuild cursor's lastUid must fit an unsigned 32-bit value: 4294967295
// passes, while 4294967296 and -1 fail. A model config without its embedding slot fails, and one
// glossary term without a target rejects the whole glossary. Autonomy "42" counts but "null" does
// not, and an unrelated key never counts.
TEST(LoadSettings, EachPartIsReadOnItsOwnAndBadRowsLeaveOnlyThemselvesOut) {
  struct Case {
    std::string key, value;
    std::size_t parts;
  };
  const std::string slot = R"({"providerId":"p","modelId":"m","baseUrl":"https://x.test","format":"openai_chat"})";
  for (const Case& c : std::vector<Case>{
           {"notifyStrictness", "smart", 1},  // not JSON: kept as the raw text
           {"notifyStrictness", "3", 0},
           {"modelConfig", R"({"assistant":)" + slot + R"(,"summarizer":)" + slot + R"(,"embedding":)" + slot + "}", 1},
           {"modelConfig", R"({"assistant":)" + slot + R"(,"summarizer":)" + slot + "}", 0},
           {"rebuildCursor", R"({"model":"e","lastUid":4294967295,"done":1,"total":2})", 1},
           {"rebuildCursor", R"({"model":"e","lastUid":4294967296,"done":1,"total":2})", 0},
           {"rebuildCursor", R"({"model":"e","lastUid":-1,"done":1,"total":2})", 0},
           {"glossary", R"([{"source":"a","target":"b"},{"source":"c"}])", 0},
           {"autonomy", "null", 0},
           {"autonomy", "42", 1},
           {"mail-center:cache", "{broken", 0},
       }) {
    // A new Rig per case keeps each row alone, so the count reflects that single key.
    Rig rig;
    rig.put(c.key, c.value);
    auto [g, m] = rig.state().store.lock();
    ai::AiSettings s = load_ai_settings(*g);
    EXPECT_EQ(s.present_parts(), c.parts) << c.key << " " << c.value;
    // These checks on accepted rows show the defaults: strictness keeps the raw non-JSON text, a
    // config without reviews gets an empty list, and a cursor without the flag is not cancelled.
    if (c.key == "notifyStrictness" && c.parts) EXPECT_EQ(s.notify_strictness, "smart");
    if (c.key == "modelConfig" && c.parts) EXPECT_TRUE(s.model_config->cloud_data_reviews.empty());
    if (c.key == "rebuildCursor" && c.parts) EXPECT_FALSE(s.rebuild_cursor->cancelled);
  }
}

// restore_ai_settings answers how many parts it found and installs them in the hooks. The proxy
// row under another key is not counted, so two AI rows give 2. Once the store is marked, restore
// answers 0 rather than an error.
TEST(RestoreSettings, CountsThePartsFoundAndInstallsThem) {
  Rig rig;
  EXPECT_EQ(restore_ai_settings(rig.state()), 0u);
  rig.put("notifyStrictness", R"("contactsOnly")");
  rig.put("autonomy", R"({"level":"whitelistAuto","whitelist":[{"value":"@Corp.example","domainRule":true}]})");
  rig.put("mail:network-proxy", R"({"proxyUrl":""})");
  EXPECT_EQ(restore_ai_settings(rig.state()), 2u);
  EXPECT_EQ(*rig.hooks->notify_strictness(), ai::NotifyStrictness::ContactsOnly);
  EXPECT_EQ(rig.hooks->autonomy()->level, ai::AutonomyLevel::WhitelistAuto);
  rig.state().store.mark();
  EXPECT_EQ(restore_ai_settings(rig.state()), 0u);
}

// Only autonomy was set, yet three rows are stored: autonomy, the default strictness "smart" and
// an empty glossary. No modelConfig row is written while none is configured.
TEST(PersistSettings, WritesTheExportAndCountsOnlyStoredRows) {
  Rig rig;
  ASSERT_TRUE(rig.hooks->set_autonomy(ai::AutonomyConfig{ai::AutonomyLevel::ConfirmSend, {{"a@b.example", false}}}));
  auto n = persist_ai_settings(rig.state());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);  // autonomy, strictness, glossary
  // The stored whitelist entry's keys come out in alphabetical order, not in the order they were
  // given.
  EXPECT_EQ(rig.row("autonomy"), R"({"level":"confirmSend","whitelist":[{"domainRule":false,"value":"a@b.example"}]})");
  EXPECT_EQ(rig.row("notifyStrictness"), R"("smart")");
  EXPECT_EQ(rig.row("glossary"), "[]");
  EXPECT_FALSE(rig.row("modelConfig"));
  // With the glossary write refused, persist still succeeds and counts the two rows that were
  // stored. Only a marked store lock makes the whole call fail.
  rig.refuse_writes_of("glossary");
  EXPECT_EQ(*persist_ai_settings(rig.state()), 2u);
  rig.state().store.mark();
  EXPECT_EQ(persist_ai_settings(rig.state()).error(), (AppError{"INTERNAL", "storage lock"}));
}

// When the row write is refused, save answers STORAGE and puts the previous configuration back
// into the hooks: the summarizer stays empty and the reviews stay {"a"}.
TEST(SaveModelConfig, AFailedStoreBringsThePreviousConfigurationBack) {
  Rig rig;
  // The positional fields are assistant, summarizer, embedding and the cloud data review ids.
  AiConfig first{kOwn, {}, {}, {"a"}};
  ASSERT_TRUE(save_model_config(rig.state(), first));
  EXPECT_EQ(rig.row("modelConfig"), ai_config_to_json(first).dump());
  rig.refuse_writes_of("modelConfig");
  auto r = save_model_config(rig.state(), AiConfig{kOwn, kOwn, {}, {"a", "b"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (AppError{"STORAGE", "无法保存模型设置"}));
  EXPECT_EQ(rig.hooks->model_config()->summarizer, SlotConfig{});
  EXPECT_EQ(rig.hooks->model_config()->cloud_data_reviews, std::vector<std::string>{"a"});
  // A refused configuration never reaches the row.
  auto bad = save_model_config(rig.state(), AiConfig{{}, {}, {}, {"a/b"}});
  EXPECT_EQ(bad.error().code, "INVALID_ARGUMENT");
}

// These commands are checked in sequence on one rig, so each later answer depends on the earlier
// writes.
TEST(SettingsCommands, ConfigAutonomyStrictnessAndSnapshotAnswerTheirJson) {
  Rig rig;
  const std::string cfg = R"({"assistant":{"providerId":"openai","modelId":"gpt-test","baseUrl":"https://api.provider.test/v1","format":"openai_chat"},)"
                          R"("summarizer":{"providerId":"","modelId":"","baseUrl":"","format":""},)"
                          R"("embedding":{"providerId":"","modelId":"","baseUrl":"","format":""},"cloudDataReviews":["r1","r2"]})";
  EXPECT_EQ(rig.answer("ai_config_set", R"({"cfg":)" + cfg + "}"), R"({"ok":true,"data":)" + cfg + "}");
  EXPECT_EQ(rig.answer("ai_config_get"), R"({"ok":true,"data":)" + cfg + "}");
  // Revoking one known id and one unknown id removes only the known one; the unknown id is
  // ignored.
  EXPECT_EQ(rig.answer("ai_cloud_reviews_revoke", R"({"reviewIds":["r1","zz"]})").find(R"("cloudDataReviews":["r2"])") !=
                std::string::npos,
            true);
  EXPECT_EQ(rig.answer("ai_autonomy_get"), R"({"ok":true,"data":{"level":"confirmAll","whitelist":[]}})");
  // The cfg has no level, so the default confirmAll stays. The whitelist value is trimmed and
  // lowercased.
  EXPECT_EQ(rig.answer("ai_autonomy_set", R"({"cfg":{"whitelist":[{"value":" X@Y.example ","domainRule":false}]}})"),
            R"({"ok":true,"data":{"level":"confirmAll","whitelist":[{"value":"x@y.example","domainRule":false}]}})");
  EXPECT_EQ(rig.answer("ai_notify_strictness_set", R"({"strictness":"all"})"), R"({"ok":true,"data":"all"})");
  EXPECT_EQ(rig.answer("ai_notify_strictness_get"), R"({"ok":true,"data":"all"})");
  // The strictness row is stored as a JSON string, quotes included.
  EXPECT_EQ(rig.row("notifyStrictness"), R"("all")");
  EXPECT_EQ(rig.answer("ai_settings_set_glossary", R"({"terms":[{"source":"VYR","target":"维尔"}]})"), R"({"ok":true,"data":true})");
  // Setting the glossary also writes this migration marker row with the value "1".
  EXPECT_EQ(rig.row("migrated.glossary.v1"), "1");
  EXPECT_EQ(rig.answer("ai_settings_get_glossary"), R"({"ok":true,"data":[{"source":"VYR","target":"维尔"}]})");
  std::string snap = rig.answer("ai_settings_snapshot");
  EXPECT_TRUE(snap.starts_with(R"({"ok":true,"data":{"modelConfig":{"assistant")")) << snap;
  // rebuildCursor appears as null when no cursor is stored.
  EXPECT_NE(snap.find(R"("notifyStrictness":"all","glossary":[{"source":"VYR","target":"维尔"}],"rebuildCursor":null)"),
            std::string::npos)
      << snap;
  EXPECT_EQ(rig.answer("ai_settings_persist"), R"({"ok":true,"data":3})");
  // The Gmail AI commands answer an empty status list, and authorization is refused with
  // GMAIL_NOT_SUPPORTED whatever the account id.
  EXPECT_EQ(rig.answer("google_ai_status"), R"({"ok":true,"data":[]})");
  EXPECT_EQ(rig.answer("google_ai_authorize", R"({"accountId":"any"})"),
            R"({"ok":false,"error":{"code":"GMAIL_NOT_SUPPORTED","message":"当前版本暂不支持 Gmail，请使用其他邮箱。"}})");
}

// The hooks start with an old glossary. If the set command stored the new terms only in their row,
// the persist that follows the autonomy change would write the old terms back.
TEST(SettingsCommands, AGlossaryWriteIsNeverUndoneByALaterPersist) {
  Rig rig;
  rig.hooks->restore_settings(ai::AiSettings{.glossary = std::vector<ai::GlossaryTerm>{{"old", "旧"}}});
  ASSERT_EQ(rig.answer("ai_settings_set_glossary", R"({"terms":[{"source":"new","target":"新"}]})"), R"({"ok":true,"data":true})");
  ASSERT_EQ(rig.answer("ai_autonomy_set", R"({"cfg":{"whitelist":[]}})").substr(0, 10), R"({"ok":true)");
  EXPECT_EQ(rig.row("glossary"), R"([{"source":"new","target":"新"}])");
}

// After each refused write, the command answers STORAGE and the live value stays what the row
// still holds: ConfirmSend for autonomy and All for strictness.
TEST(SettingsCommands, AFailedWriteKeepsTheLiveSettingEqualToTheRow) {
  Rig rig;
  ASSERT_EQ(rig.answer("ai_autonomy_set", R"({"cfg":{"level":"confirmSend","whitelist":[]}})").substr(0, 10), R"({"ok":true)");
  ASSERT_EQ(rig.answer("ai_notify_strictness_set", R"({"strictness":"all"})").substr(0, 10), R"({"ok":true)");
  rig.refuse_writes_of("autonomy");
  rig.refuse_writes_of("notifyStrictness");
  EXPECT_EQ(rig.answer("ai_autonomy_set", R"({"cfg":{"level":"whitelistAuto","whitelist":[]}})").substr(0, 35),
            R"({"ok":false,"error":{"code":"STORAG)");
  EXPECT_EQ(rig.hooks->autonomy()->level, ai::AutonomyLevel::ConfirmSend);
  EXPECT_EQ(rig.answer("ai_notify_strictness_set", R"({"strictness":"contactsOnly"})"),
            R"({"ok":false,"error":{"code":"STORAGE","message":"无法保存通知设置"}})");
  EXPECT_EQ(*rig.hooks->notify_strictness(), ai::NotifyStrictness::All);
}

// Hooks whose strictness can be installed once: the restore after a failed write is refused.
struct RestoreRefusingHooks : testing::HooksDouble {
  ai::NotifyStrictness value = ai::NotifyStrictness::Smart;
  int sets = 0;
  Result<ai::NotifyStrictness> notify_strictness() override { return value; }
  Result<ai::NotifyStrictness> set_notify_strictness(ai::NotifyStrictness v) override {
    // The first set, which is the command's own write, succeeds. The second, the restore after the
    // refused row, fails with INTERNAL "lock".
    if (++sets > 1) return std::unexpected(AiError{"INTERNAL", "lock"});
    value = v;
    return v;
  }
};

// When both the row write and the restore fail, the answer carries the restore's error instead of
// STORAGE. sets == 2 shows the restore was attempted.
TEST(SettingsCommands, AFailedRestoreAfterAFailedWriteIsWhatTheStrictnessCommandAnswers) {
  Rig rig;
  auto hooks = std::make_shared<RestoreRefusingHooks>();
  rig.state().assistant = hooks;
  rig.refuse_writes_of("notifyStrictness");
  EXPECT_EQ(rig.answer("ai_notify_strictness_set", R"({"strictness":"all"})"),
            R"({"ok":false,"error":{"code":"INTERNAL","message":"lock"}})");
  EXPECT_EQ(hooks->sets, 2) << "the previous value was put back";
}

// The provider id is trimmed before the emptiness check, before the managed-id refusal and before
// it forms the item name "ai.<slot>.<id>". The secret value is trimmed too, so " sk-1 " is stored
// as "sk-1".
TEST(SecretCommand, TheProviderIdIsTrimmedBeforeItNamesTheItemOrMeetsTheManagedRefusal) {
  Rig rig;
  struct Case {
    const char* provider;
    std::string answer;
    const char* item;  // stored under this name, when the answer is ok
  } cases[] = {
      {"   ", R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"服务商不能为空"}})", nullptr},
      {"", R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"服务商不能为空"}})", nullptr},
      {" vyr-managed ", R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"VYR 托管使用登录会话，无需 API Key"}})",
       nullptr},
      {"\\tdeepseek \\n", R"({"ok":true,"data":null})", "ai.summarizer.deepseek"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    // The provider text is spliced into the JSON unescaped, so the \t and \n escapes in the last
    // case become a real tab and newline once the payload is parsed.
    EXPECT_EQ(rig.answer("ai_secret_set", std::string(R"({"slot":"summarizer","providerId":")") + c.provider +
                                              R"(","secret":" sk-1 "})"),
              c.answer);
    if (c.item) {
      EXPECT_EQ(rig.secrets->value(c.item), "sk-1");
    }
  }
  // None of the untrimmed or managed names ever received a secret.
  for (const char* item : {"ai.summarizer.   ", "ai.summarizer.", "ai.summarizer. vyr-managed ", "ai.summarizer.vyr-managed",
                           "ai.summarizer.\tdeepseek \n"})
    EXPECT_EQ(rig.secrets->value(item), std::nullopt) << item;
  // A blank secret removes the key stored under the trimmed id.
  EXPECT_EQ(rig.answer("ai_secret_set", R"({"slot":"summarizer","providerId":" deepseek","secret":"  "})"),
            R"({"ok":true,"data":null})");
  EXPECT_EQ(rig.secrets->value("ai.summarizer.deepseek"), std::nullopt);
}

// ---- Gmail consent ----

AccountConfig gmail_account(std::string id) {
  // A Gmail-hosted account using the app-password method, the kind the consent rows are kept for.
  AccountConfig a;
  a.id = std::move(id);
  a.display_name = "G";
  a.email = "me@gmail.com";
  a.imap_host = "imap.gmail.com";
  a.imap_port = 993;
  a.imap_tls = TlsMode::Ssl;
  a.smtp_host = "smtp.gmail.com";
  a.smtp_port = 465;
  a.smtp_tls = TlsMode::Ssl;
  a.auth_method = AuthMethod::GmailAppPassword;
  return a;
}

// Consent stores the reviews sorted and deduplicated: {"B","A","A"} becomes ["A","B"]. It holds
// only while the saved summarizer matches. Changing the summarizer's model makes it lapse, and
// restoring that model brings it back.
TEST(GmailConsent, LapsesWhenTheSummarizerChangesAndReturnsWithTheConfiguration) {
  Rig rig;
  {
    auto [g, m] = rig.state().store.lock();
    ASSERT_TRUE(store::upsert_account(*g, gmail_account("g1")));
  }
  AiConfig cfg{kOwn, kOwn, {}, {"B", "A"}};
  ASSERT_TRUE(save_model_config(rig.state(), cfg));
  auto snapshot = [&] {
    auto [g, m] = rig.state().store.lock();
    // Returns true when a stored consent applies to the current settings; value() assumes the
    // lookup itself succeeds.
    return gmail_ai_consent_snapshot(*g, gmail_account("g1")).value().has_value();
  };
  const std::string consent = ai_config_to_json(AiConfig{kOwn, kOwn, {}, {"B", "A", "A"}}).dump();
  EXPECT_EQ(rig.answer("gmail_ai_consent_set", R"({"accountId":"g1","consent":)" + consent + "}"), R"({"ok":true,"data":true})");
  EXPECT_NE(rig.row("gmail_app_password_ai_consent:v2:g1")->find(R"("cloudDataReviews":["A","B"])"), std::string::npos);
  EXPECT_TRUE(snapshot());
  SlotConfig other = kOwn;
  other.model_id = "gpt-other";
  ASSERT_TRUE(save_model_config(rig.state(), AiConfig{kOwn, other, {}, {"B", "A"}}));
  EXPECT_FALSE(snapshot());
  ASSERT_TRUE(save_model_config(rig.state(), AiConfig{kOwn, kOwn, kOwn, {"A", "B"}}));  // embedding and order ignored
  EXPECT_TRUE(snapshot());

  // A consent for another configuration is refused and changes no row.
  std::string before = *rig.row("gmail_app_password_ai_consent:v2:g1");
  const std::string stale = ai_config_to_json(AiConfig{kOwn, other, {}, {"A", "B"}}).dump();
  // A stale consent fails with AUTH_FAILED, and the row check after it shows that nothing was
  // written.
  EXPECT_EQ(rig.answer("gmail_ai_consent_set", R"({"accountId":"g1","consent":)" + stale + "}"),
            R"({"ok":false,"error":{"code":"AUTH_FAILED","message":"登录失败：请检查密码/授权码，或确认已开启 IMAP/SMTP 服务。"}})");
  EXPECT_EQ(rig.row("gmail_app_password_ai_consent:v2:g1"), before);
  EXPECT_EQ(rig.answer("gmail_ai_consent_set", R"({"accountId":"nobody","consent":)" + consent + "}").find("NOT_FOUND") !=
                std::string::npos,
            true);
  // A payload without consent withdraws it: the answer is false and the row is deleted.
  EXPECT_EQ(rig.answer("gmail_ai_consent_set", R"({"accountId":"g1"})"), R"({"ok":true,"data":false})");
  EXPECT_FALSE(rig.row("gmail_app_password_ai_consent:v2:g1"));
}

// ---- task executor ----

TEST(HostTask, AnswersOnceWithTheOperationsResultOrTheExecutorsErrors) {
  // run_host_task_on runs the operation exactly once on the given runtime. It passes the
  // operation's own error through unchanged. A thrown exception becomes an AI_TASK error with a
  // fixed message, so the exception's text never reaches the answer.
  Runtime& rt = Runtime::shared();
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto ok = rt.block_on(run_host_task_on<int>(&rt, [ran] {
    ++*ran;
    return std::expected<int, AiError>(7);
  }));
  EXPECT_EQ(*ok, 7);
  EXPECT_EQ(ran->load(), 1);
  auto own = rt.block_on(run_host_task_on<int>(&rt, [] {
    return std::expected<int, AiError>(std::unexpected(AiError{"AI_SCOPE_DENIED", "Mailbox not authorized"}));
  }));
  EXPECT_EQ(own.error(), (AiError{"AI_SCOPE_DENIED", "Mailbox not authorized"}));
  auto thrown = rt.block_on(run_host_task_on<int>(&rt, []() -> std::expected<int, AiError> {
    throw std::runtime_error("secret panic text");
  }));
  EXPECT_EQ(thrown.error(), (AiError{"AI_TASK", "AI task ended without a confirmed result"}));
  // Outside the shared runtime's tasks there is no executor: nothing runs.
  asio::io_context other;
  std::optional<std::expected<int, AiError>> none;
  asio::co_spawn(other, [&]() -> asio::awaitable<void> {
    // Spawned on an io_context outside the shared runtime, the task answers INTERNAL at once. ran
    // stays 1, which shows the operation never ran.
    auto task = run_host_task<int>([ran] { ++*ran; return std::expected<int, AiError>(1); });
    none = co_await std::move(task);
  }, asio::detached);
  other.run();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->error(), (AiError{"INTERNAL", "AI host executor unavailable"}));
  EXPECT_EQ(ran->load(), 1);
}

}  // namespace
}  // namespace vyr
