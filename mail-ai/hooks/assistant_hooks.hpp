// AssistantHooks: the one interface through which the application reaches every assistant
// feature. The operations stand in a fixed order; the application holds one shared object for the
// life of the process and calls it from command handlers, blocking workers and background tasks at
// the same time.
//
// Every operation blocks its calling thread until it has its answer: the "slow" ones (model calls,
// account and managed-service requests, private stores) must be called from a blocking worker
// (the task executor of app/ai/host_task.hpp), never from a runtime task thread.
//
// The application's implementation is ai::MailAiHooks; tests stand in for it with doubles.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/common/json.hpp"
#include "libs/mail-core/error/app_error.hpp"
#include "mail-ai/background/background_scope.hpp"
#include "mail-ai/calls/call_preparation.hpp"
#include "mail-ai/classify/classify_messages.hpp"
#include "mail-ai/classify/label_types.hpp"
#include "mail-ai/cleanup/cleanup.hpp"
#include "mail-ai/commitments/commitment_extraction.hpp"
#include "mail-ai/digest/digest_types.hpp"
#include "mail-ai/hooks/settings_types.hpp"
#include "mail-ai/journal/pending_drafts.hpp"
#include "mail-ai/managed/managed_status.hpp"
#include "mail-ai/session/account_records.hpp"
#include "mail-ai/text/text_task.hpp"
#include "mail-ai/notify/notify_filter.hpp"
#include "mail-ai/phish/phish_review.hpp"
#include "mail-ai/send/send_types.hpp"
#include "mail-ai/search/semantic_ranking.hpp"

namespace vyr {

class AssistantChat;      // the mailbox chat runner
class ScopedMailAccess;   // read access to one mailbox, built per call by the application

namespace ai {

// The application's side of an installation: where the private folder goes, the environment
// that names the private database, and the mailbox directory.
struct HostConfig {
  std::filesystem::path data_dir;
  std::string environment;
  std::shared_ptr<const MailboxDirectory> mailboxes;
};

// Slot of the model configuration as the commands name it.
enum class SlotKind : std::uint8_t { Assistant = 0, Summarizer = 1, Embedding = 2 };
std::string_view slot_kind_name(SlotKind slot);
std::optional<SlotKind> slot_kind_from_name(std::string_view name);

struct ConnectionTest {
  bool ok = false;
  std::uint64_t latency_ms = 0;
  std::string detail;
  json::Ordered to_json() const;  // {"ok", "latencyMs", "detail"}
};

// Holds one execution registered for a mailbox; results are committed only while it is valid.
class MailboxScopeGuard {
 public:
  explicit MailboxScopeGuard(std::shared_ptr<Execution> execution) : execution_(std::move(execution)) {}
  // AI_CANCELLED "Execution revoked" once the execution's gate fails.
  std::expected<Scope, AiError> scope() const;
  // Runs `step` under the execution gate while the execution passes it; otherwise AI_CANCELLED
  // "Domain result belongs to a revoked execution" and the step does not run.
  std::expected<json::Value, AiError> commit(const std::function<std::expected<json::Value, AiError>()>& step) const;
  std::expected<json::Value, AiError> commit_for(const std::string& /*ignored*/,
                                                 const std::function<std::expected<json::Value, AiError>()>& step) const {
    return commit(step);
  }
  const std::shared_ptr<Execution>& execution() const { return execution_; }

 private:
  std::shared_ptr<Execution> execution_;
};

struct BackgroundClaim {
  std::vector<std::string> claimed;
  std::shared_ptr<BackgroundScope> scope;
};

}  // namespace ai

class AssistantHooks {
 public:
  using Json = json::Value;
  template <class T>
  using Result = std::expected<T, AiError>;

  virtual ~AssistantHooks() = default;

