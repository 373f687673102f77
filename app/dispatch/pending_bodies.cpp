// Command bodies that belong to later subsystems and are not built yet. Each name below is a slot
// that answers {"ok":false,"error":{"code":"INTERNAL","message":"not built yet"}} until its owner
// registers the real body (Dispatcher::register_body) and removes the name from this table.
#include <algorithm>
#include <array>

#include "app/dispatch/bodies.hpp"

namespace vyr::dispatch {
namespace {

constexpr std::array<std::string_view, 49> kPendingBodies = {
    // Assistant: account, service and model configuration.
    "ai_available", "ai_account_me", "ai_login_start", "ai_login_cancel", "ai_logout",
    // Assistant: settings.
    "ai_translation_preference",
    // Assistant: search and index.
    "ai_search", "ai_search_envelopes", "ai_attachment_search", "ai_search_unified", "ai_semantic_search",
    "ai_semantic_status", "ai_rebuild_index", "ai_rebuild_progress", "ai_rebuild_cancel",
    // Assistant: classification, rules and cleanup.
    "ai_classify_now", "ai_classify_correct", "ai_inbox_buckets", "ai_list_rules", "ai_rule_suggestions",
    "ai_apply_rule_suggestion", "ai_delete_rule", "ai_cleanup_candidates", "ai_cleanup_execute",
    "ai_notify_filter",
    // Assistant: events, commitments and contacts.
    "ai_events_list", "ai_event_save", "ai_event_confirm", "ai_event_mute", "ai_event_set_remind",
    "ai_event_delete", "ai_schedule_hint", "ai_schedule_scan_message", "ai_extract_commitments",
    "ai_commitment_action", "ai_contacts", "ai_contact_profile", "ai_suggestions",
    // Assistant: message reading and text.
    "ai_thread_summary", "ai_phish_score", "ai_phish_review", "ai_unsubscribe_info",
    "ai_unsubscribe_needs_draft", "ai_text_transform",
    // Assistant: chat, drafts and executions.
    "ai_chat", "ai_send_draft", "ai_confirm_draft",
    "ai_execution_facts", "ai_execution_reconcile",
};

}  // namespace

std::span<const std::string_view> pending_body_names() { return kPendingBodies; }

const std::string& not_built_yet_json() {
  static const std::string text = CommandResponse::failure({"INTERNAL", "not built yet"}).to_json();
  return text;
}

CommandBody initial_body(std::string_view command) {
  if (command == "ping") return body_ping;
  if (command == "app_about") return body_app_about;
  if (command == "gmail_ai_consent_status") return body_gmail_ai_consent_status;
  if (auto body = built_body(command)) return std::move(*body);
  // Every other command starts as its named slot. A command missing from the table above answers
  // the same failure, so a forgotten registration is never mistaken for a working body.
  return [](CommandArgs&&, Responder responder) { responder.resolve_json(not_built_yet_json()); };
}

}  // namespace vyr::dispatch
