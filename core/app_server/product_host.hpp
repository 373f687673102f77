// The core's adapter to the host: provider requests go out as "product/transport@send", tool
// calls as "product/tool@dispatch". Neither ever fails with an error of its own: every problem of
// the bridge becomes an outcome the call runner can judge.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "core/app_server/host_rpc.hpp"
#include "core/app_server/records.hpp"
#include "core/protocol/product_errors.hpp"

namespace vyr::core {

struct WireResponse {
  std::uint16_t status = 0;
  ResponseMode response_mode = ResponseMode::Json;
  std::string body;
};

struct TransportRequest {
  std::string origin;
  std::string product;
  std::string environment;
  std::string principal;
  std::string operation;  // "single" or "tool_session"
  std::string resource;
  std::string session_id;
  std::uint64_t epoch = 0;
  AuthorizationKind authorization = AuthorizationKind::Managed;
  std::string idempotency_key;
  std::string path;
  std::map<std::string, std::string> headers;
  Value body;
  ResponseMode response_mode = ResponseMode::Json;
  std::uint64_t timeout_ms = 0;
  std::uint32_t attempt = 1;
};

namespace transport_outcome {
struct Completed {
  WireResponse response;
};
struct Rejected {
  TransportError error;
};
struct PendingUnknown {
  std::string request_ref;
};
struct BridgeFailed {};
}  // namespace transport_outcome
using TransportOutcome = std::variant<transport_outcome::Completed, transport_outcome::Rejected,
                                      transport_outcome::PendingUnknown, transport_outcome::BridgeFailed>;

struct ToolDispatchRequest {
  ProductScope scope;
  std::string session_id;
  std::string call_id;
  std::string tool;
  Value arguments;
  std::string dispatch_id;
  std::uint64_t timeout_ms = 0;
};

namespace tool_outcome {
struct Succeeded {
  Value result;
};
struct Failed {
  std::string reason;
};
struct Denied {};
struct Unconfirmed {};
}  // namespace tool_outcome
using DomainToolOutcome =
    std::variant<tool_outcome::Succeeded, tool_outcome::Failed, tool_outcome::Denied, tool_outcome::Unconfirmed>;

class ManagedTransport {
 public:
  virtual ~ManagedTransport() = default;
  virtual TransportOutcome send(const TransportRequest& request, const std::atomic<bool>& cancel) = 0;
};

class DomainToolDispatch {
 public:
  virtual ~DomainToolDispatch() = default;
  virtual DomainToolOutcome dispatch(const ToolDispatchRequest& request, const std::atomic<bool>& cancel) = 0;
};

// {"epoch", "reference", "session_id"}: echoed by the host in every answer.
Value callback_object(const std::string& session_id, std::uint64_t epoch, const std::string& reference);

// Params of the two host requests, exactly as written on the wire.
Value transport_params(const TransportRequest& request);
Value tool_dispatch_params(const ToolDispatchRequest& request);
// "<idempotency_key>:attempt:<attempt>"
std::string send_reference(const TransportRequest& request);

// Mapping of the host's answers (exposed for tests and fuzzing).
TransportOutcome map_transport_answer(const Value& answer);
DomainToolOutcome map_tool_answer(const Value& answer);
// A relayed provider answer: {"status","response_mode","body"} or [status, mode, body].
std::optional<WireResponse> read_wire_response(const Value& v);

class ProductHost final : public ManagedTransport, public DomainToolDispatch {
 public:
  explicit ProductHost(std::shared_ptr<HostRpcClient> client) : client_(std::move(client)) {}
  TransportOutcome send(const TransportRequest& request, const std::atomic<bool>& cancel) override;
  DomainToolOutcome dispatch(const ToolDispatchRequest& request, const std::atomic<bool>& cancel) override {
    return dispatch_tool(request, cancel);
  }
  DomainToolOutcome dispatch_tool(const ToolDispatchRequest& request, const std::atomic<bool>& cancel);

 private:
  std::shared_ptr<HostRpcClient> client_;
};

}  // namespace vyr::core
