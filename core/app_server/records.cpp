/*
 * Reads the product contract's parameter records out of parsed JSON into typed structs, refusing
 * with a text that names the problem. Each record reader starts with fields, which maps each key
 * of an object, or each position of an array, to a slot in spec order. It then converts each slot
 * with string_of, the integer readers, enum_of or a nested reader, assigning through
 * VYR_TRY_ASSIGN. Nested records, such as the binding, the pack manifest and the session open
 * params, are built by chaining these readers. read_reference differs from the rest: it replaces
 * every refusal with one of its own fixed texts.
 */
#include "core/app_server/records.hpp"

#include <limits>

#include "libs/common/try.hpp"
#include "libs/common/utf8.hpp"

namespace vyr::core {

// Any value other than Byok is named "managed".
std::string_view authorization_name(AuthorizationKind k) { return k == AuthorizationKind::Byok ? "byok" : "managed"; }
std::string_view wire_protocol_name(WireProtocol p) {
  switch (p) {
    case WireProtocol::OpenAiChat: return "openai_chat";
    case WireProtocol::OpenAiResponses: return "openai_responses";
    case WireProtocol::AnthropicMessages: return "anthropic_messages";
  }
  // Reached only for a value outside the three enumerators, which then reads as "openai_chat".
  return "openai_chat";
}
// Any value other than Sse is named "json".
std::string_view response_mode_name(ResponseMode m) { return m == ResponseMode::Sse ? "sse" : "json"; }

namespace records {

// For example, with spec {a,b,c}, the input {"c":1,"a":2} gives slots [&2, nullptr, &1]. The array
// [x,y] gives [&x, &y, nullptr]. A shorter array leaves trailing slots empty, so a required
// trailing field then refuses as missing. Each key is matched by a linear scan of the spec.
std::expected<std::vector<const Value*>, Refusal> fields(const Value& v, std::initializer_list<FieldSpec> spec) {
  std::vector<const Value*> out(spec.size(), nullptr);
  if (v.is_object()) {
    for (const auto& [key, value] : v.items()) {
      std::size_t i = 0;
      bool known = false;
      for (const auto& f : spec) {
        if (key == f.name) {
          out[i] = &value;
          known = true;
          break;
        }
        ++i;
      }
      if (!known) return std::unexpected("unknown field `" + key + "`");
    }
  } else if (v.is_array()) {
    const auto& arr = v.get_ref<const Value::array_t&>();
    if (arr.size() > spec.size()) return std::unexpected(Refusal("too many elements"));
    for (std::size_t i = 0; i < arr.size(); ++i) out[i] = &arr[i];
  } else {
    return std::unexpected("invalid type: " + json::describe(v) + ", expected a record");
  }
  std::size_t i = 0;
  for (const auto& f : spec) {
    // A key present with a JSON null value fills its slot, so it passes this check; the converter
    // for that slot then decides.
    if (f.required && out[i] == nullptr) return std::unexpected("missing field `" + std::string(f.name) + "`");
    ++i;
  }
  return out;
}

// The pointer must be non-null. Required slots are guaranteed non-null by fields, and optional
// slots are checked by callers before they get here.
std::expected<std::string, Refusal> string_of(const Value* v) {
  if (!v->is_string()) return std::unexpected("invalid type: " + json::describe(*v) + ", expected a string");
  return v->get<std::string>();
}

// Integers stored as signed are accepted when non-negative; for example, 5 converts, while -1,
// strings and anything else not an integer are refused.
std::expected<std::uint64_t, Refusal> u64_of(const Value* v) {
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::unexpected("invalid type: " + json::describe(*v) + ", expected u64");
}

std::expected<std::uint32_t, Refusal> u32_of(const Value* v) {
  auto n = u64_of(v);
  if (!n) return std::unexpected(n.error());
  // 4294967295 is accepted; 4294967296 is refused as out of range.
  if (*n > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(Refusal("invalid value: integer out of range for u32"));
  return static_cast<std::uint32_t>(*n);
}

}  // namespace records

namespace {

using records::fields;
using records::string_of;

// An enumeration value: the exact string, or an object with that string as its only key and null.
template <typename E, std::size_t N>
std::expected<E, Refusal> enum_of(const Value& v, const std::pair<std::string_view, E> (&table)[N]) {
  // Both "sse" and {"sse": null} read as the same value. {"sse": 1} and objects with two keys
  // refuse as an invalid type, and a well-formed name missing from the table refuses as an unknown
  // variant. Matching is case-sensitive.
  const std::string* name = nullptr;
  if (v.is_string()) {
    name = &v.get_ref<const std::string&>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = &v.begin().key();
  } else {
    return std::unexpected("invalid type: " + json::describe(v) + ", expected enum");
  }
  for (const auto& [text, value] : table) {
    if (*name == text) return value;
  }
  return std::unexpected("unknown variant `" + *name + "`");
}

}  // namespace

std::expected<ProductScope, Refusal> read_product_scope(const Value& v) {
  // All five fields are required. In array form their order is product, environment, principal,
  // resource, epoch.
  auto f = fields(v, {{"product", true}, {"environment", true}, {"principal", true}, {"resource", true}, {"epoch", true}});
  if (!f) return std::unexpected(f.error());
  ProductScope s;
  VYR_TRY_ASSIGN(s.product, string_of((*f)[0]));
  VYR_TRY_ASSIGN(s.environment, string_of((*f)[1]));
  VYR_TRY_ASSIGN(s.principal, string_of((*f)[2]));
  VYR_TRY_ASSIGN(s.resource, string_of((*f)[3]));
  VYR_TRY_ASSIGN(s.epoch, records::u64_of((*f)[4]));
  return s;
}

std::expected<WireProtocol, Refusal> read_wire_protocol(const Value& v) {
  static constexpr std::pair<std::string_view, WireProtocol> kTable[] = {
      {"openai_chat", WireProtocol::OpenAiChat},
      {"openai_responses", WireProtocol::OpenAiResponses},
      {"anthropic_messages", WireProtocol::AnthropicMessages}};
  return enum_of(v, kTable);
}

std::expected<ResponseMode, Refusal> read_response_mode(const Value& v) {
  static constexpr std::pair<std::string_view, ResponseMode> kTable[] = {{"json", ResponseMode::Json},
                                                                         {"sse", ResponseMode::Sse}};
  return enum_of(v, kTable);
}

std::expected<WireConfig, Refusal> read_wire_config(const Value& v) {
  auto f = fields(v, {{"protocol", true}, {"model", true}, {"response_mode", true}});
  if (!f) return std::unexpected(f.error());
  WireConfig w;
  VYR_TRY_ASSIGN(w.protocol, read_wire_protocol(*(*f)[0]));
  VYR_TRY_ASSIGN(w.model, string_of((*f)[1]));
  VYR_TRY_ASSIGN(w.response_mode, read_response_mode(*(*f)[2]));
  return w;
}

std::expected<Limits, Refusal> read_limits(const Value& v) {
  // Every limit is optional. An absent key or a JSON null leaves the optional empty; for example,
  // {"max_tool_rounds": null} yields no max_tool_rounds. max_auth_refreshes alone is range-checked
  // to 32 bits.
  auto f = fields(v, {{"max_tool_rounds", false}, {"max_auth_refreshes", false}, {"host_timeout_ms", false}});
  if (!f) return std::unexpected(f.error());
  Limits l;
  auto present = [](const Value* p) { return p != nullptr && !p->is_null(); };
  if (present((*f)[0])) VYR_TRY_ASSIGN(l.max_tool_rounds, records::u64_of((*f)[0]));
  if (present((*f)[1])) VYR_TRY_ASSIGN(l.max_auth_refreshes, records::u32_of((*f)[1]));
  if (present((*f)[2])) VYR_TRY_ASSIGN(l.host_timeout_ms, records::u64_of((*f)[2]));
  return l;
}

// Each item is read as its own record, and the first bad item refuses the whole sequence. An empty
// array yields no declarations.
std::expected<std::vector<ProductToolDeclaration>, Refusal> read_tool_declarations(const Value& v) {
  if (!v.is_array()) return std::unexpected("invalid type: " + json::describe(v) + ", expected a sequence");
  std::vector<ProductToolDeclaration> out;
  for (const auto& item : v) {
    auto f = fields(item, {{"name", true}, {"description", true}, {"parameters_schema", true}});
    if (!f) return std::unexpected(f.error());
    ProductToolDeclaration d;
    VYR_TRY_ASSIGN(d.name, string_of((*f)[0]));
    VYR_TRY_ASSIGN(d.description, string_of((*f)[1]));
    // Any JSON value, including null, is taken as the schema without checks.
    d.parameters_schema = *(*f)[2];
    out.push_back(std::move(d));
  }
  return out;
}

std::expected<AuthorizationKind, Refusal> read_authorization_kind(const Value& v) {
  static constexpr std::pair<std::string_view, AuthorizationKind> kTable[] = {{"managed", AuthorizationKind::Managed},
                                                                              {"byok", AuthorizationKind::Byok}};
  return enum_of(v, kTable);
}

std::expected<ProductProfile, Refusal> read_product_profile(const Value& v) {
  static constexpr std::pair<std::string_view, ProductProfile> kTable[] = {{"todo", ProductProfile::Todo},
                                                                           {"mail", ProductProfile::Mail}};
  return enum_of(v, kTable);
}

std::expected<ProductPackManifest, Refusal> read_pack_manifest(const Value& v) {
  // Only the types are checked here; the hash, contract and version strings are copied as given,
  // not compared.
  auto f = fields(v, {{"profile", true}, {"pack_id", true}, {"version", true}, {"content_sha256", true},
                      {"core_contract", true}, {"tool_contract", true}});
  if (!f) return std::unexpected(f.error());
  ProductPackManifest m;
  VYR_TRY_ASSIGN(m.profile, read_product_profile(*(*f)[0]));
  VYR_TRY_ASSIGN(m.pack_id, string_of((*f)[1]));
  VYR_TRY_ASSIGN(m.version, string_of((*f)[2]));
  VYR_TRY_ASSIGN(m.content_sha256, string_of((*f)[3]));
  VYR_TRY_ASSIGN(m.core_contract, string_of((*f)[4]));
  VYR_TRY_ASSIGN(m.tool_contract, string_of((*f)[5]));
  return m;
}

std::expected<ProductBinding, Refusal> read_product_binding(const Value& v) {
  auto f = fields(v, {{"contract", true}, {"profile", true}, {"pack", true}});
  if (!f) return std::unexpected(f.error());
  ProductBinding b;
  VYR_TRY_ASSIGN(b.contract, string_of((*f)[0]));
  VYR_TRY_ASSIGN(b.profile, read_product_profile(*(*f)[1]));
  VYR_TRY_ASSIGN(b.pack, read_pack_manifest(*(*f)[2]));
  return b;
}

std::expected<ProductInitializeRequest, Refusal> read_initialize_request(const Value& v) {
  auto f = fields(v, {{"product_core", true}});
  if (!f) return std::unexpected(f.error());
  ProductInitializeRequest r;
  VYR_TRY_ASSIGN(r.product_core, read_product_binding(*(*f)[0]));
  return r;
}

std::expected<SessionOpenParams, Refusal> read_session_open_params(const Value& v) {
  auto f = fields(v, {{"scope", true}, {"origin", true}, {"provider", true}, {"authorization", true}, {"tools", false},
                      {"limits", false}});
  if (!f) return std::unexpected(f.error());
  SessionOpenParams p;
  VYR_TRY_ASSIGN(p.scope, read_product_scope(*(*f)[0]));
  VYR_TRY_ASSIGN(p.origin, string_of((*f)[1]));
  VYR_TRY_ASSIGN(p.provider, read_wire_config(*(*f)[2]));
  VYR_TRY_ASSIGN(p.authorization, read_authorization_kind(*(*f)[3]));
  // A present but null tools value reaches read_tool_declarations and is refused, because null is
  // not a sequence; only an absent key leaves tools empty.
  if ((*f)[4] != nullptr) VYR_TRY_ASSIGN(p.tools, read_tool_declarations(*(*f)[4]));
  if ((*f)[5] != nullptr) {
    // This gives limits its own refusal text in place of the generic one from fields. A null
    // limits value is refused, unlike a null inside limits.
    if (!(*f)[5]->is_object() && !(*f)[5]->is_array()) return std::unexpected(Refusal("limits must be a record"));
    VYR_TRY_ASSIGN(p.limits, read_limits(*(*f)[5]));
  }
  return p;
}

// The checks run in this order: record shape, id type, scope, then blankness. So an id that
// utf8::is_blank accepts is reported as empty only when the scope also reads; with a bad scope,
// the answer is the malformed text.
std::expected<Reference, std::string> read_reference(const std::optional<Value>& params) {
  if (!params) return std::unexpected(std::string("session reference params are required"));
  auto f = fields(*params, {{"session_id", true}, {"scope", true}});
  auto malformed = [] { return std::unexpected(std::string("malformed session reference params")); };
  if (!f) return malformed();
  auto id = string_of((*f)[0]);
  if (!id) return malformed();
  auto scope = read_product_scope(*(*f)[1]);
  if (!scope) return malformed();
  if (utf8::is_blank(*id)) return std::unexpected(std::string("session id must not be empty"));
  return Reference{std::move(*id), std::move(*scope)};
}

}  // namespace vyr::core
