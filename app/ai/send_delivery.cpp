/*
 * Carries out an assistant draft send once the hooks approve it, and settles sends whose outcome
 * stayed open. deliver_ai_draft asks approve_send first, then sends a center mailbox (an account
 * id prefixed "center:") through the mail-center outbound API and any other account through local
 * SMTP delivery. Both routes bind the draft with send_draft before sending and book the outcome
 * with dispatched_draft afterwards. reconcile_ai_send picks the center check, the local
 * Sent-folder check or the hooks' own reconciliation by the reference's prefix, reading the
 * journalled fact to learn where to look. Hooks calls go through on_executor or run inside a
 * blocking pool job.
 */
#include "app/ai/send_delivery.hpp"

// g++ 12 reports a false mismatched-new-delete on asio coroutine frames of these coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/ai/body_helpers.hpp"
#include "app/ai/host_task.hpp"
#include "app/center/center.hpp"
#include "app/compose/compose_bodies.hpp"
#include "app/state.hpp"
#include "app/sync/oauth_tokens.hpp"
#include "libs/common/utf8.hpp"
#include "libs/common/uuid.hpp"
#include "libs/mail-core/reply/reply_headers.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "mail-ai/hooks/assistant_hooks.hpp"

namespace vyr {
namespace {

using ai::BoundDispatch;
using ai::DeliveryOutcome;
using ai::SendDecision;
using ai::SendRequest;
using Hooks = std::shared_ptr<AssistantHooks>;
template <class T>
using Answer = std::expected<T, AppError>;

using ai_body::no_assistant;
// Reconciliation's answer when nothing yet proves how the send ended; it carries the same
// AI_SEND_PENDING code as a send whose outcome was booked Unknown.
AppError still_unconfirmed() { return AppError{"AI_SEND_PENDING", "原发送结果仍未确认，请勿重发"}; }
// Given when no journalled fact of the route's kind matches the reference.
AppError unknown_delivery() { return AppError{"AI_SCOPE_DENIED", "Unknown owned delivery"}; }

// A hooks operation on the assistant task executor; its error redacted.
template <class T, class Op>
asio::awaitable<Answer<T>> on_executor(Op op) {
  auto task = run_host_task<T>(std::move(op));
  auto r = co_await std::move(task);
  // The hooks' error is turned into an AppError by redact_error_message. For void the success
  // carries no value, so the two success branches are chosen at compile time.
  if (!r) co_return std::unexpected(redact_error_message(r.error()));
  if constexpr (std::is_void_v<T>) co_return Answer<void>{};
  else co_return std::move(*r);
}

// Used on the bound Message-ID and on the center request's recipients and subject, each of which
// ends up in a header.
bool has_break(std::string_view s) { return ai::has_header_break(s); }

// The accepted answer of the outbound request: the draft's id and revision, queued.
bool accepted_outbound(const json::Value& data, const std::string& draft_id) {
  // Queued counts only when the reply is an object whose id and revision both equal the draft id
  // and whose queued is boolean true. A missing revision, or queued given as the string "true",
  // fails the test.
  if (!data.is_object()) return false;
  auto text_is = [&](const char* key) {
    auto it = data.find(key);
    return it != data.end() && it->is_string() && it->get_ref<const std::string&>() == draft_id;
  };
  auto queued = data.find("queued");
  return text_is("id") && text_is("revision") && queued != data.end() && queued->is_boolean() && queued->get<bool>();
}

// Appends the reference in full-width parentheses to the lead text; lead "X" and reference "r"
// give "X（r）".
std::string pending_text(std::string_view lead, std::string_view reference) {
  std::string t(lead);
  t += "（";
  t += reference;
  t += "）";
  return t;
}

// ---- Mail-center route --------------------------------------------------------------------------

asio::awaitable<Answer<SendDecision>> deliver_to_center(std::shared_ptr<AppState> state, Hooks hooks,
                                                        SendRequest request, std::string account_id,
                                                        const AiDeliveryServices& services) {
  Runtime* runtime = current_host_runtime();
  // Without a host runtime the job cannot run; the error is redacted like every other error of
  // this route.
  if (!runtime) co_return std::unexpected(redact_error_message(host_executor_unavailable()));
  // Everything up to the outcome booking blocks (vault, SQLite, HTTPS): one job on the pool.
  auto after_binding = services.after_binding;
  std::function<Answer<SendDecision>()> job = [state, hooks, request, account_id,
                                               after_binding]() -> Answer<SendDecision> {
    // The account is read, the outbound body checked, the authorised request built and the account
    // checked current again, all before send_draft binds the draft. A failure up to here leaves
    // nothing bound or journalled.
    auto account = center::get_center_account(*state, account_id);
    if (!account) return std::unexpected(account.error());
    auto body = center_outbound_body(request, account->email);
    if (!body) return std::unexpected(center::invalid_argument());
    center::Request outbound;
    outbound.method = "POST";
    outbound.path = "/outbound";
    outbound.body = std::move(*body);
    auto http = center::center_authorized_request(*state, *account, outbound);
    if (!http) return std::unexpected(http.error());
    if (auto current = center::require_center_account(*state, *account); !current)
      return std::unexpected(current.error());
    // From the binding on, the send is journalled. Scope is checked on the bound dispatch, and
    // after_binding sees the binding before the request goes out.
    auto bound = hooks->send_draft(request);
    if (!bound) return std::unexpected(redact_error_message(bound.error()));
    if (auto scope = hooks->check_send_scope(*bound); !scope) return std::unexpected(redact_error_message(scope.error()));
    if (after_binding) after_binding(*bound);
    auto answer = center::send_center_request(*http);
    // An HTTP failure or a reply that fails accepted_outbound books Unknown rather than Failed.
    // The caller then gets AI_SEND_PENDING with the reference to reconcile later.
    const DeliveryOutcome outcome =
        answer && accepted_outbound(*answer, request.draft_id) ? DeliveryOutcome::Queued : DeliveryOutcome::Unknown;
    if (auto booked = hooks->dispatched_draft(*bound, outcome); !booked)
      return std::unexpected(redact_error_message(booked.error()));
    if (outcome == DeliveryOutcome::Queued) return SendDecision::queued(bound->reference);
    return std::unexpected(AppError{"AI_SEND_PENDING", pending_text("发送结果未确认，请查询回执，勿重发", bound->reference)});
  };
  // Any exception out of the blocking job is reported as an unconfirmed host task instead of being
  // propagated.
  try {
    co_return co_await runtime->blocking(std::move(job));
  } catch (...) {
    co_return std::unexpected(redact_error_message(host_task_unconfirmed()));
  }
}

// ---- Local route --------------------------------------------------------------------------------

asio::awaitable<Answer<SendDecision>> deliver_locally(Hooks hooks, SendRequest request, SendDecision decision,
                                                      const AiDeliveryServices& services) {
  // Both the store and the sender are needed before anything is prepared or bound.
  if (!services.delivery.store || !services.sender)
    co_return std::unexpected(app_error_from_mail(MailError::Internal("mail sender unavailable")));
  // The message is prepared before the draft is bound, so a preparation failure leaves no
  // journalled dispatch.
  auto prepared = co_await prepare_outgoing_delivery(services.delivery, request.account_id, request.to, "",
                                                     request.subject, request.body, true);
  if (!prepared) co_return std::unexpected(app_error_from_mail(prepared.error()));

  auto bind_task = on_executor<BoundDispatch>([hooks, request] { return hooks->send_draft(request); });
  auto bound = co_await std::move(bind_task);
  if (!bound) co_return std::unexpected(bound.error());
  const std::string& id = bound->message_id;
  // The bound Message-ID must be non-empty, in angle brackets and without a header break, because
  // it is written verbatim as a header line.
  if (id.empty() || !id.starts_with('<') || !id.ends_with('>') || has_break(id))
    co_return std::unexpected(AppError{"AI_SEND_SCOPE", "Invalid bound message identity"});
  PreparedDelivery delivery = std::move(*prepared);
  // A reply joins the answered message's thread, as the composer's replies do.
  const std::string thread = bound->thread ? mail::reply_thread_headers(*bound->thread) : std::string();
  // The Message-ID and any thread headers are prepended to the prepared raw message, so they open
  // its header block.
  delivery.raw = "Message-ID: " + id + "\r\n" + thread + delivery.raw;
  if (services.after_binding) services.after_binding(*bound);

  auto sent = co_await record_sent_delivery(*services.delivery.store, *services.sender, delivery, *services.entropy);
  // A refusal before the server took the message is definite: booked "failed", the draft stays
  // listed and may be sent again. Anything else after the binding is an unknown outcome.
  DeliveryOutcome outcome = DeliveryOutcome::Sent;
  // smtp::is_send_uncertain decides whether an error means the server may have taken the message
  // (Unknown) or surely did not (Failed).
  if (!sent) outcome = smtp::is_send_uncertain(sent.error()) ? DeliveryOutcome::Unknown : DeliveryOutcome::Failed;
  const BoundDispatch b = *bound;
  auto book_task = on_executor<void>([hooks, b, outcome] { return hooks->dispatched_draft(b, outcome); });
  auto booked = co_await std::move(book_task);
  // A booking failure takes precedence over the send's own result, even when the message went out.
  if (!booked) co_return std::unexpected(booked.error());
  switch (outcome) {
    // A sent message returns the approval decision itself.
    case DeliveryOutcome::Sent: co_return decision;
    case DeliveryOutcome::Failed: co_return std::unexpected(app_error_from_mail(sent.error()));
    default:
      co_return std::unexpected(
          AppError{"AI_SEND_PENDING", pending_text("发送结果未确认；请核对邮箱或回执，勿重发", b.reference)});
  }
}

// ---- Reconciliation -----------------------------------------------------------------------------

// The first owned fact of that kind and reference, from the hooks' public fact list.
asio::awaitable<Answer<std::optional<json::Value>>> owned_fact(Hooks hooks, std::string kind, std::string reference) {
  // The whole fact list is fetched with an empty account id, and kind and request_ref are matched
  // exactly. An answer that is not an array, or one with no match, gives an empty optional rather
  // than an error.
  auto list_task = on_executor<json::Value>([hooks] { return hooks->execution_facts(""); });
  auto facts = co_await std::move(list_task);
  if (!facts) co_return std::unexpected(facts.error());
  if (facts->is_array())
    for (const auto& f : *facts)
      if (f.is_object() && f.value("kind", json::Value()) == kind && f.value("request_ref", json::Value()) == reference)
        co_return std::optional<json::Value>(f);
  co_return std::optional<json::Value>();
}

// Every status maps to a value, and anything unrecognised maps to Unknown, so the caller's
// dereference always holds; "sending", for example, gives Queued.
std::optional<DeliveryOutcome> center_status_outcome(std::string_view status) {
  if (status == "sent") return DeliveryOutcome::Sent;
  if (status == "pending" || status == "sending") return DeliveryOutcome::Queued;
  if (status == "failed") return DeliveryOutcome::Failed;
  return DeliveryOutcome::Unknown;
}

json::Value reconciled(const std::string& reference, const std::string& state) {
  json::Value o = json::Value::object();
  o["reference"] = reference;
  o["state"] = state;
  return o;
}

asio::awaitable<Answer<json::Value>> reconcile_center(std::shared_ptr<AppState> state, Hooks hooks,
                                                      std::shared_ptr<center::Runtime> runtime, std::string reference) {
  auto fact = co_await owned_fact(hooks, "center", reference);
  if (!fact) co_return std::unexpected(fact.error());
  if (!*fact) co_return std::unexpected(unknown_delivery());
  const json::Value& f = **fact;
  // The fact's resource names the account after "mailbox:center:", and its idempotency_uuid is the
  // draft id that served as the outbound id. Resource "mailbox:center:a1" gives account a1.
  const std::string resource = f.value("resource", std::string());
  const json::Value draft = f.value("idempotency_uuid", json::Value());
  constexpr std::string_view kPrefix = "mailbox:center:";
  if (!resource.starts_with(kPrefix) || !draft.is_string() || !Uuid::parse(draft.get<std::string>()))
    co_return std::unexpected(center::invalid_argument());
  const std::string account_id = resource.substr(kPrefix.size());
  const std::string draft_id = draft.get<std::string>();
  if (!runtime) co_return std::unexpected(AppError{"INTERNAL", "mail-center runtime unavailable"});

  Runtime* rt = current_host_runtime();
  if (!rt) co_return std::unexpected(redact_error_message(host_executor_unavailable()));
  std::function<Answer<json::Value>()> job = [state, hooks, runtime, reference, account_id,
                                              draft_id]() -> Answer<json::Value> {
    center::Request listing;
    listing.method = "GET";
    listing.path = "/outbound";
    // The listing is filtered by the draft id. A match must also carry the account's mailbox
    // address and a compose revision equal to the draft id.
    listing.query["id"] = draft_id;
    auto answer = center::center_api_call(*state, *runtime, account_id, listing);
    if (!answer) return std::unexpected(answer.error());
    // An offline answer is reported as a network error, not as a missing item, so nothing is
    // booked.
    if (answer->offline) return std::unexpected(center::network_error());
    auto account = center::get_center_account(*state, account_id);
    if (!account) return std::unexpected(account.error());
    const json::Value* item = nullptr;
    auto items = answer->data.is_object() ? answer->data.find("items") : answer->data.end();
    if (answer->data.is_object() && items != answer->data.end() && items->is_array()) {
      for (const auto& it : *items) {
        if (!it.is_object()) continue;
        auto compose = it.find("compose");
        bool revision = compose != it.end() && compose->is_object() &&
                        compose->value("revision", json::Value()) == json::Value(draft_id);
        if (it.value("id", json::Value()) == json::Value(draft_id) &&
            it.value("mailbox", json::Value()) == json::Value(account->email) && revision) {
          item = &it;
          break;
        }
      }
    }
    // No matching item is not a failure: the outcome stays unconfirmed and nothing is booked.
    if (!item) return std::unexpected(still_unconfirmed());
    auto status_it = item->find("status");
    std::string status = status_it != item->end() && status_it->is_string() ? status_it->get<std::string>() : "unknown";
    DeliveryOutcome outcome = *center_status_outcome(status);
    // The hooks book the mapped outcome, while the caller gets the center's own status string as
    // the reconciled state.
    if (auto booked = hooks->reconcile_center_send(reference, outcome); !booked)
      return std::unexpected(redact_error_message(booked.error()));
    return reconciled(reference, status);
  };
  try {
    co_return co_await rt->blocking(std::move(job));
  } catch (...) {
    co_return std::unexpected(redact_error_message(host_task_unconfirmed()));
  }
}

// A local send whose outcome stayed open is settled by its Message-ID in the account's Sent
// folder: found there, it was sent.
asio::awaitable<Answer<json::Value>> reconcile_local(std::shared_ptr<AppState> state, Hooks hooks, std::string reference,
                                                     const AiDeliveryServices& services) {
  auto fact = co_await owned_fact(hooks, "smtp", reference);
  if (!fact) co_return std::unexpected(fact.error());
  if (!*fact) co_return std::unexpected(unknown_delivery());
  const json::Value& f = **fact;
  // A fact that is already settled answers at once, without any IMAP check: succeeded gives "sent"
  // and failed gives "failed".
  const std::string state_name = f.value("state", std::string());
  if (state_name == "succeeded") co_return reconciled(reference, "sent");
  if (state_name == "failed") co_return reconciled(reference, "failed");
  const std::string resource = f.value("resource", std::string());
  const json::Value effect = f.value("effect_id", json::Value());
  constexpr std::string_view kPrefix = "mailbox:";
  if (!resource.starts_with(kPrefix) || !effect.is_string())
    co_return std::unexpected(AppError{"INVALID_ARGUMENT", "Invalid bound message identity"});
  std::string message_id = effect.get<std::string>();
  // effect_id holds the bracketed Message-ID. The size of at least 3 leaves at least one character
  // once the brackets are stripped, so "<a@b>" becomes "a@b".
  if (message_id.size() < 3 || !message_id.starts_with('<') || !message_id.ends_with('>'))
    co_return std::unexpected(AppError{"INVALID_ARGUMENT", "Invalid bound message identity"});
  message_id = message_id.substr(1, message_id.size() - 2);
  const std::string account_id = resource.substr(kPrefix.size());

  // The account list is read through with_store, and the matching config is copied so it stays
  // valid across the await that follows.
  auto accounts = with_store(*state, [](store::Connection& c) { return store::list_accounts(c); });
  if (!accounts) co_return std::unexpected(app_error_from_mail(accounts.error()));
  const AccountConfig* account = nullptr;
  for (const auto& a : *accounts)
    if (a.id == account_id) account = &a;
  if (!account) co_return std::unexpected(app_error_from_mail(MailError::NotFound("account " + account_id)));
  const AccountConfig config = *account;
  auto found = co_await sync::sent_copy_exists(*state, state->imap_backend, config, message_id, services.sent_search);
  if (!found) co_return std::unexpected(app_error_from_mail(found.error()));
  // A copy not found in Sent leaves the send open; only a found copy is booked as Sent.
  if (!*found) co_return std::unexpected(still_unconfirmed());
  auto book_task = on_executor<void>([hooks, reference] {
    return hooks->reconcile_center_send(reference, DeliveryOutcome::Sent);
  });
  auto booked = co_await std::move(book_task);
  if (!booked) co_return std::unexpected(booked.error());
  co_return reconciled(reference, "sent");
}

}  // namespace

AiDeliveryServices default_ai_delivery_services(const std::shared_ptr<AppState>& state) {
  // Both token callbacks hold the state weakly, so the services do not keep AppState alive. Once
  // the state is gone they fail with an internal error instead of fetching a token.
  std::weak_ptr<AppState> weak = state;
  compose::ComposeSendServices compose =
      default_compose_services(state, [weak](const AccountConfig& a) -> asio::awaitable<MailResult<std::string>> {
        auto locked = weak.lock();
        if (!locked) co_return std::unexpected(MailError::Internal("lock"));
        co_return co_await valid_access_token(*locked, a);
      });
  AiDeliveryServices s;
  s.delivery = std::move(compose.delivery);
  s.sender = std::move(compose.sender);
  // The Sent-folder search used by reconcile_local gets the same token source as compose delivery.
  s.sent_search.session_hooks.access_token = [weak](const AccountConfig& a) -> asio::awaitable<MailResult<std::string>> {
    auto locked = weak.lock();
    if (!locked) co_return std::unexpected(MailError::Internal("lock"));
    co_return co_await valid_access_token(*locked, a);
  };
  return s;
}

std::optional<json::Value> center_outbound_body(const SendRequest& request, const std::string& mailbox) {
  // A failed check gives nothing, which deliver_to_center turns into invalid_argument. The draft
  // id must parse as a UUID, and subject and body must stay within the center limits. To and
  // subject must have no header break, and to must split into 1 to kCenterRecipientLimit pieces,
  // each passing is_center_recipient.
  if (!Uuid::parse(request.draft_id)) return std::nullopt;
  if (request.subject.size() > kCenterSubjectLimit || request.body.size() > kCenterBodyLimit) return std::nullopt;
  if (has_break(request.to) || has_break(request.subject)) return std::nullopt;
  auto pieces = ai::split_center_recipients(request.to);
  if (pieces.empty() || pieces.size() > kCenterRecipientLimit || utf8::trim(request.to).empty()) return std::nullopt;
  json::Value to = json::Value::array();
  for (auto& p : pieces) {
    if (!ai::is_center_recipient(p)) return std::nullopt;
    to.push_back(std::move(p));
  }
  json::Value o = json::Value::object();
  // The draft id serves as both the outbound id and the request id. The body is always a new
  // plain-text send with no cc and no attachments.
  o["id"] = request.draft_id;
  o["request_id"] = request.draft_id;
  o["mailbox"] = mailbox;
  o["mode"] = "new";
  o["to"] = std::move(to);
  o["cc"] = json::Value::array();
  o["subject"] = request.subject;
  o["text"] = request.body;
  o["include_original"] = false;
  o["include_attachments"] = false;
  o["attachments"] = json::Value::array();
  o["revision"] = "new";
  o["send"] = true;
  return o;
}

asio::awaitable<Answer<SendDecision>> deliver_ai_draft(std::shared_ptr<AppState> state, SendRequest request,
                                                      const AiDeliveryServices& services) {
  if (!state || !state->assistant) co_return std::unexpected(no_assistant());
  Hooks hooks = state->assistant;
  auto approve_task = on_executor<SendDecision>([hooks, request] { return hooks->approve_send(request); });
  auto decision = co_await std::move(approve_task);
  if (!decision) co_return std::unexpected(decision.error());
  // Any decision other than Approved is returned as it is, with nothing bound or sent.
  if (decision->kind != SendDecision::Kind::Approved) co_return std::move(*decision);
  // An approved draft with blank recipients is still blocked here, before either route is taken.
  if (utf8::trim(request.to).empty()) co_return SendDecision::block(ai::BlockReason::EmptyRecipients);
  if (ai::is_center_mailbox(request.account_id)) {
    // Strips the "center:" prefix, so "center:a1" sends through account a1.
    std::string account_id = request.account_id.substr(std::string_view("center:").size());
    co_return co_await deliver_to_center(state, hooks, std::move(request), std::move(account_id), services);
  }
  // Any other account takes the local route, which returns the approval decision on success.
  co_return co_await deliver_locally(hooks, std::move(request), std::move(*decision), services);
}

asio::awaitable<Answer<json::Value>> reconcile_ai_send(std::shared_ptr<AppState> state,
                                                      std::shared_ptr<center::Runtime> runtime, std::string reference,
                                                      const AiDeliveryServices& services) {
  if (!state || !state->assistant) co_return std::unexpected(no_assistant());
  Hooks hooks = state->assistant;
  // References are routed by prefix: "center-" to the center listing, "smtp-" to the Sent-folder
  // check, and any other to the hooks' reconcile_execution.
  if (reference.size() >= 7 && reference.starts_with("center-"))
    co_return co_await reconcile_center(state, hooks, std::move(runtime), std::move(reference));
  if (reference.starts_with("smtp-")) co_return co_await reconcile_local(state, hooks, std::move(reference), services);
  auto task = on_executor<json::Value>([hooks, reference] { return hooks->reconcile_execution(reference); });
  co_return co_await std::move(task);
}

}  // namespace vyr
