#include "core/tools/tool_schema.hpp"

#include <cmath>
#include <map>
#include <set>
#include <vector>

namespace vyr::core {

std::expected<Value, std::string> refuse_external_schema_refs(const std::string&) {
  return std::unexpected(std::string("external schema references are disabled"));
}

namespace {

constexpr std::size_t kMaxSchemaDepth = 64;

enum TypeBit : unsigned {
  kNull = 1, kBoolean = 2, kObject = 4, kArray = 8, kNumber = 16, kString = 32, kInteger = 64,
};

struct Node {
  bool always = true;  // boolean schema value (used when `boolean_schema` is set)
  bool boolean_schema = false;
  unsigned types = 0;  // 0 = any
  std::map<std::string, std::unique_ptr<Node>> properties;
  std::vector<std::string> required;
  std::unique_ptr<Node> additional;  // null = any

  bool valid(const Value& v) const {
    if (boolean_schema) return always;
    if (types != 0 && !type_ok(v)) return false;
    if (v.is_object()) {
      for (const auto& r : required) {
        if (!v.contains(r)) return false;
      }
      for (const auto& [key, value] : v.items()) {
        auto p = properties.find(key);
        if (p != properties.end()) {
          if (!p->second->valid(value)) return false;
        } else if (additional && !additional->valid(value)) {
          return false;
        }
      }
    }
    return true;
  }

  bool type_ok(const Value& v) const {
    if (v.is_null()) return types & kNull;
    if (v.is_boolean()) return types & kBoolean;
    if (v.is_object()) return types & kObject;
    if (v.is_array()) return types & kArray;
    if (v.is_string()) return types & kString;
    if (v.is_number()) {
      if (types & kNumber) return true;
      if (types & kInteger) {
        if (v.is_number_integer()) return true;
        double d = v.get<double>();
        return std::isfinite(d) && std::floor(d) == d;
      }
      return false;
    }
    return false;
  }
};

std::expected<unsigned, std::string> type_bit(const Value& v) {
  if (!v.is_string()) return std::unexpected(std::string("\"type\" must name a type"));
  const auto& s = v.get_ref<const std::string&>();
  if (s == "null") return kNull;
  if (s == "boolean") return kBoolean;
  if (s == "object") return kObject;
  if (s == "array") return kArray;
  if (s == "number") return kNumber;
  if (s == "string") return kString;
  if (s == "integer") return kInteger;
  return std::unexpected("unknown type \"" + s + "\"");
}

std::expected<std::unique_ptr<Node>, std::string> compile(const Value& schema, std::size_t depth) {
  if (depth > kMaxSchemaDepth) return std::unexpected(std::string("schema nested too deeply"));
  auto node = std::make_unique<Node>();
  if (schema.is_boolean()) {
    node->boolean_schema = true;
    node->always = schema.get<bool>();
    return node;
  }
  if (!schema.is_object()) return std::unexpected(std::string("a schema must be an object or a boolean"));
  for (const auto& [key, value] : schema.items()) {
    if (key == "type") {
      if (value.is_array()) {
        if (value.empty()) return std::unexpected(std::string("\"type\" must not be empty"));
        std::set<std::string> seen;
        for (const auto& t : value) {
          auto bit = type_bit(t);
          if (!bit) return std::unexpected(bit.error());
          if (!seen.insert(t.get<std::string>()).second) return std::unexpected(std::string("repeated type"));
          node->types |= *bit;
        }
      } else {
        auto bit = type_bit(value);
        if (!bit) return std::unexpected(bit.error());
        node->types = *bit;
      }
    } else if (key == "properties") {
      if (!value.is_object()) return std::unexpected(std::string("\"properties\" must be an object"));
      for (const auto& [name, sub] : value.items()) {
        auto compiled = compile(sub, depth + 1);
        if (!compiled) return std::unexpected(compiled.error());
        node->properties.emplace(name, std::move(*compiled));
      }
    } else if (key == "required") {
      if (!value.is_array()) return std::unexpected(std::string("\"required\" must be an array"));
      std::set<std::string> seen;
      for (const auto& r : value) {
        if (!r.is_string()) return std::unexpected(std::string("\"required\" must list strings"));
        if (!seen.insert(r.get<std::string>()).second) return std::unexpected(std::string("repeated required name"));
        node->required.push_back(r.get<std::string>());
      }
    } else if (key == "additionalProperties") {
      auto compiled = compile(value, depth + 1);
      if (!compiled) return std::unexpected(compiled.error());
      node->additional = std::move(*compiled);
    } else {
      // "$ref" included: a reference could reach a document outside the schema.
      return std::unexpected("unsupported schema keyword \"" + key + "\"");
    }
  }
  return node;
}

class Compiled final : public CompiledToolSchema {
 public:
  explicit Compiled(std::unique_ptr<Node> root) : root_(std::move(root)) {}
  bool is_valid(const Value& instance) const override { return root_->valid(instance); }

 private:
  std::unique_ptr<Node> root_;
};

}  // namespace

std::expected<std::shared_ptr<const CompiledToolSchema>, std::string> compile_tool_schema(
    const ProductToolDeclaration& declaration) {
  auto root = compile(declaration.parameters_schema, 0);
  if (!root) return std::unexpected(root.error());
  return std::make_shared<Compiled>(std::move(*root));
}

}  // namespace vyr::core
