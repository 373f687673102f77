/*
 * Tests sanitize_html against exact expected strings. Its second argument says whether remote
 * images may load, and its result carries the html and a remote_images_blocked flag. The cases
 * cover merging style elements, carrying body colour and style into a leading rule, classifying
 * image addresses, filtering link schemes, and the element and attribute lists. One case shows
 * that for simple input sanitize_html matches clean_html with build_html_sanitizer's base
 * configuration. A second group checks limit_nesting, which returns a rewritten string only when
 * tags nest deeper than the cap.
 */
#include <gtest/gtest.h>

#include <string>

#include "libs/mail-core/html/gumbo_document.hpp"
#include "libs/mail-core/html/html_sanitizer.hpp"

namespace vyr::html {
namespace {

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// Every style element, in head or body, becomes one style at the front, with whitespace removed
// and semicolons added. A media attribute wraps the rules in @media. The value "screen;x" drops
// the style entirely, and a blank value is ignored. When disallowed declarations are removed, an
// empty @media block is still kept.
TEST(SanitizeHtml, StyleElementsBecomeOneLeadingStyle) {
  auto r = sanitize_html("<html><head><style>p { color: red }</style></head><body><p>x</p></body></html>", false);
  EXPECT_EQ(r.html, "<style>p{color:red;}</style><p>x</p>");
  EXPECT_FALSE(r.remote_images_blocked);

  EXPECT_EQ(sanitize_html("<style media=\"print\">p{color:red}</style>x", true).html,
            "<style>@media print{p{color:red;}}</style>x");
  EXPECT_EQ(sanitize_html("<style media=\"screen;x\">p{color:red}</style>x", true).html, "x");
  EXPECT_EQ(sanitize_html("<style media=\"  \">p{color:red}</style>x", true).html, "<style>p{color:red;}</style>x");
  EXPECT_EQ(sanitize_html("<style media=\"print\">q{position:fixed}</style>x", true).html,
            "<style>@media print{}</style>x");
  // Style elements in head and body, in document order.
  EXPECT_EQ(sanitize_html("<style>a{color:red}</style><p>t</p><style>b{color:blue}</style>", true).html,
            "<style>a{color:red;}b{color:blue;}</style><p>t</p>");
}

// bgcolor and style on body become one "html body" rule at the front, keeping only allowed
// declarations: margin stays and position:fixed goes. A bgcolor holding url() or a style with
// nothing allowed produces no style at all.
TEST(SanitizeHtml, BodyColourAndStyle) {
  auto r = sanitize_html("<body bgcolor=\"#ffffff\" style=\"margin:0; position:fixed\">x</body>", true);
  EXPECT_EQ(r.html, "<style>\nhtml body{background-color:#ffffff;margin:0;}</style>x");
  EXPECT_EQ(sanitize_html("<body bgcolor=\"url(http://t/x)\">x</body>", true).html, "x");
  EXPECT_EQ(sanitize_html("<body style=\"position:fixed\">x</body>", true).html, "x");
}

// When images are blocked, src moves to data-remote-src after the other attributes,
// data-remote-blocked="1" is added and the flag is set. When images are allowed, src stays first
// and the flag stays false. The &amp; in the address is kept escaped both ways.
TEST(SanitizeHtml, RemoteImagesBlockedUntilAllowed) {
  const std::string in = "<img src=\"https://t.example/p.gif?a=1&amp;b=2\" alt=\"a\" width=\"1\">";
  auto r = sanitize_html(in, false);
  EXPECT_EQ(r.html, "<img alt=\"a\" width=\"1\" data-remote-blocked=\"1\" "
                    "data-remote-src=\"https://t.example/p.gif?a=1&amp;b=2\">");
  EXPECT_TRUE(r.remote_images_blocked);
  auto allowed = sanitize_html(in, true);
  EXPECT_EQ(allowed.html, "<img src=\"https://t.example/p.gif?a=1&amp;b=2\" alt=\"a\" width=\"1\">");
  EXPECT_FALSE(allowed.remote_images_blocked);
}

// The flag, the data-remote-blocked marker and the presence of src must agree for every case. An
// uppercase scheme, surrounding spaces, a newline inside the scheme, and scheme-relative or
// backslash forms all count as remote. cid and schemeless paths keep src.
TEST(SanitizeHtml, ImageAddressKinds) {
  const struct {
    const char* src;
    bool blocked;
  } cases[] = {
      {"http://t.example/a.png", true},
      {"HTTPS://t.example/a.png", true},
      {"  https://t.example/a.png ", true},
      {"ht\ntps://t.example/a.png", true},
      {"//t.example/a.png", true},   // scheme-relative: loads over the network
      {"\\\\t.example/a.png", true},
      {"/\\t.example/a.png", true},
      {"cid:logo", false},
      {"images/a.png", false},
      {"/a.png", false},
  };
  for (const auto& c : cases) {
    std::string in = std::string("<img src=\"") + c.src + "\">";
    auto r = sanitize_html(in, false);
    EXPECT_EQ(r.remote_images_blocked, c.blocked) << c.src << " -> " << r.html;
    EXPECT_EQ(contains(r.html, "data-remote-blocked=\"1\""), c.blocked) << c.src;
    EXPECT_EQ(contains(r.html, " src="), !c.blocked) << c.src;
  }
  // A data: address loses src in the sanitizer and is not counted as blocked.
  auto d = sanitize_html("<img src=\"data:image/png;base64,AAAA\" alt=\"x\">", false);
  EXPECT_EQ(d.html, "<img alt=\"x\">");
  EXPECT_FALSE(d.remote_images_blocked);
}

// Every link ends with rel="noreferrer noopener", whatever rel it had. target is dropped, and a
// bare & in href is written back as &amp;.
TEST(SanitizeHtml, LinksAndSchemes) {
  EXPECT_EQ(sanitize_html("<a href=\"javascript:alert(1)\" rel=\"opener\">x</a>", true).html,
            "<a rel=\"noreferrer noopener\">x</a>");
  EXPECT_EQ(sanitize_html("<a href=\"https://e.example/?a=1&b=2\" target=\"_blank\">x</a>", true).html,
            "<a href=\"https://e.example/?a=1&amp;b=2\" rel=\"noreferrer noopener\">x</a>");
  EXPECT_EQ(sanitize_html("<a href=\"mailto:a@b.example\">m</a>", true).html,
            "<a href=\"mailto:a@b.example\" rel=\"noreferrer noopener\">m</a>");
  // Without a scheme a link would resolve against the application's own pages: it is dropped, as
  // are links to the application's scheme.
  const char* hostile[] = {"jav&#x09;ascript:alert(1)", "java\nscript:alert(1)", " &#14; javascript:alert(1)",
                           "JaVaScRiPt:alert(1)",       "vbscript:msgbox(1)",   "data:text/html,<script>x</script>",
                           "javascript&colon;alert(1)", "&#106;avascript:alert(1)",
                           "rel/path",                  "/index.html",          " /index.html",
                           "//127.0.0.1:9/x",           "\\\\evil.example/x",     "#top",
                           "?q=1",                      "",                     "vyr://localhost/index.html"};
  // Each of these inputs hides or avoids an allowed scheme: entity or whitespace tricks, odd case,
  // other script schemes, relative forms, fragment, query, empty. Each must leave only the rel
  // attribute.
  for (const char* h : hostile) {
    std::string out = sanitize_html(std::string("<a href=\"") + h + "\">x</a>", true).html;
    EXPECT_EQ(out, "<a rel=\"noreferrer noopener\">x</a>") << h;
  }
}

// Script content is removed with its tags, but an unknown element such as article is unwrapped and
// its children kept. Title text stays as plain text ("Hellox"). A style left empty after filtering
// is dropped entirely. Parsing inserts tbody. Comments are removed, entities stay escaped, and the
// two newlines after pre come out as they went in.
TEST(SanitizeHtml, ElementsAndAttributes) {
  EXPECT_EQ(sanitize_html("<p>a<script>alert(1)</script>b</p>", true).html, "<p>ab</p>");
  EXPECT_EQ(sanitize_html("<article><p>t</p></article>", true).html, "<p>t</p>");
  EXPECT_EQ(sanitize_html("<html><head><title>Hello</title></head><body>x</body></html>", true).html, "Hellox");
  EXPECT_EQ(sanitize_html("<p style=\"color:red;position:absolute\">x</p>", true).html,
            "<p style=\"color:red;\">x</p>");
  EXPECT_EQ(sanitize_html("<p style=\"position:absolute\">x</p>", true).html, "<p>x</p>");
  EXPECT_EQ(sanitize_html("<table bgcolor=\"red\"><tr bgcolor=\"red\"><td bgcolor=\"red\">x</td><th bgcolor=\"red\">y</th></tr></table>", true).html,
            "<table bgcolor=\"red\"><tbody><tr bgcolor=\"red\"><td bgcolor=\"red\">x</td><th bgcolor=\"red\">y</th></tr></tbody></table>");
  EXPECT_EQ(sanitize_html("<div bgcolor=\"red\" class=\"c\" id=\"i\" align=\"center\" dir=\"rtl\" lang=\"zh\">x</div>", true).html,
            "<div class=\"c\" id=\"i\" align=\"center\" dir=\"rtl\" lang=\"zh\">x</div>");
  EXPECT_EQ(sanitize_html("<img src=\"cid:a\" srcset=\"x 1x\" onerror=\"alert(1)\" data-x=\"1\" background=\"b\">", false).html,
            "<img src=\"cid:a\">");
  EXPECT_EQ(sanitize_html("<p>a<!-- c -->b</p>", true).html, "<p>ab</p>");
  EXPECT_EQ(sanitize_html("<font face=\"Arial\" color=\"red\" size=\"2\">f</font>", true).html,
            "<font face=\"Arial\" color=\"red\" size=\"2\">f</font>");
  EXPECT_EQ(sanitize_html("<center><small>s</small><sup>1</sup><s>x</s><del>d</del></center>", true).html,
            "<center><small>s</small><sup>1</sup><s>x</s><del>d</del></center>");
  EXPECT_EQ(sanitize_html("1 &lt; 2 &amp;&nbsp;3 \"q\"", true).html, "1 &lt; 2 &amp;&nbsp;3 \"q\"");
  EXPECT_EQ(sanitize_html("<pre>\n\nx</pre>", true).html, "<pre>\n\nx</pre>");
}

// For input that needs no rewriting, sanitize_html and the base configuration give the same
// output.
TEST(SanitizeHtml, PlainInputIsTheSanitizerOutput) {
  auto base = clean_html(build_html_sanitizer(), "<p>Hi <b>there</b></p><br>");
  EXPECT_EQ(base.html, "<p>Hi <b>there</b></p><br>");
  EXPECT_EQ(sanitize_html("<p>Hi <b>there</b></p><br>", false).html, base.html);
}

// The base configuration keeps title and lang but drops class and style and unwraps center. Those
// attributes and that element come only from sanitize_html's own configuration.
TEST(SanitizeHtml, BaseConfigurationKeepsOnlyItsLists) {
  auto out = clean_html(build_html_sanitizer(),
                        "<p class=\"c\" style=\"color:red\" title=\"t\" lang=\"en\">x</p><center>c</center>").html;
  EXPECT_EQ(out, "<p title=\"t\" lang=\"en\">x</p>c");
}


}  // namespace
}  // namespace vyr::html

