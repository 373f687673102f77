/*
 * Tests the JSON reader and writer through their public calls. read and read_ordered must accept
 * exactly one value with white space around it, and must refuse each malformed input in the table
 * with the same message, line and column. They must also honour the depth cap and the duplicate
 * options, and never throw on random bytes. The writer tests check key order, escaping and that
 * written text reads back equal. The last tests check that locate turns a path of keys and indices
 * into the position where that value ends.
 */
#include "libs/common/json.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace vyr::json {
namespace {

TEST(JsonRead, AcceptsOneValueWithJsonWhiteSpaceAround) {
  // Space, tab, CR and LF on both sides must all be skipped; 1, -2 and 3.5 show that integer and
  // float kinds stay apart.
  auto v = read(" \t\r\n{\"b\":[1,-2,3.5,true,null,\"x\"],\"a\":{}}\n ");
  ASSERT_TRUE(v.has_value()) << v.error().display();
  EXPECT_EQ((*v)["b"][0].get<int>(), 1);
  EXPECT_TRUE((*v)["b"][1].is_number_integer());
  EXPECT_TRUE((*v)["b"][2].is_number_float());
  EXPECT_TRUE((*v)["a"].is_object());
}

// One row of the failure table: name labels the generated test, and message, line and column are
// what read must report for text.
struct BadCase {
  const char* name;
  std::string text;
  std::string message;
  std::size_t line;
  std::size_t column;
};

// gtest prints a parameter with PrintTo; printing only the name keeps failure output short instead
// of dumping raw, possibly binary, text.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class JsonReadFailure : public ::testing::TestWithParam<BadCase> {};

TEST_P(JsonReadFailure, GivesMessageAndPosition) {
  const BadCase& c = GetParam();
  auto v = read(c.text);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, c.message);
  EXPECT_EQ(v.error().line, c.line);
  EXPECT_EQ(v.error().column, c.column);
  // The ordered reader must fail exactly the same way, down to the displayed message.
  auto o = read_ordered(c.text);
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error().display(), v.error().display());
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonReadFailure,
    ::testing::Values(
        BadCase{"empty", "", "EOF while parsing a value", 1, 0},
        BadCase{"only_space", "  \n ", "EOF while parsing a value", 2, 1},
        BadCase{"trailing_value", "{} x", "trailing characters", 1, 4},
        BadCase{"two_values", "1 2", "trailing characters", 1, 3},
        BadCase{"truncated_object", "{\"a\":1", "EOF while parsing an object", 1, 6},
        BadCase{"truncated_after_colon", "{\"a\":", "EOF while parsing a value", 1, 5},
        BadCase{"open_list", "[", "EOF while parsing a list", 1, 1},
        BadCase{"truncated_string", "\"abc", "EOF while parsing a string", 1, 4},
        BadCase{"duplicate", "{\"a\":1,\n \"a\":2}", "duplicate field `a`", 2, 4},
        BadCase{"nested_duplicate", "[{\"k\":{\"x\":1,\"x\":1}}]", "duplicate field `x`", 1, 16},
        BadCase{"trailing_comma_array", "[1,]", "trailing comma", 1, 4},
        BadCase{"trailing_comma_object", "{\"a\":1,}", "trailing comma", 1, 8},
        BadCase{"unquoted_key", "{a:1}", "key must be a string", 1, 2},
        BadCase{"missing_colon", "{\"a\" 1}", "expected `:`", 1, 6},
        BadCase{"missing_comma", "[1 2]", "expected `,` or `]`", 1, 4},
        BadCase{"missing_comma_obj", "{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
        BadCase{"bad_literal", "tru", "expected ident", 1, 3},
        BadCase{"garbage", "@", "expected value", 1, 1},
        BadCase{"nan", "NaN", "expected value", 1, 1},
        BadCase{"leading_plus", "+1", "expected value", 1, 1},
        BadCase{"bare_minus", "-", "invalid number", 1, 1},
        BadCase{"comment", "/*x*/1", "expected value", 1, 1},
        BadCase{"control_char", "\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
        BadCase{"bad_escape", "\"\\q\"", "invalid escape", 1, 3},
        BadCase{"bad_utf8", "\"\xff\"", "invalid unicode code point", 1, 2},
        BadCase{"lone_surrogate", "\"\\ud800\"", "lone leading surrogate in hex escape", 1, 8},
        BadCase{"bom", "\xEF\xBB\xBF{}", "expected value", 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// With max_depth 4 the four containers [ { [ [ are allowed; in the deeper text the fifth opener
// sits at column 9, which is where the error must point.
TEST(JsonRead, DepthCapCountsArraysAndObjects) {
  ReadOptions options;
  options.max_depth = 4;
  EXPECT_TRUE(read("[{\"a\":[[]]}]", options).has_value());
  auto deep = read("[{\"a\":[[[]]]}]", options);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  EXPECT_EQ(deep.error().column, 9);
}

// 128 nested lists still read, so the default cap stops the 100000 brackets at offset 129, the
// next opener, instead of recursing through them all.
TEST(JsonRead, DefaultDepthCapStopsHostileNesting) {
  std::string text(100000, '[');
  auto v = read(text);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, "recursion limit exceeded");
  EXPECT_EQ(v.error().offset, 129u);
  std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(read(ok).has_value());
}

// Duplicates are recorded in the order the repeated key is met, so the inner "c" comes before the
// outer "a"; object_id ties each record to the object that holds the key, and the second "a" ends
// at column 30.
TEST(JsonRead, AllowedDuplicatesKeepTheLastValueAndAreNoted) {
  std::vector<Duplicate> dups;
  ReadOptions options{.refuse_duplicates = false, .duplicates = &dups};
  auto v = read("{\"a\":1,\"b\":{\"c\":1,\"c\":[2]},\"a\":3}", options);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["a"], 3);
  EXPECT_EQ((*v)["b"]["c"], Value::array({2}));
  ASSERT_EQ(dups.size(), 2u);
  EXPECT_EQ(dups[0].key, "c");
  EXPECT_EQ(dups[0].object, object_id((*v)["b"]));
  EXPECT_EQ(dups[1].key, "a");
  EXPECT_EQ(dups[1].object, object_id(*v));
  EXPECT_EQ(dups[1].where.display(), "duplicate field `a` at line 1 column 30");

  // In the ordered reader a repeated key keeps its first slot but takes the later value.
  auto o = read_ordered("{\"z\":1,\"a\":2,\"z\":3}", {.refuse_duplicates = false});
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(write(*o), "{\"z\":3,\"a\":2}");
}

TEST(JsonRead, OrderedLargeObjectsStillFindDuplicates) {
  std::string text = "{";
  // Each key is followed by a comma, so every case below only has to append its own tail.
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  std::string ok = text + "\"last\":0}";
  auto v = read_ordered(ok);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->size(), 41u);
  EXPECT_EQ(v->begin().key(), "k0");
  auto dup = read_ordered(text + "\"k3\":0}");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message, "duplicate field `k3`");
  std::vector<Duplicate> dups;
  // Repeating k3 and k39 gives two records and leaves 40 distinct keys, with k3 holding the later
  // string.
  auto kept = read_ordered(text + "\"k3\":\"new\",\"k39\":7}", {.refuse_duplicates = false, .duplicates = &dups});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ((*kept)["k3"], "new");
  EXPECT_EQ((*kept)["k39"], 7);
  EXPECT_EQ(kept->size(), 40u);
  EXPECT_EQ(dups.size(), 2u);
}

