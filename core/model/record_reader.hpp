// Small typed-field helpers for reading provider records out of a parsed JSON value.
// Failures are the reader's message texts; they name the record being read.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/model/model_types.hpp"
#include "libs/common/try.hpp"

namespace vyr::core::model::rec {

using Err = std::unexpected<std::string>;

// Produces e.g. "invalid type: <description>, expected a string in struct StreamItem", using the
// text of json::describe for the value found.
inline Err type_error(const Json& got, std::string_view expected, std::string_view record) {
  return Err("invalid type: " + json::describe(got) + ", expected " + std::string(expected) + " in " +
             std::string(record));
}

inline std::expected<void, std::string> require_object(const Json& v, std::string_view record) {
  if (!v.is_object()) return type_error(v, record, record);
  return {};
}

// Returns a pointer into obj, valid only while obj lives, or nullptr when the key is absent.
inline const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Optional string; `null_ok` makes null read as absent.
inline std::expected<std::optional<std::string>, std::string> opt_string(const Json& obj, const char* key,
                                                                         std::string_view record,
                                                                         bool null_ok = true) {
  const Json* m = member(obj, key);
  // With null_ok false, a null member falls through to the string check and fails as a type error.
  if (!m || (null_ok && m->is_null())) return std::optional<std::string>{};
  if (!m->is_string()) return type_error(*m, "a string", record);
  return std::optional<std::string>(m->get<std::string>());
}

// An absent key gives a "missing field" message naming the key and record. There is no null
// allowance, so null is a type error.
inline std::expected<std::string, std::string> req_string(const Json& obj, const char* key, std::string_view record) {
  const Json* m = member(obj, key);
  if (!m) return Err("missing field `" + std::string(key) + "` in " + std::string(record));
  if (!m->is_string()) return type_error(*m, "a string", record);
  return m->get<std::string>();
}

inline std::expected<std::uint32_t, std::string> u32_of(const Json& v, std::string_view record) {
  // Only unsigned JSON integers are accepted, so negative numbers and fractions are type errors.
  // Values above 4294967295 fail with an "invalid value" message instead.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(n);
    return Err("invalid value: " + json::describe(v) + ", expected u32 in " + std::string(record));
  }
  return type_error(v, "u32", record);
}

// Unlike opt_string, null_ok has no default here, so each caller chooses whether null means
// absent.
inline std::expected<std::optional<std::uint32_t>, std::string> opt_u32(const Json& obj, const char* key,
                                                                        std::string_view record, bool null_ok) {
  const Json* m = member(obj, key);
  if (!m || (null_ok && m->is_null())) return std::optional<std::uint32_t>{};
  auto n = u32_of(*m, record);
  if (!n) return std::unexpected(n.error());
  return std::optional<std::uint32_t>(*n);
}

inline std::expected<std::uint32_t, std::string> req_u32(const Json& obj, const char* key, std::string_view record) {
  const Json* m = member(obj, key);
  if (!m) return Err("missing field `" + std::string(key) + "` in " + std::string(record));
  return u32_of(*m, record);
}

// Array member where absent and null read as empty.
inline std::expected<const Json*, std::string> opt_array(const Json& obj, const char* key, std::string_view record,
                                                         bool null_ok = true) {
  // Absent members share one static empty array, so the returned pointer stays valid for the whole
  // program and is never owned by the caller.
  static const Json empty = Json::array();
  const Json* m = member(obj, key);
  if (!m || (null_ok && m->is_null())) return &empty;
  if (!m->is_array()) return type_error(*m, "a sequence", record);
  return m;
}

// A usage record of "input_tokens" and "output_tokens" (each optional, 0 when absent); the total is
// their sum. Absent and null read as no usage.
inline std::expected<std::optional<TokenUsage>, std::string> input_output_usage(const Json* u, std::string_view record) {
  if (!u || u->is_null()) return std::optional<TokenUsage>{};
  if (!u->is_object()) return type_error(*u, record, record);
  // null_ok is false, so a null token count fails the record while an absent one counts as 0.
  VYR_TRY_ASSIGN(auto in, opt_u32(*u, "input_tokens", record, false));
  VYR_TRY_ASSIGN(auto out, opt_u32(*u, "output_tokens", record, false));
  TokenUsage usage{in.value_or(0), out.value_or(0), 0};
  // The total is recomputed rather than read, e.g. 120 input and 30 output tokens give 150.
  usage.total_tokens = usage.prompt_tokens + usage.completion_tokens;
  return std::optional<TokenUsage>(usage);
}

}  // namespace vyr::core::model::rec
