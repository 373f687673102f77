// Tool-argument schemas: exact decimal numbers, ECMA-262 pattern classes, asserted formats,
// references by "$id" and dynamic anchors, and bounded work on hostile schemas and arguments.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "core/protocol/json_reader.hpp"
#include "core/tools/tool_schema.hpp"

using vyr::core::CompiledToolSchema;
using vyr::core::compile_tool_schema;
using vyr::core::ProductToolDeclaration;
using vyr::core::SchemaVerdict;
using vyr::core::Value;
using namespace std::chrono_literals;

namespace {

// Values are read with the core's own JSON reader, as arguments and schemas arrive on the wire.
Value read(const std::string& text) {
  auto doc = vyr::core::json::read_document(text);
  EXPECT_TRUE(doc) << text;
  return doc ? doc->value : Value();
}

std::shared_ptr<const CompiledToolSchema> compiled(const std::string& schema) {
  auto c = compile_tool_schema(ProductToolDeclaration{"t", "", read(schema)});
  EXPECT_TRUE(c) << schema << ": " << (c ? "" : c.error());
  return c ? *c : nullptr;
}

std::string quoted(const std::string& s) { return Value(s).dump(); }

}  // namespace

// "multipleOf" is decided on the decimals as written, never on their binary approximations.
TEST(ToolSchemaNumbers, MultipleOfIsExact) {
  struct Case {
    const char* value;
    const char* divisor;
    bool multiple;
  } cases[] = {
      {"0.07", "0.01", true},   {"1e-7", "1e-8", true},  {"19.99", "0.01", true},  {"0.075", "0.01", false},
      {"0.3", "0.1", true},     {"-0.07", "0.01", true}, {"4.35", "0.05", true},   {"4.36", "0.05", false},
      {"123.456", "0.001", true}, {"10", "3", false},    {"1.5", "0.5", true},     {"2", "0.0001", true},
      {"0.1", "1e-300", true},  {"1e-300", "0.1", false}, {"1e308", "0.5", true},  {"0", "0.7", true},
      // Integers beyond 2^53 stay exact: 9007199254740993 = 3 * 3002399751580331, while the double
      // nearest to it (9007199254740992) is not a multiple of 3.
      {"9007199254740993", "3", true}, {"18446744073709551615", "5", true}, {"18446744073709551615", "2", false},
      {"-9223372036854775808", "2", true}, {"1e21", "7", false}, {"4.0", "2", true},
  };
  for (const auto& c : cases) {
    auto schema = compiled(std::string(R"({"multipleOf":)") + c.divisor + "}");
    ASSERT_TRUE(schema);
    EXPECT_EQ(schema->is_valid(read(c.value)), c.multiple) << c.value << " / " << c.divisor;
  }
  for (const char* bad : {"0", "-0.5", "\"1\""})
    EXPECT_FALSE(compile_tool_schema(ProductToolDeclaration{"t", "", read(std::string(R"({"multipleOf":)") + bad + "}")}))
        << bad;
}

TEST(ToolSchemaNumbers, BoundsAndEqualityAreExact) {
  struct Case {
    const char* schema;
    const char* value;
    bool valid;
  } cases[] = {
      {R"({"maximum":9007199254740992})", "9007199254740993", false},
      {R"({"minimum":9007199254740993})", "9007199254740992", false},
      {R"({"exclusiveMaximum":0.3})", "0.30000000000000004", false},
      {R"({"maximum":18446744073709551615})", "-1", true},
      {R"({"exclusiveMinimum":-9223372036854775808})", "-9223372036854775808", false},
      {R"({"const":1})", "1.0", true},
      {R"({"enum":[9007199254740993]})", "9007199254740992", false},
      {R"({"type":"integer"})", "1e300", true},
      {R"({"type":"integer"})", "1.0000000001", false},
      {R"({"uniqueItems":true})", "[1, 1.0]", false},
      {R"({"uniqueItems":true})", R"([{"a":1,"b":2},{"b":2,"a":1.0}])", false},
      {R"({"uniqueItems":true})", R"([[1,"1"],["1",1],9007199254740993,9007199254740992])", true},
  };
  for (const auto& c : cases) {
    auto schema = compiled(c.schema);
    ASSERT_TRUE(schema);
    EXPECT_EQ(schema->is_valid(read(c.value)), c.valid) << c.schema << " with " << c.value;
  }
}

