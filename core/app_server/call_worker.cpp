/*
 * Answers one product call request. run_call checks the request, looks up its session and hands
 * the content to the context's runner. product_call_worker turns the outcome into one JSON-RPC
 * reply and sends it as a server event. read_call_params maps the params object onto CallParams,
 * call_result_json renders a success, and call_error_data renders a failure with its audit entries
 * and a state. One AuditLog is made per request and passed to the runner through CallInput, and
 * its snapshot goes into the reply whether the call succeeded or failed.
 */
#include "core/app_server/call_worker.hpp"

#include "core/app_server/framing.hpp"
#include "core/app_server/product_contract.hpp"
#include "libs/common/utf8.hpp"

namespace vyr::core {

// Members are read by position, in the order given to records::fields, each marked required or
// not. Overlay is the only optional member, and budget is a nested object whose four members are
// all required.
std::expected<CallParams, std::string> read_call_params(const Value& params) {
  auto f = records::fields(params, {{"session_id", true}, {"scope", true}, {"source", true}, {"content", true},
                                    {"overlay", false}, {"budget", true}});
  if (!f) return std::unexpected(f.error());
  CallParams p;
  auto id = records::string_of((*f)[0]);
  if (!id) return std::unexpected(id.error());
  p.session_id = std::move(*id);
  auto scope = read_product_scope(*(*f)[1]);
  if (!scope) return std::unexpected(scope.error());
  p.scope = std::move(*scope);
  auto source = records::string_of((*f)[2]);
  if (!source) return std::unexpected(source.error());
  p.source = std::move(*source);
  auto content = records::string_of((*f)[3]);
  if (!content) return std::unexpected(content.error());
  p.content = std::move(*content);
  if ((*f)[4] != nullptr && !(*f)[4]->is_null()) {
    auto overlay = records::string_of((*f)[4]);
    if (!overlay) return std::unexpected(overlay.error());
    p.overlay = std::move(*overlay);
  }
  auto b = records::fields(*(*f)[5], {{"context_tokens", true}, {"reserved_output_tokens", true},
                                      {"max_output_tokens", true}, {"l2_tokens", true}});
  if (!b) return std::unexpected(b.error());
  auto context_tokens = records::u64_of((*b)[0]);
  auto reserved = records::u64_of((*b)[1]);
  auto max_output = records::u32_of((*b)[2]);
  auto l2 = records::u64_of((*b)[3]);
  // If any budget member fails its conversion, this one message is returned without naming which
  // member failed; max_output_tokens is read as 32-bit and the others as 64-bit.
  if (!context_tokens || !reserved || !max_output || !l2) return std::unexpected(std::string("invalid budget member"));
  p.budget = Budget{*context_tokens, *reserved, *max_output, *l2};
  return p;
}

Value call_result_json(const CallResult& r, const std::vector<AuditEntry>& audit) {
  Value tools = Value::array();
  for (const auto& t : r.tools) {
    Value o = Value::object();
    o["tool"] = t.tool;
    o["call_id"] = t.call_id;
    o["succeeded"] = t.succeeded;
    tools.push_back(std::move(o));
  }
  Value entries = Value::array();
  for (const auto& e : audit) entries.push_back(audit_entry_json(e));
  Value v = Value::object();
  v["text"] = r.text;
  v["tool_rounds"] = r.tool_rounds;
  v["tools"] = std::move(tools);
  v["audit"] = std::move(entries);
  // Token counts appear only when the runner reported them.
  if (r.prompt_tokens) v["prompt_tokens"] = *r.prompt_tokens;
  if (r.completion_tokens) v["completion_tokens"] = *r.completion_tokens;
  return v;
}

Value call_error_data(const ProductError* error, std::string_view reason, const std::vector<AuditEntry>& audit) {
  Value entries = Value::array();
  for (const auto& e : audit) entries.push_back(audit_entry_json(e));
  Value data = invalid_params_data(reason);
  data["audit"] = std::move(entries);
  // A null error, or any other kind, stays rejected. An unconfirmed completion becomes
  // pending_unknown and carries the request_ref, and a cancellation becomes cancelled.
  std::string state = "rejected";
  if (error != nullptr && error->kind == ProductError::Kind::CompletionUnconfirmed) {
    state = "pending_unknown";
    data["request_ref"] = error->request_ref;
  } else if (error != nullptr && error->kind == ProductError::Kind::Cancelled) {
    state = "cancelled";
  }
  data["state"] = state;
  return data;
}

namespace {

// product is set only for errors the runner returned. Refusals from run_call's own checks leave it
// empty, so they report rejected.
struct Refused {
  std::optional<ProductError> product;
  std::string reason;
};

std::expected<CallResult, Refused> run_call(const Request& request, ProductContext& ctx,
                                            const std::shared_ptr<AuditLog>& audit) {
  auto refuse = [](std::string reason) { return std::unexpected(Refused{std::nullopt, std::move(reason)}); };
  // The lookup id: a non-blank "session_id" string, trimmed.
  std::string lookup;
  {
    const Value* id = nullptr;
    // The id is read from the raw params before they are parsed, so a missing or blank id gets its
    // own message rather than the generic malformed one.
    if (request.params && request.params->is_object() && !request.params->empty()) {
      auto it = request.params->find("session_id");
      if (it != request.params->end() && it->is_string()) id = &*it;
    }
    if (id == nullptr || utf8::is_blank(id->get_ref<const std::string&>())) {
      return refuse("session id must not be empty");
    }
    lookup = std::string(utf8::trim(id->get_ref<const std::string&>()));
  }
  auto params = read_call_params(*request.params);
  if (!params) return refuse("malformed product call params");
  if (params->source != "task" && params->source != "retrieval" && params->source != "mail_data") {
    return refuse("context source must be task, retrieval or mail_data");
  }
  if (!params->budget.valid()) return refuse("product call budget is invalid");
  auto session = ctx.sessions->find(lookup, params->scope);
  if (!session) return refuse("unknown or closed product session");
  if (!ctx.capabilities.text) return refuse("text capability not granted for this operation");
  // Only the tool/session method needs the domain tools capability, and it also needs a session
  // that has tools.
  const bool tool_session = request.method == "tool/session";
  if (tool_session && (session->tools.empty() || !ctx.capabilities.domain_tools)) {
    return refuse("domain tool capability not granted for this operation");
  }
  // lookup is trimmed but params->session_id is not, so an id with spaces around it is refused
  // here: " s1 " finds session s1, then fails this comparison.
  if (params->session_id != lookup) return refuse("product call params disagree on session id");

  if (!ctx.runner) return refuse("product execution is not enabled in this build");
  // content and source are moved out, so params is not read after this line.
  CallInput input{params->overlay, params->budget, audit, std::move(params->content), std::move(params->source)};
  std::expected<CallResult, ProductError> result =
      tool_session ? ctx.runner->execute_tool_session(session, input)
                   : ctx.runner->execute_product_call(
                         session, input, request.method == "structured/complete" ? CallMode::Structured : CallMode::Text);
  // A runner error keeps its ProductError, so the reply can report pending_unknown or cancelled;
  // the error's text becomes the reason.
  if (!result) return std::unexpected(Refused{result.error(), result.error().text()});
  return std::move(*result);
}

}  // namespace

void product_call_worker(EventSender events, Request request, std::shared_ptr<ProductContext> context) {
  auto audit = std::make_shared<AuditLog>();
  Response response;
  response.id = request.id;
  response.trace = request.trace;
  std::expected<CallResult, Refused> outcome = std::unexpected(Refused{std::nullopt, "product call failed"});
  try {
    outcome = run_call(request, *context, audit);
  } catch (...) {
    // A failure inside the runner must still answer the request.
    outcome = std::unexpected(Refused{std::nullopt, "product call failed"});
  }
  if (outcome) {
    response.result = call_result_json(*outcome, audit->snapshot());
    // A result too large for one frame would be refused by the host's reader: the call fails as
    // an unusable provider response instead.
    if (serialize(response).size() > kMaxFrameBody) {
      response.result.reset();
      const ProductError too_large = ProductError::of(ProductError::Kind::InvalidProviderResponse);
      // Every failure, this one included, is reported with the JSON-RPC invalid params code
      // -32602.
      response.error = RpcError{-32602, "invalid params", call_error_data(&too_large, too_large.text(), audit->snapshot())};
    }
  } else {
    // Only a runner error passes a ProductError on; refusals from the checks pass null.
    const ProductError* pe = outcome.error().product ? &*outcome.error().product : nullptr;
    response.error = RpcError{-32602, "invalid params", call_error_data(pe, outcome.error().reason, audit->snapshot())};
  }
  events.send(server_event::Reply{std::move(response)});
}

}  // namespace vyr::core
