#include "app/dispatch/arg_reader.hpp"

#include <cmath>
#include <limits>

namespace vyr::dispatch {
namespace {

using Result = std::expected<json::Value, std::string>;

std::string quoted_json_string(const std::string& s) {
  return json::write(json::Value(s));
}

std::string invalid_type(const json::Value& v, std::string_view expected) {
  std::string out = "invalid type: ";
  out += describe_unexpected(v);
  out += ", expected ";
  out += expected;
  return out;
}

std::string integer_text(const json::Value& v) {
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  return std::to_string(v.get<std::int64_t>());
}

// Unsigned integers with an upper bound (u8, u16, u32).
Result read_unsigned(const json::Value& v, std::uint64_t max, std::string_view name) {
  if (!v.is_number_integer()) return std::unexpected(invalid_type(v, name));
  bool negative = v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0;
  if (negative || v.get<std::uint64_t>() > max) {
    return std::unexpected("invalid value: integer `" + integer_text(v) + "`, expected " + std::string(name));
  }
  return json::Value(v.get<std::uint64_t>());
}

Result read_i64(const json::Value& v) {
  if (!v.is_number_integer()) return std::unexpected(invalid_type(v, "i64"));
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected("invalid value: integer `" + integer_text(v) + "`, expected i64");
  }
  return json::Value(v.get<std::int64_t>());
}

std::string expected_variants(const std::vector<std::string_view>& variants) {
  std::string out;
  if (variants.empty()) return "nothing";
  if (variants.size() == 1) return "`" + std::string(variants[0]) + "`";
  if (variants.size() == 2) {
    return "`" + std::string(variants[0]) + "` or `" + std::string(variants[1]) + "`";
  }
  out = "one of ";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i) out += ", ";
    out += "`";
    out += variants[i];
    out += "`";
  }
  return out;
}

Result read_enum(const json::Value& v, const Shape& shape) {
  const std::string* text = nullptr;
  if (v.is_string()) {
    text = v.get_ptr<const std::string*>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    // The object form of a unit variant: {"text": null}.
    text = &v.begin().key();
  } else {
    return std::unexpected(invalid_type(v, "enum " + std::string(shape.name)));
  }
  for (std::string_view variant : shape.variants) {
    if (variant == *text) return json::Value(*text);
  }
  std::string out = "unknown variant `" + *text + "`, expected ";
  out += expected_variants(shape.variants);
  return std::unexpected(std::move(out));
}

std::string struct_expectation(const Shape& shape) {
  return "struct " + std::string(shape.name);
}

// One field of a record, present in the input (possibly null).
Result read_present_field(const json::Value& v, const Field& field) {
  if (v.is_null() && field.presence == Presence::Nullable) return json::Value(nullptr);
  return read_field_value(v, field.kind, field.shape);
}

Result read_record_object(const json::Value& v, const Shape& shape) {
  json::Value out = json::Value::object();
  if (shape.deny_unknown) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      bool known = false;
      for (const Field& f : shape.fields) known = known || f.key == it.key();
      if (!known) {
        std::vector<std::string_view> keys;
        for (const Field& f : shape.fields) keys.push_back(f.key);
        return std::unexpected("unknown field `" + it.key() + "`, expected " + expected_variants(keys));
      }
    }
  }
  // Values are read in declaration order; the first failure (a bad value, or a missing required
  // member) in that order is the one reported.
  for (const Field& f : shape.fields) {
    auto it = v.find(std::string(f.key));
    if (it == v.end() || (it->is_null() && f.presence == Presence::Optional)) {
      if (it == v.end() && f.presence != Presence::Optional) {
        return std::unexpected("missing field `" + std::string(f.key) + "`");
      }
      continue;
    }
    auto value = read_present_field(*it, f);
    if (!value) return value;
    out[std::string(f.key)] = std::move(*value);
  }
  return out;
}

Result read_record_array(const json::Value& v, const Shape& shape) {
  if (v.size() != shape.fields.size()) {
    return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected " +
                           struct_expectation(shape) + " with " + std::to_string(shape.fields.size()) +
                           (shape.fields.size() == 1 ? " element" : " elements"));
  }
  json::Value out = json::Value::object();
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    const Field& f = shape.fields[i];
    const json::Value& item = v[i];
    if (item.is_null() && f.presence == Presence::Optional) continue;
    auto value = read_present_field(item, f);
    if (!value) return value;
    out[std::string(f.key)] = std::move(*value);
  }
  return out;
}

