// MailAiHooks: the assistant hooks object. Holds every piece of live assistant state (account
// origin and session, execution registry and epoch, credentials, transports, model configuration,
// autonomy, strictness, glossary, private stores, the voice capture slot, chat) and implements
// every operation of AssistantHooks, each through the service of its feature.
//
// Lock order: model configuration -> execution gate -> cancel registry -> calls -> operation;
// execution gate -> session; execution gate -> journal. The setting locks (configuration,
// autonomy, strictness, glossary) are held only for a copy or a replacement, one at a time.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "libs/common/marked_mutex.hpp"
#include "mail-ai/account/account.hpp"
#include "mail-ai/hooks/assistant_hooks.hpp"
#include "mail-ai/session/account_session.hpp"
#include "mail-ai/text/text_task.hpp"
#include "mail-ai/privacy/activity_log.hpp"
#include "mail-ai/send/send_road.hpp"

namespace vyr::voice {
class AudioInput;
class VoiceService;
}  // namespace vyr::voice

namespace vyr::ai {

struct HooksInputs {
  std::string account_origin;                          // validated; no trailing "/"
  std::shared_ptr<HttpTransport> transport;            // account and managed-service calls
  std::shared_ptr<HttpTransport> activity_transport;   // product activity and reconciliation
  std::shared_ptr<const SecretAccess> credentials;     // provider keys and the stored session
  corehost::SpawnOptions spawn;                        // where the core is found (tests set it)
  std::string probe_origin = "https://core-probe.invalid";
  const Clock* clock = &Clock::system();
  std::shared_ptr<voice::AudioInput> audio;            // the microphone; PortAudio's default input when null
};

class MailAiHooks : public AssistantHooks {
 public:
  explicit MailAiHooks(HooksInputs inputs);
  ~MailAiHooks() override;

  Result<void> install_host(const HostConfig& config) override;
  Result<bool> cancel_execution(const std::string& operation_id) override;
  Result<Json> reconcile_execution(const std::string& reference) override;
  Result<Json> execution_facts(const std::string& account_id) override;
  Result<BackgroundClaim> claim_background_work(const std::string& account_id,
                                                const std::vector<std::string>& message_ids) override;
  Result<std::shared_ptr<MailboxScopeGuard>> mailbox_scope(const std::string& account_id) override;
  Result<std::vector<store::Commitment>> extract_commitments(const std::string& contact,
                                                             const std::vector<ThreadMessage>& thread,
                                                             const std::optional<Scope>& initiating) override;
  Result<std::vector<store::Commitment>> extract_commitments_unscoped(const std::string& contact,
                                                                      const std::vector<ThreadMessage>& thread) override;
  Result<ManagedStatus> managed_status() override;
  // Voice dictation through the one capture service, which records into the voice capture slot.
  Result<std::vector<MailDataDisclosure>> voice_disclosures() override;
  Result<void> voice_start(const std::string& id, const std::vector<std::string>& reviews) override;
  Result<std::string> voice_finish(const std::string& id) override;
  void voice_cancel(const std::string& id) override;
  Result<AiConfig> model_config() override;
  Result<AiConfig> set_model_config(const AiConfig& config) override;
  Result<void> set_provider_secret(SlotKind slot, const std::string& provider_id, const std::string& secret) override;
  Result<ConnectionTest> test_connection(SlotKind slot, const SlotConfig& config) override;
  std::shared_ptr<AssistantChat> chat_runner() override;
  bool is_available() override { return available_.load(); }
  // The application could not install the host (core missing or broken): it runs on without
  // the assistant, and says so through is_available.
  void mark_unavailable() { available_.store(false); }
  Result<AutonomyConfig> autonomy() override;
  Result<AutonomyConfig> set_autonomy(const AutonomyConfig& config) override;
  Result<std::vector<DraftView>> pending_drafts() override;
  Result<bool> discard_draft(const std::string& draft_id) override;
  Result<std::string> confirm_draft(const SendRequest& request) override;
  Result<SendDecision> approve_send(const SendRequest& request) override;
  Result<BoundDispatch> send_draft(const SendRequest& request) override;
  Result<void> check_send_scope(const BoundDispatch& bound) override;
  Result<void> dispatched_draft(const BoundDispatch& bound, DeliveryOutcome outcome) override;
  Result<void> reconcile_center_send(const std::string& reference, DeliveryOutcome outcome) override;
  SendRoad& send_road() { return *send_; }
  Result<NotifyStrictness> notify_strictness() override;
  Result<NotifyStrictness> set_notify_strictness(NotifyStrictness value) override;
  Result<std::vector<std::vector<float>>> embed_batch(
      const std::vector<std::pair<std::string, std::string>>& items) override;
  Result<std::vector<float>> embed_query(const std::string& text) override;
  Result<std::vector<RankedHit>> semantic_search(const std::vector<float>& query,
                                                 const std::vector<VectorEntry>& entries, std::uint32_t limit) override;
  Result<std::vector<RankedHit>> merge_ranked(const std::vector<RankedHit>& first,
                                              const std::vector<RankedHit>& second, double k) override;
  void restore_settings(const AiSettings& settings) override;
  AiSettings export_settings() override;
  Result<LoginStart> login_start() override;
  void login_cancel() override;
  Result<void> logout() override;
  Result<AccountProfile> account_me() override;
  void start_product_activity(const std::string& channel, const std::string& platform,
                              const std::string& version) override;
  Result<TranslationAccess> translation_preference(std::optional<bool> enabled) override;
  Result<std::string> text_transform_unscoped(const TextTask& task) override;
  Result<std::string> text_transform(const std::string& mailbox, const TextTask& task) override;

