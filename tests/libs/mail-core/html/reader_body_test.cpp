// The reader's body preparation against the separate steps it stands for (parse the message,
// sanitize its HTML, take its display text): every field byte for byte, over hostile and ordinary
// HTML and the body structures that pick the parts. Fixed digests of the outputs guard against the
// separate steps and the combined one drifting together.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "libs/mail-core/html/html_sanitizer.hpp"
#include "libs/mail-core/html/html_text.hpp"
#include "reader_body_cases.hpp"

namespace vyr::mime {
namespace {

MailResult<ReaderBody> stepwise(std::string_view raw, bool allow_remote) {
  auto m = parse_message(raw);
  if (!m) return std::unexpected(m.error());
  ReaderBody b;
  if (m->text) {
    b.text = m->text;
  } else if (m->html) {
    b.text = html::html_to_text(*m->html);
  }
  if (m->html) {
    auto safe = html::sanitize_html(*m->html, allow_remote);
    b.html = std::move(safe.html);
    b.remote_images_blocked = safe.remote_images_blocked;
  }
  b.attachments = m->attachments;
  return b;
}

const std::vector<testing::MessageCase>& cases() {
  static const auto c = testing::reader_body_cases(VYR_SOURCE_DIR);
  return c;
}

TEST(ReaderBody, EqualsTheSeparateSteps) {
  ASSERT_GT(cases().size(), 30u);
  for (const auto& c : cases()) {
    for (bool allow : {false, true}) {
      SCOPED_TRACE(c.name + (allow ? " (remote allowed)" : " (remote blocked)"));
      auto expected = stepwise(c.raw, allow);
      auto got = reader_body(c.raw, allow);
      ASSERT_EQ(got.has_value(), expected.has_value());
      if (!got) continue;
      EXPECT_EQ(got->text, expected->text);
      EXPECT_EQ(got->html, expected->html);
      EXPECT_EQ(got->remote_images_blocked, expected->remote_images_blocked);
      EXPECT_EQ(got->attachments, expected->attachments);
    }
  }
}

TEST(ReaderBody, MatchesRecordedDigests) {
  std::ifstream in(std::string(VYR_SOURCE_DIR) + "/tests/libs/mail-core/html/fixtures/reader_body.digests");
  std::map<std::string, std::string> recorded;
  std::string line;
  while (std::getline(in, line)) {
    auto a = line.find('\t');
    auto b = line.find('\t', a + 1);
    recorded[line.substr(0, b)] = line.substr(b + 1);
  }
  ASSERT_EQ(recorded.size(), 38u);
  std::size_t checked = 0;
  for (const auto& c : cases()) {
    for (bool allow : {false, true}) {
      auto it = recorded.find(c.name + "\t" + (allow ? "remote" : "blocked"));
      if (it == recorded.end()) continue;
      SCOPED_TRACE(it->first);
      auto got = reader_body(c.raw, allow);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(testing::digest_line(*got), it->second);
      ++checked;
    }
  }
  EXPECT_EQ(checked, recorded.size());
}

TEST(ReaderBody, TextComesFromTheRightPart) {
  auto by_name = [](std::string_view name) {
    for (const auto& c : cases())
      if (c.name == name) return c.raw;
    ADD_FAILURE() << name;
    return std::string();
  };
  struct Row {
    const char* name;
    std::optional<std::string> text;
  };
  const Row rows[] = {
      {"html text around p and br", "One & two\nthree\nfour <x>\ntail 中 &bogus;"},
      {"alternative text and html", "plain side"},
      // Led by an image, the text list gives no text: the one-line text of the HTML (tags cut out,
      // no line breaks) stands in.
      {"text list led by an image", "Html & onetwo"},
      {"two html parts in mixed", "first"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = reader_body(by_name(r.name), false);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->text, r.text);
  }
}

TEST(ReaderBody, NothingToParseFails) {
  auto r = reader_body(" \r\n", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "failed to parse MIME");
}

}  // namespace
}  // namespace vyr::mime