// The kind comes from the text: no sign, fraction or exponent gives unsigned, a leading minus
// gives integer, and a dot or exponent gives float; one past the largest 64-bit unsigned value
// falls back to float.
TEST(JsonRead, NumberKindsFollowTheWrittenForm) {
  auto v = read("[1,-1,1.0,1e2,18446744073709551615,18446744073709551616,-9223372036854775808,-0]");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE((*v)[0].is_number_unsigned());
  EXPECT_TRUE((*v)[1].is_number_integer());
  EXPECT_TRUE((*v)[2].is_number_float());
  EXPECT_TRUE((*v)[3].is_number_float());
  EXPECT_TRUE((*v)[4].is_number_unsigned());
  EXPECT_TRUE((*v)[5].is_number_float());  // beyond 64 bits
  EXPECT_EQ((*v)[6].get<std::int64_t>(), INT64_MIN);
}

TEST(JsonRead, NeverThrowsOnRandomBytes) {
  // The fixed seed makes every run produce the same 3000 inputs from JSON tokens, escapes and
  // non-ASCII bytes.
  std::mt19937 rng(7);
  const std::string alphabet = "{}[]:,\"\\tfnrue0123456789.-+eE \n\x80\xc3\xa9\xff";
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    int len = static_cast<int>(rng() % 40);
    for (int i = 0; i < len; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
    auto v = read(s);
    // read refuses duplicates by default, so whatever it accepts has none and must also pass the
    // ordered reader when it allows them.
    auto o = read_ordered(s, {.refuse_duplicates = false});
    if (v) {
      EXPECT_TRUE(o.has_value()) << s;
    }
    if (!v) {
      EXPECT_LE(v.error().offset, s.size());
      EXPECT_FALSE(v.error().message.empty());
    }
  }
}

