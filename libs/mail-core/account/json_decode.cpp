/*
 * Formats JSON values for reader-style error texts and reads typed scalars. Each reader returns
 * those texts as errors rather than converting a value of the wrong type.
 */
#include "libs/mail-core/account/json_decode.hpp"

#include <cmath>

namespace vyr::decode {

std::string describe(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return "null";
    case json::Value::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    // dump quotes and escapes the text, so a string abc is described as string "abc". Containers
    // are named only as sequence or map, without their contents.
    case json::Value::value_t::string: return "string " + v.dump();
    case json::Value::value_t::number_integer: return "integer `" + v.dump() + "`";
    case json::Value::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::Value::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::Value::value_t::array: return "sequence";
    case json::Value::value_t::object: return "map";
    default: return "value";
  }
}

std::expected<std::string, std::string> as_string(const json::Value& v) {
  if (!v.is_string()) return std::unexpected("invalid type: " + describe(v) + ", expected a string");
  return v.get<std::string>();
}

std::expected<bool, std::string> as_bool(const json::Value& v) {
  if (!v.is_boolean()) return std::unexpected("invalid type: " + describe(v) + ", expected a boolean");
  return v.get<bool>();
}

std::expected<std::uint64_t, std::string> as_unsigned(const json::Value& v, std::uint64_t max,
                                                      std::string_view type_name) {
  const std::string expected_text = ", expected " + std::string(type_name);
  // A non-negative integer may be held as either unsigned or signed, so both branches are checked.
  // A float falls through to the type error, e.g. "invalid type: floating point `1.5`, expected
  // u16".
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected("invalid value: integer `" + v.dump() + "`" + expected_text);
    return n;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    // A negative value such as -1 gets "invalid value: integer `-1`" followed by the expected
    // type.
    if (n < 0 || static_cast<std::uint64_t>(n) > max)
      return std::unexpected("invalid value: integer `" + v.dump() + "`" + expected_text);
    return static_cast<std::uint64_t>(n);
  }
  return std::unexpected("invalid type: " + describe(v) + expected_text);
}

}  // namespace vyr::decode
