/*
 * Builds the params of the two host requests a call can make, sends them through the host RPC
 * client with a deadline and a cancel flag, and maps whatever comes back onto a closed set of
 * outcomes. A provider send goes out as "product/transport@send" and a tool call as
 * "product/tool@dispatch". Each carries a callback object of session id, epoch and reference; the
 * serving loop uses it to file the request before writing it and to match the host's answer to the
 * waiting call. The reference is forgotten on the client after every call. Malformed, missing or
 * unknown answers never raise: a send maps them to BridgeFailed, a tool dispatch to Unconfirmed.
 */
#include "core/app_server/product_host.hpp"

namespace vyr::core {

// gate_outbound reads session_id and epoch from this object to file the request under a live
// session. route_host_answer only delivers an answer that echoes it back, so all three fields must
// survive the round trip unchanged.
Value callback_object(const std::string& session_id, std::uint64_t epoch, const std::string& reference) {
  Value cb = Value::object();
  cb["epoch"] = epoch;
  cb["reference"] = reference;
  cb["session_id"] = session_id;
  return cb;
}

// For example, key "k1" at attempt 2 gives "k1:attempt:2", so each retry under the same
// idempotency key has its own reference and its own callback.
std::string send_reference(const TransportRequest& r) {
  return r.idempotency_key + ":attempt:" + std::to_string(r.attempt);
}

// The tag carries scope and routing identity, and the wire carries what goes to the provider. The
// callback reference is the send reference, which is what send forgets afterwards. Enums are
// written by name, e.g. "managed" or "sse".
Value transport_params(const TransportRequest& r) {
  Value tag = Value::object();
  tag["origin"] = r.origin;
  tag["product"] = r.product;
  tag["environment"] = r.environment;
  tag["principal"] = r.principal;
  tag["operation"] = r.operation;
  tag["epoch"] = r.epoch;
  tag["resource"] = r.resource;
  tag["session_id"] = r.session_id;
  tag["authorization"] = std::string(authorization_name(r.authorization));
  Value headers = Value::object();
  for (const auto& [name, value] : r.headers) headers[name] = value;
  Value wire = Value::object();
  wire["path"] = r.path;
  wire["headers"] = std::move(headers);
  wire["body"] = r.body;
  wire["response_mode"] = std::string(response_mode_name(r.response_mode));
  Value p = Value::object();
  p["tag"] = std::move(tag);
  p["idempotency_key"] = r.idempotency_key;
  p["attempt"] = r.attempt;
  p["wire"] = std::move(wire);
  p["timeout_ms"] = r.timeout_ms;
  p["callback"] = callback_object(r.session_id, r.epoch, send_reference(r));
  return p;
}

// The dispatch id doubles as the callback reference, which is why dispatch_tool forgets by
// request.dispatch_id.
Value tool_dispatch_params(const ToolDispatchRequest& r) {
  Value scope = Value::object();
  scope["product"] = r.scope.product;
  scope["environment"] = r.scope.environment;
  scope["principal"] = r.scope.principal;
  scope["resource"] = r.scope.resource;
  scope["epoch"] = r.scope.epoch;
  Value p = Value::object();
  p["scope"] = std::move(scope);
  p["session_id"] = r.session_id;
  p["call_id"] = r.call_id;
  p["tool"] = r.tool;
  p["arguments"] = r.arguments;
  p["dispatch_id"] = r.dispatch_id;
  p["timeout_ms"] = r.timeout_ms;
  p["callback"] = callback_object(r.session_id, r.scope.epoch, r.dispatch_id);
  return p;
}

namespace {
// kMaxMs works out to 315,360,000,000 ms. A timeout of 0 gives a deadline of now; UINT64_MAX is
// clamped to that cap.
std::chrono::steady_clock::time_point deadline_after(std::uint64_t timeout_ms) {
  auto now = std::chrono::steady_clock::now();
  // Saturate instead of overflowing the clock for absurd time-outs.
  constexpr std::uint64_t kMaxMs = 10ULL * 365 * 24 * 3600 * 1000;
  return now + std::chrono::milliseconds(std::min(timeout_ms, kMaxMs));
}
}  // namespace

// The object form must hold exactly these three keys: a fourth key, or a missing one, refuses. The
// array form is read positionally and must have exactly three elements.
std::optional<WireResponse> read_wire_response(const Value& v) {
  const Value *status = nullptr, *mode = nullptr, *body = nullptr;
  if (v.is_object()) {
    if (v.size() != 3) return std::nullopt;
    for (const auto& [key, value] : v.items()) {
      if (key == "status") status = &value;
      else if (key == "response_mode") mode = &value;
      else if (key == "body") body = &value;
      else return std::nullopt;
    }
  } else if (v.is_array() && v.size() == 3) {
    status = &v[0];
    mode = &v[1];
    body = &v[2];
  } else {
    return std::nullopt;
  }
  if (!status || !mode || !body) return std::nullopt;
  if (!status->is_number_integer()) return std::nullopt;
  // Unsigned and signed storage are checked separately so the value is in 0..65535 before the
  // narrowing cast below; for example, -1 and 70000 are both refused.
  if (status->is_number_unsigned() ? status->get<std::uint64_t>() > 65535
                                   : (status->get<std::int64_t>() < 0 || status->get<std::int64_t>() > 65535)) {
    return std::nullopt;
  }
  if (!mode->is_string() || !body->is_string()) return std::nullopt;
  WireResponse w;
  w.status = static_cast<std::uint16_t>(status->get<std::int64_t>());
  const auto& m = mode->get_ref<const std::string&>();
  // Only the exact strings "json" and "sse" are accepted; "JSON" refuses the whole response.
  if (m == "json") w.response_mode = ResponseMode::Json;
  else if (m == "sse") w.response_mode = ResponseMode::Sse;
  else return std::nullopt;
  w.body = body->get<std::string>();
  return w;
}

// Only "rejected", "pending_unknown" and "completed" are recognised; any other outcome, and any
// answer that is not an object, becomes BridgeFailed.
TransportOutcome map_transport_answer(const Value& answer) {
  using namespace transport_outcome;
  if (!answer.is_object()) return BridgeFailed{};
  auto outcome = answer.find("outcome");
  if (outcome == answer.end() || !outcome->is_string()) return BridgeFailed{};
  const auto& o = outcome->get_ref<const std::string&>();
  if (o == "rejected") {
    auto reason = answer.find("reason");
    if (reason == answer.end() || !reason->is_string()) return BridgeFailed{};
    const auto& r = reason->get_ref<const std::string&>();
    // retry_safe counts only when the key is present and literally true; an absent or non-boolean
    // value reads as false. Only rate_limited and server_error consult it; every other reason is
    // fixed as not retry safe.
    auto retry_safe = [&] {
      auto f = answer.find("retry_safe");
      return f != answer.end() && f->is_boolean() && f->get<bool>();
    };
    using K = TransportError::Kind;
    if (r == "auth_expired") return Rejected{{K::AuthExpired, false}};
    if (r == "forbidden") return Rejected{{K::Forbidden, false}};
    if (r == "insufficient_balance") return Rejected{{K::InsufficientBalance, false}};
    if (r == "rate_limited") return Rejected{{K::RateLimited, retry_safe()}};
    if (r == "server_error") return Rejected{{K::ServerError, retry_safe()}};
    if (r == "disconnected") return Rejected{{K::Disconnected, false}};
    if (r == "origin_violation") return Rejected{{K::OriginViolation, false}};
    if (r == "invalid_request") return Rejected{{K::InvalidRequest, false}};
    if (r == "unreachable") return Rejected{{K::Unreachable, false}};
    // A reason outside the list is treated as a bridge failure, not as a rejection.
    return BridgeFailed{};
  }
  if (o == "pending_unknown") {
    auto ref = answer.find("request_ref");
    if (ref == answer.end() || !ref->is_string()) return BridgeFailed{};
    return PendingUnknown{ref->get<std::string>()};
  }
  if (o == "completed") {
    auto response = answer.find("response");
    if (response == answer.end()) return BridgeFailed{};
    auto wire = read_wire_response(*response);
    if (!wire) return BridgeFailed{};
    return Completed{std::move(*wire)};
  }
  return BridgeFailed{};
}

// This mapping is more lenient than the transport one. A "succeeded" answer without a result still
// succeeds, with a null result. A "failed" answer without a string reason keeps the failure and
// uses a generic text. Only a missing, non-string or unknown outcome becomes Unconfirmed.
DomainToolOutcome map_tool_answer(const Value& answer) {
  using namespace tool_outcome;
  if (!answer.is_object()) return Unconfirmed{};
  auto outcome = answer.find("outcome");
  if (outcome == answer.end() || !outcome->is_string()) return Unconfirmed{};
  const auto& o = outcome->get_ref<const std::string&>();
  if (o == "succeeded") {
    auto result = answer.find("result");
    return Succeeded{result == answer.end() ? Value(nullptr) : *result};
  }
  if (o == "failed") {
    auto reason = answer.find("reason");
    if (reason == answer.end() || !reason->is_string()) return Failed{"domain tool failed"};
    return Failed{reason->get<std::string>()};
  }
  if (o == "denied") return Denied{};
  return Unconfirmed{};
}

// forget runs on every path, including when call yields no answer, so the client keeps no entry
// for this attempt's reference.
TransportOutcome ProductHost::send(const TransportRequest& request, const std::atomic<bool>& cancel) {
  std::string reference = send_reference(request);
  auto answer = client_->call("product/transport@send", transport_params(request), deadline_after(request.timeout_ms), cancel);
  client_->forget(reference);
  if (!answer) return transport_outcome::BridgeFailed{};
  return map_transport_answer(*answer);
}

// Same order as send. A missing answer becomes Unconfirmed rather than Failed.
DomainToolOutcome ProductHost::dispatch_tool(const ToolDispatchRequest& request, const std::atomic<bool>& cancel) {
  auto answer = client_->call("product/tool@dispatch", tool_dispatch_params(request), deadline_after(request.timeout_ms), cancel);
  client_->forget(request.dispatch_id);
  if (!answer) return tool_outcome::Unconfirmed{};
  return map_tool_answer(*answer);
}

}  // namespace vyr::core