// Value writes keys in byte order, so "B" comes before "a" and "Z" before "z", and the non-ASCII
// key comes last because its first byte is above every ASCII byte; Ordered writes keys in the
// order they were set.
TEST(JsonWrite, FreeValuesSortByteOrderAndRecordsKeepOrder) {
  Value v = {{"b", 1}, {"a", {{"z", true}, {"Z", false}}}, {"\xc3\xa9", nullptr}, {"B", "x"}};
  EXPECT_EQ(write(v), "{\"B\":\"x\",\"a\":{\"Z\":false,\"z\":true},\"b\":1,\"\xc3\xa9\":null}");
  Ordered o;
  o["ok"] = true;
  o["data"] = nullptr;
  o["a"] = Ordered::array({1, 2.5, "s"});
  EXPECT_EQ(write(o), "{\"ok\":true,\"data\":null,\"a\":[1,2.5,\"s\"]}");
}

TEST(JsonWrite, InvalidUtf8BecomesReplacementCharacter) {
  // Both a stray byte and a lead byte cut off at the end of the text must each become one
  // replacement sequence.
  Value v = std::string("a\xff" "b\xc3");
  EXPECT_EQ(write(v), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
  Ordered o = {{"k\xfe", "\x80"}};
  EXPECT_EQ(write(o), "{\"k\xEF\xBF\xBD\":\"\xEF\xBF\xBD\"}");
}

TEST(JsonWrite, EscapesControlCharactersAndRoundTrips) {
  // DEL, slash and multibyte text pass through unescaped; only the quote, backslash, newline and
  // the 0x01 control are escaped.
  Value v = {{"s", std::string("q\"\\\n\x01\x7f/\xe4\xb8\xad")}};
  std::string text = write(v);
  EXPECT_EQ(text, "{\"s\":\"q\\\"\\\\\\n\\u0001\x7f/\xe4\xb8\xad\"}");
  auto back = read(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, v);
}

// The byte-exact string writer: short escapes where JSON has them, \u00XX for other controls, and
// every other byte (DEL, UTF-8, even ill-formed bytes) copied; the text reads back to the input.
TEST(JsonWrite, AppendStringEscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\0\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f/\xe4\xb8\xad", "\"\x7f/\xe4\xb8\xad\""},
      {"a\xff", "\"a\xff\""},
  };
  for (const auto& c : cases) {
    // The prefix shows that append_string appends to out rather than replacing it; substr(4)
    // strips it again before reading back.
    std::string out = "pre:";
    append_string(out, c.in);
    EXPECT_EQ(out, "pre:" + c.out);
    // The reader refuses ill-formed bytes in a string (see bad_utf8), so only this case is not
    // read back.
    if (c.in != "a\xff") {
      auto back = read(out.substr(4));
      ASSERT_TRUE(back.has_value()) << out;
      EXPECT_EQ(back->get<std::string>(), c.in);
    }
  }
}

TEST(JsonLocate, FindsTheEndOfTheValueAtAPath) {
  std::string text = "{\"a\":[10,{\"b\":\"xy\"}],\n\"c\":{\"d\":-1}}";
  auto pos = locate(text, {std::string("a"), std::size_t{1}, std::string("b")}, "m");
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(pos->display(), "m at line 1 column 18");
  pos = locate(text, {std::string("a"), std::size_t{0}}, "m");
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(pos->column, 8u);  // the last digit of 10
  pos = locate(text, {std::string("c")}, "m");
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(pos->line, 2u);
  EXPECT_EQ(pos->column, 12u);
  pos = locate(text, {}, "m");
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(pos->column, 13u);
  // A missing key or an index past the end of a list gives no position.
  EXPECT_FALSE(locate(text, {std::string("zz")}, "m").has_value());
  EXPECT_FALSE(locate(text, {std::string("a"), std::size_t{5}}, "m").has_value());
}

}  // namespace
}  // namespace vyr::json

TEST(JsonRead, NulByteNeverEndsTheInputEarly) {
  using namespace std::string_literals;
  // The s suffix keeps each NUL inside the string's size; a reader that stopped at the first NUL
  // would accept the first case as a complete object, so every case must be refused.
  for (const std::string& s : {"{\"a\":1}\0xyz"s, "{\"a\":\"x\0y\"}"s, "\0"s, "[1,\0 2]"s}) {
    auto v = vyr::json::read(s);
    ASSERT_FALSE(v.has_value()) << "accepted text with a NUL byte, size " << s.size();
    EXPECT_LE(v.error().offset, s.size());
    EXPECT_FALSE(vyr::json::read_ordered(s).has_value());
  }
}
