#include "mail-ai/hooks/assistant_hooks.hpp"

#include "mail-ai/classify/label_rules.hpp"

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
Result<bool> AssistantHooks::cancel_execution(const std::string&) { return std::unexpected(not_built_yet()); }
Result<Json> AssistantHooks::reconcile_execution(const std::string&) { return std::unexpected(not_built_yet()); }
Result<Json> AssistantHooks::execution_facts(const std::string&) { return std::unexpected(not_built_yet()); }
Result<ai::ClassifyRun> AssistantHooks::classify_batch(const std::vector<ai::ClassifyItem>&,
                                                      const std::vector<ai::LabelRule>&,
                                                      const std::optional<ai::Scope>&) {
  return std::unexpected(not_built_yet());
}
Result<std::vector<store::Commitment>> AssistantHooks::extract_commitments(const std::string&,
                                                                           const std::vector<ai::ThreadMessage>&,
                                                                           const std::optional<ai::Scope>&) {
  return std::unexpected(not_built_yet());
}
Result<ai::BackgroundClaim> AssistantHooks::claim_background_work(const std::string&, const std::vector<std::string>&) {
  return std::unexpected(not_built_yet());
}
Result<std::shared_ptr<ai::MailboxScopeGuard>> AssistantHooks::mailbox_scope(const std::string&) {
  return std::unexpected(not_built_yet());
}
Result<std::string> AssistantHooks::confirm_draft(const ai::SendRequest&) { return std::unexpected(not_built_yet()); }
Result<ai::BoundDispatch> AssistantHooks::send_draft(const ai::SendRequest&) { return std::unexpected(not_built_yet()); }
Result<void> AssistantHooks::check_send_scope(const ai::BoundDispatch&) { return std::unexpected(not_built_yet()); }
Result<void> AssistantHooks::reconcile_center_send(const std::string&, ai::DeliveryOutcome) {
  return std::unexpected(not_built_yet());
}
Result<void> AssistantHooks::dispatched_draft(const ai::BoundDispatch&, ai::DeliveryOutcome) {
  return std::unexpected(not_built_yet());
}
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
Result<ai::LoginStart> AssistantHooks::login_start() { return std::unexpected(not_built_yet()); }
void AssistantHooks::login_cancel() {}
Result<void> AssistantHooks::logout() { return std::unexpected(not_built_yet()); }
Result<ai::AccountProfile> AssistantHooks::account_me() { return std::unexpected(not_built_yet()); }
std::shared_ptr<AssistantChat> AssistantHooks::chat_runner() { return nullptr; }
Result<ai::SendDecision> AssistantHooks::approve_send(const ai::SendRequest&) {
  return std::unexpected(not_built_yet());
}
Result<ai::AutonomyConfig> AssistantHooks::autonomy() { return std::unexpected(not_built_yet()); }
Result<ai::AutonomyConfig> AssistantHooks::set_autonomy(const ai::AutonomyConfig&) {
  return std::unexpected(not_built_yet());
}
Result<std::vector<ai::DraftView>> AssistantHooks::pending_drafts() { return std::unexpected(not_built_yet()); }
Result<bool> AssistantHooks::discard_draft(const std::string&) { return std::unexpected(not_built_yet()); }
Result<ai::TranslationAccess> AssistantHooks::translation_preference(std::optional<bool>) { return std::unexpected(not_built_yet()); }
Result<std::string> AssistantHooks::text_transform_unscoped(const ai::TextTask&) { return std::unexpected(not_built_yet()); }
Result<std::string> AssistantHooks::text_transform(const std::string&, const ai::TextTask&) {
  return std::unexpected(not_built_yet());
}
Result<ai::ClassifyRun> AssistantHooks::classify_unscoped(const std::vector<ai::ClassifyItem>&,
                                                         const std::vector<ai::LabelRule>&) {
  return std::unexpected(not_built_yet());
}
Result<ai::CorrectionResult> AssistantHooks::classify_correct(const ai::LabelCorrection&,
                                                             const std::vector<ai::LabelCorrection>&) {
  return std::unexpected(not_built_yet());
}
Result<std::vector<ai::RuleSuggestion>> AssistantHooks::rule_suggestions(const std::vector<ai::SenderCorrections>&) {
  return std::unexpected(not_built_yet());
}
Result<ai::LabelRule> AssistantHooks::apply_rule_suggestion(const ai::RuleSuggestion&) {
  return std::unexpected(not_built_yet());
}
std::vector<ai::LabelRule> AssistantHooks::seed_rules() { return ai::seed_label_rules(); }
Result<std::vector<ai::CleanupGroup>> AssistantHooks::cleanup_candidates(const std::vector<ai::CleanupRow>&,
                                                                         std::uint32_t) {
  return std::unexpected(not_built_yet());
}
Result<ai::CleanupSummary> AssistantHooks::cleanup_summary(const std::vector<ai::CleanupGroup>&) {
  return std::unexpected(not_built_yet());
}
Result<ai::CleanupSplit> AssistantHooks::protected_keyword(const ai::CleanupRow&) { return std::unexpected(not_built_yet()); }
Result<std::vector<ai::NotifyVerdict>> AssistantHooks::notify_filter(const std::vector<ai::NotifyCandidate>&,
                                                                    ai::NotifyStrictness) {
  return std::unexpected(not_built_yet());
}
Result<std::vector<ai::NotifyVerdict>> AssistantHooks::notify_new_mail(const std::vector<ai::NotifyCandidate>&,
                                                                      const std::vector<store::LabelRuleRow>&,
                                                                      ai::NotifyStrictness) {
  return std::unexpected(not_built_yet());
}
Result<ai::NotifyStrictness> AssistantHooks::notify_strictness() { return std::unexpected(not_built_yet()); }
Result<ai::NotifyStrictness> AssistantHooks::set_notify_strictness(ai::NotifyStrictness) {
  return std::unexpected(not_built_yet());
}
Result<ai::DigestResult> AssistantHooks::daily_digest(const ai::DigestInput&) { return std::unexpected(not_built_yet()); }
std::vector<ai::FollowUpCandidate> AssistantHooks::follow_up_candidates(const std::vector<ai::FollowUpItem>& items,
                                                                        std::int64_t now_secs) {
  return ai::follow_up_filter(items, now_secs);
}
std::vector<ai::UnsubRow> AssistantHooks::unsubscribe_candidates(const std::vector<ai::UnsubRow>& rows) {
  return ai::unsubscribe_filter(rows);
}
Result<ai::ThreadSummary> AssistantHooks::thread_summary(const std::string&, std::shared_ptr<ScopedMailAccess>) {
  return std::unexpected(not_built_yet());
}
Result<std::vector<store::Commitment>> AssistantHooks::extract_commitments_unscoped(
    const std::string&, const std::vector<ai::ThreadMessage>&) {
  return std::unexpected(not_built_yet());
}
std::optional<std::string> AssistantHooks::embedding_model() { return std::nullopt; }
Result<std::vector<std::vector<float>>> AssistantHooks::embed_batch(
    const std::vector<std::pair<std::string, std::string>>&) {
  return std::unexpected(not_built_yet());
}
Result<std::vector<float>> AssistantHooks::embed_query(const std::string&) { return std::unexpected(not_built_yet()); }
Result<std::vector<ai::RankedHit>> AssistantHooks::semantic_search(const std::vector<float>&,
                                                                   const std::vector<ai::VectorEntry>&, std::uint32_t) {
  return std::unexpected(not_built_yet());
}
Result<std::vector<ai::RankedHit>> AssistantHooks::merge_ranked(const std::vector<ai::RankedHit>&,
                                                                const std::vector<ai::RankedHit>&, double) {
  return std::unexpected(not_built_yet());
}
void AssistantHooks::restore_settings(const ai::AiSettings&) {}
ai::AiSettings AssistantHooks::export_settings() { return {}; }
Result<ai::PhishReview> AssistantHooks::phish_review(const std::string&, const std::string&, const std::string&) {
  return std::unexpected(not_built_yet());
}

}  // namespace vyr