// ECMA-262 meanings: "\d" and "\w" are ASCII, "\s" is ECMA's white-space set (U+FEFF yes,
// U+0085 no), "\b" is an ASCII word boundary, "." stops at the four line terminators.
TEST(ToolSchemaPatterns, EcmaClassesHaveFixedMeanings) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {R"(^\d+$)", "0123456789", true},      {R"(^\d+$)", "\u0663", false},        {R"(^\d+$)", "\uff11", false},
      {R"(^\D$)", "\u0663", true},            {R"(^\w+$)", "aZ_9", true},           {R"(^\w$)", "\u00e9", false},
      {R"(^\w$)", "\u0130", false},           {R"(^\W$)", "\u00e9", true},          {R"(^\s$)", " ", true},
      {R"(^\s$)", "\t", true},                {R"(^\s$)", "\v", true},              {R"(^\s$)", "\u00a0", true},
      {R"(^\s$)", "\ufeff", true},            {R"(^\s$)", "\u2028", true},          {R"(^\s$)", "\u3000", true},
      {R"(^\s$)", "\u0085", false},           {R"(^\s$)", "\u200b", false},         {R"(^\S$)", "\u0085", true},
      {R"(^\S$)", "\ufeff", false},           {R"(^[\s]$)", "\ufeff", true},        {R"(^[^\s]$)", "\ufeff", false},
      {R"(^[\S]$)", "x", true},               {R"(^[\S]$)", "\u00a0", false},       {R"(^[^\S]$)", "\u00a0", true},
      {R"(^[^\S]$)", "x", false},             {R"(^[a\S]$)", "\u00a0", false},      {R"(^[^a\S]$)", "\u2029", true},
      {R"(^[\d\w]+$)", "a1", true},           {R"(^[\d]$)", "\u0663", false},       {R"(\bfoo\b)", "a foo b", true},
      {R"(\bfoo\b)", "\u00e9foo\u00e9", true}, {R"(\bfoo\b)", "_foo", false},       {R"(\Bfoo)", "\u00e9foo", false},
      {R"(^.$)", "\n", false},                {R"(^.$)", "\r", false},              {R"(^.$)", "\u2028", false},
      {R"(^.$)", "\u0085", true},             {R"(^.$)", "\U0001F600", true},       {R"(^\v$)", "\v", true},
      {R"(^\u00e9$)", "\u00e9", true},        {R"(^[[:alpha:]]$)", "a]", true},     {R"(^[[:alpha:]]$)", "b", false},
      {R"(^[]$)", "a", false},                {R"(^[^]$)", "\n", true},             {R"(^a$)", "a\n", false},
      {R"(^\p{L}+$)", "\u00e9t\u00e9", true},
  };
  for (const auto& c : cases) {
    auto schema = compiled(R"({"pattern":)" + quoted(c.pattern) + "}");
    ASSERT_TRUE(schema) << c.pattern;
    EXPECT_EQ(schema->is_valid(Value(c.text)), c.matches) << c.pattern << " on " << quoted(c.text);
  }
  // Escapes that ECMA does not define are refused, not read as PCRE extensions.
  for (const char* bad : {R"(a\Z)", R"(\Aa)", R"(\h)", R"(a\z)", "(", "[a"})
    EXPECT_FALSE(compile_tool_schema(ProductToolDeclaration{"t", "", Value{{"pattern", bad}}})) << bad;
}

