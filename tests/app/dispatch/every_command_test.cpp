// Every command of the table, called once through the dispatcher with well-formed arguments over a
// fully managed application: a throwaway store and vault, the assistant hooks (account service on a
// refused loopback port, a scripted microphone), the mail-center runtime, an updater whose jobs
// fail, and a recording window. Each must reach a body of its own and answer within the time
// limit; none may answer that it is not built, nor be refused as unknown, unmanaged or unreadable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <set>
#include <string>

#include "app/center/center.hpp"
#include "app/dispatch/command_table.hpp"
#include "app/secrets/secret_store.hpp"
#include "app/state.hpp"
#include "app/sync/oauth_tokens.hpp"
#include "app/sync/sync_lock.hpp"
#include "app/update/update_service.hpp"
#include "libs/common/json.hpp"
#include "libs/common/runtime.hpp"
#include "libs/mail-imap/pool.hpp"
#include "libs/mail-smtp/smtp_sender.hpp"
#include "mail-ai/hooks/mail_ai_hooks.hpp"
#include "tests/app/commands/fakes.hpp"
#include "tests/app/dispatch/harness.hpp"
#include "tests/app/dispatch/store_fixture.hpp"
#include "tests/mail-ai/host_rig.hpp"
#include "tests/mail-ai/voice/fake_audio.hpp"
#include "tests/support/net/loopback.hpp"
#include "tests/support/recording_app.hpp"

