/*
 * Runs one model call through the agent core and maps its results onto application errors.
 * run_call opens a session (open_core_session), sends one request while the dispatcher answers the
 * core's callbacks, parses the reply or the failure, books the audit entries on the fact store
 * (record_call_outcome) and then closes the session. The session id is shared with the core's
 * binding through a locked slot that open_core_session fills once session/open succeeds. Every
 * failure reaches the caller as an AiError, most of them through CoreCallError::to_ai_error.
 */
#include "mail-ai/calls/core_calls.hpp"

#include "mail-ai/callbacks/core_callbacks.hpp"

#include <algorithm>

namespace vyr::ai {

namespace {

// 300000 ms is five minutes, sent as limits.host_timeout_ms on every session/open.
constexpr std::uint64_t kHostTimeoutMs = 300000;

// Sent both on session/open and on every completion, so the core receives the same five scope
// fields each time.
json::Value scope_value(const Scope& s) {
  return json::Value{{"environment", s.environment},
                     {"epoch", s.epoch},
                     {"principal", s.principal},
                     {"product", s.product},
                     {"resource", s.resource}};
}

// Returns nullptr instead of throwing, both for a malformed pointer and for an absent path, so
// callers only check for null and the type. The result points into v and is valid only while v
// lives.
const json::Value* at_pointer(const json::Value& v, const char* pointer) {
  try {
    json::Value::json_pointer p(pointer);
    if (!v.contains(p)) return nullptr;
    return &v.at(p);
  } catch (const json::Value::exception&) {
    return nullptr;
  }
}

// "host[:port]" of a canonical origin.
std::string origin_host(std::string_view origin) {
  if (auto scheme = origin.find("://"); scheme != std::string_view::npos) origin.remove_prefix(scheme + 3);
  return std::string(origin);
}

// The core's text for a request the host could not deliver because the provider was unreachable.
constexpr std::string_view kUnreachableReason = "managed transport rejected: Unreachable";

// Session-open failures are returned as they are. A transport failure is parsed into a
// CoreCallError, and its audit is booked just as a success's would be. The session is closed
// whether or not booking succeeds, because recorded is returned only after close_core_session.
std::expected<CoreReply, AiError> run_call(const CallSetup& call, const std::vector<ToolSpec>& tools,
                                           std::uint64_t max_rounds, const std::string& method,
                                           const std::string& source, const std::string& content,
                                           const CompletionBudget& budget, const corehost::DomainDispatcher& dispatcher) {
  auto session = open_core_session(call, tools, max_rounds);
  if (!session) return std::unexpected(session.error());
  json::Value params = completion_params(*session, source, content, budget);
  auto result = session->connection->request(method, std::move(params), dispatcher);
  std::expected<CoreReply, CoreCallError> outcome =
      result ? std::expected<CoreReply, CoreCallError>(parse_core_reply(*result))
             : std::expected<CoreReply, CoreCallError>(std::unexpected(parse_core_error(result.error())));
  // provider_host is set only on failure, so to_ai_error can name the host when the provider was
  // unreachable.
  if (!outcome) outcome.error().provider_host = origin_host(call.host_context.pinned_origin);
  auto recorded = record_call_outcome(call, std::move(outcome));
  close_core_session(std::move(*session));
  return recorded;
}

// Example: instruction "Summarise" and data "Hi" give
// "<instruction>\nSummarise\n</instruction>\n<data>\nHi\n</data>".
std::string wrap(const std::string& instruction, const std::string& data) {
  return "<instruction>\n" + instruction + "\n</instruction>\n<data>\n" + data + "\n</data>";
}

}  // namespace

// The checks run in order. cancelled comes first. rejected maps to AI_PROVIDER_UNREACHABLE only
// when the reason equals kUnreachableReason exactly, and the host is shown as "unknown" when
// empty. pending_unknown carries the request reference. Anything else becomes AI_LLM with "reason
// (state)", e.g. reason "quota", state "failed" gives "quota (failed)".
AiError CoreCallError::to_ai_error() const {
  if (state == "cancelled") return {"AI_CANCELLED", "Execution cancelled"};
  // Nothing left this machine: a definite failure that names where the request was going.
  if (state == "rejected" && reason == kUnreachableReason)
    return {"AI_PROVIDER_UNREACHABLE",
            "无法连接模型服务商，请检查端点地址与网络（" + (provider_host.empty() ? std::string("unknown") : provider_host) + "）"};
  if (state == "pending_unknown")
    return {"VYR_MANAGED_PENDING",
            "请求未确认；请查询本地回执和服务端状态，勿重复提交（" + request_ref.value_or("unknown") + "）"};
  return {"AI_LLM", reason + " (" + state + ")"};
}

std::expected<std::string, AiError> run_text_completion(const CallSetup& call, const std::string& instruction,
                                                        const std::string& data, const CompletionBudget& budget) {
  // One round, no tools and a null dispatcher, so the core cannot call back into the mailbox. Only
  // the text is returned; the audit has already been booked inside run_call.
  auto reply = run_call(call, {}, 1, "text/complete", "task", wrap(instruction, data), budget,
                        corehost::null_domain_dispatcher());
  if (!reply) return std::unexpected(reply.error());
  return std::move(reply->text);
}

std::expected<std::string, AiError> run_structured_completion(const CallSetup& call, const std::string& instruction,
                                                              const std::string& data, const CompletionBudget& budget) {
  auto reply = run_call(call, {}, 1, "structured/complete", "task", wrap(instruction, data), budget,
                        corehost::null_domain_dispatcher());
  if (!reply) return std::unexpected(reply.error());
  return std::move(reply->text);
}

std::expected<CoreReply, AiError> run_tool_session(const CallSetup& call, const std::vector<ToolSpec>& tools,
                                                   const std::string& content, const CompletionBudget& budget,
                                                   const corehost::DomainDispatcher& dispatcher) {
  // Allows up to 8 tool rounds. The content is sent unwrapped under source "mail_data", unlike the
  // completions' "task".
  return run_call(call, tools, 8, "tool/session", "mail_data", content, budget, dispatcher);
}

std::expected<CoreSession, AiError> open_core_session(const CallSetup& call, const std::vector<ToolSpec>& tools,
                                                      std::uint64_t max_tool_rounds) {
  // The gate is checked before any core is started, so a revoked execution never spawns one.
  if (call.execution && !call.execution->check_gate()) return std::unexpected(AiError{"AI_CANCELLED", "Execution revoked"});
  // The standby's core is taken with this call's host context and spawn options; without a standby
  // a fresh core is spawned.
  auto connection = call.standby ? call.standby->take(call.host_context, call.spawn)
                                 : corehost::spawn_core(call.host_context, call.spawn);
  if (!connection) return std::unexpected(AiError{"AI_CORE", "Private core unavailable or pairing invalid"});
  // Callbacks and the binding are attached before session/open, because the core may call back
  // during any request. The binding's slot stays empty until the session id is known.
  corehost::install_core_callbacks(**connection);
  auto slot = std::make_shared<MarkedMutex<std::optional<std::string>>>();
  (*connection)->attach(corehost::CoreBinding{call.scope, call.operation, call.fact_store, slot, call.execution});

  const auto& ctx = call.host_context;
  // Exactly one auth refresh is allowed, and only for managed authorization that has managed
  // credentials; otherwise the limit is 0.
  bool refreshable = ctx.authorization == "managed" && ctx.managed_credentials != nullptr;
  json::Value params{
      {"scope", scope_value(call.scope)},
      {"origin", ctx.pinned_origin},
      {"provider", {{"model", call.wire.model}, {"protocol", call.wire.protocol}, {"response_mode", call.wire.response_mode}}},
      {"authorization", ctx.authorization},
      {"limits", {{"host_timeout_ms", kHostTimeoutMs}, {"max_auth_refreshes", refreshable ? 1 : 0}, {"max_tool_rounds", max_tool_rounds}}},
  };
  // The tools key is left out entirely when there are no tools.
  if (!tools.empty()) {
    json::Value list = json::Value::array();
    for (const auto& t : tools)
      list.push_back(json::Value{{"description", t.description}, {"name", t.name}, {"parameters_schema", t.parameters_schema}});
    params["tools"] = std::move(list);
  }
  auto result = (*connection)->request("session/open", std::move(params), corehost::null_domain_dispatcher());
  if (!result) return std::unexpected(parse_core_error(result.error()).to_ai_error());
  // Without an object carrying a string session_id, the error becomes AI_LLM "malformed
  // session/open result (rejected)".
  const json::Value* id = result->is_object() ? at_pointer(*result, "/session_id") : nullptr;
  if (!id || !id->is_string())
    return std::unexpected(CoreCallError{"rejected", "malformed session/open result", std::nullopt, std::nullopt, {}}.to_ai_error());
  std::string session_id = id->get<std::string>();
  {
    // If the slot's mutex is marked, the id is not stored but the session is still returned.
    auto [guard, marked] = slot->lock();
    if (!marked) *guard = session_id;
  }
  return CoreSession{session_id, call.scope, std::move(*connection)};
}

// The session id and scope travel with every completion. All four budget fields are sent,
// including zeros.
json::Value completion_params(const CoreSession& session, const std::string& source, const std::string& content,
                              const CompletionBudget& budget) {
  return json::Value{{"session_id", session.session_id},
                     {"scope", scope_value(session.scope)},
                     {"source", source},
                     {"content", content},
                     {"budget",
                      {{"context_tokens", budget.context_tokens},
                       {"l2_tokens", budget.l2_tokens},
                       {"max_output_tokens", budget.max_output_tokens},
                       {"reserved_output_tokens", budget.reserved_output_tokens}}}};
}

// Lenient parsing: a non-object gives an empty reply, and missing or mistyped fields keep their
// defaults. audit is kept as any JSON value; only arrays are booked later.
CoreReply parse_core_reply(const json::Value& result) {
  CoreReply r;
  if (!result.is_object()) return r;
  if (auto t = result.find("text"); t != result.end() && t->is_string()) r.text = t->get<std::string>();
  if (auto n = result.find("tool_rounds"); n != result.end() && n->is_number_unsigned()) r.tool_rounds = n->get<std::uint64_t>();
  if (auto a = result.find("audit"); a != result.end()) r.audit = *a;
  return r;
}

// The raw failure text is the default reason. Only when it parses as JSON do the /data fields
// override it. state stays "rejected" when absent.
CoreCallError parse_core_error(const std::string& failure) {
  CoreCallError e;
  e.reason = failure;
  auto v = json::read(failure);
  if (!v) return e;
  if (auto p = at_pointer(*v, "/data/reason"); p && p->is_string()) e.reason = p->get<std::string>();
  if (auto p = at_pointer(*v, "/data/state"); p && p->is_string()) e.state = p->get<std::string>();
  if (auto p = at_pointer(*v, "/data/request_ref"); p && p->is_string()) e.request_ref = p->get<std::string>();
  if (auto p = at_pointer(*v, "/data/audit")) e.audit = *p;
  return e;
}

// The audit is taken from whichever side the outcome holds. Each entry needs a string reference
// that matches a fact listed for the scope's principal and resource, with the same kind. The first
// entry that fails stops the loop, and entries already recorded stay recorded.
std::expected<CoreReply, AiError> record_call_outcome(const CallSetup& call,
                                                      std::expected<CoreReply, CoreCallError> outcome) {
  const std::optional<json::Value>& audit = outcome ? outcome->audit : outcome.error().audit;
  if (audit && audit->is_array()) {
    for (const auto& entry : *audit) {
      const json::Value* ref = entry.is_object() ? at_pointer(entry, "/reference") : nullptr;
      if (!ref || !ref->is_string())
        return std::unexpected(AiError{"INTERNAL", "missing core audit reference"});
      if (!call.fact_store) return std::unexpected(AiError{"AI_FACTS", "Cannot read request facts"});
      // The facts are listed again for every entry.
      auto facts = call.fact_store->list(call.scope.principal, call.scope.resource);
      if (!facts) return std::unexpected(AiError{"AI_FACTS", "Cannot read request facts"});
      const std::string& reference = ref->get_ref<const std::string&>();
      auto found = std::find_if(facts->begin(), facts->end(), [&](const FactRecord& f) { return f.request_ref == reference; });
      if (found == facts->end()) return std::unexpected(AiError{"AI_FACTS", "Missing durable dispatch reference"});
      auto kind = entry.find("kind");
      if (kind == entry.end() || !kind->is_string() || kind->get_ref<const std::string&>() != found->kind)
        return std::unexpected(AiError{"AI_FACTS", "Audit kind mismatch"});
      FactRecord fact = *found;
      std::string state;
      if (auto s = entry.find("state"); s != entry.end() && s->is_string()) state = s->get<std::string>();
      // A missing or unrecognised state is recorded as PendingUnknown.
      fact.state = state == "completed"   ? FactState::Completed
                   : state == "rejected"  ? FactState::Rejected
                   : state == "failed"    ? FactState::Failed
                   : state == "succeeded" ? FactState::Succeeded
                                          : FactState::PendingUnknown;
      auto tokens = [&](const char* pointer) -> std::optional<std::uint64_t> {
        auto p = at_pointer(entry, pointer);
        if (p && p->is_number_unsigned()) return p->get<std::uint64_t>();
        return std::nullopt;
      };
      // Token counts are kept only when they are unsigned integers; otherwise they are cleared to
      // nullopt.
      fact.prompt_tokens = tokens("/usage/prompt_tokens");
      fact.completion_tokens = tokens("/usage/completion_tokens");
      fact.audit = entry;
      if (!call.fact_store->record_outcome(fact))
        return std::unexpected(AiError{"AI_FACTS", "Cannot save model or effect outcome"});
    }
  }
  // Checked after booking: a revoked execution yields AI_CANCELLED even when the call itself
  // succeeded, while the booked facts stay stored.
  if (call.execution && !call.execution->check_gate())
    return std::unexpected(AiError{"AI_CANCELLED", "Execution revoked; recorded effects remain queryable"});
  if (!outcome) return std::unexpected(outcome.error().to_ai_error());
  return std::move(*outcome);
}

void close_core_session(CoreSession session) { corehost::CoreConnection::shutdown(std::move(session.connection)); }

// With no initiating scope, nothing is checked. Otherwise every scope field must match the call's,
// and any difference is reported as cancellation.
std::expected<void, AiError> check_initiating_scope(const CallSetup& call, const std::optional<Scope>& initiating) {
  if (!initiating) return {};
  if (!(call.scope == *initiating))
    return std::unexpected(AiError{"AI_CANCELLED", "Initiating mailbox/account context revoked"});
  return {};
}

}  // namespace vyr::ai
