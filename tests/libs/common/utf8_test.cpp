#include "libs/common/utf8.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vyr::utf8 {
namespace {

TEST(Utf8, ValidityFollowsTheStandard) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", true},  // é 中 😀
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true},           // U+FFFF, U+10FFFF
      {"\xC0\x80", false},                              // overlong NUL
      {"\xC1\xBF", false},                              // overlong
      {"\xE0\x80\x80", false},                          // overlong 3-byte
      {"\xF0\x80\x80\x80", false},                      // overlong 4-byte
      {"\xED\xA0\x80", false},                          // surrogate U+D800
      {"\xF4\x90\x80\x80", false},                      // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\x80", false},                                  // lone continuation
      {"\xE4\xB8", false},                              // truncated
      {"a\xC3", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid(text), valid) << testing::PrintToString(text);
}

TEST(Utf8, ReplacementUsesMaximalSubparts) {
  // The standard's example: <61 F1 80 80 E1 80 C2 62 80 63 80 BF 64>.
  std::string bad = "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64";
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(replace_invalid(bad), "a" + r + r + r + "b" + r + "c" + r + r + "d");
  EXPECT_EQ(scalar_count(bad), 10u);
  EXPECT_EQ(replace_invalid("ok \xE4\xB8\xAD"), "ok \xE4\xB8\xAD");
  EXPECT_EQ(replace_invalid("\xED\xA0\x80"), r + r + r);  // a surrogate is three subparts
}

TEST(Utf8, CountsScalarsNotBytes) {
  EXPECT_EQ(scalar_count(""), 0u);
  EXPECT_EQ(scalar_count("abc"), 3u);
  EXPECT_EQ(scalar_count("\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(scalar_count("e\xCC\x81"), 2u);  // e + combining acute: two scalars
}

TEST(Utf8, CutsNeverSplitACharacter) {
  std::string s = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z";  // a(1) é(2) 中(3) 😀(4) z(1)
  const std::pair<std::size_t, std::size_t> byte_cuts[] = {
      {0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {9, 6}, {10, 10}, {11, 11}, {100, 11}};
  for (auto [max, want] : byte_cuts) EXPECT_EQ(cut_bytes(s, max).size(), want) << max;
  EXPECT_EQ(cut_scalars(s, 0), "");
  EXPECT_EQ(cut_scalars(s, 2), "a\xC3\xA9");
  EXPECT_EQ(cut_scalars(s, 4), "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
  EXPECT_EQ(cut_scalars(s, 50), s);
  // The prefix is always valid, even when the input is not.
  EXPECT_EQ(cut_bytes("ab\xFF" "cd", 10), "ab");
  EXPECT_EQ(cut_scalars("ab\xE4\xB8", 10), "ab");
}

TEST(Utf8, LowerCasingIsFullAndLocaleIndependent) {
  const std::pair<std::string, std::string> cases[] = {
      {"Hello WORLD 123", "hello world 123"},
      {"\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE"},  // ÀÉÎ
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\x91\xCE\xA3",          // ΟΔΟΣ ΑΣ: final sigma
       "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82 \xCE\xB1\xCF\x82"},
      {"\xC4\xB0", "i\xCC\x87"},                               // İ -> i + combining dot
      {"\xE1\xBA\x9E", "\xC3\x9F"},                            // ẞ -> ß
      {"\xEF\xBC\xA1\xEF\xBC\xA2", "\xEF\xBD\x81\xEF\xBD\x82"},  // fullwidth ＡＢ
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},  // no case
      {"A\xFF" "B", "a\xEF\xBF\xBD" "b"},                       // ill-formed replaced
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(to_lower(in), want) << in;
}

TEST(Utf8, WhiteSpaceIsTheUnicodeProperty) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029,
                     0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  for (char32_t c : {0x00, 0x1C, 0x41, 0x180E, 0x200B, 0xFEFF, 0x110000})
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim(" \t\xE3\x80\x80" "a b\xC2\xA0\n"), "a b");
  EXPECT_EQ(trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero width space is not White_Space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("x\xFF "), "x\xFF");
}

TEST(Utf8, NextAndAppendRoundTrip) {
  std::string s = "a\xC3\xA9\xF0\x9F\x98\x80\xFF";
  std::size_t pos = 0;
  std::string rebuilt;
  while (pos < s.size()) {
    auto c = next(s, pos);
    append(rebuilt, c.value_or(0xFFFD));
  }
  EXPECT_EQ(rebuilt, replace_invalid(s));
  std::string sur;
  append(sur, 0xD800);
  EXPECT_EQ(sur, "\xEF\xBF\xBD");
}

// The lenient decoder counts every byte of a broken sequence once (token estimates and length
// limits count that way), unlike the maximal subparts of `next`.
TEST(Utf8, LenientDecoderAdvancesOneByteOnIllFormedInput) {
  const std::string bad = "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64";
  std::vector<char32_t> got;
  for (std::size_t pos = 0; pos < bad.size();) got.push_back(next_or_replacement(bad, pos));
  const std::vector<char32_t> want = {'a', 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 'b',
                                      0xFFFD, 'c', 0xFFFD, 0xFFFD, 'd'};
  EXPECT_EQ(got, want);
  const std::pair<std::string, std::vector<char32_t>> cases[] = {
      {"\xC3\xA9\xF0\x9F\x98\x80", {0xE9, 0x1F600}},
      {"\xEF\xBF\xBD", {0xFFFD}},                    // a real U+FFFD is one scalar of three bytes
      {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},    // surrogate
      {"\xE0\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD}},    // overlong
      {"\xE4\xB8", {0xFFFD, 0xFFFD}},                // truncated at the end
  };
  for (const auto& [text, expected] : cases) {
    std::vector<char32_t> out;
    for (std::size_t pos = 0; pos < text.size();) out.push_back(next_or_replacement(text, pos));
    EXPECT_EQ(out, expected) << testing::PrintToString(text);
  }
}

TEST(Utf8, BlankMeansOnlyWhiteSpace) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {" \t\r\n", true},
      {"\xE3\x80\x80\xC2\xA0\xE2\x80\xA8", true},  // ideographic space, no-break space, line separator
      {" a ", false},
      {"\xE2\x80\x8B", false},  // zero width space is not White_Space
      {" \xFF ", false},          // an ill-formed byte is not white space
      {"\xE3\x80", false},       // nor is a truncated space
  };
  for (const auto& [text, blank] : cases) EXPECT_EQ(is_blank(text), blank) << testing::PrintToString(text);
}

}  // namespace
}  // namespace vyr::utf8
