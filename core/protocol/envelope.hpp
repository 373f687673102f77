// The message envelope of the framed protocol: requests, notifications and responses, how an
// incoming body is classified, and the fixed member orders of what the core writes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/protocol/json_reader.hpp"

namespace vyr::core {

using json::Value;

struct RequestId {
  std::variant<std::int64_t, std::string> value;
  bool is_number() const { return value.index() == 0; }
  std::int64_t number() const { return std::get<0>(value); }
  const std::string& text() const { return std::get<1>(value); }
  friend bool operator==(const RequestId&, const RequestId&) = default;
};

struct Request {
  RequestId id;
  std::string method;
  std::optional<Value> params;
  std::optional<std::string> trace;
};

struct Notification {
  std::string method;
  std::optional<Value> params;
  std::optional<std::string> trace;
};

struct RpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<Value> data;
};

struct Response {
  RequestId id;
  std::optional<Value> result;
  std::optional<RpcError> error;
  std::optional<std::string> trace;
};

using RpcMessage = std::variant<Request, Notification, Response>;

// Classifies one frame body. The failure is the reader's description of the problem, with
// " at line L column C" where a position is known.
std::expected<RpcMessage, std::string> parse_rpc_message(std::string_view body);

// Compact bodies in the fixed member orders; absent optional members are left out.
void append_request_id(std::string& out, const RequestId& id);
std::string serialize(const Response& response);
std::string serialize(const Request& request);
std::string serialize(const Notification& notification);

}  // namespace vyr::core
