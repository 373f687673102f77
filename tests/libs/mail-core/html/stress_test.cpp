// Hostile sizes and depths: every entry point finishes, in bounded time, without exhausting the
// stack (run on a thread with the 2 MiB stack of the application's worker threads).
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>

#include "libs/mail-core/css/css_sanitizer.hpp"
#include "libs/mail-core/html/html_sanitizer.hpp"
#include "libs/mail-core/html/html_text.hpp"
#include "libs/mail-core/html/remote_images.hpp"
#include "libs/mail-core/mime/parsed_message.hpp"

namespace vyr {
namespace {

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// Runs `f` on a thread with a 2 MiB stack.
void on_small_stack(std::function<void()> f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 2u << 20 is 2 × 1,048,576 = 2,097,152 bytes.
  pthread_attr_setstacksize(&attr, 2u << 20);
  pthread_t t;
  // The capture-less lambda converts to the plain function pointer pthread_create needs, and gets
  // f's address back through the void* argument. If creation fails, the ASSERT returns before any
  // join.
  ASSERT_EQ(pthread_create(&t, &attr, [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  }, &f), 0);
  // Joining keeps f, a local of this function, alive for as long as the thread can call it.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(Stress, CssDeepOrHugeInputStaysBounded) {
  using namespace css;
  std::string deep;
  // 100,000 "@media x{" openers are never closed, so the sanitizer both caps the depth and closes
  // what it keeps.
  for (int i = 0; i < 100000; ++i) deep += "@media x{";
  // Media rules nest up to the limit; deeper ones are dropped whole.
  std::string expect;
  for (int i = 0; i < 32; ++i) expect += "@media x{";
  expect += std::string(32, '}');
  EXPECT_EQ(sanitize_stylesheet(deep), expect);
  std::string parens = "p{width:" + std::string(100000, '(') + "}";
  // One rule with 100,000 open parentheses is dropped whole, leaving no output at all.
  EXPECT_EQ(sanitize_stylesheet(parens), "");
  std::string many;
  for (int i = 0; i < 20000; ++i) many += ".c" + std::to_string(i) + "{color:red;margin:0 auto}";
  std::string out = sanitize_stylesheet(many);
  EXPECT_EQ(out.size(), many.size() + 20000);  // one ";" added per rule
}

TEST(Stress, HtmlDeepNestingAndLargeInputFinish) {
  using namespace html;
  std::string deep;
  // 100,000 unclosed divs around one character; only the survival of that text is checked, not the
  // markup.
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  deep += "x";
  auto r = sanitize_html(deep, false);
  EXPECT_TRUE(contains(r.html, "x"));
  std::string spans;
  for (int i = 0; i < 100000; ++i) spans += "<span><b><table><tr><td>";
  EXPECT_FALSE(sanitize_html(spans, false).html.empty());
  std::string big;
  while (big.size() < 5 * 1024 * 1024) big += "<p class=\"a\">Some text &amp; <a href=\"https://x.example/\">link</a></p>\n";
  auto b = sanitize_html(big, false);
  // More than half of the input size must survive, so the ordinary markup is mostly kept rather
  // than discarded.
  EXPECT_GT(b.html.size(), big.size() / 2);
}

TEST(Stress, SmallStackDeepDocuments) {
  on_small_stack([] {
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<span><i>";
    EXPECT_FALSE(html::sanitize_html(deep + "x", false).html.empty());
    EXPECT_TRUE(contains(html::block_remote_images(deep + "<img src=a>"), "data-remote-blocked"));
    EXPECT_EQ(html::html_to_text(deep + "x"), "x");
    // An HTML-only message still yields display text, the tags stripped down to "deep text".
    auto m = mime::parse_message("Content-Type: text/html\r\n\r\n" + deep + "deep text");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->text, "deep text");
  });
}

TEST(Stress, DeeplyNestedMultipartsParse) {
  std::string s = "Subject: deep\r\nContent-Type: multipart/mixed; boundary=\"b0\"\r\n\r\n";
  // Each part i opens with boundary b{i} and declares b{i+1} for its child, and none of them is
  // closed. This gives 2000 levels with one text part at the bottom; only a successful parse is
  // required.
  for (int i = 0; i < 2000; ++i) {
    s += "--b" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=\"b" + std::to_string(i + 1) + "\"\r\n\r\n";
  }
  s += "--b2000\r\nContent-Type: text/plain\r\n\r\nhello\r\n";
  on_small_stack([&] { EXPECT_TRUE(mime::parse_message(s).has_value()); });
}

}  // namespace
}  // namespace vyr
