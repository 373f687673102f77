// AssistantHooks: the one interface through which the application reaches every assistant
// feature. The operations stand in a fixed order; the application holds one shared object for the
// life of the process and calls it from command handlers, blocking workers and background tasks at
// the same time.
//
// Every operation blocks its calling thread until it has its answer: the "slow" ones (model calls,
// account and managed-service requests, private stores) must be called from a blocking worker
// (the task executor of app/ai/host_task.hpp), never from a runtime task thread.
//
// Operations whose feature is not built in this object answer INTERNAL "not built yet"; they take
// their arguments as JSON until their feature gives them typed records.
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
#include "mail-ai/hooks/settings_types.hpp"
#include "mail-ai/journal/pending_drafts.hpp"
#include "mail-ai/managed/managed_status.hpp"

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

AiError not_built_yet();

}  // namespace ai

class AssistantHooks {
 public:
  using Json = json::Value;
  template <class T>
  using Result = std::expected<T, AiError>;

  virtual ~AssistantHooks() = default;

  /* 0 */ virtual void start_product_activity(const std::string& channel, const std::string& platform,
                                              const std::string& version);
  /* 1 */ virtual Result<void> install_host(const ai::HostConfig& config);
  /* 2 */ virtual Result<void> cancel_execution(const std::string& operation_id);
  /* 3 */ virtual Result<Json> reconcile_execution(const std::string& reference);
  /* 4 */ virtual Result<Json> execution_facts(const std::string& account_id);
  /* 5 */ virtual Result<Json> classify_batch(const Json& items, const Json& rules,
                                              const std::optional<ai::Scope>& initiating);
  /* 6 */ virtual Result<Json> extract_commitments(const std::string& contact, const Json& thread,
                                                   const std::optional<ai::Scope>& initiating);
  /* 7 */ virtual Result<ai::BackgroundClaim> claim_background_work(const std::string& account_id,
                                                                    const std::vector<std::string>& message_ids);
  /* 8 */ virtual Result<std::shared_ptr<ai::MailboxScopeGuard>> mailbox_scope(const std::string& account_id);
  /* 9 */ virtual Result<std::string> confirm_draft(const Json& request);
  /* 10 */ virtual Result<Json> send_draft(const Json& request);
  /* 11 */ virtual Result<void> check_send_scope(const Json& bound);
  /* 12 */ virtual Result<void> reconcile_center_send(const std::string& reference, const Json& outcome);
  /* 13 */ virtual Result<void> dispatched_draft(const Json& bound, const Json& outcome);
  /* 14 */ virtual bool is_available();
  /* 15 */ virtual Result<ai::ManagedStatus> managed_status();
  /* 16 */ virtual Result<std::vector<ai::MailDataDisclosure>> voice_disclosures();
  /* 17 */ virtual Result<void> voice_start(const std::string& id, const std::vector<std::string>& reviews);
  /* 18 */ virtual Result<std::string> voice_finish(const std::string& id);
  /* 19 */ virtual void voice_cancel(const std::string& id);
  /* 20 */ virtual Result<ai::AiConfig> model_config();
  /* 21 */ virtual Result<ai::AiConfig> set_model_config(const ai::AiConfig& config);
  /* 22 */ virtual Result<void> set_provider_secret(ai::SlotKind slot, const std::string& provider_id,
                                                    const std::string& secret);
  /* 23 */ virtual Result<ai::ConnectionTest> test_connection(ai::SlotKind slot, const ai::SlotConfig& config);
  /* 24 */ virtual Result<Json> login_start();
  /* 25 */ virtual void login_cancel();
  /* 26 */ virtual Result<void> logout();
  /* 27 */ virtual Result<Json> account_me();
  /* 28 */ virtual std::shared_ptr<AssistantChat> chat_runner();
  /* 29 */ virtual Result<Json> approve_send(const Json& request);
  /* 30 */ virtual Result<ai::AutonomyConfig> autonomy();
  /* 31 */ virtual Result<ai::AutonomyConfig> set_autonomy(const ai::AutonomyConfig& config);
  /* 32 */ virtual Result<std::vector<ai::DraftView>> pending_drafts();
  /* 33 */ virtual Result<bool> discard_draft(const std::string& draft_id);
  /* 34 */ virtual Result<Json> translation_preference(std::optional<bool> enabled);
  /* 35 */ virtual Result<std::string> text_transform_unscoped(const Json& task);
  /* 36 */ virtual Result<std::string> text_transform(const std::string& mailbox, const Json& task);
  /* 37 */ virtual Result<Json> classify_unscoped(const Json& items, const Json& rules);
  /* 38 */ virtual Result<Json> classify_correct(const Json& correction, const Json& corrections);
  /* 39 */ virtual Result<Json> rule_suggestions(const Json& senders);
  /* 40 */ virtual Result<Json> apply_rule_suggestion(const Json& suggestion);
  /* 41 */ virtual Result<Json> seed_rules();
  /* 42 */ virtual Result<Json> cleanup_candidates(const Json& rows, std::uint32_t min_count);
  /* 43 */ virtual Result<Json> cleanup_summary(const Json& groups);
  /* 44 */ virtual Result<Json> protected_keyword(const Json& row);
  /* 45 */ virtual Result<Json> notify_filter(const Json& candidates, ai::NotifyStrictness strictness);
  /* 46 */ virtual Result<Json> notify_new_mail(const Json& candidates, const Json& rules,
                                                ai::NotifyStrictness strictness);
  /* 47 */ virtual Result<ai::NotifyStrictness> notify_strictness();
  /* 48 */ virtual Result<ai::NotifyStrictness> set_notify_strictness(ai::NotifyStrictness value);
  /* 49 */ virtual Result<Json> daily_digest(const Json& input);
  /* 50 */ virtual Result<Json> follow_up_candidates(const Json& items, std::int64_t now_secs);
  /* 51 */ virtual Result<Json> unsubscribe_candidates(const Json& items);
  /* 52 */ virtual Result<Json> thread_summary(const std::string& anchor_id, std::shared_ptr<ScopedMailAccess> access);
  /* 53 */ virtual Result<Json> extract_commitments_unscoped(const std::string& contact, const Json& thread);
  /* 54 */ virtual std::optional<std::string> embedding_model();
  /* 55 */ virtual Result<Json> embed_batch(const Json& items);
  /* 56 */ virtual Result<std::vector<float>> embed_query(const std::string& text);
  /* 57 */ virtual Result<Json> semantic_search(const std::vector<float>& query, const Json& entries,
                                                std::uint32_t limit);
  /* 58 */ virtual Result<Json> merge_ranked(const Json& first, const Json& second, double k);
  /* 59 */ virtual void restore_settings(const ai::AiSettings& settings);
  /* 60 */ virtual ai::AiSettings export_settings();
  /* 61 */ virtual Result<Json> phish_review(const std::string& message_id, const std::string& subject,
                                             const std::string& body);
};

}  // namespace vyr