// Known formats are asserted; unknown names stay annotations; non-strings pass.
TEST(ToolSchemaFormats, KnownFormatsAreAsserted) {
  struct Case {
    const char* format;
    const char* value;
    bool valid;
  } cases[] = {
      {"date-time", "2024-02-29T12:00:00Z", true},   {"date-time", "garbage", false},
      {"date-time", "2024-02-29 12:00:00Z", false},  {"date-time", "2023-02-29T12:00:00Z", false},
      {"date-time", "2024-06-30T23:59:60Z", true},   {"date-time", "2024-06-30T22:59:60Z", false},
      {"date-time", "2024-06-30T15:59:60-08:00", true},
      {"date", "2024-02-29", true},                  {"date", "2024-2-29", false},
      {"time", "12:00:00Z", true},                   {"time", "12:00:00.123+05:30", true},
      {"time", "25:00:00Z", false},                  {"time", "12:00:00", false},
      {"time", "12:60:00Z", false},                  {"time", "12:00:00+24:00", false},
      {"duration", "P1Y2M3DT4H5M6S", true},          {"duration", "PT1H", true},
      {"duration", "P2W", true},                     {"duration", "P", false},
      {"duration", "PT", false},                     {"duration", "P1H", false},
      {"email", "joe.bloggs@example.com", true},     {"email", "@", false},
      {"email", "a b@@", false},                     {"email", "joe@", false},
      {"email", ".joe@example.com", false},          {"email", "\"joe bloggs\"@example.com", true},
      {"email", "joe@[127.0.0.1]", true},            {"email", "j\u00f6e@example.com", false},
      {"idn-email", "j\u00f6e@\uc2e4\ub840.\ud14c\uc2a4\ud2b8", true},
      {"hostname", "www.example.com", true},         {"hostname", "-bad.example", false},
      {"hostname", "exa_mple.com", false},           {"hostname", "a..b", false},
      {"hostname", "xn--nw2a.xn--j6w193g", true},    {"hostname", "xn--X", false},
      {"idn-hostname", "\uc2e4\ub840.\ud14c\uc2a4\ud2b8", true},
      {"ipv4", "192.168.0.1", true},                 {"ipv4", "192.168.0.01", false},
      {"ipv6", "::ffff:192.168.0.1", true},          {"ipv6", "fe80::1%eth0", false},
      {"uri", "https://example.com/a?b#c", true},    {"uri", "example.com/a", false},
      {"uri", "http://exa mple.com", false},         {"uri", "http://[::1]:8080/", true},
      {"uri-reference", "../a/b?c", true},           {"uri-reference", "a:b:c", true},
      {"uri-reference", "\\\\x", false},
      {"iri", "http://\u0192\u00f8\u00f8.com/\u00e9", true}, {"iri", "/\u00e9", false},
      {"uri-template", "http://example.com/{id}{?q*}", true}, {"uri-template", "http://example.com/{id", false},
      {"json-pointer", "/a~1b/0", true},             {"json-pointer", "/a~2", false},
      {"relative-json-pointer", "0#", true},         {"relative-json-pointer", "01/a", false},
      {"uuid", "123e4567-e89b-12d3-a456-426614174000", true}, {"uuid", "123e4567e89b12d3a456426614174000", false},
      {"regex", "^a+\\d$", true},                    {"regex", "a\\Z", false},
      {"x-unknown-format", "anything at all", true},
  };
  for (const auto& c : cases) {
    auto schema = compiled(R"({"format":)" + quoted(c.format) + "}");
    ASSERT_TRUE(schema);
    EXPECT_EQ(schema->is_valid(Value(c.value)), c.valid) << c.format << ": " << quoted(c.value);
  }
  EXPECT_TRUE(compiled(R"({"format":"date-time"})")->is_valid(read("5")));
}

