#include "mail-ai/hooks/assistant_hooks.hpp"

namespace vyr {
namespace ai {

AiError not_built_yet() { return AiError{"INTERNAL", "not built yet"}; }

std::string_view slot_kind_name(SlotKind slot) {
  switch (slot) {
    case SlotKind::Assistant: return "assistant";
    case SlotKind::Summarizer: return "summarizer";
    case SlotKind::Embedding: return "embedding";
  }
  return "assistant";
}

std::optional<SlotKind> slot_kind_from_name(std::string_view name) {
  if (name == "assistant") return SlotKind::Assistant;
  if (name == "summarizer") return SlotKind::Summarizer;
  if (name == "embedding") return SlotKind::Embedding;
  return std::nullopt;
}

json::Ordered ConnectionTest::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["ok"] = ok;
  o["latencyMs"] = latency_ms;
  o["detail"] = detail;
  return o;
}

std::expected<Scope, AiError> MailboxScopeGuard::scope() const {
  if (!execution_->check_gate()) return std::unexpected(AiError{"AI_CANCELLED", "Execution revoked"});
  return execution_->scope();
}

std::expected<json::Value, AiError> MailboxScopeGuard::commit(
    const std::function<std::expected<json::Value, AiError>()>& step) const {
  auto r = check_background_mailbox<json::Value>(*execution_, step);
  if (!r) return std::unexpected(AiError{"AI_CANCELLED", "Domain result belongs to a revoked execution"});
  return std::move(*r);
}

}  // namespace ai

using ai::not_built_yet;
using Json = json::Value;
template <class T>
using Result = std::expected<T, AiError>;