  // The voice capture slot: at most one dictation, emptied by sign-in start and sign-out.
  std::shared_ptr<voice::VoiceSlot> voice_slot() const;
  // Account and text state (tests replace the sleeper, the spawner and the completion).
  struct SessionFeatures {
    AccountState account;
    std::shared_ptr<std::atomic<std::uint64_t>> translation_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    TextCompletion text_completion = run_text_completion;
  };
  SessionFeatures& session_features() { return session_features_; }
  Result<std::vector<CleanupGroup>> cleanup_candidates(const std::vector<CleanupRow>& rows,
                                                       std::uint32_t min_count) override;
  Result<CleanupSummary> cleanup_summary(const std::vector<CleanupGroup>& groups) override;
  Result<CleanupSplit> protected_keyword(const CleanupRow& row) override;
  Result<std::vector<NotifyVerdict>> notify_filter(const std::vector<NotifyCandidate>& candidates,
                                                   NotifyStrictness strictness) override;
  Result<std::vector<NotifyVerdict>> notify_new_mail(const std::vector<NotifyCandidate>& candidates,
                                                     const std::vector<store::LabelRuleRow>& rules,
                                                     NotifyStrictness strictness) override;
  Result<PhishReview> phish_review(const std::string& message_id, const std::string& subject,
                                   const std::string& body) override;

