// Small helpers shared by the account and flag readers: typed member access with reader-style texts.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "libs/common/json.hpp"

namespace vyr::decode {

// "a string", "a boolean", "u16", ... as used in "invalid type: X, expected Y" texts.
std::string describe(const json::Value& v);

std::expected<std::string, std::string> as_string(const json::Value& v);
std::expected<bool, std::string> as_bool(const json::Value& v);
// Unsigned integer not above `max`; fractional, negative or larger values are refused.
std::expected<std::uint64_t, std::string> as_unsigned(const json::Value& v, std::uint64_t max,
                                                      std::string_view type_name);

inline std::string missing(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

}  // namespace vyr::decode