void AssistantHooks::start_product_activity(const std::string&, const std::string&, const std::string&) {}
Result<void> AssistantHooks::install_host(const ai::HostConfig&) { return std::unexpected(not_built_yet()); }
Result<void> AssistantHooks::cancel_execution(const std::string&) { return std::unexpected(not_built_yet()); }
Result<Json> AssistantHooks::reconcile_execution(const std::string&) { return std::unexpected(not_built_yet()); }
Result<Json> AssistantHooks::execution_facts(const std::string&) { return std::unexpected(not_built_yet()); }
Result<Json> AssistantHooks::classify_batch(const Json&, const Json&, const std::optional<ai::Scope>&) {
  return std::unexpected(not_built_yet());
}
Result<Json> AssistantHooks::extract_commitments(const std::string&, const Json&, const std::optional<ai::Scope>&) {
  return std::unexpected(not_built_yet());
}
Result<ai::BackgroundClaim> AssistantHooks::claim_background_work(const std::string&, const std::vector<std::string>&) {
  return std::unexpected(not_built_yet());
}
Result<std::shared_ptr<ai::MailboxScopeGuard>> AssistantHooks::mailbox_scope(const std::string&) {
  return std::unexpected(not_built_yet());
}
Result<std::string> AssistantHooks::confirm_draft(const Json&) { return std::unexpected(not_built_yet()); }
Result<Json> AssistantHooks::send_draft(const Json&) { return std::unexpected(not_built_yet()); }
Result<void> AssistantHooks::check_send_scope(const Json&) { return std::unexpected(not_built_yet()); }
Result<void> AssistantHooks::reconcile_center_send(const std::string&, const Json&) {
  return std::unexpected(not_built_yet());
}
Result<void> AssistantHooks::dispatched_draft(const Json&, const Json&) { return std::unexpected(not_built_yet()); }
bool AssistantHooks::is_available() { return true; }
Result<ai::ManagedStatus> AssistantHooks::managed_status() { return std::unexpected(not_built_yet()); }
Result<std::vector<ai::MailDataDisclosure>> AssistantHooks::voice_disclosures() { return std::unexpected(not_built_yet()); }
Result<void> AssistantHooks::voice_start(const std::string&, const std::vector<std::string>&) {
  return std::unexpected(not_built_yet());
}
Result<std::string> AssistantHooks::voice_finish(const std::string&) { return std::unexpected(not_built_yet()); }
void AssistantHooks::voice_cancel(const std::string&) {}
Result<ai::AiConfig> AssistantHooks::model_config() { return std::unexpected(not_built_yet()); }
Result<ai::AiConfig> AssistantHooks::set_model_config(const ai::AiConfig&) { return std::unexpected(not_built_yet()); }
Result<void> AssistantHooks::set_provider_secret(ai::SlotKind, const std::string&, const std::string&) {
  return std::unexpected(not_built_yet());
}
Result<ai::ConnectionTest> AssistantHooks::test_connection(ai::SlotKind, const ai::SlotConfig&) {
  return std::unexpected(not_built_yet());
}
Result<Json> AssistantHooks::login_start() { return std::unexpected(not_built_yet()); }
void AssistantHooks::login_cancel() {}
Result<void> AssistantHooks::logout() { return std::unexpected(not_built_yet()); }
Result<Json> AssistantHooks::account_me() { return std::unexpected(not_built_yet()); }
std::shared_ptr<AssistantChat> AssistantHooks::chat_runner() { return nullptr; }
Result<Json> AssistantHooks::approve_send(const Json&) { return std::unexpected(not_built_yet()); }
Result<ai::AutonomyConfig> AssistantHooks::autonomy() { return std::unexpected(not_built_yet()); }
Result<ai::AutonomyConfig> AssistantHooks::set_autonomy(const ai::AutonomyConfig&) {
  return std::unexpected(not_built_yet());
}
Result<std::vector<ai::DraftView>> AssistantHooks::pending_drafts() { return std::unexpected(not_built_yet()); }
Result<bool> AssistantHooks::discard_draft(const std::string&) { return std::unexpected(not_built_yet()); }
Result<Json> AssistantHooks::translation_preference(std::optional<bool>) { return std::unexpected(not_built_yet()); }
Result<std::string> AssistantHooks::text_transform_unscoped(const Json&) { return std::unexpected(not_built_yet()); }
Result<std::string> AssistantHooks::text_transform(const std::string&, const Json&) {
  return std::unexpected(not_built_yet());
}
Result<Json> AssistantHooks::classify_unscoped(const Json&, const Json&) { return std::unexpected(not_built_yet()); }
Result<Json> AssistantHooks::classify_correct(const Json&, const Json&) { return std::unexpected(not_built_yet()); }
Result<Json> AssistantHooks::rule_suggestions(const Json&) { return std::unexpected(not_built_yet()); }
Result<Json> AssistantHooks::apply_rule_suggestion(const Json&) { return std::unexpected(not_built_yet()); }
Result<Json> AssistantHooks::seed_rules() { return std::unexpected(not_built_yet()); }
Result<Json> AssistantHooks::cleanup_candidates(const Json&, std::uint32_t) { return std::unexpected(not_built_yet()); }
Result<Json> AssistantHooks::cleanup_summary(const Json&) { return std::unexpected(not_built_yet()); }
Result<Json> AssistantHooks::protected_keyword(const Json&) { return std::unexpected(not_built_yet()); }
Result<Json> AssistantHooks::notify_filter(const Json&, ai::NotifyStrictness) { return std::unexpected(not_built_yet()); }
Result<Json> AssistantHooks::notify_new_mail(const Json&, const Json&, ai::NotifyStrictness) {
  return std::unexpected(not_built_yet());
}
Result<ai::NotifyStrictness> AssistantHooks::notify_strictness() { return std::unexpected(not_built_yet()); }
Result<ai::NotifyStrictness> AssistantHooks::set_notify_strictness(ai::NotifyStrictness) {
  return std::unexpected(not_built_yet());
}
Result<Json> AssistantHooks::daily_digest(const Json&) { return std::unexpected(not_built_yet()); }
Result<Json> AssistantHooks::follow_up_candidates(const Json&, std::int64_t) { return std::unexpected(not_built_yet()); }
Result<Json> AssistantHooks::unsubscribe_candidates(const Json&) { return std::unexpected(not_built_yet()); }
Result<Json> AssistantHooks::thread_summary(const std::string&, std::shared_ptr<ScopedMailAccess>) {
  return std::unexpected(not_built_yet());
}
Result<Json> AssistantHooks::extract_commitments_unscoped(const std::string&, const Json&) {
  return std::unexpected(not_built_yet());
}
std::optional<std::string> AssistantHooks::embedding_model() { return std::nullopt; }
Result<Json> AssistantHooks::embed_batch(const Json&) { return std::unexpected(not_built_yet()); }
Result<std::vector<float>> AssistantHooks::embed_query(const std::string&) { return std::unexpected(not_built_yet()); }
Result<Json> AssistantHooks::semantic_search(const std::vector<float>&, const Json&, std::uint32_t) {
  return std::unexpected(not_built_yet());
}
Result<Json> AssistantHooks::merge_ranked(const Json&, const Json&, double) { return std::unexpected(not_built_yet()); }
void AssistantHooks::restore_settings(const ai::AiSettings&) {}
ai::AiSettings AssistantHooks::export_settings() { return {}; }
Result<Json> AssistantHooks::phish_review(const std::string&, const std::string&, const std::string&) {
  return std::unexpected(not_built_yet());
}

}  // namespace vyr
