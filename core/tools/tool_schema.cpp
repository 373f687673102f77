/*
 * Turns a tool's parameter schema into an immutable compiled object and checks argument values
 * against it. compile_tool_schema registers the root resource, then a Compiler fills the Schema's
 * tables in two passes: walk, then resolve_all for the references it queued. The result is handed
 * out as a shared const pointer. Schema::check runs apply over the root with a fresh Run that
 * carries the step count, cancel flag, dynamic scope and nesting depth. apply_object reads
 * keywords from the NodeInfo table, which is keyed by the address of each schema value inside the
 * stored root, and passes a Seen record along only where an "unevaluated" keyword needs it.
 */
#include "core/tools/tool_schema.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/tools/ecma_pattern.hpp"
#include "core/tools/exact_number.hpp"
#include "core/tools/schema_formats.hpp"
#include "libs/common/utf8.hpp"

// A JSON Schema 2020-12 validator for tool arguments: the core, applicator, unevaluated, validation
// and format-assertion vocabularies. Compilation walks the document once: it registers every schema
// resource ("$id", resolved against its parent's base), "$anchor" and "$dynamicAnchor", checks the
// value of every keyword it knows, compiles the patterns and resolves every "$ref"/"$dynamicRef" to
// a schema inside the document. Unknown keywords are annotations and ignored, as the dialect says.
//
// Checking interprets the document with the resolved targets. Annotations for
// "unevaluatedProperties"/"unevaluatedItems" are collected only where such a keyword can see them.
// Work is counted in steps against `kSchemaStepBudget`, the nesting of schema applications is capped,
// and the cancel flag is looked at every 1024 steps, so a schema that branches without end (a
// recursive "anyOf" over "$ref") ends as a refusal instead of a stall.

