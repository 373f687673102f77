// A stand-in for the assistant hooks in tests of the application side: a test derives from it and
// scripts the operations it exercises. An operation the test did not script answers the error
// TEST_UNSCRIPTED naming it, so a body that reaches an unexpected operation fails visibly; the
// operations that never fail answer what the application's hooks answer (the built-in label rules,
// the pure suggestion filters, no embedding model, no chat).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mail-ai/classify/label_rules.hpp"
#include "mail-ai/hooks/assistant_hooks.hpp"

namespace vyr::testing {

// Every override here either returns std::unexpected(unscripted(name)) or, for operations with no
// Result to carry an error, a fixed answer. A test subclass overrides only what its scenario uses,
// so any other fallible call surfaces as an error naming the operation.
class HooksDouble : public AssistantHooks {
 public:
  // For example, unscripted("send_draft") yields code TEST_UNSCRIPTED with the message "send_draft
  // is not scripted in this test". It is public and static, so derived overrides can return the
  // same error.
  static AiError unscripted(std::string_view operation) {
    return AiError{"TEST_UNSCRIPTED", std::string(operation) + " is not scripted in this test"};
  }

  // A no-op because it returns void and has no error channel; a test that must observe these calls
  // has to override it.
  void start_product_activity(const std::string&, const std::string&, const std::string&) override {}
  // The string given to unscripted is the method's own name, so a failing test's message names the
  // override to add.
  Result<void> install_host(const ai::HostConfig&) override { return std::unexpected(unscripted("install_host")); }
  Result<bool> cancel_execution(const std::string&) override { return std::unexpected(unscripted("cancel_execution")); }
  Result<Json> reconcile_execution(const std::string&) override {
    return std::unexpected(unscripted("reconcile_execution"));
  }
  Result<Json> execution_facts(const std::string&) override { return std::unexpected(unscripted("execution_facts")); }
  // The scoped and unscoped variants, classify_batch and classify_unscoped, are separate
  // overrides; scripting one leaves the other answering TEST_UNSCRIPTED.
  Result<ai::ClassifyRun> classify_batch(const std::vector<ai::ClassifyItem>&, const std::vector<ai::LabelRule>&,
                                         const std::optional<ai::Scope>&) override {
    return std::unexpected(unscripted("classify_batch"));
  }
  Result<std::vector<store::Commitment>> extract_commitments(const std::string&, const std::vector<ai::ThreadMessage>&,
                                                             const std::optional<ai::Scope>&) override {
    return std::unexpected(unscripted("extract_commitments"));
  }
  Result<ai::BackgroundClaim> claim_background_work(const std::string&, const std::vector<std::string>&) override {
    return std::unexpected(unscripted("claim_background_work"));
  }
  // Callers get an error here, never a null guard pointer.
  Result<std::shared_ptr<ai::MailboxScopeGuard>> mailbox_scope(const std::string&) override {
    return std::unexpected(unscripted("mailbox_scope"));
  }
  // Each step of the send path (confirm_draft, send_draft, check_send_scope,
  // reconcile_center_send, dispatched_draft) fails on its own. A send flow therefore needs every
  // step it reaches scripted.
  Result<std::string> confirm_draft(const ai::SendRequest&) override {
    return std::unexpected(unscripted("confirm_draft"));
  }
  Result<ai::BoundDispatch> send_draft(const ai::SendRequest&) override {
    return std::unexpected(unscripted("send_draft"));
  }
  Result<void> check_send_scope(const ai::BoundDispatch&) override {
    return std::unexpected(unscripted("check_send_scope"));
  }
  Result<void> reconcile_center_send(const std::string&, ai::DeliveryOutcome) override {
    return std::unexpected(unscripted("reconcile_center_send"));
  }
  Result<void> dispatched_draft(const ai::BoundDispatch&, ai::DeliveryOutcome) override {
    return std::unexpected(unscripted("dispatched_draft"));
  }
  // Returns true, so any availability check passes and the caller goes on to the operation itself,
  // which then reports whether it was scripted.
  bool is_available() override { return true; }
  Result<ai::ManagedStatus> managed_status() override { return std::unexpected(unscripted("managed_status")); }
  Result<std::vector<ai::MailDataDisclosure>> voice_disclosures() override {
    return std::unexpected(unscripted("voice_disclosures"));
  }
  Result<void> voice_start(const std::string&, const std::vector<std::string>&) override {
    return std::unexpected(unscripted("voice_start"));
  }
  Result<std::string> voice_finish(const std::string&) override { return std::unexpected(unscripted("voice_finish")); }
  // Void and empty, like login_cancel below, so cancellation paths run without any scripting.
  void voice_cancel(const std::string&) override {}
  Result<ai::AiConfig> model_config() override { return std::unexpected(unscripted("model_config")); }
  Result<ai::AiConfig> set_model_config(const ai::AiConfig&) override {
    return std::unexpected(unscripted("set_model_config"));
  }
  // Provider secrets and connection tests are separate overrides, even though both take a
  // SlotKind.
  Result<void> set_provider_secret(ai::SlotKind, const std::string&, const std::string&) override {
    return std::unexpected(unscripted("set_provider_secret"));
  }
  Result<ai::ConnectionTest> test_connection(ai::SlotKind, const ai::SlotConfig&) override {
    return std::unexpected(unscripted("test_connection"));
  }
  // login_start, logout and account_me all answer unscripted, so account flows need each one
  // scripted.
  Result<ai::LoginStart> login_start() override { return std::unexpected(unscripted("login_start")); }
  void login_cancel() override {}
  Result<void> logout() override { return std::unexpected(unscripted("logout")); }
  Result<ai::AccountProfile> account_me() override { return std::unexpected(unscripted("account_me")); }
  // Callers receive a null shared_ptr; overriding this is the only way to give a test a chat
  // runner.
  std::shared_ptr<AssistantChat> chat_runner() override { return nullptr; }
  Result<ai::SendDecision> approve_send(const ai::SendRequest&) override {
    return std::unexpected(unscripted("approve_send"));
  }
  Result<ai::AutonomyConfig> autonomy() override { return std::unexpected(unscripted("autonomy")); }
  Result<ai::AutonomyConfig> set_autonomy(const ai::AutonomyConfig&) override {
    return std::unexpected(unscripted("set_autonomy"));
  }
  Result<std::vector<ai::DraftView>> pending_drafts() override { return std::unexpected(unscripted("pending_drafts")); }
  Result<bool> discard_draft(const std::string&) override { return std::unexpected(unscripted("discard_draft")); }
  // The optional<bool> argument is ignored; every call answers unscripted, whatever it holds.
  Result<ai::TranslationAccess> translation_preference(std::optional<bool>) override {
    return std::unexpected(unscripted("translation_preference"));
  }
  Result<std::string> text_transform_unscoped(const ai::TextTask&) override {
    return std::unexpected(unscripted("text_transform_unscoped"));
  }
  Result<std::string> text_transform(const std::string&, const ai::TextTask&) override {
    return std::unexpected(unscripted("text_transform"));
  }
  Result<ai::ClassifyRun> classify_unscoped(const std::vector<ai::ClassifyItem>&,
                                            const std::vector<ai::LabelRule>&) override {
    return std::unexpected(unscripted("classify_unscoped"));
  }
  Result<ai::CorrectionResult> classify_correct(const ai::LabelCorrection&,
                                                const std::vector<ai::LabelCorrection>&) override {
    return std::unexpected(unscripted("classify_correct"));
  }
  Result<std::vector<ai::RuleSuggestion>> rule_suggestions(const std::vector<ai::SenderCorrections>&) override {
    return std::unexpected(unscripted("rule_suggestions"));
  }
  Result<ai::LabelRule> apply_rule_suggestion(const ai::RuleSuggestion&) override {
    return std::unexpected(unscripted("apply_rule_suggestion"));
  }
  // Returns the real built-in rule set from ai::seed_label_rules rather than an empty list.
  std::vector<ai::LabelRule> seed_rules() override { return ai::seed_label_rules(); }
  // The uint32_t argument is ignored along with the rows.
  Result<std::vector<ai::CleanupGroup>> cleanup_candidates(const std::vector<ai::CleanupRow>&, std::uint32_t) override {
    return std::unexpected(unscripted("cleanup_candidates"));
  }
  Result<ai::CleanupSummary> cleanup_summary(const std::vector<ai::CleanupGroup>&) override {
    return std::unexpected(unscripted("cleanup_summary"));
  }
  Result<ai::CleanupSplit> protected_keyword(const ai::CleanupRow&) override {
    return std::unexpected(unscripted("protected_keyword"));
  }
  Result<std::vector<ai::NotifyVerdict>> notify_filter(const std::vector<ai::NotifyCandidate>&,
                                                       ai::NotifyStrictness) override {
    return std::unexpected(unscripted("notify_filter"));
  }
  Result<std::vector<ai::NotifyVerdict>> notify_new_mail(const std::vector<ai::NotifyCandidate>&,
                                                         const std::vector<store::LabelRuleRow>&,
                                                         ai::NotifyStrictness) override {
    return std::unexpected(unscripted("notify_new_mail"));
  }
  // The getter and the setter are unscripted separately, so a test that sets a strictness must
  // script both to read it back.
  Result<ai::NotifyStrictness> notify_strictness() override { return std::unexpected(unscripted("notify_strictness")); }
  Result<ai::NotifyStrictness> set_notify_strictness(ai::NotifyStrictness) override {
    return std::unexpected(unscripted("set_notify_strictness"));
  }
  Result<ai::DigestResult> daily_digest(const ai::DigestInput&) override {
    return std::unexpected(unscripted("daily_digest"));
  }
  // Forwards items and the caller's now_secs unchanged to ai::follow_up_filter, so the test
  // chooses the time the filter sees.
  std::vector<ai::FollowUpCandidate> follow_up_candidates(const std::vector<ai::FollowUpItem>& items,
                                                          std::int64_t now_secs) override {
    return ai::follow_up_filter(items, now_secs);
  }
  // The result is exactly what ai::unsubscribe_filter returns for these rows.
  std::vector<ai::UnsubRow> unsubscribe_candidates(const std::vector<ai::UnsubRow>& rows) override {
    return ai::unsubscribe_filter(rows);
  }
  Result<ai::ThreadSummary> thread_summary(const std::string&, std::shared_ptr<ScopedMailAccess>) override {
    return std::unexpected(unscripted("thread_summary"));
  }
  // The unscoped commitment extraction is distinct from extract_commitments above and needs its
  // own script.
  Result<std::vector<store::Commitment>> extract_commitments_unscoped(const std::string&,
                                                                      const std::vector<ai::ThreadMessage>&) override {
    return std::unexpected(unscripted("extract_commitments_unscoped"));
  }
  // Returns nullopt. embed_batch, embed_query, semantic_search and merge_ranked still answer
  // unscripted if they are called anyway.
  std::optional<std::string> embedding_model() override { return std::nullopt; }
  Result<std::vector<std::vector<float>>> embed_batch(
      const std::vector<std::pair<std::string, std::string>>&) override {
    return std::unexpected(unscripted("embed_batch"));
  }
  Result<std::vector<float>> embed_query(const std::string&) override {
    return std::unexpected(unscripted("embed_query"));
  }
  Result<std::vector<ai::RankedHit>> semantic_search(const std::vector<float>&, const std::vector<ai::VectorEntry>&,
                                                     std::uint32_t) override {
    return std::unexpected(unscripted("semantic_search"));
  }
  Result<std::vector<ai::RankedHit>> merge_ranked(const std::vector<ai::RankedHit>&, const std::vector<ai::RankedHit>&,
                                                  double) override {
    return std::unexpected(unscripted("merge_ranked"));
  }
  // restore_settings discards its input and export_settings returns a default-constructed
  // AiSettings, so a restore followed by an export does not give the same settings back unless
  // both are overridden.
  void restore_settings(const ai::AiSettings&) override {}
  ai::AiSettings export_settings() override { return {}; }
  // All three string arguments are ignored; the answer is always the unscripted error.
  Result<ai::PhishReview> phish_review(const std::string&, const std::string&, const std::string&) override {
    return std::unexpected(unscripted("phish_review"));
  }
};

}  // namespace vyr::testing
