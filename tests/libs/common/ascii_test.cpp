#include "libs/common/ascii.hpp"

#include <gtest/gtest.h>

namespace vyr::ascii {
namespace {

// Only A-Z and a-z fold: pairs that differ by 0x20 elsewhere ('@'/'`', '['/'{', Latin-1 'Ä'/'ä',
// UTF-8 lead bytes) must stay different.
TEST(Ascii, IequalsFoldsLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"INBOX", "inbox", true},
      {"Content-Length", "content-LENGTH", true},
      {"inbox", "inbo", false},
      {"@", "`", false},
      {"[", "{", false},
      {"^", "~", false},
      {"\xC4", "\xE4", false},
      {"\xC3\x84", "\xC3\xA4", false},
      {"\xC3\x84", "\xC3\x84", true},
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  static_assert(iequals("Mail", "mAIL"));
}

// IMAP atoms are upper-cased for lookup: only a-z change, so "[", "{", UTF-8 bytes stay as sent.
TEST(Ascii, ToUpperChangesLettersOnly) {
  EXPECT_EQ(to_upper("body[header.fields (subject)]"), "BODY[HEADER.FIELDS (SUBJECT)]");
  EXPECT_EQ(to_upper("uidValidity{`~}"), "UIDVALIDITY{`~}");
  EXPECT_EQ(to_upper("\xC3\xA4\xE4"), "\xC3\xA4\xE4");
  EXPECT_EQ(to_upper(std::string_view("a\0b", 3)), std::string("A\0B", 3));
}

}  // namespace
}  // namespace vyr::ascii
