// The account and text commands through the dispatcher: the text scope over a real store (reading
// pane, composer, the Gmail app-password mailbox that keeps its text), the order of the scope and
// blank-text refusals, the reply forms, and sign-in, sign-out and identity with the real hooks
// against the loopback account service.
#include <gtest/gtest.h>

#include "app/ai/text_bodies.hpp"
#include "app/state.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/settings.hpp"
#include "mail-ai/hooks/mail_ai_hooks.hpp"
#include "tests/app/dispatch/harness.hpp"
#include "tests/app/dispatch/store_fixture.hpp"
#include "tests/support/account_service.hpp"
#include "tests/mail-ai/host_rig.hpp"
#include "tests/support/scratch_store.hpp"
#include "tests/support/hooks_double.hpp"

namespace vyr {
namespace {

using nlohmann::json;
using vyr::testing::AccountService;

// Accounts "acc" and "other", a Gmail app-password account with a current consent, a disabled
// account, and one message in each of the first three.
void seed(store::Connection& conn) {
  // ASSERT_TRUE inside the lambda returns only from the lambda, so a failed upsert records a fatal
  // failure while the rest of the seeding still runs.
  auto add = [&](const AccountConfig& a) { ASSERT_TRUE(store::upsert_account(conn, a)); };
  add(test::plain_account("acc"));
  add(test::plain_account("other"));
  add(test::gmail_app_password("g-app", "a@gmail.com"));
  // The disabled account gets no folder or message; TextScope uses it only to see a composer scope
  // refused by the mailbox check.
  auto off = test::plain_account("off");
  off.disabled = true;
  add(off);
  // The model configuration and the app-password consent name the same model id m1, so g-app's
  // consent matches the saved configuration; the consent key joins a v2 prefix with the account
  // id.
  ASSERT_TRUE(store::put_setting(conn, "modelConfig", test::model_config_json("m1", "e1")));
  ASSERT_TRUE(store::put_setting(conn, "gmail_app_password_ai_consent:v2:g-app", test::consent_json("m1")));
  // Each of the three readable accounts gets folder f-<account> and message m-<account> with uid
  // 1, e.g. m-g-app in f-g-app; the scope cases refer to these message ids.
  for (const char* account : {"acc", "other", "g-app"})
    test::exec(conn, std::string("INSERT INTO folders (id, account_id, name, path) VALUES ('f-") + account + "', '" + account +
                         "', 'INBOX', 'INBOX'); INSERT INTO messages (id, account_id, folder_id, uid) VALUES ('m-" + account +
                         "', '" + account + "', 'f-" + account + "', 1);");
}

// The reading pane refuses every operation but Translate before it looks the message up, so an
// unknown id still gets reader_only for Polish and RewriteFormal, while Translate on the same
// unknown id gets unavailable.
TEST(TextScope, ReaderAndComposerResolveToOneMailbox) {
  test::StoreFile store;
  seed(store.conn());
  const AppError reader_only{"INVALID_ARGUMENT", "阅读窗只支持翻译"};
  const AppError gmail{"AI_SCOPE_DENIED", "Gmail AI text must stay in its original mailbox"};
  const AppError unavailable{"AI_SCOPE_DENIED", "邮件来源不可用"};
  // On success, expected holds the account id the scope resolves to; otherwise it holds the exact
  // refusal.
  struct Case {
    ai::TextOp op;
    json scope;
    std::expected<std::string, AppError> expected;
  };
  using ai::TextOp;
  // A composer scope resolves to its own accountId even when a plain origin message belongs to
  // another account (m-other still gives acc). Any pairing that mixes the Gmail app-password
  // mailbox with another one is refused in either direction, and an unknown origin id is
  // unavailable.
  const std::vector<Case> cases = {
      {TextOp::Polish, {{"kind", "reader"}, {"messageId", "m-acc"}}, std::unexpected(reader_only)},
      {TextOp::RewriteFormal, {{"kind", "reader"}, {"messageId", "nope"}}, std::unexpected(reader_only)},
      {TextOp::Translate, {{"kind", "reader"}, {"messageId", "m-acc"}}, "acc"},
      {TextOp::Translate, {{"kind", "reader"}, {"messageId", "nope"}}, std::unexpected(unavailable)},
      {TextOp::Polish, {{"kind", "composer"}, {"accountId", "acc"}}, "acc"},
      {TextOp::Polish, {{"kind", "composer"}, {"accountId", "acc"}, {"originMessageId", nullptr}}, "acc"},
      {TextOp::Polish, {{"kind", "composer"}, {"accountId", "acc"}, {"originMessageId", "m-other"}}, "acc"},
      {TextOp::Polish, {{"kind", "composer"}, {"accountId", "g-app"}, {"originMessageId", "m-g-app"}}, "g-app"},
      {TextOp::Polish, {{"kind", "composer"}, {"accountId", "acc"}, {"originMessageId", "m-g-app"}}, std::unexpected(gmail)},
      {TextOp::Translate, {{"kind", "composer"}, {"accountId", "g-app"}, {"originMessageId", "m-acc"}}, std::unexpected(gmail)},
      {TextOp::Polish, {{"kind", "composer"}, {"accountId", "acc"}, {"originMessageId", "nope"}}, std::unexpected(unavailable)},
  };
  for (const auto& c : cases) {
    // Tags any failure with the scope's JSON, so a failing case can be told apart from the others.
    SCOPED_TRACE(c.scope.dump());
    EXPECT_EQ(ai_commands::resolve_text_scope(store.conn(), c.op, c.scope), c.expected);
  }
  // A refused composer account answers the mailbox check's own refusal.
  auto off = ai_commands::resolve_text_scope(store.conn(), TextOp::Polish, json{{"kind", "composer"}, {"accountId", "off"}});
  // Only the code is pinned; the message is whatever the account check answers for a disabled
  // account.
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().code, "AI_SCOPE_DENIED");
}

// Hooks that record what the commands hand them.
class RecordingHooks final : public vyr::testing::HooksDouble {
 public:
  // Records the mailbox and task of each call, then answers reply, which a test may replace with
  // an error.
  Result<std::string> text_transform(const std::string& mailbox, const ai::TextTask& task) override {
    mailboxes.push_back(mailbox);
    tasks.push_back(task);
    return reply;
  }
  // Records the optional flag exactly as received and always answers the same three flags, so the
  // test checks only how the value is forwarded.
  Result<ai::TranslationAccess> translation_preference(std::optional<bool> enabled) override {
    preferences.push_back(enabled);
    return ai::TranslationAccess{true, true, false};
  }
  std::vector<std::string> mailboxes;
  std::vector<ai::TextTask> tasks;
  std::vector<std::optional<bool>> preferences;
  // A fixed default text makes every successful transform's answer predictable.
  Result<std::string> reply = std::string("Dear team");
};

// A dispatcher over the seeded scratch store with the recording hooks installed as the assistant.
struct Rig : test::Harness {
  testing::ScratchStore scratch{"vyr-ai-text", "t"};
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  Rig() {
    {
      // The inner block releases the store lock before the hooks are installed and the state is
      // handed to the dispatcher.
      auto [conn, marked] = scratch.state->store.lock();
      seed(*conn);
    }
    scratch.state->assistant = hooks;
    dispatcher.manage(scratch.state);
  }
  // Sends the request and scope as the command's two arguments and answers the raw reply text, so
  // tests compare exact JSON including key order.
  std::string transform(const json& req, const json& scope) {
    return call("ai_text_transform", json{{"req", req}, {"scope", scope}}.dump()).text;
  }
};

// ordered_json keeps ok before error, which matches the key order of the dispatcher's replies that
// these strings are compared against.
std::string failure(const char* code, const char* message) {
  return nlohmann::ordered_json{{"ok", false}, {"error", {{"code", code}, {"message", message}}}}.dump();
}

// Every refusal here must happen before the hooks are called; the empty task list at the end
// checks that.
TEST(TextTransformCommand, RefusalsComeInTheirOrderAndNothingReachesTheModel) {
  Rig rig;
  const json reader_acc{{"kind", "reader"}, {"messageId", "m-acc"}};
  // The reading pane refuses anything but translation, whatever the text.
  EXPECT_EQ(rig.transform({{"op", "polish"}, {"text", " \n "}}, reader_acc), failure("INVALID_ARGUMENT", "阅读窗只支持翻译"));
  // The scope comes before the text.
  EXPECT_EQ(rig.transform({{"op", "translate"}, {"text", " "}}, {{"kind", "reader"}, {"messageId", "gone"}}),
            failure("AI_SCOPE_DENIED", "邮件来源不可用"));
  // Whitespace-only text is refused only after the scope has resolved; the empty composer text
  // further down gets the same refusal.
  EXPECT_EQ(rig.transform({{"op", "translate"}, {"text", " \n\t "}}, reader_acc), failure("INVALID_ARGUMENT", "待处理文本不能为空"));
  EXPECT_EQ(rig.transform({{"op", "rewriteConcise"}, {"text", ""}}, {{"kind", "composer"}, {"accountId", "acc"}}),
            failure("INVALID_ARGUMENT", "待处理文本不能为空"));
  EXPECT_TRUE(rig.hooks->tasks.empty());
}

// A null targetLang comes back as en-US, and the padded " de-DE " comes back trimmed.
TEST(TextTransformCommand, HandsTheResolvedMailboxAndAnswersTextAndLanguage) {
  Rig rig;
  const json composer{{"kind", "composer"}, {"accountId", "acc"}, {"originMessageId", "m-other"}};
  EXPECT_EQ(rig.transform({{"op", "translate"}, {"text", "你好"}, {"targetLang", nullptr}}, composer),
            R"({"ok":true,"data":{"text":"Dear team","targetLang":"en-US"}})");
  EXPECT_EQ(rig.transform({{"op", "polish"}, {"text", "x"}, {"targetLang", " de-DE "},
                           {"glossary", json::array({{{"source", "VYR"}, {"target", "VYR"}}})}},
                          composer),
            R"({"ok":true,"data":{"text":"Dear team","targetLang":"de-DE"}})");
  // Both requests reach the hooks with mailbox acc, even though the composer's origin message
  // m-other belongs to another account.
  ASSERT_EQ(rig.hooks->tasks.size(), 2u);
  EXPECT_EQ(rig.hooks->mailboxes, (std::vector<std::string>{"acc", "acc"}));
  EXPECT_EQ(rig.hooks->tasks[0].op, ai::TextOp::Translate);
  // A request without a glossary gives an empty one; the second request's single term arrives as a
  // source and target pair.
  EXPECT_TRUE(rig.hooks->tasks[0].glossary.empty());
  EXPECT_EQ(rig.hooks->tasks[1].glossary, (std::vector<ai::GlossaryTerm>{{"VYR", "VYR"}}));

  // The hooks' failure passes the redaction helper.
  rig.hooks->reply = std::unexpected(AiError{"AI_LLM", "provider said: invalid key sk-live-abcdefghijklmnopqrstuvwxyz123456"});
  std::string answer = rig.transform({{"op", "polish"}, {"text", "x"}}, composer);
  EXPECT_NE(answer.find(R"("code":"AI_LLM")"), std::string::npos);
  EXPECT_EQ(answer.find("abcdefghijklmnopqrstuvwxyz123456"), std::string::npos) << answer;
}

// A null value and a missing field both arrive as nullopt, and false arrives as false; every
// answer is the hooks' fixed flags in the order available, enabled, online.
TEST(TranslationPreferenceCommand, PassesTheOptionalValueAndAnswersTheFlagsInOrder) {
  Rig rig;
  for (const char* payload : {R"({"enabled":null})", "{}", R"({"enabled":false})"})
    EXPECT_EQ(rig.call("ai_translation_preference", payload).text,
              R"({"ok":true,"data":{"available":true,"enabled":true,"online":false}})");
  EXPECT_EQ(rig.hooks->preferences, (std::vector<std::optional<bool>>{std::nullopt, std::nullopt, false}));
}

// A single service for the whole test binary, created on first use and never deleted, so it stays
// up across every test.
AccountService& service() {
  static AccountService* s = new AccountService();
  return *s;
}

// The real hooks on the loopback account service.
struct AccountRig : test::Harness {
  testing::ScratchStore scratch{"vyr-ai-account", "t"};
  std::shared_ptr<ai::MailAiHooks> hooks;
  AccountRig() {
    ai::HooksInputs in;
    in.account_origin = service().origin();
    in.transport = ai::make_http_transport({}, {std::chrono::milliseconds(1), 1});
    // Credentials are kept in memory for this rig.
    in.credentials = std::make_shared<ai::testing::MemorySecrets>();
    hooks = std::make_shared<ai::MailAiHooks>(std::move(in));
    // Claims the spawn succeeded but never runs the task it is given.
    hooks->session_features().account.spawn = [](std::function<void()>) { return true; };  // no background sign-in
    scratch.state->assistant = hooks;
    dispatcher.manage(scratch.state);
  }
};

// Before any sign-in, availability, cancel and logout answer true and the identity lookup asks for
// a new sign-in; the empty service log shows that none of these sent a request.
TEST(AccountCommands, AnswerTheirFixedForms) {
  ASSERT_TRUE(service().ready());
  service().clear();
  AccountRig rig;
  EXPECT_EQ(rig.call("ai_available").text, R"({"ok":true,"data":true})");
  EXPECT_EQ(rig.call("ai_login_cancel").text, R"({"ok":true,"data":true})");
  EXPECT_EQ(rig.call("ai_account_me").text, failure("NEEDS_REAUTH", "请重新登录"));
  EXPECT_EQ(rig.call("ai_logout").text, R"({"ok":true,"data":true})");
  EXPECT_TRUE(service().log().empty());

  // Two scripted answers for the flow endpoint: the first wraps login_url and expires_in in data,
  // the second lacks login_url, so the second start fails with a protocol error.
  service().script("POST /api/v1/auth/desktop/flows",
                   json::array({json{{"status", 200}, {"body", R"({"data":{"flow_id":"f","login_url":"https://l/f","expires_in":120}})"}},
                                json{{"status", 200}, {"body", R"({"flow_id":"f"})"}}}));
  // Each login start advances the control epoch by one whether it succeeds or fails, so two starts
  // give epoch + 2.
  auto epoch = rig.hooks->host().control()->epoch.load();
  EXPECT_EQ(rig.call("ai_login_start").text, R"({"ok":true,"data":{"loginUrl":"https://l/f","expiresIn":120}})");
  EXPECT_EQ(rig.call("ai_login_start").text, failure("PROTOCOL_ERROR", "create flow: missing login_url"));
  EXPECT_EQ(rig.hooks->host().control()->epoch.load(), epoch + 2);

  *rig.hooks->host().session()->lock().guard = ai::AccountSession{"a", "r", "d", "u", "e"};
  service().script("GET /api/v1/auth/me", json::array({json{{"status", 200}, {"body", R"({"user_id":"u","display_name":"Ann"})"}}}));
  EXPECT_EQ(rig.call("ai_account_me").text,
            R"({"ok":true,"data":{"email_bound":false,"portal_url":null,"email":null,"display_name":"Ann","avatar_url":null}})");
}

}  // namespace
}  // namespace vyr
