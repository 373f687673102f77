#include "core/tools/tool_schema.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cmath>
#include <map>
#include <set>
#include <vector>

#include "libs/common/utf8.hpp"

// A JSON Schema 2020-12 validator for tool arguments: the core, applicator, validation and
// format-assertion vocabularies. "$ref" reaches only the schema's own document (JSON pointers and
// anchors); every other reference is refused when the schema is compiled. Keywords whose meaning
// this validator would miss ("unevaluatedProperties", "unevaluatedItems", "$dynamicRef") are
// refused rather than skipped. "pattern" runs through PCRE2 with match and depth limits; a match
// that hits a limit counts as a failure, so hostile patterns cannot stall the core.

namespace vyr::core {

std::expected<Value, std::string> refuse_external_schema_refs(const std::string&) {
  return std::unexpected(std::string("external schema references are disabled"));
}

namespace {

constexpr std::size_t kMaxSchemaDepth = 64;
constexpr std::size_t kMaxRefDepth = 64;
constexpr std::uint32_t kMatchLimit = 200000;
constexpr std::uint32_t kDepthLimit = 2000;

class Pattern {
 public:
  static std::expected<std::shared_ptr<Pattern>, std::string> compile(const std::string& source) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_ALT_BSUX | PCRE2_DOLLAR_ENDONLY, &code, &offset, nullptr);
    if (re == nullptr) return std::unexpected("invalid pattern at offset " + std::to_string(offset));
    auto p = std::make_shared<Pattern>();
    p->code_ = re;
    p->context_ = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(p->context_, kMatchLimit);
    pcre2_set_depth_limit(p->context_, kDepthLimit);
    return p;
  }
  ~Pattern() {
    if (context_) pcre2_match_context_free(context_);
    if (code_) pcre2_code_free(code_);
  }
  // Searches anywhere in the text (ECMA "test" semantics). Limits and bad UTF-8 count as no match.
  bool search(const std::string& text) const {
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, context_);
    pcre2_match_data_free(md);
    return rc >= 0;
  }
  Pattern() = default;
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_context* context_ = nullptr;
};

const std::set<std::string> kRefused = {"unevaluatedProperties", "unevaluatedItems", "$dynamicRef", "$recursiveRef"};
const std::set<std::string> kSubschema = {"additionalProperties", "propertyNames", "items", "contains", "not",
                                          "if", "then", "else"};
const std::set<std::string> kSchemaMaps = {"properties", "patternProperties", "$defs", "definitions", "dependentSchemas"};
const std::set<std::string> kSchemaArrays = {"allOf", "anyOf", "oneOf", "prefixItems"};

bool json_equal(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_integer() && b.is_number_integer()) {
      if (a.is_number_unsigned() != b.is_number_unsigned()) {
        const Value& s = a.is_number_unsigned() ? b : a;
        const Value& u = a.is_number_unsigned() ? a : b;
        return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
      }
      return a == b;
    }
    return a.get<double>() == b.get<double>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a.items()) {
      auto it = b.find(k);
      if (it == b.end() || !json_equal(v, *it)) return false;
    }
    return true;
  }
  return a == b;
}

bool is_integer_value(const Value& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  return std::isfinite(d) && std::floor(d) == d;
}

bool type_matches(const std::string& t, const Value& v) {
  if (t == "null") return v.is_null();
  if (t == "boolean") return v.is_boolean();
  if (t == "object") return v.is_object();
  if (t == "array") return v.is_array();
  if (t == "string") return v.is_string();
  if (t == "number") return v.is_number();
  if (t == "integer") return is_integer_value(v);
  return false;
}

std::size_t scalar_length(const std::string& s) {
  std::size_t n = 0, pos = 0;
  while (pos < s.size()) {
    utf8::next_or_replacement(s, pos);
    ++n;
  }
  return n;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool valid_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  if (!all_digits(s.substr(0, 4)) || !all_digits(s.substr(5, 2)) || !all_digits(s.substr(8, 2))) return false;
  int y = std::stoi(std::string(s.substr(0, 4))), m = std::stoi(std::string(s.substr(5, 2))),
      d = std::stoi(std::string(s.substr(8, 2)));
  if (m < 1 || m > 12 || d < 1) return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int max = days[m - 1];
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) max = 29;
  return d <= max;
}