Result read_tagged(const json::Value& v, const Shape& shape) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "internally tagged enum " + std::string(shape.name)));
  auto tag = v.find(std::string(shape.tag));
  if (tag == v.end()) return std::unexpected("missing field `" + std::string(shape.tag) + "`");
  std::vector<std::string_view> names;
  for (const auto& [name, variant] : shape.tagged) names.push_back(name);
  if (!tag->is_string()) return std::unexpected(invalid_type(*tag, "variant identifier"));
  for (const auto& [name, variant] : shape.tagged) {
    if (name != tag->get_ref<const std::string&>()) continue;
    json::Value rest = v;
    rest.erase(std::string(shape.tag));
    auto body = read_record_object(rest, *variant);
    if (!body) return body;
    (*body)[std::string(shape.tag)] = std::string(name);
    return body;
  }
  return std::unexpected("unknown variant `" + tag->get<std::string>() + "`, expected " + expected_variants(names));
}

Result read_shape(const json::Value& v, const Shape& shape) {
  switch (shape.type) {
    case Shape::Type::Enum:
      return read_enum(v, shape);
    case Shape::Type::Tagged:
      return read_tagged(v, shape);
    case Shape::Type::AnyRecord:
      // A record whose fields its own reader checks: only its outer form is checked here.
      if (v.is_object() || v.is_array()) return v;
      return std::unexpected(invalid_type(v, struct_expectation(shape)));
    case Shape::Type::Record:
      if (v.is_object()) return read_record_object(v, shape);
      if (v.is_array() && shape.allow_array) return read_record_array(v, shape);
      return std::unexpected(invalid_type(v, struct_expectation(shape)));
  }
  return std::unexpected(std::string("internal: unknown shape"));
}

}  // namespace

std::string describe_unexpected(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
      return "null";
    case json::Value::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
      return "integer `" + integer_text(v) + "`";
    case json::Value::value_t::number_float: {
      double d = v.get<double>();
      std::string s = json::write(v);
      if (std::isfinite(d) && s.find_first_of(".eE") == std::string::npos) s += ".0";
      return "floating point `" + s + "`";
    }
    case json::Value::value_t::string:
      return "string " + quoted_json_string(v.get_ref<const std::string&>());
    case json::Value::value_t::array:
      return "sequence";
    case json::Value::value_t::object:
      return "map";
    default:
      return "unexpected value";
  }
}

std::expected<json::Value, std::string> read_field_value(const json::Value& v, FieldKind kind,
                                                         const Shape* shape) {
  switch (kind) {
    case FieldKind::Text:
      if (v.is_string()) return v;
      return std::unexpected(invalid_type(v, "a string"));
    case FieldKind::Bool:
      if (v.is_boolean()) return v;
      return std::unexpected(invalid_type(v, "a boolean"));
    case FieldKind::U8:
      return read_unsigned(v, 0xFF, "u8");
    case FieldKind::U16:
      return read_unsigned(v, 0xFFFF, "u16");
    case FieldKind::U32:
      return read_unsigned(v, 0xFFFFFFFFull, "u32");
    case FieldKind::I64:
      return read_i64(v);
    case FieldKind::TextList: {
      if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
      for (const auto& item : v) {
        if (!item.is_string()) return std::unexpected(invalid_type(item, "a string"));
      }
      return v;
    }
    case FieldKind::StringMap: {
      if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
      for (const auto& item : v) {
        if (!item.is_string()) return std::unexpected(invalid_type(item, "a string"));
      }
      return v;
    }
    case FieldKind::Json:
      return v;
    case FieldKind::Named:
      if (!shape) return std::unexpected(std::string("internal: record without shape"));
      return read_shape(v, *shape);
    case FieldKind::NamedList: {
      if (!shape) return std::unexpected(std::string("internal: record without shape"));
      if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
      json::Value out = json::Value::array();
      for (const auto& item : v) {
        auto one = read_shape(item, *shape);
        if (!one) return one;
        out.push_back(std::move(*one));
      }
      return out;
    }
  }
  return std::unexpected(std::string("internal: unknown kind"));
}

}  // namespace vyr::dispatch
