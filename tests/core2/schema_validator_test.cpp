// The tool-argument schema validator against python3-jsonschema as an independent oracle.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "core/tools/tool_schema.hpp"
#include "tests/support/run_command.hpp"

using vyr::core::compile_tool_schema;
using vyr::core::ProductToolDeclaration;
using vyr::core::Value;

namespace {

// One schema and the instances to test against it, each sent to the oracle as one [schema,
// instance] pair.
struct Case {
  const char* schema;
  std::vector<const char*> instances;
};

// The oracle, not this table, decides each verdict. Instances sit on both sides of each keyword's
// edges, such as 10 against exclusiveMaximum 10 and 3 against multipleOf 2.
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
};

// Sends every pair in one JSON array to the Python script on standard input and reads one boolean
// per pair, in order. The input file has a fixed name in the build directory and is left in place
// after the run.
std::vector<bool> oracle(const Value& cases) {
  const std::string path = std::string(VYR_BINARY_DIR) + "/schema_oracle_cases.json";
  // The temporary stream is flushed and closed at the end of this statement, before the script
  // reads the file.
  std::ofstream(path) << cases.dump();
  auto run = vyr::testing::run_command("/usr/bin/python3 " VYR_SOURCE_DIR "/tests/core2/schema_oracle.py < " + path);
  return Value::parse(run.out).get<std::vector<bool>>();
}

}  // namespace

// All pairs go to the oracle in one batch; each schema is compiled once, and k walks the flat
// answer list in the order it was built.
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
    // Every listed schema must compile; stopping here also keeps k in step with expected.
    ASSERT_TRUE(compiled) << c.schema << ": " << compiled.error();
    for (const char* i : c.instances) {
      EXPECT_EQ((*compiled)->is_valid(Value::parse(i)), expected[k]) << c.schema << " with " << i;
      ++k;
    }
  }
}

// Each must be refused at compile time: remote and file references, a missing definition,
// $dynamicRef, an unknown type name, a regex that does not parse, a negative length, an empty
// allOf, and an array in place of a schema.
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

// ^(a+)+$ cannot match 5000 a's followed by "!", and backtracking over the ways to split the a's
// grows exponentially. The false answer must still arrive within two seconds.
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
  // The self-reference must compile, and its verdict for 1 is rejection.
  EXPECT_FALSE((*loop)->is_valid(Value(1)));
}