  // Seams of the notification filter and the phishing review, installed once at start-up before
  // any of their operations runs: the label-rule classifier of the new-mail step and the activity
  // log the review writes its verdict to.
  struct MailChecks {
    LabelRuleClassifier classify_by_rules;
    ActivityRecorder record_activity;
  };
  void set_mail_checks(MailChecks checks) { mail_checks_ = std::move(checks); }
  // Digest of unread mail and thread summary (mail-ai/digest).
  Result<DigestResult> daily_digest(const DigestInput& input) override;
  Result<ThreadSummary> thread_summary(const std::string& anchor_id, std::shared_ptr<ScopedMailAccess> access) override;
  Result<ClassifyRun> classify_batch(const std::vector<ClassifyItem>& items, const std::vector<LabelRule>& rules,
                                     const std::optional<Scope>& initiating) override;
  Result<ClassifyRun> classify_unscoped(const std::vector<ClassifyItem>& items,
                                       const std::vector<LabelRule>& rules) override;
  Result<CorrectionResult> classify_correct(const LabelCorrection& correction,
                                            const std::vector<LabelCorrection>& corrections) override;
  Result<std::vector<RuleSuggestion>> rule_suggestions(const std::vector<SenderCorrections>& senders) override;
  Result<LabelRule> apply_rule_suggestion(const RuleSuggestion& suggestion) override;
  std::vector<LabelRule> seed_rules() override;
  // Suggestion filters (pure; never fail).
  std::vector<FollowUpCandidate> follow_up_candidates(const std::vector<FollowUpItem>& items,
                                                      std::int64_t now_secs) override;
  std::vector<UnsubRow> unsubscribe_candidates(const std::vector<UnsubRow>& rows) override;
  // No local embedding model is offered: always none.
  std::optional<std::string> embedding_model() override { return std::nullopt; }

  // The activity log of the operations that read mail, and how an entry is added to it.
  ActivityLog& activity_log() { return *activity_.log; }
  void record_activity(std::uint8_t kind, std::string_view operation, std::uint64_t amount, std::string message);

  // Shared routines of the object.
  Result<SlotConfig> summarizer_slot();
  void bump_execution_epoch();
  // Sets the chat slot once; false when it was set already (chat_runner sets the default chat
  // on first use).
  bool set_chat(std::shared_ptr<AssistantChat> chat);

  HostState& host() { return host_; }
  const std::string& account_origin() const { return origin_; }
  // What call preparation reads of this object.
  CallHost call_host() const;
  std::shared_ptr<PendingDraftStore> draft_store() const { return drafts_; }
  std::shared_ptr<MarkedMutex<AiConfig>> config_cell() const { return config_; }
  std::shared_ptr<std::mutex> refresh_lock() const { return refresh_lock_; }
  std::shared_ptr<const AccountContext> account_context() const { return account_; }
  // Marks a setting lock as broken, as an operation that failed while holding it would (tests).
  void mark_setting_locks_broken();

 private:
  std::string origin_;
  HostState host_;
  std::shared_ptr<HttpTransport> transport_;
  std::shared_ptr<HttpTransport> activity_transport_;
  std::shared_ptr<const SecretAccess> credentials_;
  std::shared_ptr<const AccountContext> account_;
  std::shared_ptr<std::mutex> refresh_lock_ = std::make_shared<std::mutex>();  // the account lock
  corehost::SpawnOptions spawn_;
  std::string probe_origin_;
  std::shared_ptr<MarkedMutex<AiConfig>> config_ = std::make_shared<MarkedMutex<AiConfig>>();
  MarkedMutex<AutonomyConfig> autonomy_;
  MarkedMutex<NotifyStrictness> strictness_{NotifyStrictness::Smart};
  MarkedMutex<std::vector<GlossaryTerm>> glossary_;
  std::shared_ptr<PendingDraftStore> drafts_ = std::make_shared<PendingDraftStore>();
  std::atomic<bool> available_{true};
  std::mutex chat_mu_;
  std::shared_ptr<AssistantChat> chat_;
  mutable std::mutex directory_mu_;
  std::shared_ptr<const MailboxDirectory> directory_;
  SessionFeatures session_features_;
  AccountHost account_host();
  TextHost text_host();
  MailChecks mail_checks_;
  struct {
    std::shared_ptr<ActivityLog> log = std::make_shared<ActivityLog>();
    const Clock* clock = &Clock::system();  // the entries' time source
  } activity_;
  std::unique_ptr<SendRoad> send_;  // confirmation, approval, binding and booking of draft sends
  std::shared_ptr<voice::VoiceService> voice_;  // recording and upload; owns the voice capture slot
};

// The rules a model configuration must meet; the first broken one decides the error.
std::expected<void, AiError> validate_model_config(const AiConfig& config);

}  // namespace vyr::ai