  /* 0 */ virtual void start_product_activity(const std::string& channel, const std::string& platform,
                                              const std::string& version) = 0;
  /* 1 */ virtual Result<void> install_host(const ai::HostConfig& config) = 0;
  /* 2 */ virtual Result<bool> cancel_execution(const std::string& operation_id) = 0;
  /* 3 */ virtual Result<Json> reconcile_execution(const std::string& reference) = 0;
  /* 4 */ virtual Result<Json> execution_facts(const std::string& account_id) = 0;
  /* 5 */ virtual Result<ai::ClassifyRun> classify_batch(const std::vector<ai::ClassifyItem>& items,
                                                         const std::vector<ai::LabelRule>& rules,
                                                         const std::optional<ai::Scope>& initiating) = 0;
  /* 6 */ virtual Result<std::vector<store::Commitment>> extract_commitments(
      const std::string& contact, const std::vector<ai::ThreadMessage>& thread, const std::optional<ai::Scope>& initiating) = 0;
  /* 7 */ virtual Result<ai::BackgroundClaim> claim_background_work(const std::string& account_id,
                                                                    const std::vector<std::string>& message_ids) = 0;
  /* 8 */ virtual Result<std::shared_ptr<ai::MailboxScopeGuard>> mailbox_scope(const std::string& account_id) = 0;
  /* 9 */ virtual Result<std::string> confirm_draft(const ai::SendRequest& request) = 0;
  /* 10 */ virtual Result<ai::BoundDispatch> send_draft(const ai::SendRequest& request) = 0;
  /* 11 */ virtual Result<void> check_send_scope(const ai::BoundDispatch& bound) = 0;
  // Books a reconciled outcome of a send by its reference ("center-" or "smtp-").
  /* 12 */ virtual Result<void> reconcile_center_send(const std::string& reference, ai::DeliveryOutcome outcome) = 0;
  /* 13 */ virtual Result<void> dispatched_draft(const ai::BoundDispatch& bound, ai::DeliveryOutcome outcome) = 0;
  /* 14 */ virtual bool is_available() = 0;
  /* 15 */ virtual Result<ai::ManagedStatus> managed_status() = 0;
  /* 16 */ virtual Result<std::vector<ai::MailDataDisclosure>> voice_disclosures() = 0;
  /* 17 */ virtual Result<void> voice_start(const std::string& id, const std::vector<std::string>& reviews) = 0;
  /* 18 */ virtual Result<std::string> voice_finish(const std::string& id) = 0;
  /* 19 */ virtual void voice_cancel(const std::string& id) = 0;
  /* 20 */ virtual Result<ai::AiConfig> model_config() = 0;
  /* 21 */ virtual Result<ai::AiConfig> set_model_config(const ai::AiConfig& config) = 0;
  /* 22 */ virtual Result<void> set_provider_secret(ai::SlotKind slot, const std::string& provider_id,
                                                    const std::string& secret) = 0;
  /* 23 */ virtual Result<ai::ConnectionTest> test_connection(ai::SlotKind slot, const ai::SlotConfig& config) = 0;
  /* 24 */ virtual Result<ai::LoginStart> login_start() = 0;
  /* 25 */ virtual void login_cancel() = 0;
  /* 26 */ virtual Result<void> logout() = 0;
  /* 27 */ virtual Result<ai::AccountProfile> account_me() = 0;
  /* 28 */ virtual std::shared_ptr<AssistantChat> chat_runner() = 0;
  /* 29 */ virtual Result<ai::SendDecision> approve_send(const ai::SendRequest& request) = 0;
  /* 30 */ virtual Result<ai::AutonomyConfig> autonomy() = 0;
  /* 31 */ virtual Result<ai::AutonomyConfig> set_autonomy(const ai::AutonomyConfig& config) = 0;
  /* 32 */ virtual Result<std::vector<ai::DraftView>> pending_drafts() = 0;
  /* 33 */ virtual Result<bool> discard_draft(const std::string& draft_id) = 0;
  /* 34 */ virtual Result<ai::TranslationAccess> translation_preference(std::optional<bool> enabled) = 0;
  /* 35 */ virtual Result<std::string> text_transform_unscoped(const ai::TextTask& task) = 0;
  /* 36 */ virtual Result<std::string> text_transform(const std::string& mailbox, const ai::TextTask& task) = 0;
  /* 37 */ virtual Result<ai::ClassifyRun> classify_unscoped(const std::vector<ai::ClassifyItem>& items,
                                                             const std::vector<ai::LabelRule>& rules) = 0;
  /* 38 */ virtual Result<ai::CorrectionResult> classify_correct(const ai::LabelCorrection& correction,
                                                                 const std::vector<ai::LabelCorrection>& corrections) = 0;
  /* 39 */ virtual Result<std::vector<ai::RuleSuggestion>> rule_suggestions(
      const std::vector<ai::SenderCorrections>& senders) = 0;
  /* 40 */ virtual Result<ai::LabelRule> apply_rule_suggestion(const ai::RuleSuggestion& suggestion) = 0;
  // The built-in label rules (the same table whatever the object's state).
  /* 41 */ virtual std::vector<ai::LabelRule> seed_rules() = 0;
  /* 42 */ virtual Result<std::vector<ai::CleanupGroup>> cleanup_candidates(const std::vector<ai::CleanupRow>& rows,
                                                                           std::uint32_t min_count) = 0;
  /* 43 */ virtual Result<ai::CleanupSummary> cleanup_summary(const std::vector<ai::CleanupGroup>& groups) = 0;
  /* 44 */ virtual Result<ai::CleanupSplit> protected_keyword(const ai::CleanupRow& row) = 0;
  /* 45 */ virtual Result<std::vector<ai::NotifyVerdict>> notify_filter(const std::vector<ai::NotifyCandidate>& candidates,
                                                                      ai::NotifyStrictness strictness) = 0;
  /* 46 */ virtual Result<std::vector<ai::NotifyVerdict>> notify_new_mail(
      const std::vector<ai::NotifyCandidate>& candidates, const std::vector<store::LabelRuleRow>& rules,
      ai::NotifyStrictness strictness) = 0;
  /* 47 */ virtual Result<ai::NotifyStrictness> notify_strictness() = 0;
  /* 48 */ virtual Result<ai::NotifyStrictness> set_notify_strictness(ai::NotifyStrictness value) = 0;
  /* 49 */ virtual Result<ai::DigestResult> daily_digest(const ai::DigestInput& input) = 0;
  // The two filters are pure and never fail (ai::follow_up_filter, ai::unsubscribe_filter).
  /* 50 */ virtual std::vector<ai::FollowUpCandidate> follow_up_candidates(const std::vector<ai::FollowUpItem>& items,
                                                                          std::int64_t now_secs) = 0;
  /* 51 */ virtual std::vector<ai::UnsubRow> unsubscribe_candidates(const std::vector<ai::UnsubRow>& rows) = 0;
  /* 52 */ virtual Result<ai::ThreadSummary> thread_summary(const std::string& anchor_id,
                                                            std::shared_ptr<ScopedMailAccess> access) = 0;
  /* 53 */ virtual Result<std::vector<store::Commitment>> extract_commitments_unscoped(
      const std::string& contact, const std::vector<ai::ThreadMessage>& thread) = 0;
  /* 54 */ virtual std::optional<std::string> embedding_model() = 0;
  // (id, text) pairs -> one vector per text.
  /* 55 */ virtual Result<std::vector<std::vector<float>>> embed_batch(
      const std::vector<std::pair<std::string, std::string>>& items) = 0;
  /* 56 */ virtual Result<std::vector<float>> embed_query(const std::string& text) = 0;
  /* 57 */ virtual Result<std::vector<ai::RankedHit>> semantic_search(const std::vector<float>& query,
                                                                     const std::vector<ai::VectorEntry>& entries,
                                                                     std::uint32_t limit) = 0;
  /* 58 */ virtual Result<std::vector<ai::RankedHit>> merge_ranked(const std::vector<ai::RankedHit>& first,
                                                                  const std::vector<ai::RankedHit>& second, double k) = 0;
  /* 59 */ virtual void restore_settings(const ai::AiSettings& settings) = 0;
  /* 60 */ virtual ai::AiSettings export_settings() = 0;
  /* 61 */ virtual Result<ai::PhishReview> phish_review(const std::string& message_id, const std::string& subject,
                                                     const std::string& body) = 0;
};

}  // namespace vyr