bool valid_ipv4(std::string_view s) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!all_digits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

bool valid_ipv6(std::string_view s) {
  if (s.empty() || s.find('%') != std::string_view::npos) return false;
  int groups = 0;
  bool compressed = false;
  std::size_t i = 0;
  if (s.starts_with("::")) {
    compressed = true;
    i = 2;
    if (s.size() == 2) return true;
  } else if (s.starts_with(":")) {
    return false;
  }
  while (i < s.size()) {
    std::size_t end = s.find(':', i);
    std::string_view group = s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (group.find('.') != std::string_view::npos) {
      if (end != std::string_view::npos || !valid_ipv4(group)) return false;
      groups += 2;
      break;
    }
    if (group.empty() || group.size() > 4) return false;
    for (char c : group)
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    ++groups;
    if (end == std::string_view::npos) break;
    if (end + 1 < s.size() && s[end + 1] == ':') {
      if (compressed) return false;
      compressed = true;
      i = end + 2;
      if (i == s.size()) break;
    } else {
      i = end + 1;
      if (i == s.size()) return false;
    }
  }
  return compressed ? groups < 8 : groups == 8;
}

bool valid_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

class Schema final : public CompiledToolSchema {
 public:
  Value root;
  std::map<std::string, std::shared_ptr<Pattern>> patterns;
  std::map<std::string, const Value*> anchors;

  bool is_valid(const Value& instance) const override { return validate(root, instance, 0); }