// References inside the document: the document's own absolute "$id", relative "$id"s of embedded
// resources, anchors and dynamic anchors. (Expected values follow the 2020-12 rules; the Debian
// python3-jsonschema misresolves several of these, so they are not left to the oracle.)
TEST(ToolSchemaReferences, ResolveInsideTheDocument) {
  struct Case {
    const char* schema;
    std::vector<std::pair<const char*, bool>> instances;
  } cases[] = {
      {R"({"$id":"https://example.test/tool.json","$defs":{"n":{"type":"integer"}},"properties":{"a":{"$ref":"https://example.test/tool.json#/$defs/n"},"b":{"$ref":"tool.json#/$defs/n"}}})",
       {{R"({"a":1,"b":2})", true}, {R"({"a":"x"})", false}, {R"({"b":"x"})", false}}},
      {R"({"$id":"https://example.test/root.json","$defs":{"inner":{"$id":"nested/inner.json","$defs":{"s":{"type":"string"}},"properties":{"b":{"$ref":"#/$defs/s"}}}},"properties":{"a":{"$ref":"nested/inner.json"},"c":{"$ref":"https://example.test/nested/inner.json#/$defs/s"}}})",
       {{R"({"a":{"b":"x"}})", true}, {R"({"a":{"b":1}})", false}, {R"({"c":"x"})", true}, {R"({"c":2})", false}}},
      // Without an "$id" of its own the document still resolves its embedded resources' relative ids.
      {R"({"$defs":{"x":{"$id":"item.json","type":"string"},"y":{"$id":"dir/y.json","$ref":"../item.json"}},"items":{"$ref":"dir/y.json"}})",
       {{R"(["a"])", true}, {"[1]", false}}},
      {R"({"$defs":{"x":{"$id":"https://other.test/x","$defs":{"y":{"$anchor":"pos","minimum":0}}}},"items":{"$ref":"https://other.test/x#pos"}})",
       {{"[1,2]", true}, {"[1,-2]", false}}},
      // A strict tree extends a tree through the dynamic scope.
      {R"({"$id":"https://example.test/strict-tree","$dynamicAnchor":"node","$ref":"tree","unevaluatedProperties":false,"$defs":{"tree":{"$id":"https://example.test/tree","$dynamicAnchor":"node","type":"object","properties":{"data":true,"children":{"type":"array","items":{"$dynamicRef":"#node"}}}}}})",
       {{R"({"children":[{"data":1}]})", true}, {R"({"children":[{"daat":1}]})", false}, {R"({"data":1,"extra":2})", false}}},
      // The outermost resource of the dynamic scope that has the anchor wins; a resource merely
      // defined in the document, never entered, does not count.
      {R"({"$id":"https://example.test/list","$defs":{"items":{"$id":"items","$dynamicAnchor":"it","type":"string"},"list":{"$id":"generic","type":"array","items":{"$dynamicRef":"#it"},"$defs":{"default":{"$dynamicAnchor":"it","type":"integer"}}}},"$ref":"generic"})",
       {{"[1,2]", true}, {R"(["a"])", false}}},
      {R"({"$id":"https://example.test/outer","$dynamicAnchor":"it","type":"array","$ref":"generic","$defs":{"list":{"$id":"generic","items":{"$dynamicRef":"#it"},"$defs":{"default":{"$dynamicAnchor":"it","type":"integer"}}}}})",
       {{"[[],[[]]]", true}, {"[1]", false}}},
      // Without the anchor on its initial target a "$dynamicRef" is a plain reference.
      {R"({"$dynamicAnchor":"n","type":"array","items":{"$dynamicRef":"#/$defs/s"},"$defs":{"s":{"type":"string"}}})",
       {{R"(["a"])", true}, {"[[]]", false}}},
  };
  for (const auto& c : cases) {
    auto schema = compiled(c.schema);
    ASSERT_TRUE(schema) << c.schema;
    for (const auto& [instance, valid] : c.instances)
      EXPECT_EQ(schema->is_valid(read(instance)), valid) << c.schema << " with " << instance;
  }
}

// Whatever would need a document from outside, or is not a sound reference, fails compilation.
TEST(ToolSchemaReferences, OutsideOrBrokenReferencesAreRefused) {
  const char* refused[] = {
      R"({"$ref":"https://example.test/schema.json"})",
      R"({"$id":"https://example.test/a.json","$ref":"b.json"})",
      R"({"$ref":"item.json"})",
      R"({"$defs":{"x":{"$id":"https://other.test/x"}},"$ref":"https://other.test/y"})",
      R"({"$ref":"#/$defs/missing"})",
      R"({"$ref":"#nowhere"})",
      R"({"$dynamicRef":"https://example.test/x#n"})",
      R"({"$id":"https://example.test/a.json#frag"})",
      R"({"$defs":{"a":{"$id":"https://example.test/x"},"b":{"$id":"https://example.test/x"}}})",
      R"({"$defs":{"a":{"$anchor":"n"},"b":{"$anchor":"n"}}})",
      R"({"$anchor":"1bad"})",
      R"({"$ref":"#/$defs/a/type","$defs":{"a":{"type":"string"}}})",
      R"({"$recursiveRef":"#"})",
  };
  for (const char* s : refused)
    EXPECT_FALSE(compile_tool_schema(ProductToolDeclaration{"t", "", read(s)})) << s;
}