namespace vyr::html {
namespace {

// The search restarts one character past each match, so overlapping matches count: "aa" occurs 2
// times in "aaa".
std::size_t count(const std::string& s, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + 1)) ++n;
  return n;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// With 600 nested divs and a cap of 512, exactly 512 opening and 512 closing tags remain and the
// text stays once. nullopt means nothing exceeded the cap: unclosed p, void tags, sibling divs,
// and tags inside script or a comment do not nest. A quoted ">" in an attribute value does not end
// the tag.
TEST(LimitNesting, DropsOnlyTagsBeyondTheCap) {
  auto deep = limit_nesting(repeat("<div>", 600) + "x" + repeat("</div>", 600), 512);
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(count(*deep, "<div>"), 512u);
  EXPECT_EQ(count(*deep, "</div>"), 512u);
  EXPECT_EQ(count(*deep, "x"), 1u);
  // Tags that do not nest leave the input alone.
  EXPECT_FALSE(limit_nesting(repeat("<p>a", 2000), 512).has_value());
  EXPECT_FALSE(limit_nesting(repeat("<br><img src=a>", 2000), 512).has_value());
  EXPECT_FALSE(limit_nesting(repeat("<div>a</div>", 2000), 512).has_value());
  EXPECT_FALSE(limit_nesting("<script>" + repeat("<div>", 2000) + "</script>", 512).has_value());
  EXPECT_FALSE(limit_nesting("<!--" + repeat("<div>", 2000) + "-->", 512).has_value());
  // Attribute values may hold ">".
  auto quoted = limit_nesting(repeat("<span title=\"a>b\">", 600), 512);
  ASSERT_TRUE(quoted.has_value());
  EXPECT_EQ(count(*quoted, "<span"), 512u);
}

}  // namespace
}  // namespace vyr::html
