/*
 * Settles an open managed model request by looking up its fact in the local journal, asking the
 * account server for that request's outcome, and storing a trimmed copy as the fact's
 * reconciliation. An execution is registered for the fact's resource before the network call. Its
 * gate is checked after the reply, so a scope revoked during the request discards the answer. The
 * access token is copied out under the session lock, which is released before the call. The answer
 * is accepted only when its id and product key match the stored request.
 */
#include "mail-ai/reconcile/reconcile.hpp"

#include "libs/common/uuid.hpp"
#include "mail-ai/journal/facts.hpp"

namespace vyr::ai {

std::expected<json::Value, AiError> reconcile_managed_request(const ReconcileHost& hooks, const std::string& reference) {
  HostState& host = *hooks.host;
  auto listing = query_mailbox_facts(host, "");
  if (!listing) return std::unexpected(listing.error());
  if (!listing->is_array()) return std::unexpected(AiError{"INTERNAL", "Invalid local journal"});
  std::optional<FactRecord> fact;
  for (const auto& element : *listing) {
    auto f = FactRecord::from_json(element);
    // One unparsable record fails the whole lookup, even when the matching fact parsed.
    if (!f) return std::unexpected(AiError{"INTERNAL", "Invalid local journal"});
    // When several facts share the reference, the first in listing order is used.
    if (!fact && f->request_ref == reference) fact = std::move(*f);
  }
  if (!fact) return std::unexpected(AiError{"AI_SCOPE_DENIED", "Unknown owned request"});
  // Only model facts with managed authorization and a stored idempotency ID can be reconciled.
  if (fact->kind != "model" || fact->authorization != "managed" || fact->idempotency_uuid.empty())
    return std::unexpected(AiError{"INVALID_ARGUMENT", "请核对本地副作用回执或邮箱，勿重发"});

  std::vector<std::string> mailboxes;
  // For "mailbox:abc" the scope is mailbox abc. Any other resource registers with no mailbox.
  if (fact->resource.size() >= 8 && fact->resource.starts_with("mailbox:")) mailboxes.push_back(fact->resource.substr(8));
  auto execution = register_execution(host, ExecutionRequest{fact->resource, mailboxes, false, std::nullopt});
  if (!execution) return std::unexpected(execution.error());

  std::string token;
  {
    auto [guard, marked] = host.session()->lock();
    if (marked) return std::unexpected(AiError{"INTERNAL", "session lock"});
    // An empty session asks for sign-in again, and the token is never refreshed here.
    if (!*guard) return std::unexpected(AiError{"NEEDS_REAUTH", "请登录原账号查询"});
    token = (*guard)->access_token;
  }
  auto uuid = Uuid::parse(fact->idempotency_uuid);
  if (!uuid) return std::unexpected(AiError{"INTERNAL", "invalid stored request ID"});
  const std::string request_id = uuid->to_string();
  std::string origin = hooks.account_origin;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  auto reply = hooks.transport->get_json(origin + "/api/v1/products/managed/requests/" + request_id + "?product_key=mail",
                                         {{"Authorization", "Bearer " + token}, {"X-VYR-Product", "mail"}});
  // A failed transport call is reported as still pending and is not retried.
  if (!reply) return std::unexpected(AiError{"AI_RECONCILE_PENDING", "服务端结果仍未确认；请稍后查询，勿重发"});
  // The gate is checked only after the reply arrives, so a scope revoked during the call drops the
  // result without saving it.
  if (!(*execution)->check_gate()) return std::unexpected(AiError{"AI_CANCELLED", "Query scope revoked"});
  auto value = json::read(*reply);
  if (!value) return std::unexpected(AiError{"INTERNAL", "Invalid reconciliation response"});
  if (!value->is_object() || !value->contains("data"))
    return std::unexpected(AiError{"INTERNAL", "Missing reconciliation result"});
  const json::Value& data = (*value)["data"];
  auto text_is = [&](const char* name, const std::string& expected) {
    auto it = data.find(name);
    return it != data.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
  };
  if (!data.is_object() || !text_is("id", request_id) || !text_is("product_key", "mail"))
    return std::unexpected(AiError{"AI_SCOPE_DENIED", "Server result scope mismatch"});
  // Missing members are stored as null, and only these five fields are kept.
  auto member = [&](const char* name) { return data.contains(name) ? data[name] : json::Value(nullptr); };
  json::Value reconciliation{{"id", request_id}, {"product_key", "mail"}, {"state", member("state")},
                             {"usage", member("usage")}, {"actual_micro", member("actual_micro")}};
  auto installed = host.installed();
  if (!installed) return std::unexpected(AiError{"AI_HOST", "AI host installation is not configured"});
  // Only the reconciliation is replaced, re-read under the journal lock, so an outcome booked
  // meanwhile is never overwritten by the copy read above.
  if (!installed->facts->record_reconciliation(fact->principal, fact->resource, fact->request_ref, reconciliation))
    return std::unexpected(AiError{"AI_FACTS", "Cannot save reconciliation result"});
  return reconciliation;
}

}  // namespace vyr::ai
