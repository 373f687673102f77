// MailAiHooks: the assistant hooks object. Holds every piece of live assistant state (account
// origin and session, execution registry and epoch, credentials, transports, model configuration,
// autonomy, strictness, glossary, private stores, chat) and implements the operations of
// AssistantHooks that belong to it; the others answer "not built yet" through the interface.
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

namespace vyr::ai {

struct HooksInputs {
  std::string account_origin;                          // validated; no trailing "/"
  std::shared_ptr<HttpTransport> transport;            // account and managed-service calls
  std::shared_ptr<HttpTransport> activity_transport;   // product activity and reconciliation
  std::shared_ptr<const SecretAccess> credentials;     // provider keys and the stored session
  corehost::SpawnOptions spawn;                        // where the core is found (tests set it)
  std::string probe_origin = "https://core-probe.invalid";
  const Clock* clock = &Clock::system();
};

class MailAiHooks : public AssistantHooks {
 public:
  explicit MailAiHooks(HooksInputs inputs);

  Result<void> install_host(const HostConfig& config) override;
  Result<void> cancel_execution(const std::string& operation_id) override;
  Result<Json> reconcile_execution(const std::string& reference) override;
  Result<Json> execution_facts(const std::string& account_id) override;
  Result<BackgroundClaim> claim_background_work(const std::string& account_id,
                                                const std::vector<std::string>& message_ids) override;
  Result<std::shared_ptr<MailboxScopeGuard>> mailbox_scope(const std::string& account_id) override;
  Result<ManagedStatus> managed_status() override;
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
  Result<NotifyStrictness> notify_strictness() override;
  Result<NotifyStrictness> set_notify_strictness(NotifyStrictness value) override;
  void restore_settings(const AiSettings& settings) override;
  AiSettings export_settings() override;

  // Shared routines of the object.
  Result<SlotConfig> summarizer_slot();
  void bump_execution_epoch();
  // Sets the chat slot once; false when it was set already.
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
};

// The rules a model configuration must meet; the first broken one decides the error.
std::expected<void, AiError> validate_model_config(const AiConfig& config);

}  // namespace vyr::ai
