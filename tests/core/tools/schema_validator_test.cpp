// The tool-argument schema validator against python3-jsonschema as an independent oracle.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

#include "core/tools/tool_schema.hpp"
#include "tests/support/run_command.hpp"

using vyr::core::compile_tool_schema;
using vyr::core::ProductToolDeclaration;
using vyr::core::Value;

namespace {

// One schema and the instances to test against it; each instance becomes one [schema, instance]
// pair for the oracle, and the answers come back in the same nested order.
struct Case {
  const char* schema;
  std::vector<const char*> instances;
};

// Expected verdicts are not written here; the oracle supplies them. Instances sit on both sides of
// each keyword's edges. For the second schema, 10 hits the exclusive maximum, 3 fails multipleOf,
// "8" fails the type, and 4.0 tests whether a whole float counts as an integer. "你" is one
// character in three bytes, and "😀😀" is two characters in eight bytes.
const std::vector<Case> kCases = {
    {R"({"type":"object","additionalProperties":false,"properties":{"messageId":{"type":"string"}},"required":["messageId"]})",
     {R"({"messageId":"a"})", R"({})", R"({"messageId":1})", R"({"messageId":"a","x":1})"}},
    {R"({"type":["integer","null"],"minimum":2,"exclusiveMaximum":10,"multipleOf":2})",
     {"2", "4.0", "10", "3", "null", "1", "8", "\"8\""}},
    {R"({"type":"number","multipleOf":0.5,"maximum":3.5,"exclusiveMinimum":-1})", {"1.5", "1.2", "3.5", "4", "-1", "-0.5"}},
    {R"({"type":"string","minLength":2,"maxLength":3})", {"\"ab\"", "\"a\"", "\"abcd\"", "\"你好\"", "\"你\"", "\"😀😀\""}},
    {R"({"type":"string","pattern":"^[a-z]+\\d{2}$"})", {"\"ab12\"", "\"AB12\"", "\"ab1\"", "\"xx99\""}},
    {R"({"type":"string","pattern":"b"})", {"\"abc\"", "\"xyz\""}},
    {R"({"enum":[1,"a",null,{"k":[1]}]})", {"1", "1.0", "\"a\"", "null", R"({"k":[1]})", R"({"k":[2]})", "true"}},
    {R"({"const":false})", {"false", "0", "null"}},
    {R"({"type":"array","items":{"type":"integer"},"minItems":1,"maxItems":3,"uniqueItems":true})",
     {"[1]", "[]", "[1,2,3,4]", "[1,1]", "[1,1.0]", "[1,\"a\"]"}},
    {R"({"prefixItems":[{"type":"string"},{"type":"integer"}],"items":false})", {R"(["a",1])", R"(["a"])", R"(["a",1,2])", R"([1,1])"}},
    {R"({"contains":{"type":"string"},"minContains":2,"maxContains":3})", {R"(["a","b"])", R"(["a",1])", R"(["a","b","c","d"])", "5"}},
    {R"({"allOf":[{"minimum":1},{"maximum":3}],"anyOf":[{"type":"integer"},{"type":"string"}]})", {"2", "2.5", "0", "\"x\""}},
    {R"({"oneOf":[{"type":"integer"},{"minimum":5}]})", {"3", "6", "6.5", "2.5"}},
    {R"({"not":{"type":"string"}})", {"1", "\"s\""}},
    {R"({"if":{"properties":{"a":{"const":1}},"required":["a"]},"then":{"required":["b"]},"else":{"required":["c"]}})",
     {R"({"a":1,"b":0})", R"({"a":1})", R"({"c":0})", R"({})"}},
    {R"({"patternProperties":{"^x-":{"type":"integer"}},"additionalProperties":{"type":"string"},"propertyNames":{"maxLength":4}})",
     {R"({"x-a":1})", R"({"x-a":"1"})", R"({"y":"s"})", R"({"y":2})", R"({"long-name":"s"})"}},
    {R"({"dependentRequired":{"a":["b"]},"dependentSchemas":{"c":{"required":["d"]}},"minProperties":1,"maxProperties":3})",
     {R"({"a":1,"b":2})", R"({"a":1})", R"({"c":1})", R"({"c":1,"d":2})", R"({})", R"({"b":1,"e":1,"f":1,"g":1})"}},
    {R"({"$defs":{"id":{"type":"string","minLength":1},"node":{"type":"object","properties":{"next":{"$ref":"#/$defs/node"},"id":{"$ref":"#/$defs/id"}}}},"$ref":"#/$defs/node"})",
     {R"({"id":"a","next":{"id":"b"}})", R"({"id":"a","next":{"id":""}})", R"({"next":{"next":{"id":5}}})"}},
    {R"({"$defs":{"a":{"$anchor":"pos","minimum":0}},"items":{"$ref":"#pos"}})", {"[1,2]", "[1,-2]"}},
    {R"({"type":"string","format":"date"})", {"\"2024-02-29\"", "\"2023-02-29\"", "\"2024-13-01\"", "\"2024-1-01\"", "\"x\""}},
    {R"({"format":"ipv4"})", {"\"127.0.0.1\"", "\"256.1.1.1\"", "\"1.2.3\"", "\"01.2.3.4\"", "5"}},
    {R"({"format":"ipv6"})", {"\"::1\"", "\"2001:db8::8a2e:370:7334\"", "\"1:2:3:4:5:6:7:8\"", "\"1::2::3\"", "\"12345::\"",
                               "\"::ffff:1.2.3.4\"", "\":1\""}},
    {R"({"format":"uuid"})", {"\"123e4567-e89b-12d3-a456-426614174000\"", "\"123e4567e89b12d3a456426614174000\"", "\"zzze4567-e89b-12d3-a456-426614174000\""}},
    {R"({"format":"email"})", {"\"a@b\"", "\"ab\""}},
    {R"({"format":"no-such-format","title":"t","x-extension":1})", {"\"anything\""}},
    {R"(true)", {"1"}},
    {R"(false)", {"1"}},
    // 2020-12 only: unevaluated keywords see what in-place applicators (and only passing ones) evaluated.
    {R"({"properties":{"a":true},"allOf":[{"properties":{"b":true}}],"anyOf":[{"required":["c"],"properties":{"c":true}},{"required":["d"]}],"unevaluatedProperties":false})",
     {R"({"a":1,"b":2})", R"({"a":1,"c":3})", R"({"d":1})", R"({"c":1,"d":2})", R"({"a":1,"e":1})", R"({})"}},
    {R"({"if":{"properties":{"t":{"const":"x"}},"required":["t"]},"then":{"properties":{"x":true}},"else":{"properties":{"y":true}},"properties":{"t":true},"unevaluatedProperties":false})",
     {R"({"t":"x","x":1})", R"({"t":"x","y":1})", R"({"t":"z","y":1})", R"({"t":"z","x":1})"}},
    {R"({"not":{"properties":{"a":{"type":"string"}}},"unevaluatedProperties":false})", {R"({"a":1})", R"({})"}},
    {R"({"prefixItems":[{"type":"integer"}],"contains":{"type":"string"},"unevaluatedItems":{"type":"boolean"}})",
     {R"([1,"a",true])", R"([1,"a",null])", R"([1,"a","b"])", R"([1])", R"([])"}},
    {R"({"$defs":{"base":{"properties":{"a":true}}},"$ref":"#/$defs/base","properties":{"b":true},"unevaluatedProperties":{"type":"integer"}})",
     {R"({"a":"s","b":"s","c":1})", R"({"c":"s"})"}},
};

// Sends every pair in one JSON array to the Python script on standard input and reads back one
// boolean per pair, in order. The input file is removed before the answer is parsed.
std::vector<bool> oracle(const Value& cases) {
  // One file per process: ctest runs the tests that ask the oracle side by side.
  const std::string path = std::string(VYR_BINARY_DIR) + "/schema_oracle_cases." + std::to_string(::getpid()) + ".json";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the script opens the file.
  std::ofstream(path) << cases.dump();
  // VYR_SOURCE_DIR is joined to the adjacent literals at compile time, so it must expand to a
  // string literal.
  auto run = vyr::testing::run_command("/usr/bin/python3 " VYR_SOURCE_DIR "/tests/core/tools/schema_oracle.py < " + path);
  std::remove(path.c_str());
  return Value::parse(run.out).get<std::vector<bool>>();
}

}  // namespace

// The oracle gets all hand-written pairs in one batch. Each schema is then compiled once and
// compared instance by instance, with k walking the flat answer list in the order it was built.
TEST(ToolSchemaValidator, AgreesWithIndependentOracle) {
  Value all = Value::array();
  for (const auto& c : kCases)
    for (const char* i : c.instances) all.push_back(Value::array({Value::parse(c.schema), Value::parse(i)}));
  auto expected = oracle(all);
  // If the counts differ, the answers cannot be paired with the instances, and expected[k] would
  // read past the end.
  ASSERT_EQ(expected.size(), all.size());
  std::size_t k = 0;
  for (const auto& c : kCases) {
    auto compiled = compile_tool_schema(ProductToolDeclaration{"t", "", Value::parse(c.schema)});
    ASSERT_TRUE(compiled) << c.schema << ": " << compiled.error();
    for (const char* i : c.instances) {
      EXPECT_EQ((*compiled)->is_valid(Value::parse(i)), expected[k]) << c.schema << " with " << i;
      ++k;
    }
  }
}

// Remote and relative-file references, a pointer to a missing definition, $dynamicRef, an unknown
// type name, a regex that does not parse, a negative length, an empty allOf and an array in place
// of a schema must all be refused at compile time.
TEST(ToolSchemaValidator, RefusesWhatItCannotEnforce) {
  const char* refused[] = {
      R"({"$ref":"https://example.test/schema.json"})",
      R"({"$ref":"other.json#/a"})",
      R"({"$ref":"#/$defs/missing"})",
      R"({"$dynamicRef":"#meta"})",
      R"({"type":"strng"})",
      R"({"pattern":"(unclosed"})",
      R"({"minLength":-1})",
      R"({"allOf":[]})",
      R"([1])",
  };
  for (const char* s : refused)
    EXPECT_FALSE(compile_tool_schema(ProductToolDeclaration{"t", "", Value::parse(s)})) << s;
}

// ^(a+)+$ cannot match 5000 a's followed by "!", and a backtracking engine tries exponentially
// many splits of the a's before it gives up. The false verdict must come back within two seconds.
TEST(ToolSchemaValidator, PathologicalPatternsAndLongStringsEndQuickly) {
  auto compiled = compile_tool_schema(ProductToolDeclaration{"t", "", Value::parse(R"({"pattern":"^(a+)+$"})")});
  ASSERT_TRUE(compiled);
  std::string hostile = "\"" + std::string(5000, 'a') + "!\"";
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE((*compiled)->is_valid(Value::parse(hostile)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // A self-referencing schema never recurses without bound.
  auto loop = compile_tool_schema(ProductToolDeclaration{"t", "", Value::parse(R"({"$ref":"#"})")});
  ASSERT_TRUE(loop);
  // {"$ref":"#"} never reaches a keyword that checks anything; it must still compile, and its
  // verdict for 1 is rejection.
  EXPECT_FALSE((*loop)->is_valid(Value(1)));
}

namespace {

// Random schemas built from the keywords that 2020-12 added over draft 7 (the unevaluated
// keywords, prefixItems, dependentSchemas, dependentRequired, min/maxContains) mixed with the
// in-place applicators whose annotations they read, and random instances over a small alphabet of
// names and values, so that many instances hit the edges of what counts as evaluated.
class SchemaGenerator {
 public:
  // A fixed seed makes the run repeatable with the same standard library, so a reported mismatch
  // can be regenerated.
  explicit SchemaGenerator(std::uint32_t seed) : rng_(seed) {}

  // At depth 0 only choices 0 to 2 (object, array or leaf) can be drawn, which ends the recursion.
  // Above depth 0, the six further choices wrap an in-place applicator around children one level
  // shallower.
  Value schema(int depth) {
    switch (pick(depth > 0 ? 9 : 3)) {
      case 0: return object_schema(depth);
      case 1: return array_schema(depth);
      case 2: return leaf();
      case 3: return with_unevaluated({{"allOf", Value::array({schema(depth - 1), object_schema(depth - 1)})}});
      case 4: return with_unevaluated({{"anyOf", Value::array({object_schema(depth - 1), schema(depth - 1)})}});
      case 5: return with_unevaluated({{"oneOf", Value::array({object_schema(depth - 1), array_schema(depth - 1)})}});
      case 6: return with_unevaluated({{"if", object_schema(depth - 1)}, {"then", schema(depth - 1)}, {"else", schema(depth - 1)}});
      case 7: return with_unevaluated({{"not", object_schema(depth - 1)}, {"properties", {{name(), leaf()}}}});
      default: {
        // The target goes into the root's "$defs" (see `document`).
        const std::string def = "d" + std::to_string(defs_.size());
        defs_[def] = object_schema(depth - 1);
        return with_unevaluated({{"$ref", "#/$defs/" + def}, {"properties", {{name(), leaf()}}}});
      }
    }
  }

  // A whole schema document: the schema with the reference targets it made under "$defs".
  Value document(int depth) {
    // Cleared for each document, so targets from the previous document are not carried into this
    // one.
    defs_ = Value::object();
    Value s = schema(depth);
    if (!defs_.empty()) {
      if (!s.is_object()) s = {{"allOf", Value::array({s})}};
      s["$defs"] = defs_;
    }
    // Runs after $defs is attached, so the definitions are adjusted too. The true argument marks
    // the root, whose own unevaluatedProperties may keep a schema value.
    oracle_safe(s, true);
    return s;
  }

  // Debian's python3-jsonschema (4.10) reads a schema-valued "additionalProperties" or
  // "unevaluatedProperties" as if it were a "properties" map when it collects evaluated names for
  // an enclosing "unevaluatedProperties"; such values are made boolean except at the root, where
  // nothing encloses them. The hand-written cases above keep schema values.
  void oracle_safe(Value& v, bool root) {
    if (v.is_array()) {
      for (auto& e : v) oracle_safe(e, false);
      return;
    }
    if (!v.is_object()) return;
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Under these keywords the keys are names, not keywords, so each value is walked as a
      // schema. Walking the map itself would rewrite a property that happens to be named
      // additionalProperties.
      const bool named_map = it.key() == "properties" || it.key() == "patternProperties" ||
                             it.key() == "$defs" || it.key() == "dependentSchemas";
      // Object-valued forms are replaced by a random boolean; boolean forms are kept. At the root
      // only unevaluatedProperties is spared.
      if ((it.key() == "additionalProperties" || (it.key() == "unevaluatedProperties" && !root)) && it.value().is_object())
        it.value() = pick(2) == 0;
      else if (named_map)
        for (auto& sub : it.value()) oracle_safe(sub, false);
      else
        oracle_safe(it.value(), false);
    }
  }

  Value instance() { return pick(3) == 0 ? array_instance() : object_instance(); }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  // x1 and x2 match the ^x pattern of patternProperties, so some names are evaluated by pattern
  // and others by name or not at all.
  std::string name() {
    static const char* names[] = {"a", "b", "c", "x1", "x2"};
    return names[pick(5)];
  }
  Value scalar() {
    switch (pick(5)) {
      case 0: return 1;
      case 1: return "s";
      case 2: return true;
      case 3: return nullptr;
      default: return 2.5;
    }
  }
  Value leaf() {
    switch (pick(6)) {
      case 0: return true;
      case 1: return false;
      case 2: return {{"type", pick(2) ? "integer" : "string"}};
      case 3: return {{"const", scalar()}};
      case 4: return {{"minimum", 2}};
      default: return {{"type", Value::array({"boolean", "null"})}};
    }
  }
  // Three times in four, adds unevaluatedProperties or unevaluatedItems, set to false or to a
  // random leaf.
  Value with_unevaluated(Value s) {
    if (pick(4) != 0) s[pick(2) ? "unevaluatedProperties" : "unevaluatedItems"] = pick(2) ? Value(false) : leaf();
    return s;
  }
  Value object_schema(int depth) {
    Value s = Value::object();
    // Only this child may recurse, which keeps the depth bound; at depth 0 it is a leaf.
    if (pick(2)) s["properties"] = {{name(), depth > 0 ? schema(depth - 1) : leaf()}, {name(), leaf()}};
    if (pick(3) == 0) s["patternProperties"] = {{"^x", leaf()}};
    if (pick(4) == 0) s["additionalProperties"] = leaf();
    if (pick(4) == 0) s["dependentSchemas"] = {{name(), {{"properties", {{name(), leaf()}}}}}};
    if (pick(5) == 0) s["dependentRequired"] = {{name(), Value::array({name()})}};
    if (pick(4) == 0) s["required"] = Value::array({name()});
    return with_unevaluated(std::move(s));
  }
  Value array_schema(int depth) {
    Value s = Value::object();
    if (pick(2)) s["prefixItems"] = Value::array({leaf(), depth > 0 ? schema(depth - 1) : leaf()});
    if (pick(3) == 0) s["items"] = leaf();
    if (pick(2)) {
      s["contains"] = leaf();
      // minContains is 0, 1 or 2; with 0, an array without any matching element still passes
      // contains.
      if (pick(2)) s["minContains"] = pick(3);
      if (pick(3) == 0) s["maxContains"] = 1 + pick(2);
    }
    // Items evaluated by prefixItems inside allOf count as evaluated for this schema's
    // unevaluatedItems.
    if (pick(3) == 0) s["allOf"] = Value::array({{{"prefixItems", Value::array({true, leaf()})}}});
    return with_unevaluated(std::move(s));
  }
  Value object_instance() {
    Value o = Value::object();
    for (std::size_t i = pick(5); i > 0; --i) o[name()] = pick(4) == 0 ? array_instance() : scalar();
    return o;
  }
  Value array_instance() {
    Value a = Value::array();
    for (std::size_t i = pick(5); i > 0; --i) a.push_back(pick(5) == 0 ? Value{{name(), scalar()}} : scalar());
    return a;
  }
  std::mt19937 rng_;
  // Reference targets collected by schema() while document() builds one document.
  Value defs_ = Value::object();
};

}  // namespace

// 400 documents of depth 3 with 8 instances each give 3200 pairs, all sent to the oracle in one
// call.
TEST(ToolSchemaValidator, AgreesWithOracleOnGeneratedSchemas) {
  SchemaGenerator gen(20261214);
  Value all = Value::array();
  // Parallel to all: entry i is the compiled schema for pair i, shared by the eight pairs of one
  // document.
  std::vector<std::shared_ptr<const vyr::core::CompiledToolSchema>> compiled;
  for (int i = 0; i < 400; ++i) {
    Value schema = gen.document(3);
    auto c = compile_tool_schema(ProductToolDeclaration{"t", "", schema});
    ASSERT_TRUE(c) << schema.dump() << ": " << c.error();
    // Instances are drawn from the same engine between documents, so changing how instances are
    // built also changes every later schema.
    for (int k = 0; k < 8; ++k) {
      all.push_back(Value::array({schema, gen.instance()}));
      compiled.push_back(*c);
    }
  }
  auto expected = oracle(all);
  ASSERT_EQ(expected.size(), all.size());
  std::size_t valid = 0, mismatches = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const bool got = compiled[i]->is_valid(all[i][1]);
    valid += expected[i] ? 1 : 0;
    // Only the first ten mismatches are reported, though all of them are counted.
    if (got != expected[i] && ++mismatches <= 10)
      ADD_FAILURE() << all[i][0].dump() << " with " << all[i][1].dump() << ": oracle says " << expected[i];
  }
  EXPECT_EQ(mismatches, 0u);
  // Both answers occur often enough for the comparison to mean something.
  EXPECT_GT(valid, all.size() / 5);
  // With 3200 pairs, the valid count must lie strictly between 640 and 2560.
  EXPECT_LT(valid, all.size() * 4 / 5);
}
