#include <gtest/gtest.h>

#include <string>

#include "libs/mail-core/css/css_sanitizer.hpp"
#include "libs/mail-core/css/css_tokenizer.hpp"

namespace vyr::css {
namespace {

struct Case {
  const char* in;
  const char* out;
};

TEST(CssStylesheet, KeepsAllowedRulesAndCopiesSourceText) {
  const Case cases[] = {
      {"P { COLOR : Red ; foo: bar }", "P{color:Red;}"},
      {"a{color:red !important}", "a{color:red !important;}"},
      {"div{background:url(x.png)}", ""},
      {"div{background:url('x.png')}", ""},
      {"div{background:url( \"x.png\" )}", ""},
      {"div{background:linear-gradient(red, rgba(0,0,0,.5))}",
       "div{background:linear-gradient(red, rgba(0,0,0,.5));}"},
      {"div{background-image:linear-gradient(red, blue)}", ""},
      {"p{font-family:'</STYLE><b>'}", ""},
      {"@media screen and (max-width: 600px) { .x { color: red } }",
       "@media screen and (max-width: 600px){.x{color:red;}}"},
      {"@MEDIA print{}", "@media print{}"},
      {"@media print { x { foo: 1 } }", "@media print{}"},
      {"@import url(a.css); p{color:red}", "p{color:red;}"},
      {"<!-- p{color:red} -->", "p{color:red;}"},
      {"x{}", ""},
      {"x{foo:1}", ""},
      {"a{color:red}b{}", "a{color:red;}"},
      {"a[title=\"x;y\"]{color:red}", ""},
      {"@charset \"utf-8\"; p{margin:0}", "p{margin:0;}"},
      {"@font-face{font-family:x;src:url(//evil/f.woff)} p{color:red}", "p{color:red;}"},
      {"@supports (display:grid){p{color:red}} q{color:blue}", "q{color:blue;}"},
      {"@media screen{@media (min-width:1px){p{color:red}}}", "@media screen{@media (min-width:1px){p{color:red;}}}"},
      {"p{color:expression(alert(1))}", ""},
      {"p{color:var(--x)}", ""},
      {"p{width:attr(data-w)}", ""},
      {"p{background:image-set('a.png' 1x)}", ""},
      {"p{background:-webkit-image-set(url(a.png) 1x)}", ""},
      {"p{color:red;} p{width:calc(100% - 2px)}", "p{color:red;}p{width:calc(100% - 2px);}"},
      {"p{COLOR:rgb(1,2,3)}", "p{color:rgb(1,2,3);}"},
      {"p{color:red; background:#fff url(x)}", "p{color:red;}"},
      {"p{c\\olor:red}", "p{color:red;}"},
      {"p{color:red", "p{color:red;}"},
      {"p{font-family:\"abc", ""},
      {"p{font-family:'a\nb'; color:red}", ""},
      {"p{color:red}}q{color:blue}", "p{color:red;}"},
      {"p{margin:0 auto}\n/* comment */ q { padding : 1px 2px }", "p{margin:0 auto;}q{padding:1px 2px;}"},
      {"p{color:red;x{color:blue}}", "p{color:red;}"},
      {"p{behavior:url(x.htc);-moz-binding:url(x.xml)}", ""},
      {"p{position:fixed;color:red}", "p{color:red;}"},
      {"p{color:red\\;}", "p{color:red\\;;}"},
      {"p{color:\\</style>}", ""},
      // An escaped blank ends a token: trimming must not cut it off and leave "\{" behind.
      {"@media a\\ {p{color:red}}", "@media a\\ {p{color:red;}}"},
      {"a\\ {color:red\\ }", "a\\ {color:red\\ ;}"},
      // A backslash before a line break escapes nothing; copied last it would escape the "{".
      {"@media a\\\r{p{color:red}} q{color:blue}", "q{color:blue;}"},
      {"a\\\n{color:red}", ""},
      // Trimmed Unicode white space must not leave an HTML comment marker at the start of a rule.
      {"\v-->p{color:red} q{color:blue}", "q{color:blue;}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_stylesheet(c.in), c.out) << "input: " << c.in;
  }
}

TEST(CssDeclarations, StyleAttributeLists) {
  const Case cases[] = {
      {"color: red; --x: 1; position: fixed", "color:red;"},
      {"color:red;position:absolute", "color:red;"},
      {"position:absolute", ""},
      {"margin:0; position:fixed", "margin:0;"},
      {"@media print{color:red}; color: blue", "color:blue;"},
      {"color:red; p{color:blue}; width:1px", "color:red;width:1px;"},
      {"background:url(javascript:alert(1))", ""},
      {"font-family: 'Segoe UI', Arial, sans-serif", "font-family:'Segoe UI', Arial, sans-serif;"},
      {"mso-hide:all", "mso-hide:all;"},
      {"width:100px;;;height:2px", "width:100px;height:2px;"},
      {"color", ""},
      {"color:", ""},
      {": red", ""},
      {"color: red /* trailing comment", "color:red;"},
      {"color:rgb(1,2,3", ""},
      {"color: red; x: ) ; width:1px", "color:red;width:1px;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_css_declarations(c.in), c.out) << "input: " << c.in;
  }
}

std::string nested(int levels) {
  std::string v;
  for (int i = 0; i < levels; ++i) v += "calc(";
  v += "1px";
  for (int i = 0; i < levels; ++i) v += ")";
  return v;
}

TEST(CssValue, NestingLimitIsSixteenLevels) {
  EXPECT_TRUE(check_css_value(nested(16)).has_value());
  EXPECT_FALSE(check_css_value(nested(17)).has_value());
  // Plain parenthesis blocks count the same as function calls.
  std::string parens = std::string(17, '(') + "1" + std::string(17, ')');
  EXPECT_FALSE(check_css_value(parens).has_value());
  parens = std::string(16, '(') + "1" + std::string(16, ')');
  EXPECT_TRUE(check_css_value(parens).has_value());
  // A value checked at depth 16 may not open anything.
  EXPECT_TRUE(check_css_value("red", 16).has_value());
  EXPECT_FALSE(check_css_value("(red)", 16).has_value());
  EXPECT_FALSE(check_css_value("red", 17).has_value());
  EXPECT_EQ(sanitize_css_declarations("width:" + nested(17)), "");
}

TEST(CssValue, TokenKinds) {
  const struct {
    const char* in;
    bool ok;
  } cases[] = {
      {"#ffffff", true},        {"  10px  ", true},   {"50%", true},       {"1 / 2", true},
      {"a, b", true},           {"'str'", true},      {"2*3", true},       {"red !important", true},
      {"a:b", false},           {"a;b", false},       {"[x]", false},      {"{x}", false},
      {"@x", false},            {"url(x)", false},    {"u\\rl(x)", false}, {"<!--", false},
      {"-->", false},           {"a=b", false},       {"a~=b", false},     {"a > b", false},
      {"a)", false},            {"", false},          {"   ", false},      {"\"unterminated", false},
      {"rgb(1 2 3 / 50%)", true}, {"RGBA(0,0,0,0)", true}, {"url('x')", false}, {"image(x)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_css_value(c.in).has_value(), c.ok) << "value: " << c.in;
  }
  EXPECT_EQ(check_css_value("  #fff  ").value(), "#fff");
}

TEST(CssPrelude, Checks) {
  EXPECT_EQ(check_css_prelude(" screen and (max-width: 600px) ").value(), "screen and (max-width: 600px)");
  EXPECT_EQ(check_css_prelude("print").value(), "print");
  EXPECT_FALSE(check_css_prelude("screen;x").has_value());
  EXPECT_FALSE(check_css_prelude("a[title='{']").has_value());
  EXPECT_FALSE(check_css_prelude("@x").has_value());
  EXPECT_FALSE(check_css_prelude("a)").has_value());
  EXPECT_FALSE(check_css_prelude("").has_value());
  EXPECT_FALSE(check_css_prelude("a</style>").has_value());
  EXPECT_FALSE(check_css_prelude("a:not(b").has_value());
  EXPECT_TRUE(check_css_prelude("a > b:hover, .c[d=\"e\"]").has_value());
}

TEST(CssTokenizer, ByteOffsetsCoverTheSource) {
  std::string src = "a{color:\\72 ed /* c */ ;x:url( y )}é";
  auto list = tokenize(src);
  const auto& toks = list.tokens;
  ASSERT_FALSE(toks.empty());
  std::size_t pos = 0;
  for (const auto& t : toks) {
    EXPECT_GE(t.begin, pos);
    EXPECT_LE(t.begin, t.end);
    pos = t.end;
  }
  EXPECT_EQ(pos, src.size());
  // The escaped identifier decodes to "red" while its range keeps the written form.
  bool found = false;
  for (const auto& t : toks) {
    if (t.type == TokenType::Ident && t.name == "red") {
      found = true;
      EXPECT_EQ(src.substr(t.begin, t.end - t.begin), "\\72 ed");
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(toks[0].match, 0u);  // "a" opens nothing
  EXPECT_EQ(toks[1].type, TokenType::LeftBrace);
  EXPECT_EQ(toks[toks[1].match].type, TokenType::RightBrace);
}


}  // namespace
}  // namespace vyr::css
