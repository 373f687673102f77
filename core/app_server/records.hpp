// Parameter records of the product contract, read from already parsed params. Unknown keys are
// refused; arrays are read positionally; enumerations are exact strings (or {"value": null}).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/packs/packs.hpp"
#include "core/protocol/json_reader.hpp"

namespace vyr::core {

using json::Value;

struct ProductScope {
  std::string product;
  std::string environment;
  std::string principal;
  std::string resource;
  std::uint64_t epoch = 0;
  friend bool operator==(const ProductScope&, const ProductScope&) = default;
};

enum class AuthorizationKind : std::uint8_t { Managed, Byok };
enum class WireProtocol : std::uint8_t { OpenAiChat, OpenAiResponses, AnthropicMessages };
enum class ResponseMode : std::uint8_t { Json, Sse };

std::string_view authorization_name(AuthorizationKind kind);
std::string_view wire_protocol_name(WireProtocol protocol);
std::string_view response_mode_name(ResponseMode mode);

struct WireConfig {
  WireProtocol protocol = WireProtocol::OpenAiChat;
  std::string model;
  ResponseMode response_mode = ResponseMode::Json;
};

struct Limits {
  std::optional<std::uint64_t> max_tool_rounds;
  std::optional<std::uint32_t> max_auth_refreshes;
  std::optional<std::uint64_t> host_timeout_ms;
};

struct ProductToolDeclaration {
  std::string name;
  std::string description;
  Value parameters_schema;
};

struct SessionOpenParams {
  ProductScope scope;
  std::string origin;
  WireConfig provider;
  AuthorizationKind authorization = AuthorizationKind::Managed;
  std::vector<ProductToolDeclaration> tools;
  Limits limits;
};

struct Reference {
  std::string session_id;
  ProductScope scope;
};

struct ProductBinding {
  std::string contract;
  ProductProfile profile = ProductProfile::Mail;
  ProductPackManifest pack;
};

struct ProductInitializeRequest {
  ProductBinding product_core;
};

// A refusal's own text stays inside the core; callers answer with their fixed reasons.
using Refusal = std::string;

std::expected<ProductScope, Refusal> read_product_scope(const Value& v);
std::expected<WireConfig, Refusal> read_wire_config(const Value& v);
std::expected<Limits, Refusal> read_limits(const Value& v);
std::expected<std::vector<ProductToolDeclaration>, Refusal> read_tool_declarations(const Value& v);
std::expected<AuthorizationKind, Refusal> read_authorization_kind(const Value& v);
std::expected<ProductProfile, Refusal> read_product_profile(const Value& v);
std::expected<ProductPackManifest, Refusal> read_pack_manifest(const Value& v);
std::expected<ProductBinding, Refusal> read_product_binding(const Value& v);
std::expected<SessionOpenParams, Refusal> read_session_open_params(const Value& v);
std::expected<ProductInitializeRequest, Refusal> read_initialize_request(const Value& v);
// Absent params: "session reference params are required"; any refusal of the record:
// "malformed session reference params"; a blank session id: "session id must not be empty".
std::expected<Reference, std::string> read_reference(const std::optional<Value>& params);

// Shared field helpers for other params records (the call params).
namespace records {
struct FieldSpec {
  const char* name;
  bool required;
};
// Slots of the named fields (nullptr when absent); refuses unknown keys, arrays of the wrong
// length, missing required fields and values that are not an object or an array.
std::expected<std::vector<const Value*>, Refusal> fields(const Value& v, std::initializer_list<FieldSpec> spec);
std::expected<std::string, Refusal> string_of(const Value* v);
std::expected<std::uint64_t, Refusal> u64_of(const Value* v);
std::expected<std::uint32_t, Refusal> u32_of(const Value* v);
}  // namespace records

}  // namespace vyr::core
