#include "mail-ai/send/send_road.hpp"

#include <algorithm>

#include "libs/common/ascii.hpp"
#include "libs/common/utf8.hpp"
#include "libs/common/uuid.hpp"
#include "libs/mail-smtp/address_list.hpp"

namespace vyr::ai {
namespace {

AiError err(std::string code, std::string message) { return AiError{std::move(code), std::move(message)}; }
AiError host_missing() { return err("AI_HOST", "AI host installation is not configured"); }
AiError draft_missing() { return err("AI_DRAFT_MISSING", "草稿不存在、已丢弃或不属于当前账号"); }
AiError already_dispatched_at_confirm() { return err("AI_SEND_ALREADY_DISPATCHED", "发送已派发，请核对回执与发件箱，勿重发"); }
AiError already_dispatched_at_bind() { return err("AI_SEND_ALREADY_DISPATCHED", "发送已派发或结果未知，请查询回执，勿重发"); }

std::string mailbox_resource(std::string_view account_id) { return "mailbox:" + std::string(account_id); }

// A local send that failed before the server took the message may be bound again (as its next
// attempt); every other earlier fact of the reference blocks a new send.
bool blocks_new_send(const FactRecord& fact) { return !(fact.kind == "smtp" && fact.state == FactState::Failed); }

}  // namespace

AiError send_scope_error() { return err("AI_SEND_SCOPE", "发送账号、草稿或批准版本已失效"); }
// Drafts made while nobody is signed in belong to the installation, and a signed-in account never
// sees them: a sign-in cannot make this draft sendable, the assistant has to draft it again.
AiError send_needs_sign_in() {
  return err("NEEDS_REAUTH", "发送 AI 草稿需要先登录 VYR 账号；未登录时起草的草稿登录后无法发送，请登录后让助手重新起草");
}

void SendRoad::mark_locks_broken() {
  confirmations_.mark();
  sends_.mark();
  dispatched_.mark();
}

void SendRoad::record_activity(const SendRequest& request, std::string_view step, ApprovalAudit audit) {
  if (!deps_.activity) return;
  SendActivity a;
  a.operation = "ai_send_draft:" + std::string(step);
  a.message = send_activity_message(request);
  a.time_ms = deps_.clock->now_millis();
  a.kind = static_cast<std::uint8_t>(5 + static_cast<int>(audit));
  deps_.activity(std::move(a));
}

std::expected<OwnedDraft, AiError> SendRoad::load_send_draft(const SendRequest& request) {
  // A recipient entry holding a break is named with its control characters shown, as the
  // composer's send names a malformed recipient; only a text that is blank apart from its line
  // breaks names nothing.
  if (has_header_break(request.to))
    if (auto named = smtp::malformed_recipient_text("收件人", request.to))
      return std::unexpected(err("INVALID_ARGUMENT", std::move(*named)));
  if (has_header_break(request.to) || has_header_break(request.subject) || has_header_break(request.account_id))
    return std::unexpected(err("INVALID_ARGUMENT", "发送头字段不能含换行"));
  auto principal = require_principal(*deps_.host);
  if (!principal) return std::unexpected(principal.error());
  auto found = load_pending_draft(*deps_.drafts, *principal, request.draft_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(draft_missing());
  if (request.account_id.empty() || request.account_id != (*found)->view.account_id)
    return std::unexpected(send_scope_error());
  auto installed = deps_.host->installed();
  if (!installed) return std::unexpected(host_missing());
  if (!installed->mailboxes) return std::unexpected(send_scope_error());
  auto eligible = installed->mailboxes->eligible_mailboxes();
  if (!eligible || std::find(eligible->begin(), eligible->end(), request.account_id) == eligible->end())
    return std::unexpected(send_scope_error());
  return OwnedDraft{std::move(*principal), std::move(**found)};
}

std::expected<std::shared_ptr<Execution>, AiError> SendRoad::register_send_execution(const std::string& account_id) {
  return register_execution(*deps_.host, ExecutionRequest{mailbox_resource(account_id), {account_id}, false, std::nullopt});
}

std::expected<std::string, AiError> SendRoad::signed_in_user() {
  auto [session, marked] = deps_.host->session()->lock();
  if (marked) return std::unexpected(send_scope_error());
  if (!*session) return std::unexpected(send_needs_sign_in());
  return (*session)->user_id;
}

// ---- Confirmation -------------------------------------------------------------------------------

std::expected<void, AiError> SendRoad::register_confirmation(const std::string& token, PendingConfirmation entry) {
  auto [gate, gate_marked] = deps_.host->control()->gate.lock();
  if (gate_marked || !entry.execution->check_gate()) return std::unexpected(send_scope_error());
  auto [table, marked] = confirmations_.lock();
  if (marked) return std::unexpected(send_scope_error());
  (*table)[token] = std::move(entry);
  return {};
}

std::expected<std::string, AiError> SendRoad::confirm(const SendRequest& request) {
  auto owned = load_send_draft(request);
  if (!owned) return std::unexpected(owned.error());
  auto installed = deps_.host->installed();
  if (!installed) return std::unexpected(host_missing());
  auto principal = require_principal(*deps_.host);
  if (!principal) return std::unexpected(principal.error());
  // The mailbox's fact of this draft's reference (at most one: the reference is part of its key).
  auto earlier = installed->facts->find(*principal, mailbox_resource(request.account_id),
                                        send_reference(request.account_id, request.draft_id));
  if (!earlier) return std::unexpected(err("AI_FACTS", "Cannot query previous delivery"));
  if (*earlier && blocks_new_send(**earlier)) return std::unexpected(already_dispatched_at_confirm());
  if (utf8::trim(request.to).empty()) return std::unexpected(err("INVALID_ARGUMENT", "收件人不能为空"));
  // A recipient the sender cannot read is named here, as the composer's send names it, before a
  // token exists: a confirmed send to it could only be booked as failed.
  if (auto refused = smtp::malformed_recipient_text("收件人", request.to))
    return std::unexpected(err("INVALID_ARGUMENT", std::move(*refused)));
  auto execution = register_send_execution(request.account_id);
  if (!execution) return std::unexpected(execution.error());
  auto token = new_uuid_v4(deps_.host->entropy());
  if (!token) return std::unexpected(err("INTERNAL", "entropy unavailable"));
  PendingConfirmation entry{send_request_digest(request), draft_digest(owned->draft), std::move(*execution)};
  if (auto r = register_confirmation(*token, std::move(entry)); !r) return std::unexpected(r.error());
  return *token;
}

// ---- Approval -----------------------------------------------------------------------------------

std::expected<SendDecision, AiError> SendRoad::approve_by_token(const SendRequest& request, const OwnedDraft& owned) {
  auto [table, marked] = confirmations_.lock();
  if (marked) return std::unexpected(send_scope_error());
  auto it = table->find(request.confirmation_token.value_or(std::string()));
  if (it == table->end()) return std::unexpected(err("AI_CONFIRMATION_REQUIRED", "请重新确认当前草稿内容"));
  const PendingConfirmation& entry = it->second;
  if (!entry.execution->check_gate()) return std::unexpected(send_scope_error());
  auto principal = require_principal(*deps_.host);
  if (!principal) return std::unexpected(principal.error());
  if (*principal != entry.execution->scope().principal) return std::unexpected(send_scope_error());
  if (send_request_digest(request) != entry.request_digest || draft_digest(owned.draft) != entry.draft_digest)
    return std::unexpected(send_scope_error());
  return SendDecision::approved(ApprovalAudit::Human);
}

SendDecision SendRoad::approve_by_policy(const SendRequest& request, const OwnedDraft& owned) {
  AutonomyConfig policy{AutonomyLevel::ConfirmAll, {}};
  if (deps_.autonomy)
    if (auto copy = deps_.autonomy()) policy = std::move(*copy);
  const AutonomyLevel level = policy.level.value_or(AutonomyLevel::ConfirmAll);
  const DraftView& stored = owned.draft.view;
  const std::string_view recipients = utf8::trim(request.to);

  if (owned.draft.locked_to) {
    std::string_view lock = utf8::trim(*owned.draft.locked_to);
    if (!lock.empty() && !ascii::iequals(lock, recipients))
      return SendDecision::require_human(HumanReason::RecipientChanged, stored);
  }
  if (level == AutonomyLevel::ConfirmAll) return SendDecision::require_human(HumanReason::AutonomyFullConfirm, stored);
  if (level == AutonomyLevel::ConfirmSend) return SendDecision::require_human(HumanReason::AutonomySendConfirm, stored);
  // Every address that will be sent to must be covered by a rule of its own; a list is never
  // judged by one of its members.
  auto addresses = send_recipient_addresses(request.account_id, recipients);
  bool covered = addresses.has_value();
  if (addresses)
    for (const auto& a : *addresses) covered = covered && find_address_rule(policy.whitelist, a).has_value();
  if (!covered) return SendDecision::require_human(HumanReason::NotWhitelisted, stored);
  if (request.to == stored.to && request.subject == stored.subject && request.body == stored.body)
    return SendDecision::approved(ApprovalAudit::Auto);
  return SendDecision::require_human(HumanReason::AutonomySendConfirm, stored);
}

std::expected<SendDecision, AiError> SendRoad::approve(const SendRequest& request) {
  auto owned = load_send_draft(request);
  if (!owned) {
    if (owned.error().code == "AI_DRAFT_MISSING") return SendDecision::block(BlockReason::DraftNotFound);
    return std::unexpected(owned.error());
  }
  if (utf8::trim(request.to).empty()) {
    record_activity(request, "empty-recipients", ApprovalAudit::Blocked);
    return SendDecision::block(BlockReason::EmptyRecipients);
  }
  if (request.human_approved) {
    // A confirmed send is bound to the signed-in account and nothing else can send it: without one
    // that is what the user is told, before the mailbox's own credentials are read for the send.
    if (auto user = signed_in_user(); !user) return std::unexpected(user.error());
    return approve_by_token(request, *owned);
  }
  SendDecision decision = approve_by_policy(request, *owned);
  // A send the policy approves goes out without the user and is bound to the signed-in account
  // like a confirmed one: without one that is said here, before the mailbox's credentials are read.
  if (decision.kind == SendDecision::Kind::Approved)
    if (auto user = signed_in_user(); !user) return std::unexpected(user.error());
  return decision;
}

// ---- Binding ------------------------------------------------------------------------------------

std::expected<BoundDispatch, AiError> SendRoad::bind(const SendRequest& request) {
  // Nobody signed in: said before a human token is spent, since such a send can never be bound.
  if (auto user = signed_in_user(); !user) return std::unexpected(user.error());
  auto decision = approve(request);
  if (!decision) return std::unexpected(decision.error());
  if (decision->kind != SendDecision::Kind::Approved) return std::unexpected(send_scope_error());

  std::shared_ptr<Execution> execution;
  if (request.human_approved) {
    auto [table, marked] = confirmations_.lock();
    if (marked) return std::unexpected(send_scope_error());
    auto it = table->find(request.confirmation_token.value_or(std::string()));
    if (it == table->end()) return std::unexpected(send_scope_error());
    execution = std::move(it->second.execution);
    table->erase(it);  // spent whatever happens next
  } else {
    auto registered = register_send_execution(request.account_id);
    if (!registered) return std::unexpected(registered.error());
    execution = std::move(*registered);
  }
  BoundDispatch bound;
  bound.reference = send_reference(request.account_id, request.draft_id);
  bound.message_id = send_message_id(bound.reference);

  auto [gate, gate_marked] = deps_.host->control()->gate.lock();
  if (gate_marked || !execution->check_gate()) return std::unexpected(send_scope_error());
  auto owned = load_send_draft(request);
  if (!owned) return std::unexpected(owned.error());
  bound.thread = owned->draft.thread;
  auto user = signed_in_user();
  if (!user) return std::unexpected(user.error());

  const Scope& scope = execution->scope();
  FactRecord fact;
  fact.request_ref = bound.reference;
  fact.kind = is_center_mailbox(request.account_id) ? "center" : "smtp";
  fact.principal = scope.principal;
  fact.environment = scope.environment;
  fact.resource = mailbox_resource(request.account_id);
  fact.epoch = scope.epoch;
  fact.operation = "send_draft";
  fact.session_id = std::move(*user);
  fact.request_hash = send_request_digest(request);
  fact.idempotency_uuid = request.draft_id;
  fact.effect_id = bound.message_id;
  fact.state = FactState::Dispatched;

  auto installed = deps_.host->installed();
  if (!installed) return std::unexpected(host_missing());
  // A local send that failed before the server took it is bound again as its next attempt.
  if (auto earlier = installed->facts->get(fact.principal, fact.resource, fact.request_ref);
      earlier && !blocks_new_send(*earlier))
    fact.attempt = earlier->attempt + 1;
  if (!installed->facts->begin_dispatch(fact)) return std::unexpected(already_dispatched_at_bind());
  {
    auto [table, marked] = dispatched_.lock();
    if (marked) return std::unexpected(send_scope_error());
    (*table)[bound.reference] = fact;
  }
  {
    auto [table, marked] = sends_.lock();
    if (marked) return std::unexpected(send_scope_error());
    (*table)[bound.reference] = execution;
  }
  record_activity(request, "bound-dispatch", decision->audit);
  return bound;
}

std::expected<void, AiError> SendRoad::check_scope(const BoundDispatch& bound) {
  auto [table, marked] = sends_.lock();
  if (marked) return std::unexpected(send_scope_error());
  auto it = table->find(bound.reference);
  if (it == table->end() || !it->second->check_gate()) return std::unexpected(send_scope_error());
  return {};
}

// ---- Outcomes -----------------------------------------------------------------------------------

std::expected<void, AiError> SendRoad::book_fact(FactRecord fact, DeliveryOutcome outcome, const AiError& refused,
                                                 const std::optional<std::string>& draft_id) {
  fact.state = outcome_fact_state(outcome);
  auto installed = deps_.host->installed();
  if (!installed) return std::unexpected(host_missing());
  if (!installed->facts->record_outcome(fact)) return std::unexpected(refused);
  if (fact.state != FactState::Succeeded || !draft_id) return {};
  // Sent: the draft has done its work.
  return deps_.drafts->discard(fact.principal, *draft_id);
}

std::expected<void, AiError> SendRoad::book(const BoundDispatch& bound, DeliveryOutcome outcome) {
  FactRecord fact;
  {
    auto [table, marked] = dispatched_.lock();
    if (marked) return std::unexpected(send_scope_error());
    auto it = table->find(bound.reference);
    if (it == table->end()) return std::unexpected(send_scope_error());
    fact = it->second;
  }
  // Only a "smtp-" or "center-" reference names a draft to delete: the reference's rest.
  std::optional<std::string> draft_id;
  if (auto split = split_send_reference(bound.reference)) draft_id = split->second;
  return book_fact(std::move(fact), outcome, err("AI_FACTS", "发送结果未能落账，请保留引用核对"), draft_id);
}

std::expected<void, AiError> SendRoad::reconcile(const std::string& reference, DeliveryOutcome outcome) {
  auto installed = deps_.host->installed();
  if (!installed) return std::unexpected(host_missing());
  auto principal = require_principal(*deps_.host);
  if (!principal) return std::unexpected(principal.error());
  auto split = split_send_reference(reference);
  if (!split) return std::unexpected(send_scope_error());
  auto facts = installed->facts->list(*principal, "");
  if (!facts) return std::unexpected(send_scope_error());
  auto it = std::find_if(facts->begin(), facts->end(),
                         [&](const FactRecord& f) { return f.kind == split->first && f.request_ref == reference; });
  if (it == facts->end()) return std::unexpected(send_scope_error());
  FactRecord fact = std::move(*it);

  std::string user;
  {
    auto [session, marked] = deps_.host->session()->lock();
    if (marked || !*session) return std::unexpected(send_scope_error());
    user = (*session)->user_id;
  }
  if (user.empty() || user != fact.session_id) return std::unexpected(send_scope_error());
  if (!fact.resource.starts_with("mailbox:")) return std::unexpected(send_scope_error());
  std::string mailbox = fact.resource.substr(std::string_view("mailbox:").size());
  auto execution = register_send_execution(mailbox);
  if (!execution) return std::unexpected(execution.error());

  auto [gate, gate_marked] = deps_.host->control()->gate.lock();
  if (gate_marked || !(*execution)->check_gate()) return std::unexpected(send_scope_error());
  std::optional<std::string> draft_id = fact.idempotency_uuid;
  return book_fact(std::move(fact), outcome, send_scope_error(), draft_id);
}

}  // namespace vyr::ai
