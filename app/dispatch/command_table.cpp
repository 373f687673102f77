// Adding a command the page can call, in this order:
//  1. This table: one line with the name, the mode (Sync only for quick work on the calling thread
//     that takes no network client), the managed states the body takes and the argument keys in
//     reading order.
//  2. An argument that is a record or an enumeration: its shape in arg_shapes.cpp, declared in
//     arg_reader.hpp's `shapes`.
//  3. The body, in its module's `*_bodies.cpp` (app/commands/mail_bodies.cpp and the like), which
//     answers `<module>_command_body(name)` with the CommandBody for that name.
//  4. built_bodies.cpp: the module's lookup, once per module (tests/app/dispatch checks that every
//     command of the table has a body and runs each of them once).
// Assistant commands follow the same road; their bodies live in app/ai (the application side of the
// assistant), which reaches the assistant layer in mail-ai/ (the host of the agent core, its journal
// and tools) through AssistantHooks. core/ is the agent core process itself (model requests, tool
// loops): it links only libs/common and holds no credential and no network access.
#include "app/dispatch/command_table.hpp"

#include <array>

namespace vyr::dispatch {
namespace {

using M = Mode;
using N = Need;
using A = ArgKind;
namespace sh = shapes;

// Each helper fills an ArgSpec in the order key, kind, optional flag, shape. The ones without the
// opt_ prefix mark the argument as required.
ArgSpec text(std::string_view key) { return {key, A::Text}; }
ArgSpec opt_text(std::string_view key) { return {key, A::Text, true}; }
ArgSpec u32(std::string_view key) { return {key, A::U32}; }
ArgSpec opt_u32(std::string_view key) { return {key, A::U32, true}; }
ArgSpec i64(std::string_view key) { return {key, A::I64}; }
ArgSpec opt_i64(std::string_view key) { return {key, A::I64, true}; }
ArgSpec boolean(std::string_view key) { return {key, A::Bool}; }
ArgSpec opt_bool(std::string_view key) { return {key, A::Bool, true}; }
ArgSpec texts(std::string_view key) { return {key, A::TextList}; }
// Keeps the address of the shape. The shapes functions return function-local statics, so the
// pointer stays valid for as long as the table exists.
ArgSpec named(std::string_view key, const Shape& s) { return {key, A::Named, false, &s}; }
ArgSpec opt_named(std::string_view key, const Shape& s) { return {key, A::Named, true, &s}; }
ArgSpec named_list(std::string_view key, const Shape& s) { return {key, A::NamedList, false, &s}; }
// A Json argument is always marked optional, so the page may leave it out.
ArgSpec json_value(std::string_view key) { return {key, A::Json, true}; }

// The position of each entry is the index that find_command returns. The vector is built once, on
// the first call.
const std::vector<CommandSpec>& table() {
  static const std::vector<CommandSpec> t = {
      // General.
      {"ping", M::Sync, {}, {}},
      {"app_about", M::Sync, {}, {}},
      {"open_external", M::Sync, {N::AppHandle}, {text("url")}},
      {"network_settings_get", M::Sync, {N::AppState}, {}},
      {"network_settings_save", M::Sync, {N::AppState}, {named("settings", sh::proxy_settings())}},
      // Accounts and synchronisation.
      {"account_list", M::Async, {N::AppState}, {}},
      {"account_add", M::Async, {N::AppState}, {named("cfg", sh::account_config()), text("password")}},
      {"account_update", M::Async, {N::AppState}, {named("cfg", sh::account_config())}},
      {"account_delete", M::Async, {N::AppState}, {text("id")}},
      {"account_reauthenticate", M::Async, {N::AppState}, {text("id"), text("password")}},
      {"account_check", M::Async, {}, {named("cfg", sh::account_config()), text("password"), opt_text("checkId")}},
      {"account_check_cancel", M::Sync, {}, {text("checkId")}},
      {"test_account", M::Async, {}, {named("cfg", sh::account_config()), text("password")}},
      {"oauth_gmail_login", M::Async, {N::AppHandle, N::AppState}, {opt_text("clientId"), opt_bool("useProxy")}},
      {"sync_account", M::Async, {N::AppState, N::AppHandle}, {text("accountId")}},
      {"sent_archive_status", M::Sync, {N::AppState}, {text("accountId")}},
      // Folders and messages.
      {"folder_list", M::Async, {N::AppState}, {text("accountId")}},
      {"mail_list", M::Async, {N::AppState}, {text("accountId"), text("folderId"), u32("offset"), u32("limit")}},
      {"mail_unread_page", M::Async, {N::AppState}, {text("accountId"), text("folderId")}},
      {"mail_get_body", M::Async, {N::AppState}, {text("messageId"), opt_bool("allowRemote")}},
      {"mail_mark", M::Async, {N::AppState},
       {texts("messageIds"), opt_bool("seen"), opt_bool("flagged"), opt_bool("deleted")}},
      {"mail_move", M::Async, {N::AppState}, {texts("messageIds"), named("destination", sh::mail_move_destination())}},
      {"mail_attachment_save", M::Async, {N::AppHandle, N::AppState}, {text("messageId"), text("filename")}},
      // Drafts and sending.
      {"draft_list", M::Async, {N::AppState}, {text("accountId")}},
      {"draft_save", M::Async, {N::AppState}, {named("draft", sh::local_draft())}},
      {"draft_delete", M::Async, {N::AppState}, {text("id")}},
      {"compose_reply", M::Sync, {N::AppState}, {text("messageId"), boolean("replyAll")}},
      {"compose_attachment_add", M::Async, {N::AppState}, {text("accountId"), text("filename"), text("content")}},
      {"compose_attachment_remove", M::Async, {N::AppState}, {text("accountId"), text("id")}},
      {"compose_send", M::Async, {N::AppState},
       {text("accountId"), text("to"), opt_text("cc"), text("subject"), text("body"),
        opt_named("options", sh::compose_options())}},
      // Mail center.
      {"center_accounts", M::Sync, {N::AppState}, {}},
      {"center_auth_start", M::Async, {N::Runtime}, {text("origin")}},
      {"center_auth_poll", M::Async, {N::AppState, N::Runtime}, {text("flow")}},
      {"center_accounts_add", M::Async, {N::AppState, N::Runtime}, {text("connectionId"), texts("addresses")}},
      {"center_account_update", M::Async, {N::AppState, N::Runtime},
       {text("accountId"), text("displayName"), boolean("disabled")}},
      {"center_disconnect", M::Async, {N::AppState, N::Runtime}, {text("accountId")}},
      {"center_remove", M::Async, {N::AppState, N::Runtime}, {text("accountId")}},
      {"center_request", M::Async, {N::AppHandle, N::AppState, N::Runtime},
       {text("accountId"), named("request", sh::center_request())}},
      {"center_attachment_save", M::Async, {N::AppHandle, N::AppState, N::Runtime},
       {text("accountId"), named("request", sh::center_request()), text("filename")}},
      {"center_local_draft", M::Async, {N::AppState, N::Runtime},
       {text("accountId"), named("action", sh::center_draft_action()), json_value("value")}},
      // Self-update.
      {"update_check", M::Async, {N::AppHandle, N::UpdateService}, {}},
      {"update_status", M::Async, {N::AppHandle, N::UpdateService}, {}},
      {"update_download", M::Async, {N::AppHandle, N::UpdateService}, {}},
      {"update_cancel", M::Async, {N::UpdateService}, {}},
      {"update_install", M::Async, {N::AppHandle, N::UpdateService}, {}},
      // Gmail consent and Google agent.
      {"gmail_ai_consent_status", M::Sync, {N::AppState}, {}},
      {"gmail_ai_consent_set", M::Sync, {N::AppState}, {text("accountId"), opt_named("consent", sh::ai_config())}},
      {"google_ai_status", M::Async, {N::AppState}, {}},
      {"google_ai_authorize", M::Async, {N::AppHandle, N::AppState}, {text("accountId")}},
      // Assistant: account, service and model configuration.
      {"ai_available", M::Async, {N::AppState}, {}},
      {"ai_account_me", M::Async, {N::AppState}, {}},
      {"ai_login_start", M::Async, {N::AppState}, {}},
      {"ai_login_cancel", M::Async, {N::AppState}, {}},
      {"ai_logout", M::Async, {N::AppState}, {}},
      {"ai_managed_status", M::Async, {N::AppState}, {}},
      {"ai_config_get", M::Async, {N::AppState}, {}},
      {"ai_config_set", M::Async, {N::AppState}, {named("cfg", sh::ai_config())}},
      {"ai_secret_set", M::Async, {N::AppState},
       {named("slot", sh::model_slot()), text("providerId"), text("secret")}},
      {"ai_test_connection", M::Async, {N::AppState}, {named("slot", sh::model_slot()), named("cfg", sh::slot_config())}},
      {"ai_cloud_reviews_revoke", M::Async, {N::AppState}, {texts("reviewIds")}},
      // Assistant: settings.
      {"ai_settings_load", M::Sync, {N::AppState}, {}},
      {"ai_settings_persist", M::Sync, {N::AppState}, {}},
      {"ai_settings_snapshot", M::Sync, {N::AppState}, {}},
      {"ai_settings_get_glossary", M::Sync, {N::AppState}, {}},
      {"ai_settings_set_glossary", M::Sync, {N::AppState}, {named_list("terms", sh::glossary_term())}},
      {"ai_autonomy_get", M::Async, {N::AppState}, {}},
      {"ai_autonomy_set", M::Async, {N::AppState}, {named("cfg", sh::autonomy_config())}},
      {"ai_notify_strictness_get", M::Async, {N::AppState}, {}},
      {"ai_notify_strictness_set", M::Async, {N::AppState}, {named("strictness", sh::notify_strictness())}},
      {"ai_translation_preference", M::Async, {N::AppState}, {opt_bool("enabled")}},
      // Assistant: search and index.
      {"ai_search", M::Sync, {N::AppState}, {text("query"), opt_u32("limit")}},
      {"ai_search_envelopes", M::Sync, {N::AppState}, {texts("ids")}},
      {"ai_attachment_search", M::Sync, {N::AppState}, {text("query"), opt_u32("limit")}},
      {"ai_search_unified", M::Async, {N::AppState}, {text("query"), opt_bool("semantic"), opt_u32("limit")}},
      {"ai_semantic_search", M::Async, {N::AppState}, {text("query"), opt_u32("limit")}},
      {"ai_semantic_status", M::Sync, {N::AppState}, {}},
      {"ai_rebuild_index", M::Sync, {N::AppState}, {}},
      {"ai_rebuild_progress", M::Sync, {}, {}},
      {"ai_rebuild_cancel", M::Sync, {}, {}},
      // Assistant: classification, rules and cleanup.
      {"ai_classify_now", M::Async, {N::AppState}, {text("folderId")}},
      {"ai_classify_correct", M::Async, {N::AppState},
       {text("messageId"), text("fromAddr"), named("class", sh::mail_class())}},
      {"ai_inbox_buckets", M::Async, {N::AppState}, {text("folderId"), opt_u32("limit")}},
      {"ai_list_rules", M::Async, {N::AppState}, {}},
      {"ai_rule_suggestions", M::Async, {N::AppState}, {texts("fromAddrs")}},
      {"ai_apply_rule_suggestion", M::Async, {N::AppState}, {named("suggestion", sh::rule_suggestion())}},
      {"ai_delete_rule", M::Async, {N::AppState}, {text("ruleId")}},
      {"ai_cleanup_candidates", M::Async, {N::AppState}, {text("folderId")}},
      {"ai_cleanup_execute", M::Async, {N::AppState}, {text("folderId"), texts("senders")}},
      // The body's own Part also reads an optional strictness after the candidates.
      {"ai_notify_filter", M::Async, {N::AppState},
       {named_list("candidates", sh::notify_candidate()), opt_named("strictness", sh::notify_strictness())}},
      // Assistant: events, commitments and contacts.
      {"ai_events_list", M::Async, {N::AppState}, {opt_i64("from"), opt_i64("until"), opt_u32("limit")}},
      {"ai_event_save", M::Async, {N::AppState},
       {opt_text("id"), text("title"), i64("startAt"), opt_i64("endAt"), text("location"), opt_u32("remindMinutes")}},
      {"ai_event_confirm", M::Async, {N::AppState}, {text("id"), boolean("confirmed")}},
      {"ai_event_mute", M::Async, {N::AppState}, {text("id"), boolean("muted")}},
      {"ai_event_set_remind", M::Async, {N::AppState}, {text("id"), u32("minutes")}},
      {"ai_event_delete", M::Async, {N::AppState}, {text("id")}},
      {"ai_schedule_hint", M::Async, {N::AppState}, {text("messageId")}},
      {"ai_schedule_scan_message", M::Async, {N::AppState}, {text("messageId")}},
      {"ai_extract_commitments", M::Async, {N::AppState}, {text("addr"), text("threadKey"), text("accountId")}},
      {"ai_commitment_action", M::Async, {N::AppState}, {text("id"), named("action", sh::commitment_action())}},
      {"ai_contacts", M::Async, {N::AppState}, {opt_u32("limit")}},
      {"ai_contact_profile", M::Async, {N::AppState}, {text("addr"), opt_i64("now")}},
      {"ai_suggestions", M::Async, {N::AppState},
       {texts("digestMessageIds"), named_list("follow", sh::follow_up_row()),
        named_list("unsubscribe", sh::unsub_row())}},
      // Assistant: message reading and text.
      {"ai_thread_summary", M::Async, {N::AppState}, {text("messageId")}},
      {"ai_phish_score", M::Sync, {N::AppState}, {text("messageId")}},
      {"ai_phish_review", M::Async, {N::AppState}, {text("messageId")}},
      {"ai_unsubscribe_info", M::Async, {N::AppState}, {text("messageId")}},
      {"ai_unsubscribe_needs_draft", M::Async, {N::AppState}, {text("messageId")}},
      {"ai_text_transform", M::Async, {N::AppState},
       {named("req", sh::text_request()), named("scope", sh::text_scope())}},
      // Assistant: chat, drafts and executions.
      {"ai_chat", M::Async, {N::AppState, N::AppHandle}, {named("request", sh::mailbox_chat_request())}},
      {"ai_pending_drafts", M::Async, {N::AppState}, {}},
      {"ai_draft_discard", M::Async, {N::AppState}, {text("draftId")}},
      {"ai_send_draft", M::Async, {N::AppState}, {named("req", sh::draft_send_request())}},
      {"ai_confirm_draft", M::Async, {N::AppState}, {named("req", sh::draft_send_request())}},
      {"ai_execution_facts", M::Sync, {N::AppState}, {opt_text("accountId")}},
      {"ai_execution_cancel", M::Sync, {N::AppState}, {text("operationId")}},
      {"ai_execution_reconcile", M::Async, {N::AppState, N::Runtime}, {text("reference")}},
      // Assistant: voice.
      {"ai_voice_disclosures", M::Async, {N::AppState}, {}},
      {"ai_voice_start", M::Async, {N::AppState}, {text("id"), texts("reviews")}},
      {"ai_voice_finish", M::Async, {N::AppState}, {text("id")}},
      {"ai_voice_cancel", M::Sync, {N::AppState}, {text("id")}},
  };
  return t;
}

// The shortest name in the table is "ping" (4 characters) and the longest is
// "ai_unsubscribe_needs_draft" (26). A name longer than kMaxName would index past the bucket
// array, so adding one means raising this bound.
constexpr std::size_t kMinName = 4;
constexpr std::size_t kMaxName = 26;

// Command indices grouped by name length, for the length-first match.
const std::array<std::vector<int>, kMaxName + 1>& by_length() {
  // Built once, on the first lookup. Indices enter each bucket in table order, so every bucket is
  // in ascending order.
  static const auto buckets = [] {
    std::array<std::vector<int>, kMaxName + 1> b;
    const auto& t = table();
    // Buckets by the length of each table name. Example: "ping" has length 4, so its index goes
    // into b[4].
    for (std::size_t i = 0; i < t.size(); ++i) b[t[i].name.size()].push_back(static_cast<int>(i));
    return b;
  }();
  return buckets;
}

}  // namespace

// The span views the static table, which lives until the program ends.
std::span<const CommandSpec> command_table() { return table(); }

// Rejects names outside 4 to 26 characters without any scan, then compares only names of the same
// length. Returns the table index of the first match, or -1 when there is none.
int find_command(std::string_view name) {
  if (name.size() < kMinName || name.size() > kMaxName) return -1;
  const auto& t = table();
  for (int i : by_length()[name.size()]) {
    if (t[static_cast<std::size_t>(i)].name == name) return i;
  }
  // An unknown name of a valid length also ends here, after its bucket has been scanned.
  return -1;
}

}  // namespace vyr::dispatch
