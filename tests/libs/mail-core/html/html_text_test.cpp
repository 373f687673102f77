/*
 * Checks html_to_text against an input/output table, then how body_text chooses between a
 * message's text and html parts, then char_count_prefix counting by code points.
 */
#include <gtest/gtest.h>

#include "libs/mail-core/html/html_text.hpp"
#include "libs/mail-core/mime/parsed_message.hpp"
#include "libs/mail-core/text/unicode_text.hpp"

namespace vyr {
namespace {

// Tags vanish without adding spaces, and style content stays as text. A "<" swallows everything up
// to the next ">", so "1 < 2 and 3 > 2" becomes "1 2". Only lt, gt, amp, quot, apos, nbsp and
// in-range numeric references decode. Wrong-case, unknown, overlong or out-of-range references
// stay as written. Runs of whitespace, including nbsp and ideographic space, collapse to one space
// and are trimmed.
TEST(HtmlToText, Table) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a<b>c</b>d", "acd"},
      {"<p>Hello</p><p>World</p>", "HelloWorld"},
      {"<style>p{color:red}</style>Hi", "p{color:red}Hi"},
      {"1 < 2 and 3 > 2", "1 2"},
      {"<<a>>b", "b"},
      {"a>b", "ab"},
      {"&lt;b&gt;", "<b>"},
      {"&amp;lt;", "&lt;"},
      {"&AMP;", "&AMP;"},
      {"&Lt;", "&Lt;"},
      {"&copy;", "&copy;"},
      {"&#x41;&#65;&#+65;", "AAA"},
      {"&#X41;&#39;&apos;&quot;", "A''\""},
      {"&#x;", "&#x;"},
      {"&#-1;", "&#-1;"},
      {"&#55296;", "&#55296;"},
      {"&#1114112;", "&#1114112;"},
      {"&#4294967296;", "&#4294967296;"},
      {"&#+;", "&#+;"},
      {"&#0;", std::string("\0", 1)},
      {"a&nbsp;&nbsp;b", "a b"},
      {"&abcdefghijkl;", "&abcdefghijkl;"},
      {"&amp x ; more text far away;", "&amp x ; more text far away;"},
      {"&中文中文中文;", "&中文中文中文;"},
      {"&中文中文", "&中文中文"},
      {"", ""},
      {"<p> </p>\n<br/>\t", ""},
      {"  a \u3000 b\u00a0c  ", "a b c"},
      {"&&amp;", "&&"},
      {"&;", "&;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(html::html_to_text(c.in), c.out) << "input: " << c.in;
  }
}

// The text part wins whenever it is present, even when empty. html is converted only when text is
// absent, and with neither the result is empty.
TEST(BodyText, PrefersTextBodyEvenWhenEmpty) {
  mime::ParsedMessage m;
  m.text = "";
  m.html = "<p>x</p>";
  EXPECT_EQ(mime::body_text(m), "");
  m.text.reset();
  EXPECT_EQ(mime::body_text(m), "x");
  m.html.reset();
  EXPECT_EQ(mime::body_text(m), "");
}

// Counts code points, not bytes: "a😀b" with 2 gives "a😀". A count past the end returns the whole
// string, and 0 returns an empty one.
TEST(CharCountPrefix, CountsScalarValues) {
  EXPECT_EQ(mailtext::char_count_prefix("日本語テキスト", 3), "日本語");
  EXPECT_EQ(mailtext::char_count_prefix("日本語", 10), "日本語");
  EXPECT_EQ(mailtext::char_count_prefix("a😀b", 2), "a😀");
  EXPECT_EQ(mailtext::char_count_prefix("abc", 0), "");
}

}  // namespace
}  // namespace vyr
