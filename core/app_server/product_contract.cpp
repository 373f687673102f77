/*
 * Answers the contract's requests while holding the context's state lock. dispatch copies the
 * request id and a trace into the response and runs dispatch_locked under ctx.state.mutex. It then
 * turns the Reply into a result or a -32602 invalid-params error whose data carries the reason.
 * dispatch_locked drives the handshake state: New accepts only initialize or shutdown, Initialized
 * serves the session methods, and Closed or ShutDown refuse everything. The outcome's stop flag is
 * set for shutdown and for each refusal that closes the context.
 */
#include "core/app_server/product_contract.hpp"

#include <atomic>

#include "libs/common/utf8.hpp"

namespace vyr::core {

RpcError invalid_params_error(std::string_view reason) {
  // Every refusal uses this one code, with data {"reason": ...}.
  return RpcError{-32602, "invalid params", invalid_params_data(reason)};
}

Value invalid_params_data(std::string_view reason) {
  Value data = Value::object();
  data["reason"] = std::string(reason);
  return data;
}

std::string reply_trace(const std::optional<std::string>& trace) {
  // An absent or blank trace is replaced by a fresh id from new_product_id.
  if (trace && !utf8::is_blank(*trace)) return *trace;
  return new_product_id();
}

namespace {

Value manifest_json(const ProductPackManifest& m) {
  Value v = Value::object();
  v["profile"] = std::string(profile_name(m.profile));
  v["pack_id"] = m.pack_id;
  v["version"] = m.version;
  v["content_sha256"] = m.content_sha256;
  v["core_contract"] = m.core_contract;
  v["tool_contract"] = m.tool_contract;
  return v;
}

// The shape the binding must have before it is read as a record.
bool check_binding_shape(const std::optional<Value>& params) {
  // Only the types of product_core, its profile and pack, and pack.profile are checked here; the
  // rest is left to read_initialize_request.
  if (!params || !params->is_object()) return false;
  auto core = params->find("product_core");
  if (core == params->end() || !core->is_object()) return false;
  auto profile = core->find("profile");
  if (profile == core->end() || !profile->is_string()) return false;
  auto pack = core->find("pack");
  if (pack == core->end() || !pack->is_object()) return false;
  auto pack_profile = pack->find("profile");
  return pack_profile != pack->end() && pack_profile->is_string();
}

// ok and refuse each set exactly one of result or reason.
struct Reply {
  std::optional<Value> result;
  std::optional<std::string> reason;
  bool stop = false;
};

Reply ok(Value result, bool stop = false) { return Reply{std::move(result), std::nullopt, stop}; }
Reply refuse(std::string reason, bool stop = false) { return Reply{std::nullopt, std::move(reason), stop}; }

Reply handle_initialize(ProductContext& ctx, const std::optional<Value>& params) {
  bool accepted = false;
  if (check_binding_shape(params)) {
    auto request = read_initialize_request(*params);
    if (request) {
      const auto& b = request->product_core;
      // Contract, profile and pack manifest must all equal the context's own. Any mismatch or
      // malformed params closes the context for good, so initialize cannot be retried.
      accepted = b.contract == ctx.contract && b.profile == ctx.profile && b.pack == ctx.pack;
    }
  }
  if (!accepted) {
    ctx.state.state = ContextState::Closed;
    return refuse("product core binding rejected", true);
  }
  Value result = initialize_result(ctx);
  ctx.state.state = ContextState::Initialized;
  return ok(std::move(result));
}

Reply handle_session_open(ProductContext& ctx, const std::optional<Value>& params) {
  if (!params) return refuse("session/open params are required");
  auto open = read_session_open_params(*params);
  if (!open) return refuse("malformed session/open params");
  if (!open->origin.starts_with("http://") && !open->origin.starts_with("https://")) {
    return refuse("session origin must be an http(s) URL");
  }
  ResolvedLimits limits = resolve_limits(open->limits);
  // Each session gets its own cancel flag, which starts false.
  SessionHandles handles{ctx.transport_host, ctx.tool_host, ctx.estimator, std::make_shared<std::atomic<bool>>(false)};
  auto session = open_product_session(*open, std::move(handles), limits, ctx.profile);
  if (!session) return refuse(session.error().text());
  auto id = ctx.sessions->open(*session);
  if (!id) return refuse(id.error().text());
  Value surface = Value::object();
  surface["text"] = true;
  surface["structured_json"] = true;
  surface["tool_session"] = true;
  surface["embedding"] = false;
  Value result = Value::object();
  result["session_id"] = *id;
  result["epoch"] = open->scope.epoch;
  result["surface"] = std::move(surface);
  return ok(std::move(result));
}

Reply handle_session_reference(ProductContext& ctx, const std::optional<Value>& params, bool cancel) {
  auto reference = read_reference(params);
  if (!reference) return refuse(reference.error());
  // Close and cancel both close the session; cancel only adds "cancelled": true to the result.
  if (!ctx.sessions->close(reference->session_id, reference->scope)) return refuse("unknown or closed product session");
  Value result = Value::object();
  result["ok"] = true;
  if (cancel) result["cancelled"] = true;
  return ok(std::move(result));
}

Reply dispatch_locked(ProductContext& ctx, const Request& request) {
  auto& state = ctx.state.state;
  const std::string& method = request.method;
  // Closed is checked before anything else, so after it even shutdown is refused. Shutdown is
  // accepted in New as well as Initialized.
  if (state == ContextState::Closed || state == ContextState::ShutDown) return refuse("product context closed", true);
  if (method == "shutdown") {
    state = ContextState::ShutDown;
    Value result = Value::object();
    result["ok"] = true;
    return ok(std::move(result), true);
  }
  if (state == ContextState::New) {
    if (method == "initialize") return handle_initialize(ctx, request.params);
    state = ContextState::Closed;
    return refuse("product initialization required exactly once", true);
  }
  if (method == "initialize") {
    state = ContextState::Closed;
    return refuse("product initialization required exactly once", true);
  }
  if (method == "session/open") return handle_session_open(ctx, request.params);
  if (method == "session/close") return handle_session_reference(ctx, request.params, false);
  if (method == "session/cancel") return handle_session_reference(ctx, request.params, true);
  if (method == "embedding/generate") {
    return refuse("embedding contract unsupported in this build; dependent surfaces stay closed");
  }
  // These and the remaining methods are refused without changing the state.
  if (method == "text/complete" || method == "structured/complete" || method == "tool/session") {
    return refuse("product contract requires the async executor");
  }
  return refuse("product execution is not enabled in this build");
}

}  // namespace

Value initialize_result(const ProductContext& ctx) {
  Value core = Value::object();
  core["contract"] = ctx.contract;
  core["profile"] = std::string(profile_name(ctx.profile));
  core["pack"] = manifest_json(ctx.pack);
  Value methods = Value::array();
  for (auto m : kContractMethods) methods.push_back(std::string(m));
  Value result = Value::object();
  result["execution_available"] = true;
  result["methods"] = std::move(methods);
  result["product_core"] = std::move(core);
  result["protocol_version"] = "v1";
  result["server_name"] = std::string(kServerName);
  return result;
}

// The lock is held across dispatch_locked, so state changes from different requests never
// interleave.
DispatchOutcome ProductContract::dispatch(ProductContext& ctx, Request request) {
  DispatchOutcome out;
  out.response.id = request.id;
  out.response.trace = reply_trace(request.trace);
  Reply reply;
  {
    std::unique_lock lock(ctx.state.mutex);
    if (ctx.state.poisoned) {
      reply = refuse("product context unavailable", true);
    } else {
      // Any exception marks the state poisoned, and every later dispatch is refused with stop set.
      try {
        reply = dispatch_locked(ctx, request);
      } catch (...) {
        // A failure while the state was being changed leaves it untrustworthy for good.
        ctx.state.poisoned = true;
        reply = refuse("product context unavailable", true);
      }
    }
  }
  if (reply.result) out.response.result = std::move(*reply.result);
  else out.response.error = invalid_params_error(*reply.reason);
  out.stop = reply.stop;
  return out;
}

}  // namespace vyr::core
