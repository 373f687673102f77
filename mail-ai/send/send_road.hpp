// The send road of assistant drafts inside the hooks object: confirmation tokens, approval,
// binding a send to an execution with its durable dispatch fact, the scope check before the
// network send, and booking the outcome (also one found later by reconciliation).
//
//   SendRoad road(deps);
//   auto token = road.confirm(request);           // the user reviewed the draft
//   auto decision = road.approve(request);        // approved / requireHuman / blocked
//   auto bound = road.bind(request);              // fact "dispatched"; a human token is spent
//   ... network send ...
//   road.book(*bound, DeliveryOutcome::Sent);     // "succeeded"; the pending draft is deleted
//
// Every operation runs on its calling thread. The three tables (confirmation tokens, bound
// executions, dispatched facts) live for the process; nothing of them is persisted: the journal
// fact is what keeps a draft from being sent twice, also across a restart.
//
// Lock order: execution gate -> confirmation registry; execution gate -> dispatched table -> send
// registry; execution gate -> session -> journal. The registry lock of a human approval is held
// over its gate, principal and digest checks (which read the session). No lock is held across a
// network call; a poisoned lock of a table, a gate or the session answers AI_SEND_SCOPE.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "libs/common/clock.hpp"
#include "libs/common/marked_mutex.hpp"
#include "mail-ai/execution/execution.hpp"
#include "mail-ai/hooks/settings_types.hpp"
#include "mail-ai/journal/pending_drafts.hpp"
#include "mail-ai/send/send_types.hpp"

namespace vyr::ai {

// One entry of the assistant's activity log written by the send road (never redacted).
struct SendActivity {
  std::string operation;  // "ai_send_draft:" + step
  std::string message;    // send_activity_message
  std::int64_t time_ms = 0;
  std::uint32_t characters = 0;
  bool redacted = false;
  std::uint8_t kind = 0;  // 5 auto, 6 human, 7 blocked
};

struct SendRoadDeps {
  HostState* host = nullptr;
  std::shared_ptr<PendingDraftStore> drafts;
  // A copy of the autonomy policy; none when its lock is poisoned.
  std::function<std::optional<AutonomyConfig>()> autonomy;
  const Clock* clock = &Clock::system();
  // Where activity entries go; unset: they are dropped.
  std::function<void(SendActivity)> activity;
};

class SendRoad {
 public:
  explicit SendRoad(SendRoadDeps deps) : deps_(std::move(deps)) {}

  std::expected<std::string, AiError> confirm(const SendRequest& request);
  std::expected<SendDecision, AiError> approve(const SendRequest& request);
  std::expected<BoundDispatch, AiError> bind(const SendRequest& request);
  std::expected<void, AiError> check_scope(const BoundDispatch& bound);
  std::expected<void, AiError> book(const BoundDispatch& bound, DeliveryOutcome outcome);
  // The outcome of a send ("center-" or "smtp-" reference) found by reconciliation; only while
  // the account that sent it is signed in.
  std::expected<void, AiError> reconcile(const std::string& reference, DeliveryOutcome outcome);

  // Marks the three table locks as broken, as an operation that failed while holding them would.
  void mark_locks_broken();

 private:
  struct PendingConfirmation {
    std::string request_digest;
    std::string draft_digest;
    std::shared_ptr<Execution> execution;
  };

  std::expected<OwnedDraft, AiError> load_send_draft(const SendRequest& request);
  std::expected<void, AiError> register_confirmation(const std::string& token, PendingConfirmation entry);
  std::expected<std::shared_ptr<Execution>, AiError> register_send_execution(const std::string& account_id);
  std::expected<SendDecision, AiError> approve_by_token(const SendRequest& request, const OwnedDraft& owned);
  SendDecision approve_by_policy(const SendRequest& request, const OwnedDraft& owned);
  // The signed-in account's user id; NEEDS_REAUTH when nobody is signed in, AI_SEND_SCOPE for a
  // poisoned session lock.
  std::expected<std::string, AiError> signed_in_user();
  // Records the outcome; after "succeeded" deletes the pending draft `draft_id` (when given).
  std::expected<void, AiError> book_fact(FactRecord fact, DeliveryOutcome outcome, const AiError& refused,
                                         const std::optional<std::string>& draft_id);
  void record_activity(const SendRequest& request, std::string_view step, ApprovalAudit audit);

  SendRoadDeps deps_;
  MarkedMutex<std::map<std::string, PendingConfirmation>> confirmations_;     // token -> confirmation
  MarkedMutex<std::map<std::string, std::shared_ptr<Execution>>> sends_;      // reference -> execution
  MarkedMutex<std::map<std::string, FactRecord>> dispatched_;                 // reference -> fact copy
};

// The refusal texts of the road.
AiError send_scope_error();        // AI_SEND_SCOPE "发送账号、草稿或批准版本已失效"
AiError send_needs_sign_in();      // NEEDS_REAUTH: sending an assistant draft needs a signed-in account

}  // namespace vyr::ai