namespace vyr::core {

// Returns an error for every input. target calls it for a base URI that is not a resource of the
// document, so its message is what compilation reports for an external reference.
std::expected<Value, std::string> refuse_external_schema_refs(const std::string&) {
  return std::unexpected(std::string("external schema references are disabled"));
}

namespace {

// walk fails past this depth. The root is walked at depth 0, and a target that is first reached
// through a reference is walked again from 0.
constexpr std::size_t kMaxSchemaDepth = 64;   // schema objects nested inside each other
// apply sets the TooComplex verdict once this many applications are open at the same time, which
// bounds the C++ recursion that deep "$ref" chains would cause.
constexpr std::size_t kMaxApplyDepth = 800;   // schema applications in progress (through references)
// Run::charge reads the cancel flag only after at least this many steps have passed since its last
// read.
constexpr std::uint64_t kCancelInterval = 1024;
// A pattern search is charged one step per 50 ns of measured time, plus one. A 10 µs search costs
// 1 + 10000/50 = 201 steps.
constexpr std::uint64_t kPatternNanosPerStep = 50;
// Base of a document without an absolute "$id": a reserved name that no fetch could reach.
constexpr std::string_view kDefaultBase = "https://tool-schema.invalid/root.json";

// ---- URI references (RFC 3986, section 5) ----

struct UriParts {
  // Each optional part is empty when its delimiter is absent. This keeps an empty query or
  // fragment ("x?" or "x#") apart from none at all.
  std::optional<std::string> scheme, authority, query, fragment;
  std::string path;
};

UriParts parse_uri(std::string_view s) {
  UriParts u;
  if (std::size_t hash = s.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  if (std::size_t q = s.find('?'); q != std::string_view::npos) {
    u.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  // A colon counts as a scheme separator only if no '/' comes before it and the name starts with a
  // letter followed by letters, digits, '+', '-' or '.'. Otherwise the whole text stays a path, so
  // "a/b:c" is relative.
  std::size_t colon = s.find(':');
  if (colon != std::string_view::npos && colon > 0 && s.substr(0, colon).find('/') == std::string_view::npos) {
    bool ok = std::isalpha(static_cast<unsigned char>(s[0])) != 0;
    for (char c : s.substr(0, colon))
      ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    if (ok) {
      u.scheme = std::string(s.substr(0, colon));
      s = s.substr(colon + 1);
    }
  }
  // The authority runs up to the next '/'. With no further slash the path is empty, as in
  // "//host".
  if (s.starts_with("//")) {
    std::size_t slash = s.find('/', 2);
    u.authority = std::string(s.substr(2, slash == std::string_view::npos ? std::string_view::npos : slash - 2));
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  u.path = std::string(s);
  return u;
}

// Works through the input buffer until it is empty, in the manner of RFC 3986 section 5.2.4. For
// example, "/a/b/../c" gives "/a", then "/a/b", then "/../c" drops "/b" and leaves "/c", so the
// output is "/a/c".
std::string remove_dot_segments(std::string in) {
  std::string out;
  while (!in.empty()) {
    // Leading "../" and "./" are dropped without touching the output, so a relative path cannot
    // climb above its start.
    if (in.starts_with("../")) in.erase(0, 3);
    else if (in.starts_with("./")) in.erase(0, 2);
    else if (in.starts_with("/./")) in.erase(0, 2);
    else if (in == "/.") in = "/";
    else if (in.starts_with("/../") || in == "/..") {
      in = in == "/.." ? "/" : in.substr(3);
      // Removes the last output segment together with its slash. When the output is already empty
      // this erases nothing.
      std::size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") in.clear();
    else {
      // Moves one segment (with its leading slash, if any) from the input to the output.
      std::size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

std::string resolve_uri(std::string_view base_text, std::string_view ref_text) {
  UriParts r = parse_uri(ref_text), b = parse_uri(base_text), t;
  if (r.scheme) {
    t = r;
    t.path = remove_dot_segments(r.path);
  } else {
    if (r.authority) {
      t.authority = r.authority;
      t.path = remove_dot_segments(r.path);
      t.query = r.query;
    } else {
      // A reference made only of a query and/or fragment keeps the base path. It inherits the base
      // query unless it has its own.
      if (r.path.empty()) {
        t.path = b.path;
        t.query = r.query ? r.query : b.query;
      } else {
        if (r.path[0] == '/') {
          t.path = remove_dot_segments(r.path);
        } else if (b.authority && b.path.empty()) {
          t.path = remove_dot_segments("/" + r.path);
        } else {
          // Merge step: the base path up to and including its last '/' is prefixed, so base
          // "/a/b.json" with "c.json" gives "/a/c.json".
          std::size_t last = b.path.rfind('/');
          t.path = remove_dot_segments((last == std::string::npos ? std::string() : b.path.substr(0, last + 1)) + r.path);
        }
        t.query = r.query;
      }
      t.authority = b.authority;
    }
    t.scheme = b.scheme;
  }
  // The fragment always comes from the reference and never from the base.
  t.fragment = r.fragment;
  std::string out;
  if (t.scheme) out += *t.scheme + ":";
  if (t.authority) out += "//" + *t.authority;
  out += t.path;
  if (t.query) out += "?" + *t.query;
  if (t.fragment) out += "#" + *t.fragment;
  return out;
}

// Decodes each '%' that is followed by two hex digits into that byte and leaves every other
// character as it is. For example, "a%20b" becomes "a b", while "%2" and "%zz" pass through
// unchanged.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // i + 2 is the index of the second hex digit, so it must lie inside the text.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The form accepted for "$anchor", "$dynamicAnchor" and dynamic reference names: a letter or
// underscore, then letters, digits, '_', '-' or '.'. An empty name is refused.
bool plain_name(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
  return true;
}

// ---- compiled document ----

struct Resource {
  std::string uri;  // absolute, without fragment
  const Value* node = nullptr;
  // Names of the "$dynamicAnchor"s declared inside this resource, mapped to the schema that
  // carries each one. apply_object searches these along the dynamic scope.
  std::map<std::string, const Value*> dynamic_anchors;
};

// The keywords a check reads, found once at compilation.
enum Kw : std::uint8_t {
  // The order of these values must match kKeywordNames: walk fills NodeInfo::keywords by index, so
  // a member added here needs its name at the same position there.
  k_type,
  k_enum,
  k_const,
  k_multipleOf,
  k_maximum,
  k_exclusiveMaximum,
  k_minimum,
  k_exclusiveMinimum,
  k_maxLength,
  k_minLength,
  k_format,
  k_maxItems,
  k_minItems,
  k_uniqueItems,
  k_prefixItems,
  k_items,
  k_contains,
  k_minContains,
  k_maxContains,
  k_maxProperties,
  k_minProperties,
  k_required,
  k_dependentRequired,
  k_dependentSchemas,
  k_properties,
  k_additionalProperties,
  k_propertyNames,
  k_allOf,
  k_anyOf,
  k_oneOf,
  k_not,
  k_if,
  k_then,
  k_else,
  k_unevaluatedItems,
  k_unevaluatedProperties,
  kKeywordCount,
};

// Indexed by Kw; its length is kKeywordCount.
constexpr std::string_view kKeywordNames[] = {
    "type",
    "enum",
    "const",
    "multipleOf",
    "maximum",
    "exclusiveMaximum",
    "minimum",
    "exclusiveMinimum",
    "maxLength",
    "minLength",
    "format",
    "maxItems",
    "minItems",
    "uniqueItems",
    "prefixItems",
    "items",
    "contains",
    "minContains",
    "maxContains",
    "maxProperties",
    "minProperties",
    "required",
    "dependentRequired",
    "dependentSchemas",
    "properties",
    "additionalProperties",
    "propertyNames",
    "allOf",
    "anyOf",
    "oneOf",
    "not",
    "if",
    "then",
    "else",
    "unevaluatedItems",
    "unevaluatedProperties",
};

struct NodeInfo {
  // Each entry points into the schema object and is null when that keyword is absent. at() is the
  // only read path used during checks.
  std::array<const Value*, kKeywordCount> keywords{};
  const Value* at(Kw k) const { return keywords[k]; }
  // The innermost schema resource this node belongs to. apply pushes it on the dynamic scope.
  const Resource* resource = nullptr;
  // Set by resolve_all once the whole document has been walked, so a reference to a later "$id" or
  // anchor still resolves.
  const Value* ref = nullptr;
  const Value* dynamic_ref = nullptr;
  std::string dynamic_name;  // set when the "$dynamicRef" target carries this "$dynamicAnchor"
  // Points into a pattern owned by Schema::patterns, so it is valid only as long as the compiled
  // schema is.
  const EcmaPattern* pattern = nullptr;
  // One entry per "patternProperties" member, in the object's iteration order, pairing the
  // compiled pattern with its subschema.
  std::vector<std::pair<const EcmaPattern*, const Value*>> pattern_properties;
  // True when the object has "unevaluatedItems" or "unevaluatedProperties". apply_object then
  // collects annotations even if its caller does not want them.
  bool has_unevaluated = false;
  // multipleOf, maximum, exclusiveMaximum, minimum, exclusiveMinimum as exact decimals.
  std::array<std::optional<ExactDecimal>, 5> numbers;
  bool has_number_keywords = false;
  std::unordered_set<std::string> enum_texts;  // canonical texts of the "enum" members
};

// What in-place applicators evaluated of one instance, for the "unevaluated" keywords.
struct Seen {
  std::vector<bool> props, items;  // by member index in the object's order / by array index
  bool all_props = false, all_items = false;

  // ORs another record into this one and grows each vector to the longer length. For example,
  // props {1,0} merged with {0,0,1} gives {1,0,1}.
  void merge(const Seen& o) {
    all_props = all_props || o.all_props;
    all_items = all_items || o.all_items;
    if (props.size() < o.props.size()) props.resize(o.props.size());
    for (std::size_t i = 0; i < o.props.size(); ++i) props[i] = props[i] || o.props[i];
    if (items.size() < o.items.size()) items.resize(o.items.size());
    for (std::size_t i = 0; i < o.items.size(); ++i) items[i] = items[i] || o.items[i];
  }
  // n is the instance's member count. Growing to n once keeps later indexes from resizing again.
  void prop(std::size_t i, std::size_t n) {
    if (props.size() < n) props.resize(n);
    props[i] = true;
  }
  void item(std::size_t i, std::size_t n) {
    if (items.size() < n) items.resize(n);
    items[i] = true;
  }
  // An index past the vector's end counts as unevaluated unless the all_ flag is set.
  bool prop_seen(std::size_t i) const { return all_props || (i < props.size() && props[i]); }
  bool item_seen(std::size_t i) const { return all_items || (i < items.size() && items[i]); }
};

// Mutable state of one check call. It is passed by reference through every apply and reset for
// each instance.
struct Run {
  std::uint64_t steps = 0;
  std::uint64_t next_cancel_check = kCancelInterval;
  const std::atomic<bool>* cancel = nullptr;
  std::optional<SchemaVerdict> ended;  // TooComplex or Cancelled once the run gave up
  std::vector<const Resource*> scope;  // dynamic scope, outermost first
  // Number of apply calls currently in progress, compared against kMaxApplyDepth.
  std::size_t depth = 0;

  // Adds n steps and returns false once the run has ended, with the reason kept in ended. Callers
  // return false at once, and check turns that into the stored verdict. For example, if a charge
  // moves steps from 1000 to 1030, the flag is read at 1030 and next at 2054.
  bool charge(std::uint64_t n) {
    if (ended) return false;
    steps += n;
    if (steps > kSchemaStepBudget) {
      ended = SchemaVerdict::TooComplex;
      return false;
    }
    if (steps >= next_cancel_check) {
      next_cancel_check = steps + kCancelInterval;
      if (cancel && cancel->load(std::memory_order_relaxed)) {
        ended = SchemaVerdict::Cancelled;
        return false;
      }
    }
    return true;
  }
};

// Null when the key is absent; otherwise a pointer into s.
const Value* member(const Value& s, const char* key) {
  auto it = s.find(key);
  return it == s.end() ? nullptr : &*it;
}

// Decided on the exact decimal value rather than the way the JSON number is stored. A number that
// ExactDecimal cannot represent is not an integer.
bool is_integral(const Value& v) {
  auto d = ExactDecimal::of(v);
  return d && d->is_integer();
}

// Names outside the seven types give false; walk refuses such names in "type".
bool type_matches(const std::string& t, const Value& v) {
  if (t == "null") return v.is_null();
  if (t == "boolean") return v.is_boolean();
  if (t == "object") return v.is_object();
  if (t == "array") return v.is_array();
  if (t == "string") return v.is_string();
  if (t == "number") return v.is_number();
  if (t == "integer") return is_integral(v);
  return false;
}

// JSON equality with numbers compared as exact decimals (1 equals 1.0).
bool json_equal(const Value& a, const Value& b) {
  // Any two numbers compare by value, even when one is stored as an integer and the other as a
  // float. A number ExactDecimal cannot represent equals nothing.
  if (a.is_number() && b.is_number()) {
    auto x = ExactDecimal::of(a), y = ExactDecimal::of(b);
    return x && y && compare(*x, *y) == std::strong_ordering::equal;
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
    // Walks both objects in step and compares key by key, so it relies on equal objects iterating
    // their members in the same key order.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !json_equal(ia.value(), ib.value())) return false;
    return true;
  }
  return a == b;
}

// A text that is equal for values that `json_equal` finds equal; used to find repeats in O(n log n).
void canonical(const Value& v, std::string& out) {
  // Numbers are written as sign, digits and exponent of the exact decimal, so values that compare
  // equal get the same text.
  if (v.is_number()) {
    auto d = ExactDecimal::of(v);
    out += 'n';
    if (d) out += (d->negative ? "-" : "") + std::to_string(d->digits) + "e" + std::to_string(d->exponent);
    out += ';';
  } else if (v.is_array()) {
    out += '[';
    for (const auto& e : v) canonical(e, out);
    out += ']';
  } else if (v.is_object()) {
    out += '{';
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Keys and strings are length-prefixed, so content cannot be mistaken for a delimiter. The
      // key "k" with the value true gives "1:ktrue;".
      out += std::to_string(it.key().size()) + ":" + it.key();
      canonical(it.value(), out);
    }
    out += '}';
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // The string "ab" becomes "s2:ab".
    out += 's' + std::to_string(s.size()) + ":" + s;
  } else {
    out += v.dump();
    out += ';';
  }
}

// A cost measure for charging steps: one per node, plus one per 64 bytes of each string. A
// 130-byte string counts 1 + 2 = 3.
std::size_t value_size(const Value& v) {
  if (v.is_array() || v.is_object()) {
    std::size_t n = 1;
    for (const auto& e : v) n += value_size(e);
    return n;
  }
  if (v.is_string()) return 1 + v.get_ref<const std::string&>().size() / 64;
  return 1;
}

// Every string and member name of the instance is UTF-8.
bool instance_is_utf8(const Value& root) {
  // Uses an explicit stack instead of recursion, so a deeply nested instance does not deepen the
  // C++ call stack.
  std::vector<const Value*> stack{&root};
  while (!stack.empty()) {
    const Value* v = stack.back();
    stack.pop_back();
    if (v->is_string()) {
      if (!utf8::is_valid(v->get_ref<const std::string&>())) return false;
    } else if (v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) {
        if (!utf8::is_valid(it.key())) return false;
        stack.push_back(&it.value());
      }
    } else if (v->is_array()) {
      for (const auto& e : *v) stack.push_back(&e);
    } else if (v->is_number_float() && !std::isfinite(v->get<double>())) {
      return false;
    }
  }
  return true;
}

// The compiled document. The tables are filled by Compiler and then only read, so check is const
// and each call keeps its state in its own Run.
class Schema final : public CompiledToolSchema {
 public:
  // The node table is keyed by addresses inside this value, so it must stay in place after
  // compilation.
  Value root;
  // A deque keeps element addresses stable as resources are added, which the Resource pointers in
  // by_uri and NodeInfo rely on.
  std::deque<Resource> resources;
  // Absolute resource URI without fragment → resource, used to resolve reference bases.
  std::unordered_map<std::string, Resource*> by_uri;
  std::unordered_map<std::string, const Value*> anchors;  // "uri#name"
  // One entry per schema value the compiler walked. apply looks each schema up here with at(), so
  // every schema it can reach must have been walked.
  std::unordered_map<const Value*, NodeInfo> nodes;
  // Cache keyed by pattern source, so an identical pattern used in several places is compiled once
  // and shared.
  std::map<std::string, std::shared_ptr<const EcmaPattern>> patterns;

  // The order matters: a cancel request or invalid text is answered before any schema work, and a
  // verdict stored in run.ended overrides the boolean result of apply.
  SchemaVerdict check(const Value& instance, const std::atomic<bool>* cancel) const override {
    Run run;
    run.cancel = cancel;
    // Reads the flag once before any work, since charge reads it only after kCancelInterval steps.
    if (cancel && cancel->load()) return SchemaVerdict::Cancelled;
    if (!instance_is_utf8(instance)) return SchemaVerdict::Invalid;
    const bool ok = apply(root, instance, run, nullptr);
    if (run.ended) return *run.ended;
    return ok ? SchemaVerdict::Valid : SchemaVerdict::Invalid;
  }

  // Entry point for applying any subschema: charges one step, answers boolean schemas directly,
  // enforces the nesting cap and keeps the dynamic scope. seen may be null when the caller needs
  // no annotations.
  bool apply(const Value& s, const Value& v, Run& run, Seen* seen) const {
    if (!run.charge(1)) return false;
    // true and false schemas have no keywords and no scope to push.
    if (s.is_boolean()) return s.get<bool>();
    const NodeInfo& info = nodes.at(&s);
    if (run.depth >= kMaxApplyDepth) {
      run.ended = SchemaVerdict::TooComplex;
      return false;
    }
    ++run.depth;
    // A resource is pushed only when it differs from the innermost one, so subschemas inside the
    // same resource do not repeat it on the scope.
    const bool entered = run.scope.empty() || run.scope.back() != info.resource;
    if (entered) run.scope.push_back(info.resource);
    const bool ok = apply_object(s, info, v, run, seen);
    if (entered) run.scope.pop_back();
    --run.depth;
    return ok;
  }

  // Keywords are applied in a fixed order: references, then type, enum and const, then the checks
  // for the instance's own type, then the logical applicators. The unevaluated keywords come last
  // because they need the annotations of all their sibling keywords.
  bool apply_object(const Value& s, const NodeInfo& info, const Value& v, Run& run, Seen* seen) const {
    Seen local;
    // Annotations are collected only when the caller asked for them or this node has an
    // unevaluated keyword; otherwise all the bookkeeping is skipped.
    Seen* mine = (seen || info.has_unevaluated) ? &local : nullptr;
    // A reference is applied in place, so its annotations count for this node's unevaluated
    // keywords.
    if (info.ref && !apply(*info.ref, v, run, mine)) return false;
    if (info.dynamic_ref) {
      const Value* target = info.dynamic_ref;
      // The target is replaced by the first matching "$dynamicAnchor" found from the outermost
      // scope inward. If the outermost resource in the scope declares the name, its schema is used
      // even when inner resources also declare it.
      if (!info.dynamic_name.empty()) {
        for (const Resource* r : run.scope) {
          if (auto it = r->dynamic_anchors.find(info.dynamic_name); it != r->dynamic_anchors.end()) {
            target = it->second;
            break;
          }
        }
      }
      if (!apply(*target, v, run, mine)) return false;
    }
    // "type" is either a single name or an array of names; walk has already checked both forms.
    if (const Value* t = info.at(k_type)) {
      bool ok = false;
      if (t->is_string()) ok = type_matches(t->get_ref<const std::string&>(), v);
      else
        for (const auto& e : *t) ok = ok || type_matches(e.get_ref<const std::string&>(), v);
      if (!ok) return false;
    }
    if (info.at(k_enum)) {
      // The canonical texts of the members are a set made at compilation: one lookup whatever the
      // enum's size.
      if (!run.charge(value_size(v))) return false;
      std::string text;
      canonical(v, text);
      if (!info.enum_texts.contains(text)) return false;
    }
    if (const Value* c = info.at(k_const)) {
      if (!run.charge(value_size(*c)) || !json_equal(*c, v)) return false;
    }
    // Each type-specific check runs only for an instance of that type, so "minLength" has no
    // effect on a number.
    if (v.is_number() && !number_ok(info, v)) return false;
    if (v.is_string() && !string_ok(info, v.get_ref<const std::string&>(), run)) return false;
    if (v.is_array() && !array_ok(info, v, run, mine)) return false;
    if (v.is_object() && !object_ok(info, v, run, mine)) return false;
    // allOf stops at its first failing branch; its branches all write into the same annotation
    // record.
    if (const Value* all = info.at(k_allOf))
      for (const auto& sub : *all)
        if (!apply(sub, v, run, mine)) return false;
    // When annotations are wanted, every branch is tried so that the annotations of all passing
    // branches are merged. Otherwise the loop stops at the first match.
    if (const Value* any = info.at(k_anyOf)) {
      bool matched = false;
      for (const auto& sub : *any) {
        Seen branch;
        if (apply(sub, v, run, mine ? &branch : nullptr)) {
          matched = true;
          if (!mine) break;
          mine->merge(branch);
        }
        // A false result may come from the budget or cancel flag rather than a real mismatch, so
        // the run's state is checked after each branch.
        if (run.ended) return false;
      }
      if (!matched) return false;
    }
    // Stops at a second passing branch. Only the annotations of the single passing branch are
    // kept.
    if (const Value* one = info.at(k_oneOf)) {
      int count = 0;
      Seen chosen;
      for (const auto& sub : *one) {
        Seen branch;
        if (apply(sub, v, run, mine ? &branch : nullptr)) {
          if (++count > 1) return false;
          chosen = std::move(branch);
        }
        if (run.ended) return false;
      }
      if (count != 1) return false;
      if (mine) mine->merge(chosen);
    }
    // Annotations from inside "not" are never kept, since its subschema passing means this node
    // fails.
    if (const Value* n = info.at(k_not)) {
      const bool inner = apply(*n, v, run, nullptr);
      if (run.ended || inner) return false;
    }
    // The annotations of "if" count only when it holds. "then" or "else" is applied only when
    // present, and a missing one passes.
    if (const Value* cond = info.at(k_if)) {
      Seen branch;
      const bool holds = apply(*cond, v, run, mine ? &branch : nullptr);
      if (run.ended) return false;
      if (holds && mine) mine->merge(branch);
      if (const Value* next = info.at(holds ? k_then : k_else); next && !apply(*next, v, run, mine)) return false;
    }
    // Runs after all other keywords so that every in-place annotation is already in local.
    if (info.has_unevaluated && !unevaluated_ok(info, v, run, local)) return false;
    // The caller receives this node's annotations only after the whole node has passed.
    if (seen) seen->merge(local);
    return true;
  }

  // Applies the keyword to each element or member that nothing else evaluated, then marks
  // everything as evaluated, so an enclosing unevaluated keyword treats them as handled.
  bool unevaluated_ok(const NodeInfo& info, const Value& v, Run& run, Seen& local) const {
    if (const Value* ui = info.at(k_unevaluatedItems); ui && v.is_array()) {
      for (std::size_t i = 0; i < v.size(); ++i)
        if (!local.item_seen(i) && !apply(*ui, v[i], run, nullptr)) return false;
      local.all_items = true;
    }
    if (const Value* up = info.at(k_unevaluatedProperties); up && v.is_object()) {
      std::size_t i = 0;
      for (auto it = v.begin(); it != v.end(); ++it, ++i)
        if (!local.prop_seen(i) && !apply(*up, it.value(), run, nullptr)) return false;
      local.all_props = true;
    }
    return true;
  }

  // The bounds are compared as exact decimals, never as doubles. A value that ExactDecimal cannot
  // represent fails whenever any numeric keyword is present.
  static bool number_ok(const NodeInfo& info, const Value& v) {
    if (!info.has_number_keywords) return true;
    auto value = ExactDecimal::of(v);
    if (!value) return false;
    const auto& n = info.numbers;
    // maximum and minimum are inclusive; the exclusive forms fail on equality.
    if (n[0] && !is_multiple_of(*value, *n[0])) return false;
    if (n[1] && compare(*value, *n[1]) > 0) return false;
    if (n[2] && compare(*value, *n[2]) >= 0) return false;
    if (n[3] && compare(*value, *n[3]) < 0) return false;
    if (n[4] && compare(*value, *n[4]) <= 0) return false;
    return true;
  }

  // Both bounds are optional. The maximum is tested first: with maxItems 3 and n = 4 the result is
  // false.
  static bool count_ok(const NodeInfo& info, Kw min_key, Kw max_key, std::size_t n) {
    if (const Value* m = info.at(max_key); m && n > m->get<double>()) return false;
    if (const Value* m = info.at(min_key); m && n < m->get<double>()) return false;
    return true;
  }

  // Returns false only when the run has ended; the match outcome goes to matched. The search
  // itself cannot be interrupted, so a slow search is charged after it finishes.
  bool search(const EcmaPattern& p, std::string_view text, Run& run, bool& matched) const {
    const auto start = std::chrono::steady_clock::now();
    const auto result = p.search(text);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    if (!run.charge(1 + static_cast<std::uint64_t>(nanos.count()) / kPatternNanosPerStep)) return false;
    matched = result == EcmaPattern::Result::Match;
    return true;
  }

  // Length is counted in Unicode scalar values, so "é" is one character whatever its byte count.
  bool string_ok(const NodeInfo& info, const std::string& str, Run& run) const {
    if (info.at(k_maxLength) || info.at(k_minLength)) {
      if (!run.charge(str.size() / 64)) return false;
      // The charge is made before counting so that a long string costs steps in proportion to its
      // size.
      if (!count_ok(info, k_minLength, k_maxLength, utf8::scalar_count(str))) return false;
    }
    if (info.pattern) {
      bool matched = false;
      if (!search(*info.pattern, str, run, matched) || !matched) return false;
    }
    if (const Value* f = info.at(k_format)) {
      if (!run.charge(1 + str.size() / 16)) return false;
      // A format name that check_string_format does not know gives no answer, and the string
      // passes.
      if (auto known = check_string_format(f->get_ref<const std::string&>(), str); known && !*known) return false;
    }
    return true;
  }

  // seen is filled only by keywords that evaluate items in place. Subschemas applied to elements
  // get nullptr, because annotations do not cross into a child instance.
  bool array_ok(const NodeInfo& info, const Value& v, Run& run, Seen* seen) const {
    const std::size_t n = v.size();
    if (!count_ok(info, k_minItems, k_maxItems, n)) return false;
    // Repeats are found through canonical texts in a set, with the total size charged first. For
    // example, [1, 1.0] fails if the two numbers give the same canonical text.
    if (const Value* u = info.at(k_uniqueItems); u && u->get<bool>() && n > 1) {
      std::size_t weight = 0;
      for (const auto& e : v) weight += value_size(e);
      if (!run.charge(weight)) return false;
      std::set<std::string> texts;
      for (const auto& e : v) {
        std::string text;
        canonical(e, text);
        if (!texts.insert(std::move(text)).second) return false;
      }
    }
    // "prefixItems" covers only as many elements as both it and the array have. "items" then
    // starts after them.
    std::size_t prefix = 0;
    if (const Value* p = info.at(k_prefixItems)) {
      prefix = std::min(p->size(), n);
      for (std::size_t i = 0; i < prefix; ++i) {
        if (!apply((*p)[i], v[i], run, nullptr)) return false;
        if (seen) seen->item(i, n);
      }
    }
    if (const Value* items = info.at(k_items)) {
      for (std::size_t i = prefix; i < n; ++i)
        if (!apply(*items, v[i], run, nullptr)) return false;
      // "items" evaluates every element past the prefix, so all items count as evaluated even when
      // the array is no longer than the prefix.
      if (seen) seen->all_items = true;
    }
    // Every element is tried, with no early stop, so the count can be tested against "maxContains"
    // and every matching index is annotated.
    if (const Value* c = info.at(k_contains)) {
      std::size_t matches = 0;
      for (std::size_t i = 0; i < n; ++i) {
        if (apply(*c, v[i], run, nullptr)) {
          ++matches;
          if (seen) seen->item(i, n);
        }
        if (run.ended) return false;
      }
      // "minContains" defaults to 1. With "minContains": 0, an array with no matching element
      // passes.
      double min = 1;
      if (const Value* m = info.at(k_minContains)) min = m->get<double>();
      if (matches < min) return false;
      if (const Value* m = info.at(k_maxContains); m && matches > m->get<double>()) return false;
    }
    return true;
  }

  // "dependentSchemas" applies to the whole object in place and shares seen. The other subschemas
  // here apply to member values and pass nullptr.
  bool object_ok(const NodeInfo& info, const Value& v, Run& run, Seen* seen) const {
    const std::size_t n = v.size();
    if (!count_ok(info, k_minProperties, k_maxProperties, n)) return false;
    if (const Value* r = info.at(k_required)) {
      // Charged per listed name, since each one costs a lookup.
      if (!run.charge(r->size())) return false;
      for (const auto& name : *r)
        if (!v.contains(name.get_ref<const std::string&>())) return false;
    }
    if (const Value* dr = info.at(k_dependentRequired))
      for (auto it = dr->begin(); it != dr->end(); ++it)
        if (v.contains(it.key())) {
          if (!run.charge(it.value().size())) return false;
          for (const auto& name : it.value())
            if (!v.contains(name.get_ref<const std::string&>())) return false;
        }
    // A dependent schema applies only when its trigger name is present in the object.
    if (const Value* ds = info.at(k_dependentSchemas))
      for (auto it = ds->begin(); it != ds->end(); ++it)
        if (v.contains(it.key()) && !apply(it.value(), v, run, seen)) return false;
    const Value* props = info.at(k_properties);
    const Value* additional = info.at(k_additionalProperties);
    const Value* names = info.at(k_propertyNames);
    // Skips the per-member loop, and its charge, when no keyword would read the members.
    if (!props && !additional && !names && info.pattern_properties.empty()) return true;
    if (!run.charge(n)) return false;
    std::size_t i = 0;
    for (auto it = v.begin(); it != v.end(); ++it, ++i) {
      const std::string& key = it.key();
      // The member name is checked as a JSON string value against "propertyNames".
      if (names && !apply(*names, Value(key), run, nullptr)) return false;
      bool matched = false;
      if (props) {
        if (auto p = props->find(key); p != props->end()) {
          matched = true;
          if (!apply(*p, it.value(), run, nullptr)) return false;
        }
      }
      for (const auto& [pattern, sub] : info.pattern_properties) {
        bool hit = false;
        if (!search(*pattern, key, run, hit)) return false;
        if (hit) {
          matched = true;
          if (!apply(*sub, it.value(), run, nullptr)) return false;
        }
      }
      // "additionalProperties" sees only members that neither "properties" nor any pattern
      // matched. A member can match both a property and one or more patterns, and then every one
      // of them applies.
      if (!matched && additional && !apply(*additional, it.value(), run, nullptr)) return false;
      // When "additionalProperties" is present, every member is evaluated by one keyword or
      // another, so every index is marked.
      if (seen && (matched || additional)) seen->prop(i, n);
    }
    return true;
  }
};

// ---- compilation ----

const std::set<std::string> kRefused = {"$recursiveRef", "$recursiveAnchor"};
// Keywords whose value is a single schema; walk recurses into it.
const std::set<std::string> kSubschema = {"additionalProperties", "propertyNames", "items", "contains", "not", "if",
                                          "then", "else", "unevaluatedItems", "unevaluatedProperties"};
// Keywords whose value is an object of schemas. Each member value is walked.
const std::set<std::string> kSchemaMaps = {"properties", "patternProperties", "$defs", "definitions", "dependentSchemas"};
const std::set<std::string> kSchemaArrays = {"allOf", "anyOf", "oneOf", "prefixItems"};

// A "$ref" or "$dynamicRef" found by walk and resolved only after the whole document has been
// registered. holder is the schema object that carries the keyword.
struct PendingRef {
  const Value* holder;
  std::string uri;
  bool dynamic;
};

// Fills a Schema in place. walk must run over the root before resolve_all, because resolution
// needs every "$id" and anchor already registered.
struct Compiler {
  Schema& doc;
  std::vector<PendingRef> pending;

  // Compiles each distinct source once and returns the cached pattern for later uses. A compile
  // failure is returned as the error text.
  std::expected<std::shared_ptr<const EcmaPattern>, std::string> pattern(const std::string& source) {
    if (auto it = doc.patterns.find(source); it != doc.patterns.end()) return it->second;
    auto p = EcmaPattern::compile(source);
    if (!p) return std::unexpected(p.error());
    doc.patterns[source] = *p;
    return *p;
  }

  // Registers one schema value and everything below it, checking the values of the keywords it
  // knows. A failing subschema stops the whole walk with its message.
  std::expected<void, std::string> walk(const Value& s, Resource* res, std::size_t depth) {
    if (depth > kMaxSchemaDepth) return std::unexpected(std::string("schema nested too deeply"));
    // A value already walked, through the main pass or an earlier reference, is not walked again.
    if (doc.nodes.contains(&s)) return {};
    if (s.is_boolean()) {
      doc.nodes[&s].resource = res;
      return {};
    }
    if (!s.is_object()) return std::unexpected(std::string("a schema must be an object or a boolean"));
    auto bad = [](const std::string& key) { return std::unexpected("invalid value of \"" + key + "\""); };
    // A nested "$id" opens a new resource based on the enclosing resource's URI. Only an empty
    // fragment is allowed, and it is stripped, so "other.json#" registers "…/other.json".
    if (const Value* id = member(s, "$id")) {
      if (!id->is_string()) return bad("$id");
      std::string uri = resolve_uri(res->uri, id->get_ref<const std::string&>());
      if (std::size_t hash = uri.find('#'); hash != std::string::npos) {
        if (hash + 1 != uri.size()) return std::unexpected(std::string("\"$id\" must not carry a fragment"));
        uri.pop_back();
      }
      // The root resource is registered by compile_tool_schema before the walk, so its own "$id"
      // must not be registered again here.
      if (&s != res->node) {
        if (doc.by_uri.contains(uri)) return std::unexpected("schema resource \"" + uri + "\" defined twice");
        res = &doc.resources.emplace_back(Resource{uri, &s, {}});
        doc.by_uri[uri] = res;
      }
    }
    NodeInfo& info = doc.nodes[&s];
    info.resource = res;
    // Keyword pointers are taken before the loop below, so each check reads them without looking
    // the names up again.
    for (std::size_t k = 0; k < kKeywordCount; ++k)
      if (auto it = s.find(kKeywordNames[k]); it != s.end()) info.keywords[k] = &*it;
    // ExactDecimal::of is stored without a check here; the loop below refuses values that it
    // cannot represent.
    const Kw number_keys[] = {k_multipleOf, k_maximum, k_exclusiveMaximum, k_minimum, k_exclusiveMinimum};
    for (std::size_t k = 0; k < 5; ++k)
      if (const Value* b = info.keywords[number_keys[k]]) {
        info.numbers[k] = ExactDecimal::of(*b);
        info.has_number_keywords = true;
      }
    // Anchors are keyed by the enclosing resource's URI and the name. The same name in different
    // resources does not clash.
    for (const char* key : {"$anchor", "$dynamicAnchor"}) {
      if (const Value* a = member(s, key)) {
        if (!a->is_string() || !plain_name(a->get_ref<const std::string&>())) return bad(key);
        const std::string full = res->uri + "#" + a->get<std::string>();
        // Walking the same node twice is not a duplicate; only a second node with the same full
        // name is.
        if (auto it = doc.anchors.find(full); it != doc.anchors.end() && it->second != &s)
          return std::unexpected("anchor \"" + full + "\" defined twice");
        doc.anchors[full] = &s;
        if (std::string_view(key) == "$dynamicAnchor") res->dynamic_anchors[a->get<std::string>()] = &s;
      }
    }
    for (auto it = s.begin(); it != s.end(); ++it) {
      const std::string& key = it.key();
      const Value& value = it.value();
      // These keywords are refused rather than ignored.
      if (kRefused.contains(key)) return std::unexpected("unsupported schema keyword \"" + key + "\"");
      if (kSubschema.contains(key)) {
        // has_unevaluated is set only after the subschema has been walked.
        if (auto r = walk(value, res, depth + 1); !r) return r;
        if (key.starts_with("unevaluated")) doc.nodes[&s].has_unevaluated = true;
      } else if (kSchemaMaps.contains(key)) {
        if (!value.is_object()) return bad(key);
        for (auto m = value.begin(); m != value.end(); ++m) {
          if (key == "patternProperties") {
            auto p = pattern(m.key());
            if (!p) return std::unexpected(p.error());
            doc.nodes[&s].pattern_properties.emplace_back(p->get(), &m.value());
          }
          if (auto r = walk(m.value(), res, depth + 1); !r) return r;
        }
      } else if (kSchemaArrays.contains(key)) {
        // "allOf", "anyOf" and "oneOf" need at least one schema, while "prefixItems" may be empty.
        if (!value.is_array() || (value.empty() && key != "prefixItems")) return bad(key);
        for (const auto& sub : value)
          if (auto r = walk(sub, res, depth + 1); !r) return r;
      } else if (key == "$ref" || key == "$dynamicRef") {
        if (!value.is_string()) return bad(key);
        // The target is queued as an absolute URI resolved against the current resource, because
        // the resource that contains it may not be registered yet.
        pending.push_back(PendingRef{&s, resolve_uri(res->uri, value.get_ref<const std::string&>()), key == "$dynamicRef"});
      } else if (key == "type") {
        // Accepts one known name, or a non-empty array of distinct known names.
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
        // An empty "enum" array is accepted, and then no instance matches it.
        if (!value.is_array()) return bad(key);
        NodeInfo& here = doc.nodes[&s];
        // The canonical texts are computed once here, so a check needs one set lookup whatever the
        // enum's size.
        for (const auto& member : value) {
          std::string text;
          canonical(member, text);
          here.enum_texts.insert(std::move(text));
        }
      } else if (key == "multipleOf") {
        // A zero or negative divisor is refused.
        auto d = ExactDecimal::of(value);
        if (!d || d->digits == 0 || d->negative) return bad(key);
      } else if (key == "maximum" || key == "minimum" || key == "exclusiveMaximum" || key == "exclusiveMinimum") {
        if (!ExactDecimal::of(value)) return bad(key);
      } else if (key == "maxLength" || key == "minLength" || key == "maxItems" || key == "minItems" ||
                 key == "maxContains" || key == "minContains" || key == "maxProperties" || key == "minProperties") {
        // Counts and lengths must be non-negative integers in value.
        auto d = ExactDecimal::of(value);
        if (!d || !d->is_integer() || d->negative) return bad(key);
      } else if (key == "uniqueItems") {
        if (!value.is_boolean()) return bad(key);
      } else if (key == "required") {
        if (!value.is_array()) return bad(key);
        std::set<std::string> seen;
        for (const auto& r : value)
          if (!r.is_string() || !seen.insert(r.get<std::string>()).second) return bad(key);
      } else if (key == "dependentRequired") {
        if (!value.is_object()) return bad(key);
        for (const auto& list : value) {
          if (!list.is_array()) return bad(key);
          std::set<std::string> seen;
          for (const auto& r : list)
            if (!r.is_string() || !seen.insert(r.get<std::string>()).second) return bad(key);
        }
      } else if (key == "pattern") {
        if (!value.is_string()) return bad(key);
        auto p = pattern(value.get<std::string>());
        if (!p) return std::unexpected(p.error());
        doc.nodes[&s].pattern = p->get();
      } else if (key == "format" || key == "$schema" || key == "$comment") {
        if (!value.is_string()) return bad(key);
      }
      // Other keywords are annotations ("title", "description", "default", ...) or unknown, which
      // the 2020-12 dialect ignores.
    }
    return {};
  }

  // The schema a reference names inside the document, or the failure.
  std::expected<const Value*, std::string> target(const std::string& uri, Resource*& res) {
    // Splits the URI into the resource base and the fragment. An empty fragment names the
    // resource's root schema.
    const std::size_t hash = uri.find('#');
    const std::string base = uri.substr(0, hash);
    const std::string fragment = hash == std::string::npos ? std::string() : uri.substr(hash + 1);
    auto found = doc.by_uri.find(base);
    if (found == doc.by_uri.end()) {
      auto fetched = refuse_external_schema_refs(base);
      if (!fetched) return std::unexpected(fetched.error());
      return std::unexpected("unresolvable schema reference \"" + uri + "\"");
    }
    res = found->second;
    // On success, res is left at the resource that contains the target, for a later walk of that
    // target.
    if (fragment.empty()) return res->node;
    // A fragment that does not start with '/' is an anchor name, percent-decoded before the
    // lookup.
    if (fragment[0] != '/') {
      auto a = doc.anchors.find(base + "#" + percent_decode(fragment));
      if (a == doc.anchors.end()) return std::unexpected("unresolvable schema reference \"" + uri + "\"");
      // Takes the resource recorded for the anchored node when there is one; otherwise res stays
      // at the base resource.
      res = doc.nodes.at(a->second).resource == nullptr ? res : const_cast<Resource*>(doc.nodes.at(a->second).resource);
      return a->second;
    }
    // The pointer is percent-decoded first, then each token is unescaped, "~0" to '~' and "~1" to
    // '/'. For example, "#/$defs/a~1b" steps to "$defs" and then to the key "a/b".
    const std::string pointer = percent_decode(fragment);
    const Value* cur = res->node;
    std::size_t pos = 1;
    while (true) {
      std::size_t slash = pointer.find('/', pos);
      std::string token = pointer.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
      std::string decoded;
      for (std::size_t i = 0; i < token.size(); ++i) {
        // A '~' that is not followed by 0 or 1 is kept as it is.
        if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
          decoded += token[i + 1] == '0' ? '~' : '/';
          ++i;
        } else {
          decoded += token[i];
        }
      }
      if (cur->is_object()) {
        auto it = cur->find(decoded);
        if (it == cur->end()) return std::unexpected("unresolvable schema reference \"" + uri + "\"");
        cur = &*it;
      } else if (cur->is_array()) {
        std::size_t idx = 0;
        auto r = std::from_chars(decoded.data(), decoded.data() + decoded.size(), idx);
        // An array index must be a canonical decimal inside the array: "01", "", "-1" and
        // out-of-range values all fail.
        if (decoded.empty() || r.ec != std::errc() || r.ptr != decoded.data() + decoded.size() || idx >= cur->size() ||
            (decoded.size() > 1 && decoded[0] == '0'))
          return std::unexpected("unresolvable schema reference \"" + uri + "\"");
        cur = &(*cur)[idx];
      } else {
        return std::unexpected("unresolvable schema reference \"" + uri + "\"");
      }
      // While walking down, res follows the resource of each node already known, so a target under
      // a nested "$id" gets that resource.
      if (auto known = doc.nodes.find(cur); known != doc.nodes.end()) res = const_cast<Resource*>(known->second.resource);
      if (slash == std::string::npos) break;
      pos = slash + 1;
    }
    return cur;
  }

  // Works the queue until it is empty. Walking a target that was not walked before can queue
  // further references, which the same loop then handles.
  std::expected<void, std::string> resolve_all() {
    while (!pending.empty()) {
      PendingRef ref = std::move(pending.back());
      pending.pop_back();
      Resource* res = nullptr;
      auto t = target(ref.uri, res);
      if (!t) return std::unexpected(t.error());
      // A reference may point at any JSON value, but only an object or boolean is accepted as its
      // target.
      if (!(*t)->is_object() && !(*t)->is_boolean())
        return std::unexpected("schema reference \"" + ref.uri + "\" does not name a schema");
      // A target reached only through a JSON pointer, such as one inside an unknown keyword, is
      // walked now with the resource target found, starting again at depth 0.
      if (!doc.nodes.contains(*t))
        if (auto r = walk(**t, res, 0); !r) return r;
      NodeInfo& info = doc.nodes.at(ref.holder);
      if (!ref.dynamic) {
        info.ref = *t;
        continue;
      }
      info.dynamic_ref = *t;
      // Only a target that itself carries the dynamic anchor named by the fragment is looked up
      // in the dynamic scope; any other "$dynamicRef" acts as a plain reference.
      const std::size_t hash = ref.uri.find('#');
      const std::string name = hash == std::string::npos ? std::string() : ref.uri.substr(hash + 1);
      // For example, "$dynamicRef": "#node" whose target declares "$dynamicAnchor": "node" gets
      // dynamic_name "node". Any other fragment leaves the name empty.
      if (plain_name(name) && (*t)->is_object()) {
        if (const Value* a = member(**t, "$dynamicAnchor"); a && a->is_string() && a->get<std::string>() == name)
          info.dynamic_name = name;
      }
    }
    return {};
  }
};

}  // namespace

// Returns the compiled schema or the first compilation error. The declaration's schema is stored
// in the result, so the compiled object does not depend on the declaration staying alive.
std::expected<std::shared_ptr<const CompiledToolSchema>, std::string> compile_tool_schema(
    const ProductToolDeclaration& declaration) {
  auto doc = std::make_shared<Schema>();
  // Copied before any walk, because the node table stores addresses inside doc->root.
  doc->root = declaration.parameters_schema;
  std::string base(kDefaultBase);
  // Only an object root with a string "$id" changes the base; any other root stays on
  // kDefaultBase.
  if (doc->root.is_object()) {
    if (const Value* id = member(doc->root, "$id"); id && id->is_string()) {
      base = resolve_uri(base, id->get_ref<const std::string&>());
      // A trailing empty fragment is stripped so that the base matches the resource URIs that walk
      // registers.
      if (!base.empty() && base.back() == '#') base.pop_back();
    }
  }
  // Registered before the walk so that walk sees the root's "$id" as already handled.
  Resource* root = &doc->resources.emplace_back(Resource{base, &doc->root, {}});
  doc->by_uri[base] = root;
  Compiler compiler{*doc, {}};
  // walk must finish before resolve_all, since references may name resources or anchors that
  // appear later in the document.
  if (auto r = compiler.walk(doc->root, root, 0); !r) return std::unexpected(r.error());
  if (auto r = compiler.resolve_all(); !r) return std::unexpected(r.error());
  return std::shared_ptr<const CompiledToolSchema>(std::move(doc));
}

}  // namespace vyr::core
