/*
 * Tests the JSON record reader. `read_document` parses text, and `node().record(name, keys,
 * allow_array)` views an object, or an array where allowed, as a record of the listed members.
 * `required`, `optional`, `need` and `require` read those members. Each failure carries a kind,
 * key and path, and `display(text)` adds the line and column in the input. The `describe_value`
 * and `echo_*` helpers shorten and escape the input texts a message repeats, and ordered documents
 * must behave the same way.
 */
#include "libs/common/json_record.hpp"

#include <gtest/gtest.h>

namespace vyr::json {
namespace {

// Reads `text` and the member "v" of it as T; the failure text placed in the input, or "ok:<value>".
template <class T>
std::string read_member(const std::string& text) {
  // Every stage's failure is turned into one string so each table row compares a single value. A
  // parse failure is prefixed "read: "; later failures are placed in `text` by line and column.
  auto doc = read_document(text);
  if (!doc) return "read: " + doc.error().display();
  auto rec = doc->node().record("struct Args", {"v"});
  if (!rec) return rec.error().display(text);
  auto v = rec->required<T>("v");
  if (!v) return v.error().display(text);
  // Integers go through `std::to_string`, so a `uint8_t` 255 prints as "ok:255" rather than as a
  // character.
  if constexpr (std::is_same_v<T, std::string>) return "ok:" + *v;
  else return "ok:" + std::to_string(*v);
}

struct IntCase {
  const char* kind;
  std::string value;
  std::string want;
};

// Lets gtest name a failing parameter by its kind and value.
void PrintTo(const IntCase& c, std::ostream* os) { *os << c.kind << " " << c.value; }

class IntegerKinds : public ::testing::TestWithParam<IntCase> {};

TEST_P(IntegerKinds, RangeAndFormAreChecked) {
  const IntCase& c = GetParam();
  // The wanted columns count from this wrapping. Scalars are placed at their last character:
  // `{"v":256}` puts the 6 at column 8. Maps and sequences are placed at their opening bracket,
  // column 6.
  std::string text = "{\"v\":" + c.value + "}";
  std::string kind = c.kind;
  std::string got;
  if (kind == "u8") got = read_member<std::uint8_t>(text);
  else if (kind == "u16") got = read_member<std::uint16_t>(text);
  else if (kind == "u32") got = read_member<std::uint32_t>(text);
  else if (kind == "u64") got = read_member<std::uint64_t>(text);
  else got = read_member<std::int64_t>(text);
  EXPECT_EQ(got, c.want);
}

// Integral floats such as 1e2 are still floating point and are described as 100.0. A u64 one past
// its maximum is parsed as a float, so its error is "invalid type". An i64 one past its maximum
// stays an integer and gets "invalid value"; "-0" reads as 0.
INSTANTIATE_TEST_SUITE_P(
    Table, IntegerKinds,
    ::testing::Values(
        IntCase{"u8", "255", "ok:255"},
        IntCase{"u8", "256", "invalid value: integer `256`, expected u8 at line 1 column 8"},
        IntCase{"u16", "65535", "ok:65535"},
        IntCase{"u16", "65536", "invalid value: integer `65536`, expected u16 at line 1 column 10"},
        IntCase{"u32", "0", "ok:0"},
        IntCase{"u32", "4294967295", "ok:4294967295"},
        IntCase{"u32", "4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
        IntCase{"u32", "-1", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
        IntCase{"u32", "1.0", "invalid type: floating point `1.0`, expected u32 at line 1 column 8"},
        IntCase{"u32", "1e2", "invalid type: floating point `100.0`, expected u32 at line 1 column 8"},
        IntCase{"u32", "2.5", "invalid type: floating point `2.5`, expected u32 at line 1 column 8"},
        IntCase{"u32", "\"50\"", "invalid type: string \"50\", expected u32 at line 1 column 9"},
        IntCase{"u32", "null", "invalid type: null, expected u32 at line 1 column 9"},
        IntCase{"u32", "true", "invalid type: boolean `true`, expected u32 at line 1 column 9"},
        IntCase{"u32", "{\"a\":1}", "invalid type: map, expected u32 at line 1 column 6"},
        IntCase{"u32", "[1]", "invalid type: sequence, expected u32 at line 1 column 6"},
        IntCase{"u64", "18446744073709551615", "ok:18446744073709551615"},
        IntCase{"u64", "18446744073709551616",
                "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 25"},
        IntCase{"i64", "-9223372036854775808", "ok:-9223372036854775808"},
        IntCase{"i64", "9223372036854775807", "ok:9223372036854775807"},
        IntCase{"i64", "9223372036854775808",
                "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24"},
        IntCase{"i64", "-0", "ok:0"}));

// Unlisted members such as "junk" are skipped even when repeated and when they hold duplicate keys
// of their own. The integer 1 is accepted as a double. The listed but absent "missing" is placed
// at the last column, the closing brace: column `text.size()` on this one-line input.
TEST(JsonRecord, ReadsListedMembersAndSkipsOthers) {
  std::string text = R"({"name":"x","junk":1,"junk":{"deep":[1,{"a":1,"a":2}]},"n":7,"on":false,"tags":["a","b"],"f":1})";
  auto doc = read_document(text);
  ASSERT_TRUE(doc.has_value());
  auto rec = doc->node().record("struct R", {"name", "n", "on", "tags", "missing", "f"});
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  EXPECT_EQ(*rec->required<std::string>("name"), "x");
  EXPECT_EQ(*rec->required<std::uint32_t>("n"), 7u);
  EXPECT_EQ(*rec->required<bool>("on"), false);
  EXPECT_EQ(*rec->required<std::vector<std::string>>("tags"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*rec->required<double>("f"), 1.0);
  EXPECT_EQ(*rec->optional<std::string>("missing"), std::nullopt);
  auto missing = rec->required<std::string>("missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, RecordErrorKind::missing_field);
  EXPECT_EQ(missing.error().key, "missing");
  EXPECT_EQ(missing.error().display(text), "missing field `missing` at line 1 column " + std::to_string(text.size()));
}

// A wrong type is still an error for `optional`; only null or absence yields nullopt. The null in
// `{"a":null` ends at column 9.
TEST(JsonRecord, NullIsAbsentForOptionalMembersButRefusedForRequiredOnes) {
  std::string text = R"({"a":null,"b":"s"})";
  auto doc = read_document(text);
  auto rec = doc->node().record("struct R", {"a", "b"});
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(*rec->optional<bool>("a"), std::nullopt);
  auto r = rec->required<bool>("a");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, RecordErrorKind::invalid_type);
  EXPECT_EQ(r.error().key, "a");
  EXPECT_EQ(r.error().expected, "a boolean");
  EXPECT_EQ(r.error().display(text), "invalid type: null, expected a boolean at line 1 column 9");
  auto wrong = rec->optional<std::uint32_t>("b");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "invalid type: string \"s\", expected u32");
}

TEST(JsonRecord, RepeatedListedMemberIsADuplicateFieldRepeatedOtherIsNot) {
  std::string text = "{\"id\":1,\"x\":0,\"x\":1,\n\"id\":2}";
  auto doc = read_document(text);
  ASSERT_TRUE(doc.has_value());
  auto only_x_unlisted = doc->node().record("struct R", {"id"});
  ASSERT_FALSE(only_x_unlisted.has_value());
  EXPECT_EQ(only_x_unlisted.error().kind, RecordErrorKind::duplicate_field);
  EXPECT_EQ(only_x_unlisted.error().display(text), "duplicate field `id` at line 2 column 4");
  auto other = read_document("{\"id\":1,\"x\":0,\"x\":1}");
  EXPECT_TRUE(other->node().record("struct R", {"id"}).has_value());
  // The nested record's own duplicates are its own.
  std::string nested = R"({"m":{"role":"a","role":"b"},"role":1})";
  auto d2 = read_document(nested);
  auto outer = d2->node().record("struct O", {"m", "role"});
  ASSERT_TRUE(outer.has_value());
  auto inner = outer->need("m")->record("struct M", {"role"});
  ASSERT_FALSE(inner.has_value());
  EXPECT_EQ(inner.error().display(nested), "duplicate field `role` at line 1 column 23");
}

// The record's declared order decides, not the argument order. "b" is reported before "d" because
// it comes earlier in {a, b, c, d}, and "a" is never asked for.
TEST(JsonRecord, RequireReportsTheFirstMissingFieldInDeclaredOrder) {
  auto doc = read_document(R"({"c":1})");
  auto rec = doc->node().record("struct R", {"a", "b", "c", "d"});
  auto r = rec->require({"d", "b", "c"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "missing field `b`");
  EXPECT_TRUE(rec->require({"c"}).has_value());
}

// With the third argument true, an array fills the declared members by position. Too few elements
// give "invalid length", placed at the short array's closing bracket, column 14. Too many give
// `trailing`, and an object is still accepted.
TEST(JsonRecord, ArrayFormIsPositionalWhereAllowed) {
  std::string text = R"([["x",3],["y"],["z",1,2],{"name":"w","n":4}])";
  auto doc = read_document(text);
  auto items = doc->node().list();
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 4u);
  auto a = (*items)[0].record("struct P", {"name", "n"}, true);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a->required<std::string>("name"), "x");
  EXPECT_EQ(*a->required<std::uint32_t>("n"), 3u);
  auto short_one = (*items)[1].record("struct P", {"name", "n"}, true);
  ASSERT_FALSE(short_one.has_value());
  EXPECT_EQ(short_one.error().display(text), "invalid length 1, expected struct P with 2 elements at line 1 column 14");
  auto long_one = (*items)[2].record("struct P", {"name", "n"}, true);
  ASSERT_FALSE(long_one.has_value());
  EXPECT_EQ(long_one.error().kind, RecordErrorKind::trailing);
  auto obj = (*items)[3].record("struct P", {"name", "n"}, true);
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ(*obj->required<std::uint32_t>("n"), 4u);
  auto refused = (*items)[0].record("struct P", {"name", "n"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(text), "invalid type: sequence, expected struct P at line 1 column 2");
  // A wrong member in the array form names its position.
  auto bad = read_document(R"(["x","3"])");
  auto b = bad->node().record("struct P", {"name", "n"}, true);
  auto n = b->required<std::uint32_t>("n");
  ASSERT_FALSE(n.has_value());
  // In the array form the path step is the element index, not the member name.
  EXPECT_EQ(n.error().path, (Path{std::size_t{1}}));
}

TEST(JsonRecord, NestedFailuresCarryTheirPath) {
  std::string text = "{\"choices\":[{\"message\":{\"role\":\"a\"}},\n{\"message\":{\"role\":5}}]}";
  auto doc = read_document(text);
  auto top = doc->node().record("struct Resp", {"choices"});
  auto choices = top->need("choices")->list();
  ASSERT_TRUE(choices.has_value());
  std::vector<std::string> roles;
  for (const auto& c : *choices) {
    auto choice = c.record("struct Choice", {"message"});
    ASSERT_TRUE(choice.has_value());
    auto msg = choice->need("message")->record("struct Msg", {"role"});
    ASSERT_TRUE(msg.has_value());
    auto role = msg->required<std::string>("role");
    if (!role) {
      EXPECT_EQ(role.error().path, (Path{std::string("choices"), std::size_t{1}, std::string("message"),
                                         std::string("role")}));
      EXPECT_EQ(role.error().key, "role");
      EXPECT_EQ(role.error().display(text), "invalid type: integer `5`, expected a string at line 2 column 20");
      continue;
    }
    roles.push_back(*role);
  }
  EXPECT_EQ(roles, std::vector<std::string>{"a"});
  // Reading a list as a record fails at its opening bracket, column 12.
  auto not_a_record = doc->node().record("struct Resp", {"choices"});
  auto as_rec = not_a_record->need("choices")->record("struct Choice", {"message"});
  ASSERT_FALSE(as_rec.has_value());
  EXPECT_EQ(as_rec.error().display(text), "invalid type: sequence, expected struct Choice at line 1 column 12");
}

// Each list element is type-checked, and the failing integer 1 is placed at column 13. `variant`
// returns the index of the matching name, so "fast" gives 0.
TEST(JsonRecord, ListElementsAndVariants) {
  std::string text = R"({"ids":["a",1],"mode":"fast","bad":"slow"})";
  auto doc = read_document(text);
  auto rec = doc->node().record("struct R", {"ids", "mode", "bad"});
  auto ids = rec->required<std::vector<std::string>>("ids");
  ASSERT_FALSE(ids.has_value());
  EXPECT_EQ(ids.error().display(text), "invalid type: integer `1`, expected a string at line 1 column 13");
  EXPECT_EQ(*rec->need("mode")->variant("enum Mode", {"fast", "full"}), 0u);
  auto bad = rec->need("bad")->variant("enum Mode", {"fast", "full"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "unknown variant `slow`, expected `fast` or `full`");
  EXPECT_EQ(one_of({"a", "b", "c"}), "one of `a`, `b`, `c`");
  EXPECT_EQ(one_of({"a"}), "`a`");
}

TEST(JsonRecord, DescribesFoundValuesWithEscapes) {
  EXPECT_EQ(describe_value(Value("a\"b\\c\nd\x01")), "string \"a\\\"b\\\\c\\nd\\u{1}\"");
  EXPECT_EQ(describe_value(Value(-3)), "integer `-3`");
  EXPECT_EQ(describe_value(Value(0.1)), "floating point `0.1`");
  EXPECT_EQ(describe_value(Value(1e21)), "floating point `1000000000000000000000.0`");
  EXPECT_EQ(describe_value(Value(false)), "boolean `false`");
  EXPECT_EQ(describe_value(Ordered::object()), "map");
}

// A failure text shows at most 40 characters of a text the input held, then its length.
TEST(JsonRecord, LongTextsAreEchoedByTheirFirstFortyCharacters) {
  // Exactly 40 characters are echoed whole, with no ellipsis and no size. 40 + 1 + 2^20 bytes
  // gives the 1048617.
  const std::string forty(40, 'a');
  EXPECT_EQ(describe_value(Value(forty)), "string \"" + forty + "\"");
  EXPECT_EQ(describe_value(Value(forty + "\n" + std::string(1 << 20, 'b'))),
            "string \"" + forty + "…\" (1048617 bytes)");
  std::string wide;
  for (int i = 0; i < 50; ++i) wide += "字";
  // Each "字" is three UTF-8 bytes, so 50 of them are 150 bytes, and the first 40 characters end at
  // byte 120.
  EXPECT_EQ(describe_value(Value(wide)), "string \"" + wide.substr(0, 120) + "…\" (150 bytes)");
  // Cut between characters, never inside one; an ill-formed byte counts as one.
  EXPECT_EQ(echo_head(std::string(39, 'a') + "\xff\xfe"), std::string(39, 'a') + "\xff…");
  EXPECT_EQ(echo_size("short"), "");

  // A variant name that is not allowed is echoed by the same rule: 40 z's, an ellipsis and the
  // input's 5000 bytes.
  std::string text = R"({"mode":")" + std::string(5000, 'z') + R"("})";
  auto doc = read_document(text);
  auto bad = doc->node().record("struct R", {"mode"})->need("mode")->variant("enum Mode", {"fast", "full"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "unknown variant `" + std::string(40, 'z') + "…` (5000 bytes), expected `fast` or `full`");
}

// A refusal that names an input text outside quotes shows its control characters as escapes and
// cuts it where the quoted echo cuts it: after 40 characters of the text as received, so an escape
// is never split and the length is the input's.
TEST(JsonRecord, EchoedTextsShowTheirControlCharactersAsEscapes) {
  const std::string nul(1, '\0');
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"plain@x.org", "plain@x.org"},
      {"a\rb", "a\\rb"},
      {"a\nb", "a\\nb"},
      {"a\r\nBcc: e@y.org", "a\\r\\nBcc: e@y.org"},
      {"a" + nul + "b", "a\\0b"},
      {"a\tb", "a\\tb"},
      {"\x1b[31m\x7f", "\\u{1b}[31m\\u{7f}"},
      {"a\xc2\x85" "b", "a\\u{85}b"},  // NEL, a control of the C1 block
      {"收件\n人", "收件\\n人"},
      // Quotes and backslashes the text holds stay as they are.
      {R"("Bob \"B\"" <b@x.org>)", R"("Bob \"B\"" <b@x.org>)"},
      // 39 characters, then a CR LF pair: the cut falls between them and keeps "\r" whole.
      {std::string(39, 'y') + "\r\nBcc: e@y.org", std::string(39, 'y') + "\\r… (53 bytes)"},
      {std::string(40, 'y') + nul, std::string(40, 'y') + "… (41 bytes)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(echo_visible(c.text), c.shown) << c.text;
    // No raw NUL, CR, LF or tab survives in any echo.
    EXPECT_EQ(echo_visible(c.text).find_first_of(std::string_view("\0\r\n\t", 4)), std::string::npos);
  }
}

// `write` keeps first-seen key order with the last value for a repeated key. The record still
// refuses "b" as a duplicate when it is listed, and skips the repeat when only "a" is listed.
TEST(JsonRecord, OrderedDocumentsWorkTheSame) {
  std::string text = R"({"b":1,"a":2,"b":3})";
  auto doc = read_ordered_document(text);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(write(doc->root), R"({"b":3,"a":2})");
  auto rec = doc->node().record("struct R", {"a", "b"});
  ASSERT_FALSE(rec.has_value());
  EXPECT_EQ(rec.error().message(), "duplicate field `b`");
  EXPECT_TRUE(doc->node().record("struct R", {"a"}).has_value());
}

}  // namespace
}  // namespace vyr::json