namespace vyr {
namespace {

using namespace std::chrono_literals;

::testing::Environment* const vault_home = ::testing::AddGlobalTestEnvironment(new test::VaultHome);

// Updater jobs that fail at once: the update commands' own bodies run, nothing is fetched.
class FailingJobs final : public update::UpdateJobs {
 public:
  // Each job returns its failure code at once, so update_check, update_download and update_install
  // end in their own error paths and nothing is fetched or installed.
  std::expected<update::UpdateStatus, update::UpdateError> check(const update::UpdateHost&) override {
    return std::unexpected(update::code::kCheckFailed);
  }
  // The service and stop check are ignored: the download fails before doing any work that
  // update_cancel could interrupt.
  std::expected<void, update::UpdateError> download(update::UpdateService&, const update::UpdateHost&,
                                                    const update::StopCheck&) override {
    return std::unexpected(update::code::kDownloadFailed);
  }
  std::expected<void, update::UpdateError> install(const update::ReadyPackage&, const update::UpdateHost&) override {
    return std::unexpected(update::code::kInstallFailed);
  }
};

// One well-formed payload per command. `$REFUSED` stands for an origin on 127.0.0.1 that refuses
// connections and `$PORT` for its port, so that nothing leaves the machine or waits on a peer.
const std::map<std::string, std::string>& payloads() {
  // The ports are written as the bare, unquoted mark $PORT, so this string becomes valid JSON only
  // after fill puts a number there. account_add, account_update, account_check and test_account
  // all embed this one configuration, which sends both IMAP and SMTP to the refusing loopback
  // port.
  static const std::string account =
      R"({"id":"acct-every","displayName":"Every","email":"every@example.org","imapHost":"127.0.0.1","imapPort":$PORT,)"
      R"("imapTls":"ssl","smtpHost":"127.0.0.1","smtpPort":$PORT,"smtpTls":"startTls","smtpRoute":"system",)"
      R"("useProxy":false,"authMethod":"password","oauth":null,"colorIndex":1,"signature":null,"disabled":false})";
  // A filled model slot whose base URL is the refusing origin. ai_test_connection uses it, so its
  // connection attempt fails on the local machine.
  static const std::string slot = R"({"providerId":"openai","modelId":"m","baseUrl":"$REFUSED/v1","format":"openai_chat"})";
  static const std::string empty_slot = R"({"providerId":"","modelId":"","baseUrl":"","format":""})";
  // The assistant, summarizer and embedding slots are all blank, and no cloud reviews are listed.
  static const std::string ai_config = R"({"assistant":)" + empty_slot + R"(,"summarizer":)" + empty_slot +
                                       R"(,"embedding":)" + empty_slot + R"(,"cloudDataReviews":[]})";
  // ai_send_draft and ai_confirm_draft share this request. Its draft and account ids name nothing
  // in the throwaway store, so an error answer from these bodies still passes not_run_reason.
  static const std::string send_request =
      R"({"draftId":"d-none","accountId":"acct-none","to":"x@example.org","subject":"s","body":"b","humanApproved":true})";
  // Kept as a JSON string with its quotes, so it is spliced in unchanged as the id value for the
  // three voice commands.
  static const std::string voice_id = R"("67e55044-10b1-426f-9247-bb680e5fe0c8")";
  // The function-local statics are built on the first call and reused afterwards. The test looks
  // names up in this one map, and any key that is not in the command table fails the test's first
  // check.
  static const std::map<std::string, std::string> p = {
      {"ping", "{}"},
      {"app_about", "{}"},
      {"open_external", R"({"url":"https://example.org/help"})"},
      {"network_settings_get", "{}"},
      {"network_settings_save", R"({"settings":{"proxyUrl":""}})"},
      {"account_list", "{}"},
      {"account_add", R"({"cfg":)" + account + R"(,"password":"pw"})"},
      {"account_update", R"({"cfg":)" + account + "}"},
      {"account_delete", R"({"id":"acct-none"})"},
      {"account_reauthenticate", R"({"id":"acct-none","password":"pw"})"},
      {"account_check", R"({"cfg":)" + account + R"(,"password":"pw"})"},
      {"account_check_cancel", R"({"checkId":"check-1"})"},
      {"test_account", R"({"cfg":)" + account + R"(,"password":"pw"})"},
      {"oauth_gmail_login", R"({"clientId":null,"useProxy":false})"},
      {"sync_account", R"({"accountId":"acct-none"})"},
      {"sent_archive_status", R"({"accountId":"acct-none"})"},
      {"folder_list", R"({"accountId":"acct-none"})"},
      {"mail_list", R"({"accountId":"acct-none","folderId":"f-none","offset":0,"limit":50})"},
      {"mail_unread_page", R"({"accountId":"acct-none","folderId":"f-none"})"},
      {"mail_get_body", R"({"messageId":"m-none","allowRemote":false})"},
      {"mail_mark", R"({"messageIds":["m-none"],"seen":true})"},
      {"mail_move", R"({"messageIds":["m-none"],"destination":"trash"})"},
      {"mail_attachment_save", R"({"messageId":"m-none","filename":"a.txt"})"},
      {"draft_list", R"({"accountId":"acct-none"})"},
      {"draft_save",
       R"({"draft":{"id":"d-1","accountId":"acct-none","to":"","cc":"","bcc":"","subject":"s","body":"b","html":false,)"
       R"("inReplyTo":"","updatedAt":"2026-01-01T00:00:00Z"}})"},
      {"draft_delete", R"({"id":"d-none"})"},
      {"compose_reply", R"({"messageId":"m-none","replyAll":false})"},
      {"compose_attachment_add", R"({"accountId":"acct-none","filename":"a.txt","content":"aGVsbG8="})"},
      {"compose_attachment_remove", R"({"accountId":"acct-none","id":"att-none"})"},
      {"compose_send", R"({"accountId":"acct-none","to":"x@example.org","subject":"s","body":"b"})"},
      {"center_accounts", "{}"},
      {"center_auth_start", R"({"origin":"$REFUSED"})"},
      {"center_auth_poll", R"({"flow":"flow-none"})"},
      {"center_accounts_add", R"({"connectionId":"c-none","addresses":["x@example.org"]})"},
      {"center_account_update", R"({"accountId":"acct-none","displayName":"X","disabled":false})"},
      {"center_disconnect", R"({"accountId":"acct-none"})"},
      {"center_remove", R"({"accountId":"acct-none"})"},
      {"center_request", R"({"accountId":"acct-none","request":{"method":"GET","path":"/messages"}})"},
      {"center_attachment_save",
       R"({"accountId":"acct-none","request":{"method":"GET","path":"/attachments/1"},"filename":"a.bin"})"},
      {"center_local_draft", R"({"accountId":"acct-none","action":"list"})"},
      {"update_check", "{}"},
      {"update_status", "{}"},
      {"update_download", "{}"},
      {"update_cancel", "{}"},
      {"update_install", "{}"},
      {"gmail_ai_consent_status", "{}"},
      {"gmail_ai_consent_set", R"({"accountId":"acct-none"})"},
      {"google_ai_status", "{}"},
      {"google_ai_authorize", R"({"accountId":"acct-none"})"},
      {"ai_available", "{}"},
      {"ai_account_me", "{}"},
      {"ai_login_start", "{}"},
      {"ai_login_cancel", "{}"},
      {"ai_logout", "{}"},
      {"ai_managed_status", "{}"},
      {"ai_config_get", "{}"},
      {"ai_config_set", R"({"cfg":)" + ai_config + "}"},
      {"ai_secret_set", R"({"slot":"assistant","providerId":"openai","secret":"sk-every"})"},
      {"ai_test_connection", R"({"slot":"assistant","cfg":)" + slot + "}"},
      {"ai_cloud_reviews_revoke", R"({"reviewIds":["terms.v1"]})"},
      {"ai_settings_load", "{}"},
      {"ai_settings_persist", "{}"},
      {"ai_settings_snapshot", "{}"},
      {"ai_settings_get_glossary", "{}"},
      {"ai_settings_set_glossary", R"({"terms":[{"source":"a","target":"b"}]})"},
      {"ai_autonomy_get", "{}"},
      {"ai_autonomy_set", R"({"cfg":{"level":"confirmAll","whitelist":[]}})"},
      {"ai_notify_strictness_get", "{}"},
      {"ai_notify_strictness_set", R"({"strictness":"smart"})"},
      {"ai_translation_preference", "{}"},
      {"ai_search", R"({"query":"invoice","limit":10})"},
      {"ai_search_envelopes", R"({"ids":["m-none"]})"},
      {"ai_attachment_search", R"({"query":"report","limit":10})"},
      {"ai_search_unified", R"({"query":"invoice","semantic":false,"limit":10})"},
      {"ai_semantic_search", R"({"query":"invoice","limit":10})"},
      {"ai_semantic_status", "{}"},
      {"ai_rebuild_index", "{}"},
      {"ai_rebuild_progress", "{}"},
      {"ai_rebuild_cancel", "{}"},
      {"ai_classify_now", R"({"folderId":"f-none"})"},
      {"ai_classify_correct", R"({"messageId":"m-none","fromAddr":"x@example.org","class":"newsletter"})"},
      {"ai_inbox_buckets", R"({"folderId":"f-none","limit":200})"},
      {"ai_list_rules", "{}"},
      {"ai_rule_suggestions", R"({"fromAddrs":["x@example.org"]})"},
      {"ai_apply_rule_suggestion",
       R"({"suggestion":{"kind":"fromAddr","value":"x@example.org","class":"newsletter","count":3,"sampleMessageIds":[]}})"},
      {"ai_delete_rule", R"({"ruleId":"r-none"})"},
      {"ai_cleanup_candidates", R"({"folderId":"f-none"})"},
      {"ai_cleanup_execute", R"({"folderId":"f-none","senders":["x@example.org"]})"},
      {"ai_notify_filter",
       R"({"candidates":[{"messageId":"m-none","fromAddr":"x@example.org","subject":"s","preview":"p","class":null,"isContact":false}]})"},
      {"ai_events_list", R"({"limit":10})"},
      {"ai_event_save", R"({"title":"Review","startAt":1767225600,"location":""})"},
      {"ai_event_confirm", R"({"id":"e-none","confirmed":true})"},
      {"ai_event_mute", R"({"id":"e-none","muted":true})"},
      {"ai_event_set_remind", R"({"id":"e-none","minutes":15})"},
      {"ai_event_delete", R"({"id":"e-none"})"},
      {"ai_schedule_hint", R"({"messageId":"m-none"})"},
      {"ai_schedule_scan_message", R"({"messageId":"m-none"})"},
      {"ai_extract_commitments", R"({"addr":"x@example.org","threadKey":"t-none","accountId":"acct-none"})"},
      {"ai_commitment_action", R"({"id":"c-none","action":"done"})"},
      {"ai_contacts", R"({"limit":10})"},
      {"ai_contact_profile", R"({"addr":"x@example.org"})"},
      {"ai_suggestions", R"({"digestMessageIds":[],"follow":[],"unsubscribe":[]})"},
      {"ai_thread_summary", R"({"messageId":"m-none"})"},
      {"ai_phish_score", R"({"messageId":"m-none"})"},
      {"ai_phish_review", R"({"messageId":"m-none"})"},
      {"ai_unsubscribe_info", R"({"messageId":"m-none"})"},
      {"ai_unsubscribe_needs_draft", R"({"messageId":"m-none"})"},
      {"ai_text_transform", R"({"req":{"op":"polish","text":"hello"},"scope":{"kind":"reader","messageId":"m-none"}})"},
      {"ai_chat",
       R"({"request":{"accountId":"acct-none","turn":{"sessionId":"s-1-aaaaaa","operationId":"s-1-bbbbbb","userMessage":"hi"}}})"},
      {"ai_pending_drafts", "{}"},
      {"ai_draft_discard", R"({"draftId":"d-none"})"},
      {"ai_send_draft", R"({"req":)" + send_request + "}"},
      {"ai_confirm_draft", R"({"req":)" + send_request + "}"},
      {"ai_execution_facts", R"({"accountId":"acct-none"})"},
      {"ai_execution_cancel", R"({"operationId":"s-1-cccccc"})"},
      {"ai_execution_reconcile", R"({"reference":"center-none"})"},
      {"ai_voice_disclosures", "{}"},
      {"ai_voice_start", R"({"id":)" + voice_id + R"(,"reviews":["terms.v1"]})"},
      {"ai_voice_finish", R"({"id":)" + voice_id + "}"},
      {"ai_voice_cancel", R"({"id":)" + voice_id + "}"},
  };
  return p;
}

// Replaces every $REFUSED with the origin, then every $PORT with the port number. For example,
// with port 40000 the text "imapPort":$PORT, becomes "imapPort":40000,.
std::string fill(std::string text, const std::string& origin, std::uint16_t port) {
  // Each search resumes just past the inserted value. Text inside a replacement is therefore never
  // scanned again, so a value containing its own mark cannot loop forever.
  for (auto [mark, value] : {std::pair<std::string, std::string>{"$REFUSED", origin}, {"$PORT", std::to_string(port)}})
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
      text.replace(at, mark.size(), value);
  return text;
}

std::string lower(std::string s) {
  // Casting to unsigned char keeps std::tolower defined for bytes above 127, such as those of
  // UTF-8 messages. Only ASCII letters change in the default C locale.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Why an answer shows that the command did not run a body of its own; empty when it did.
std::string not_run_reason(const InvokeOutcome& out) {
  // A rejection is judged only by its text. If it contains any of the four dispatcher marks, no
  // body ran; any other rejection is taken as a body's own refusal.
  if (!out.resolved) {
    // A body may refuse a call itself (open_external does); the dispatcher's own refusals mean
    // no body ran.
    for (std::string_view mark : {"not found", "state not managed", "invalid args", "not built"})
      if (out.text.find(mark) != std::string::npos) return "refused by the dispatcher: " + out.text;
    return {};
  }
  // A resolved answer that does not parse is reported with its raw text.
  auto v = json::read(out.text);
  if (!v) return "not JSON: " + out.text;
  // A bare value (open_external answers null) or a success came from a body.
  if (!v->is_object() || !v->contains("ok") || (*v)["ok"] == true) return {};
  // At this point ok is present and not true, so the answer is a body's error unless its code or
  // wording marks it as unbuilt.
  const auto& error = (*v)["error"];
  // A missing code or message reads as an empty string. The message is lowercased, so any
  // capitalisation of the wording matches, while codes must match their upper-case form exactly.
  const std::string code = error.value("code", std::string()), message = lower(error.value("message", std::string()));
  for (std::string_view mark : {"not built", "not implemented", "unimplemented"})
    if (message.find(mark) != std::string::npos) return "answers as unbuilt: " + out.text;
  for (std::string_view c : {"NOT_BUILT", "NOT_IMPLEMENTED", "UNIMPLEMENTED", "TEST_UNSCRIPTED"})
    if (code == c) return "answers as unbuilt: " + out.text;
  // Only this exact code-and-message pair counts as a dropped call; any other INTERNAL error still
  // came from a body.
  if (code == "INTERNAL" && message == "command ended without an answer")
    return "the body dropped the call: " + out.text;
  // Any other error, such as the lookup failures the -none ids are expected to provoke, shows that
  // the body ran.
  return {};
}

// Runs in three phases. The payload keys are checked against the table, one application is
// assembled with every managed state, and then each table entry is invoked in table order on that
// same dispatcher. State left behind by earlier commands is therefore visible to later ones.
TEST(EveryCommand, EachAnswersFromItsOwnBody) {
  const auto& table = dispatch::command_table();
  std::set<std::string> names;
  for (const auto& spec : table) names.insert(std::string(spec.name));
  // Checked before any invocation, so a payload kept for a removed or renamed command fails by
  // name instead of going unused.
  for (const auto& [name, payload] : payloads()) EXPECT_TRUE(names.contains(name)) << name << " is not a command";

  // One refusing port serves as every network target: the account servers, the assistant's account
  // and probe origins, and the model base URL.
  testing::RefusingPort refused;
  const std::string origin = "http://127.0.0.1:" + std::to_string(refused.port());

  test::StoreFile file;
  // The store file hands its connection to AppState. Each shared service that commands reach
  // through AppState is then set by hand as a fresh instance.
  auto state = std::make_shared<AppState>(file.take());
  state->secret_store = std::make_shared<SecretStore>(test::kService, Runtime::shared());
  state->imap_backend = std::make_shared<imap::ImapPool>();
  state->smtp_sender = std::make_shared<smtp::SmtpSender>(Runtime::shared());
  state->account_sync_locks = std::make_shared<AccountSyncLocks>();
  state->oauth_token_cache = std::make_shared<OAuthTokenCache>();
  // The assistant hooks send both account and probe traffic to the refusing origin, keep
  // credentials in memory and take audio from the fake microphone.
  ai::HooksInputs in;
  in.account_origin = origin;
  in.transport = ai::make_http_transport({1s, 2s}, {1ms, 1});
  in.credentials = std::make_shared<ai::testing::MemorySecrets>();
  in.audio = std::make_shared<voice::testing::FakeAudio>();
  in.probe_origin = origin;
  state->assistant = std::make_shared<ai::MailAiHooks>(std::move(in));

  Dispatcher dispatcher;  // tasks on the shared runtime, as in the application
  // Each manage call registers one kind of state. A command whose state was not registered would
  // be refused with "state not managed", which not_run_reason reports.
  dispatcher.manage(state);
  dispatcher.manage(std::make_shared<center::Runtime>());
  // The update commands reach this service, and every job it runs fails.
  dispatcher.manage(std::make_shared<update::UpdateService>(std::make_shared<FailingJobs>(), 1s, 1s));
  auto app = std::make_shared<testing::RecordingApp>();
  // Commands that need the application handle get the recording window.
  dispatcher.set_app_handle(app);

  for (const auto& spec : table) {
    const std::string name(spec.name);
    SCOPED_TRACE(name);
    auto found = payloads().find(name);
    // A table entry without a payload is recorded as a failure and skipped, so every other command
    // still runs and each missing payload is named.
    if (found == payloads().end()) {
      ADD_FAILURE() << "no payload for " << name << ": add a well-formed one to this test";
      continue;
    }
    test::Answer answer;
    // Each payload is filled just before its call with the live origin and port. The resolver
    // hands the outcome to answer, which the next line waits on.
    dispatcher.invoke_handler(name, InvokePayload{InvokePayload::Kind::Json, fill(found->second, origin, refused.port())},
                              answer.resolver());
    // ASSERT rather than EXPECT: a command that hangs ends the whole test at that command instead
    // of letting later ones run.
    ASSERT_TRUE(answer.wait(30s)) << name << " did not answer within 30 s";
    const std::string reason = not_run_reason(answer.outcome);
    // An empty reason means the answer, whether success or error, came from the command's own
    // body.
    EXPECT_TRUE(reason.empty()) << name << ": " << reason;
  }
}

}  // namespace
}  // namespace vyr
