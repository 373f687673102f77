/*
 * Table tests for the remote-image blocker and its src helpers. Each case compares exact output
 * text. A src starting with cid: (any case) is kept. Any other src is moved into data-remote-src,
 * and data-remote-blocked="1" is appended at the end of the tag. Tag and attribute names come out
 * lower-case and values re-quoted with double quotes. Script elements and javascript: sources
 * leave no trace.
 */
#include <gtest/gtest.h>

#include "libs/mail-core/html/remote_images.hpp"

namespace vyr::html {
namespace {

TEST(BlockRemoteImages, Table) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"<img alt=\"a\" src=\"b.png\">", "<img alt=\"a\"  data-remote-blocked=\"1\" data-remote-src=\"b.png\">"},
      {"<img src=\"b.png\" alt=\"a\">", "<img  alt=\"a\" data-remote-blocked=\"1\" data-remote-src=\"b.png\">"},
      {"<img src=\"cid:logo\">", "<img src=\"cid:logo\">"},
      {"<IMG SRC=\"CID:logo\">", "<img src=\"CID:logo\">"},
      {"<img src=\"images/a.png\">", "<img  data-remote-blocked=\"1\" data-remote-src=\"images/a.png\">"},
      {"<img src=\"https://t.example/a.png\"/>",
       "<img  data-remote-blocked=\"1\" data-remote-src=\"https://t.example/a.png\">"},
      {"<img alt=\"x\">", "<img alt=\"x\" data-remote-blocked=\"1\">"},
      {"<img src='a\"b.png'>", "<img  data-remote-blocked=\"1\" data-remote-src=\"a&quot;b.png\">"},
      {"<img src=\"a.png?x=1&amp;y=2\">", "<img  data-remote-blocked=\"1\" data-remote-src=\"a.png?x=1&amp;y=2\">"},
      {"<p>no images</p>", "<p>no images</p>"},
      {"<p>x</p><img src=\"cid:a\"><img src=\"cid:b\">", "<p>x</p><img src=\"cid:a\"><img src=\"cid:b\">"},
      // The decision is made on the src value, not on text elsewhere in the tag.
      {"<img alt=\"src='cid:x'\" src=\"https://t.example/p.gif\">",
       "<img alt=\"src='cid:x'\"  data-remote-blocked=\"1\" data-remote-src=\"https://t.example/p.gif\">"},
      {"<img alt='xsrc=\"' src=\"//t.example/p.gif\">",
       "<img alt=\"xsrc=&quot;\"  data-remote-blocked=\"1\" data-remote-src=\"//t.example/p.gif\">"},
      {"<img src=\"javascript:alert(1)\">", "<img data-remote-blocked=\"1\">"},
      {"<script>x</script><img src=x onerror=alert(1)>", "<img  data-remote-blocked=\"1\" data-remote-src=\"x\">"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(block_remote_images(c.in), c.out) << "input: " << c.in;
  }
}

TEST(SrcAttribute, FindAndStrip) {
  // strip_src_attribute cuts only the name and quoted value, keeping the spaces around them. A src
  // whose closing quote never comes is left as it was.
  EXPECT_EQ(strip_src_attribute("<img alt=\"a\" src=\"b.png\">"), "<img alt=\"a\" >");
  EXPECT_EQ(strip_src_attribute("<img SRC=\"b.png\" alt=\"a\">"), "<img  alt=\"a\">");
  EXPECT_EQ(strip_src_attribute("<img src='b.png'>"), "<img >");
  EXPECT_EQ(strip_src_attribute("<img alt=\"a\">"), "<img alt=\"a\">");
  EXPECT_EQ(strip_src_attribute("<img src=\"b.png>"), "<img src=\"b.png>");
  // The pair is a half-open byte range over src="b". It starts at 5, the "s" after "<img ", and
  // ends at 12, one past the closing quote.
  auto r = find_src_attribute("<img src=\"b\">", '"');
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, 5u);
  EXPECT_EQ(r->second, 12u);
  // The first src= without a closing quote ends the search.
  EXPECT_FALSE(find_src_attribute("<img src=\"b", '"').has_value());
  // Only the quote character passed in is searched for, so a single-quoted src is not found when
  // '"' is asked.
  EXPECT_FALSE(find_src_attribute("<img src='b'>", '"').has_value());
}

}  // namespace
}  // namespace vyr::html