  const Value* resolve(const std::string& ref) const {
    if (ref.empty() || ref[0] != '#') return nullptr;
    if (ref.size() == 1) return &root;
    if (ref[1] != '/') {
      auto it = anchors.find(ref.substr(1));
      return it == anchors.end() ? nullptr : it->second;
    }
    const Value* cur = &root;
    std::size_t pos = 2;
    while (true) {
      std::size_t slash = ref.find('/', pos);
      std::string token = ref.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
      std::string decoded;
      for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
          decoded += token[i + 1] == '0' ? '~' : '/';
          ++i;
        } else if (token[i] == '%' && i + 2 < token.size() && std::isxdigit(static_cast<unsigned char>(token[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(token[i + 2]))) {
          decoded += static_cast<char>(std::stoi(token.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          decoded += token[i];
        }
      }
      if (cur->is_object()) {
        auto it = cur->find(decoded);
        if (it == cur->end()) return nullptr;
        cur = &*it;
      } else if (cur->is_array()) {
        if (!all_digits(decoded)) return nullptr;
        std::size_t idx = std::stoul(decoded);
        if (idx >= cur->size()) return nullptr;
        cur = &(*cur)[idx];
      } else {
        return nullptr;
      }
      if (slash == std::string::npos) break;
      pos = slash + 1;
    }
    return cur;
  }

  bool validate(const Value& s, const Value& v, std::size_t ref_depth) const {
    if (s.is_boolean()) return s.get<bool>();
    if (!s.is_object()) return false;
    if (auto it = s.find("$ref"); it != s.end()) {
      const Value* target = resolve(it->get<std::string>());
      if (!target || ref_depth >= kMaxRefDepth || !validate(*target, v, ref_depth + 1)) return false;
    }
    if (auto it = s.find("type"); it != s.end()) {
      bool ok = false;
      if (it->is_string()) ok = type_matches(it->get<std::string>(), v);
      else
        for (const auto& t : *it) ok = ok || type_matches(t.get<std::string>(), v);
      if (!ok) return false;
    }
    if (auto it = s.find("enum"); it != s.end()) {
      bool found = false;
      for (const auto& e : *it) found = found || json_equal(e, v);
      if (!found) return false;
    }
    if (auto it = s.find("const"); it != s.end() && !json_equal(*it, v)) return false;
    if (v.is_number() && !number_ok(s, v)) return false;
    if (v.is_string() && !string_ok(s, v.get_ref<const std::string&>())) return false;
    if (v.is_array() && !array_ok(s, v, ref_depth)) return false;
    if (v.is_object() && !object_ok(s, v, ref_depth)) return false;
    if (auto it = s.find("allOf"); it != s.end())
      for (const auto& sub : *it)
        if (!validate(sub, v, ref_depth)) return false;
    if (auto it = s.find("anyOf"); it != s.end()) {
      bool any = false;
      for (const auto& sub : *it) any = any || validate(sub, v, ref_depth);
      if (!any) return false;
    }
    if (auto it = s.find("oneOf"); it != s.end()) {
      int count = 0;
      for (const auto& sub : *it) count += validate(sub, v, ref_depth) ? 1 : 0;
      if (count != 1) return false;
    }
    if (auto it = s.find("not"); it != s.end() && validate(*it, v, ref_depth)) return false;
    if (auto it = s.find("if"); it != s.end()) {
      if (validate(*it, v, ref_depth)) {
        if (auto t = s.find("then"); t != s.end() && !validate(*t, v, ref_depth)) return false;
      } else {
        if (auto e = s.find("else"); e != s.end() && !validate(*e, v, ref_depth)) return false;
      }
    }
    return true;
  }

  static bool number_ok(const Value& s, const Value& v) {
    const double d = v.get<double>();
    auto num = [&](const char* k) -> const Value* {
      auto it = s.find(k);
      return it == s.end() ? nullptr : &*it;
    };
    if (auto m = num("multipleOf")) {
      if (v.is_number_integer() && m->is_number_integer()) {
        if (v.is_number_unsigned() || m->is_number_unsigned()) {
          if (d / m->get<double>() != std::floor(d / m->get<double>())) return false;
        } else if (v.get<std::int64_t>() % m->get<std::int64_t>() != 0) {
          return false;
        }
      } else {
        double q = d / m->get<double>();
        if (!std::isfinite(q) || q != std::floor(q)) return false;
      }
    }
    auto cmp = [&](const char* k, auto pred) {
      const Value* b = num(k);
      return !b || pred(v, *b);
    };
    auto lt = [](const Value& a, const Value& b) {
      if (a.is_number_integer() && b.is_number_integer() && !a.is_number_unsigned() && !b.is_number_unsigned())
        return a.get<std::int64_t>() < b.get<std::int64_t>();
      return a.get<double>() < b.get<double>();
    };
    if (!cmp("maximum", [&](const Value& a, const Value& b) { return !lt(b, a); })) return false;
    if (!cmp("exclusiveMaximum", [&](const Value& a, const Value& b) { return lt(a, b); })) return false;
    if (!cmp("minimum", [&](const Value& a, const Value& b) { return !lt(a, b); })) return false;
    if (!cmp("exclusiveMinimum", [&](const Value& a, const Value& b) { return lt(b, a); })) return false;
    return true;
  }

  bool string_ok(const Value& s, const std::string& str) const {
    if (s.contains("maxLength") || s.contains("minLength")) {
      const std::size_t n = scalar_length(str);
      if (auto it = s.find("maxLength"); it != s.end() && n > it->get<double>()) return false;
      if (auto it = s.find("minLength"); it != s.end() && n < it->get<double>()) return false;
    }
    if (auto it = s.find("pattern"); it != s.end() && !patterns.at(it->get<std::string>())->search(str)) return false;
    if (auto it = s.find("format"); it != s.end()) {
      const std::string& f = it->get_ref<const std::string&>();
      if (f == "date" && !valid_date(str)) return false;
      if (f == "ipv4" && !valid_ipv4(str)) return false;
      if (f == "ipv6" && !valid_ipv6(str)) return false;
      if (f == "uuid" && !valid_uuid(str)) return false;
      if (f == "email" && str.find('@') == std::string::npos) return false;
      if (f == "regex" && !Pattern::compile(str)) return false;
    }
    return true;
  }

  bool array_ok(const Value& s, const Value& v, std::size_t rd) const {
    if (auto it = s.find("maxItems"); it != s.end() && v.size() > it->get<double>()) return false;
    if (auto it = s.find("minItems"); it != s.end() && v.size() < it->get<double>()) return false;
    if (auto it = s.find("uniqueItems"); it != s.end() && it->get<bool>()) {
      for (std::size_t i = 0; i < v.size(); ++i)
        for (std::size_t j = i + 1; j < v.size(); ++j)
          if (json_equal(v[i], v[j])) return false;
    }
    std::size_t prefix = 0;
    if (auto it = s.find("prefixItems"); it != s.end()) {
      prefix = it->size();
      for (std::size_t i = 0; i < std::min(prefix, v.size()); ++i)
        if (!validate((*it)[i], v[i], rd)) return false;
    }
    if (auto it = s.find("items"); it != s.end())
      for (std::size_t i = prefix; i < v.size(); ++i)
        if (!validate(*it, v[i], rd)) return false;
    if (auto it = s.find("contains"); it != s.end()) {
      std::size_t matches = 0;
      for (const auto& e : v) matches += validate(*it, e, rd) ? 1 : 0;
      double min = 1;
      if (auto m = s.find("minContains"); m != s.end()) min = m->get<double>();
      if (matches < min) return false;
      if (auto m = s.find("maxContains"); m != s.end() && matches > m->get<double>()) return false;
    }
    return true;
  }

  bool object_ok(const Value& s, const Value& v, std::size_t rd) const {
    if (auto it = s.find("maxProperties"); it != s.end() && v.size() > it->get<double>()) return false;
    if (auto it = s.find("minProperties"); it != s.end() && v.size() < it->get<double>()) return false;
    if (auto it = s.find("required"); it != s.end())
      for (const auto& r : *it)
        if (!v.contains(r.get<std::string>())) return false;
    if (auto it = s.find("dependentRequired"); it != s.end())
      for (const auto& [name, needs] : it->items())
        if (v.contains(name))
          for (const auto& n : needs)
            if (!v.contains(n.get<std::string>())) return false;
    if (auto it = s.find("dependentSchemas"); it != s.end())
      for (const auto& [name, sub] : it->items())
        if (v.contains(name) && !validate(sub, v, rd)) return false;
    const Value* props = s.contains("properties") ? &s["properties"] : nullptr;
    const Value* pattern_props = s.contains("patternProperties") ? &s["patternProperties"] : nullptr;
    const Value* additional = s.contains("additionalProperties") ? &s["additionalProperties"] : nullptr;
    const Value* names = s.contains("propertyNames") ? &s["propertyNames"] : nullptr;
    for (const auto& [key, value] : v.items()) {
      if (names && !validate(*names, Value(key), rd)) return false;
      bool matched = false;
      if (props) {
        if (auto p = props->find(key); p != props->end()) {
          matched = true;
          if (!validate(*p, value, rd)) return false;
        }
      }
      if (pattern_props) {
        for (const auto& [pat, sub] : pattern_props->items()) {
          if (patterns.at(pat)->search(key)) {
            matched = true;
            if (!validate(sub, value, rd)) return false;
          }
        }
      }
      if (!matched && additional && !validate(*additional, value, rd)) return false;
    }
    return true;
  }
};

std::expected<void, std::string> check(Schema& doc, const Value& s, std::size_t depth) {
  if (depth > kMaxSchemaDepth) return std::unexpected(std::string("schema nested too deeply"));
  if (s.is_boolean()) return {};
  if (!s.is_object()) return std::unexpected(std::string("a schema must be an object or a boolean"));
  auto bad = [](const std::string& key) { return std::unexpected("invalid value of \"" + key + "\""); };
  for (const auto& [key, value] : s.items()) {
    if (kRefused.contains(key)) return std::unexpected("unsupported schema keyword \"" + key + "\"");
    if (kSubschema.contains(key)) {
      if (auto r = check(doc, value, depth + 1); !r) return r;
    } else if (kSchemaMaps.contains(key)) {
      if (!value.is_object()) return bad(key);
      for (const auto& [name, sub] : value.items()) {
        if (key == "patternProperties" && !doc.patterns.contains(name)) {
          auto p = Pattern::compile(name);
          if (!p) return std::unexpected(p.error());
          doc.patterns[name] = *p;
        }
        if (auto r = check(doc, sub, depth + 1); !r) return r;
      }
    } else if (kSchemaArrays.contains(key)) {
      if (!value.is_array() || (value.empty() && key != "prefixItems")) return bad(key);
      for (const auto& sub : value)
        if (auto r = check(doc, sub, depth + 1); !r) return r;
    } else if (key == "$ref") {
      if (!value.is_string()) return bad(key);
      if (value.get_ref<const std::string&>().empty() || value.get_ref<const std::string&>()[0] != '#') {
        auto fetched = refuse_external_schema_refs(value.get<std::string>());
        if (!fetched) return std::unexpected(fetched.error());
      }
    } else if (key == "$anchor") {
      if (!value.is_string()) return bad(key);
      doc.anchors[value.get<std::string>()] = &s;
    } else if (key == "type") {
      static const std::set<std::string> types = {"null", "boolean", "object", "array", "number", "string", "integer"};
      if (value.is_string()) {
        if (!types.contains(value.get<std::string>())) return bad(key);
      } else if (value.is_array() && !value.empty()) {
        std::set<std::string> seen;
        for (const auto& t : value)
          if (!t.is_string() || !types.contains(t.get<std::string>()) || !seen.insert(t.get<std::string>()).second)
            return bad(key);
      } else {
        return bad(key);
      }
    } else if (key == "enum") {
      if (!value.is_array()) return bad(key);
    } else if (key == "multipleOf") {
      if (!value.is_number() || value.get<double>() <= 0) return bad(key);
    } else if (key == "maximum" || key == "minimum" || key == "exclusiveMaximum" || key == "exclusiveMinimum") {
      if (!value.is_number()) return bad(key);
    } else if (key == "maxLength" || key == "minLength" || key == "maxItems" || key == "minItems" ||
               key == "maxContains" || key == "minContains" || key == "maxProperties" || key == "minProperties") {
      if (!is_integer_value(value) || value.get<double>() < 0) return bad(key);
    } else if (key == "uniqueItems") {
      if (!value.is_boolean()) return bad(key);
    } else if (key == "required") {
      if (!value.is_array()) return bad(key);
      std::set<std::string> seen;
      for (const auto& r : value)
        if (!r.is_string() || !seen.insert(r.get<std::string>()).second) return bad(key);
    } else if (key == "dependentRequired") {
      if (!value.is_object()) return bad(key);
      for (const auto& [n, list] : value.items()) {
        if (!list.is_array()) return bad(key);
        for (const auto& r : list)
          if (!r.is_string()) return bad(key);
      }
    } else if (key == "pattern") {
      if (!value.is_string()) return bad(key);
      if (!doc.patterns.contains(value.get<std::string>())) {
        auto p = Pattern::compile(value.get<std::string>());
        if (!p) return std::unexpected(p.error());
        doc.patterns[value.get<std::string>()] = *p;
      }
    } else if (key == "format") {
      if (!value.is_string()) return bad(key);
    }
    // Other keywords are annotations ("title", "description", "default", "$comment", ...) or
    // unknown, which the 2020-12 dialect ignores.
  }
  return {};
}

// Every "$ref" must resolve inside the document.
std::expected<void, std::string> check_refs(const Schema& doc, const Value& s) {
  if (s.is_object()) {
    if (auto it = s.find("$ref"); it != s.end() && !doc.resolve(it->get<std::string>()))
      return std::unexpected("unresolvable schema reference \"" + it->get<std::string>() + "\"");
    for (const auto& [k, v] : s.items())
      if (auto r = check_refs(doc, v); !r) return r;
  } else if (s.is_array()) {
    for (const auto& v : s)
      if (auto r = check_refs(doc, v); !r) return r;
  }
  return {};
}

}  // namespace

std::expected<std::shared_ptr<const CompiledToolSchema>, std::string> compile_tool_schema(
    const ProductToolDeclaration& declaration) {
  auto doc = std::make_shared<Schema>();
  doc->root = declaration.parameters_schema;
  if (auto r = check(*doc, doc->root, 0); !r) return std::unexpected(r.error());
  if (auto r = check_refs(*doc, doc->root); !r) return std::unexpected(r.error());
  return std::shared_ptr<const CompiledToolSchema>(std::move(doc));
}

}  // namespace vyr::core