namespace {

// Checks `instance` and returns the verdict with the time it took.
std::pair<SchemaVerdict, std::chrono::steady_clock::duration> timed(const CompiledToolSchema& s, const Value& instance,
                                                                     const std::atomic<bool>* cancel = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  const SchemaVerdict v = s.check(instance, cancel);
  return {v, std::chrono::steady_clock::now() - start};
}

std::string nested(const std::string& key, int levels, const std::string& leaf) {
  std::string out = leaf;
  for (int i = 0; i < levels; ++i) out = "{" + quoted(key) + ":" + out + "}";
  return out;
}

}  // namespace

// Schemas that branch without end, loop through references or scan huge lists end as a refusal in
// bounded time; the schema stays usable for the next check.
TEST(ToolSchemaBounds, HostileSchemasEndAsRefusals) {
  auto recursive = compiled(R"({"$defs":{"a":{"type":"object","properties":{"x":{"anyOf":[
      {"$ref":"#/$defs/a"},{"$ref":"#/$defs/a"},{"type":"string"}]}}}},"$ref":"#/$defs/a"})");
  auto [v1, t1] = timed(*recursive, read(nested("x", 40, "1")));
  EXPECT_EQ(v1, SchemaVerdict::TooComplex);
  EXPECT_LT(t1, 3s);
  EXPECT_EQ(recursive->check(read(nested("x", 3, "\"leaf\"")), nullptr), SchemaVerdict::Valid);

  auto loop = compiled(R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"$ref":"#/$defs/a"}},"$ref":"#/$defs/a"})");
  EXPECT_EQ(loop->check(read("1"), nullptr), SchemaVerdict::TooComplex);
  EXPECT_EQ(compiled(R"({"$ref":"#"})")->check(read("1"), nullptr), SchemaVerdict::TooComplex);

  // A million-entry enum: compiled once, then each member check is one lookup.
  std::string huge = R"({"enum":[)";
  for (int i = 0; i < 1000000; ++i) huge += std::to_string(i) + ",";
  huge += R"("last"]})";
  auto big_enum = compiled(huge);
  auto [v2, t2] = timed(*big_enum, read("\"last\""));
  EXPECT_EQ(v2, SchemaVerdict::Valid);
  EXPECT_LT(t2, 2s);
  Value many = Value::object();
  for (int i = 0; i < 5; ++i) many["k" + std::to_string(i)] = "last";
  auto enum_per_member = compile_tool_schema(ProductToolDeclaration{"t", "", {{"additionalProperties", read(huge)}}});
  ASSERT_TRUE(enum_per_member);
  auto [v3, t3] = timed(**enum_per_member, many);
  EXPECT_EQ(v3, SchemaVerdict::Valid);
  EXPECT_LT(t3, 100ms);
  EXPECT_FALSE((*enum_per_member)->is_valid(Value{{"k", 1000000}}));
  EXPECT_TRUE((*enum_per_member)->is_valid(Value{{"k", 999999.0}}));

  // Wide: 100000 properties compile and check quickly.
  Value wide_schema{{"type", "object"}, {"properties", Value::object()}};
  Value wide_value = Value::object();
  for (int i = 0; i < 100000; ++i) {
    wide_schema["properties"]["p" + std::to_string(i)] = {{"type", "integer"}};
    wide_value["p" + std::to_string(i)] = i;
  }
  auto wide = compile_tool_schema(ProductToolDeclaration{"t", "", wide_schema});
  ASSERT_TRUE(wide);
  auto [v4, t4] = timed(**wide, wide_value);
  EXPECT_EQ(v4, SchemaVerdict::Valid);
  EXPECT_LT(t4, 2s);

  // Deep: schema nesting beyond the cap is refused at compilation.
  EXPECT_TRUE(compile_tool_schema(ProductToolDeclaration{"t", "", read(nested("not", 60, "{}"))}));
  EXPECT_FALSE(compile_tool_schema(ProductToolDeclaration{"t", "", read(nested("not", 70, "{}"))}));
}

// A pattern with catastrophic backtracking run over many long strings: every search stops at the
// PCRE2 limits and their cost counts against the budget, so the check ends within a bound.
TEST(ToolSchemaBounds, CatastrophicPatternsAreBounded) {
  // Each item fails the pattern the slow way, then passes the second branch, so the check goes on.
  auto schema = compiled(R"({"items":{"anyOf":[{"pattern":"^(a+)+$"},{"type":"string"}]}})");
  Value strings = Value::array();
  for (int i = 0; i < 2000; ++i) strings.push_back(std::string(5000, 'a') + "!");
  auto [v, t] = timed(*schema, strings);
  EXPECT_EQ(v, SchemaVerdict::TooComplex);
  EXPECT_LT(t, 1500ms);
  EXPECT_TRUE(schema->is_valid(read(R"(["aaa","a!"])")));
}

// Numbers the reader cannot hold exactly, non-finite values and text that is not UTF-8.
TEST(ToolSchemaBounds, OddNumbersAndInvalidTextAreRefused) {
  auto any = compiled(R"({"type":"object"})");
  Value nan_member{{"n", std::nan("")}};
  EXPECT_EQ(any->check(nan_member, nullptr), SchemaVerdict::Invalid);
  Value inf_member{{"n", HUGE_VAL}};
  EXPECT_EQ(any->check(inf_member, nullptr), SchemaVerdict::Invalid);
  EXPECT_EQ(any->check(Value{{"s", std::string("a\xff")}}, nullptr), SchemaVerdict::Invalid);
  EXPECT_EQ(any->check(Value{{std::string("\xc3("), 1}}, nullptr), SchemaVerdict::Invalid);
  EXPECT_EQ(any->check(Value{{"s", "\u00e9"}}, nullptr), SchemaVerdict::Valid);

  // The reader refuses numbers outside the double range; very long digit strings are read in
  // bounded time and then checked like any number.
  EXPECT_FALSE(vyr::core::json::read_document("1e400"));
  EXPECT_FALSE(vyr::core::json::read_document("-" + std::string(400, '9')));
  const auto start = std::chrono::steady_clock::now();
  auto long_number = vyr::core::json::read_document("0." + std::string(1000000, '3'));
  ASSERT_TRUE(long_number);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(compiled(R"({"type":"number","maximum":1})")->is_valid(long_number->value));
  EXPECT_FALSE(compile_tool_schema(ProductToolDeclaration{"t", "", Value{{"maximum", std::nan("")}}}));
}

// The caller's cancel flag is looked at between steps: setting it ends a long check promptly.
TEST(ToolSchemaBounds, CancelEndsACheckBetweenSteps) {
  auto recursive = compiled(R"({"$defs":{"a":{"type":"object","properties":{"x":{"anyOf":[
      {"$ref":"#/$defs/a"},{"$ref":"#/$defs/a"},{"type":"string"}]}}}},"$ref":"#/$defs/a"})");
  const Value deep = read(nested("x", 40, "1"));
  std::atomic<bool> cancel{false};
  EXPECT_EQ(recursive->check(deep, &cancel), SchemaVerdict::TooComplex);  // unset: runs to its budget
  std::chrono::steady_clock::time_point set_at;
  std::thread setter([&] {
    std::this_thread::sleep_for(5ms);
    set_at = std::chrono::steady_clock::now();
    cancel = true;
  });
  const SchemaVerdict v = recursive->check(deep, &cancel);
  const auto ended_at = std::chrono::steady_clock::now();
  setter.join();
  EXPECT_EQ(v, SchemaVerdict::Cancelled);
  EXPECT_LT(ended_at - set_at, 50ms);
  EXPECT_EQ(recursive->check(read("{}"), &cancel), SchemaVerdict::Cancelled);  // already set
}
