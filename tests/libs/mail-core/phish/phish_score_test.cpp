/*
 * Checks how rule hits become a capped score, a level and a review flag, how hits are ordered and
 * serialised to JSON, and how links are pulled from HTML. It then runs the whole path on raw
 * messages. That path is: parse, decode the subject, cut the body, extract links, run the rules,
 * then score. hits_of builds hits from the PHISH_RULES table itself, so every weight used here is
 * the one the table holds.
 */
#include "libs/mail-core/phish/phish_score.hpp"

#include <gtest/gtest.h>

namespace vyr::phish {
namespace {

// Hits come out in PHISH_RULES order, whatever order the ids are given in. An id not in the table
// is skipped without error.
std::vector<PhishHit> hits_of(std::initializer_list<std::string_view> ids) {
  std::vector<PhishHit> out;
  for (const auto& rule : PHISH_RULES)
    for (auto id : ids)
      if (rule.id == id) out.push_back({std::string(rule.id), std::string(rule.reason), rule.weight});
  return out;
}

TEST(PhishScore, Levels) {
  struct Case {
    std::initializer_list<std::string_view> ids;
    unsigned score;
    const char* level;
    bool review;
  };
  // The table weights are secrecy 30, urgent-deadline 35, credential-request 40 and
  // payment-change-account 55, with attachment-urge 25 and greeting-generic 20 by difference. So
  // "warn" starts between 36 and 40, "alert" between 61 and 70, and review is set together with
  // alert in these cases.
  const Case cases[] = {
      {{}, 0, "none", false},
      {{"secrecy"}, 30, "none", false},
      {{"secrecy", "credential-request"}, 70, "alert", true},
      {{"urgent-deadline"}, 35, "none", false},
      {{"urgent-deadline", "attachment-urge"}, 60, "warn", false},
      {{"payment-change-account"}, 55, "warn", false},
      {{"credential-request"}, 40, "warn", false},
      {{"urgent-deadline", "greeting-generic", "secrecy"}, 85, "alert", true},
  };
  for (const Case& c : cases) {
    auto s = score_from_hits(hits_of(c.ids));
    EXPECT_EQ(s.score, c.score);
    EXPECT_EQ(s.level, c.level);
    EXPECT_EQ(s.should_review, c.review);
  }
  std::vector<PhishHit> every;
  for (const auto& r : PHISH_RULES) every.push_back({std::string(r.id), std::string(r.reason), r.weight});
  auto s = score_from_hits(every);
  // The ten weights add up to well over 100, so the score is capped at 100 while all ten hits are
  // kept.
  EXPECT_EQ(s.score, 100);
  EXPECT_EQ(s.level, "alert");
  EXPECT_EQ(s.hits.size(), 10u);
}

TEST(PhishScore, SortIsByWeightThenId) {
  std::vector<PhishHit> every;
  for (const auto& r : PHISH_RULES) every.push_back({std::string(r.id), std::string(r.reason), r.weight});
  // Order is by descending weight, with ties settled by id, so the result does not depend on input
  // order.
  auto sorted = sort_rule_hits(every);
  std::vector<std::string> ids;
  for (const auto& h : sorted) ids.push_back(h.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"payment-change-account", "lookalike-domain", "credential-request",
                                           "link-mismatch", "display-spoof", "replyto-mismatch", "urgent-deadline",
                                           "secrecy", "attachment-urge", "greeting-generic"}));
}

TEST(PhishLinks, Extraction) {
  // The attribute name matches in any case, with spaces allowed around '=', and quotes may be
  // single or double. Fragment, mailto, relative and unquoted values are dropped, while
  // protocol-relative ones are kept. An attribute ending in href counts; text that merely starts
  // with href does not. Kept values are trimmed and lower-cased.
  const std::string html =
      "<a HREF = \"HTTPS://Example.COM/X\">a</a>"
      "<a href='http://single.example/'>b</a>"
      "<a href=\"#top\">c</a><a href=\"mailto:a@b\">d</a><a href=\"/rel\">e</a>"
      "<a href=unquoted.example>f</a>"
      "<a data-href=\"//proto.example/p\">g</a>"
      "<p>hrefless = \"https://not-an-attribute.example\"</p>"
      "<a href=\"  https://trimmed.example  \">h</a>";
  EXPECT_EQ(extract_phish_links(html),
            (std::vector<std::string>{"https://example.com/x", "http://single.example/", "//proto.example/p",
                                      "https://trimmed.example"}));

  // A missing closing quote makes the value run on to the next matching quote, swallowing markup.
  // A quote never closed before the end of the input drops that link.
  EXPECT_EQ(extract_phish_links("<a href=\"https://a.example\">x</a><a href=\"https://b.example>broken"
                                "<a href=\"https://c.example\">"),
            (std::vector<std::string>{"https://a.example", "https://b.example>broken<a href="}));
  EXPECT_EQ(extract_phish_links("<a href=\"https://a.example\">x</a><a href='https://unterminated"),
            (std::vector<std::string>{"https://a.example"}));

  // Found in any letter case among non-ASCII text; the value is lower-cased in full.
  EXPECT_EQ(extract_phish_links("<p>订单 ÄÖ</p><a hReF=\"HTTPS://Bücher.EXAMPLE/ÄÖ\">点击</a>\xff<a HREF='//X.Example'>"),
            (std::vector<std::string>{"https://bücher.example/äö", "//x.example"}));

  std::string many;
  // This builds 70 real links interleaved with 70 "#" anchors. Because skipped anchors take no
  // slot, the 64-link cap keeps h0 through h63 rather than stopping at h31.
  for (int i = 0; i < 70; ++i) many += "<a href=\"https://h" + std::to_string(i) + ".example\">x</a><a href=\"#\">";
  auto links = extract_phish_links(many);
  ASSERT_EQ(links.size(), 64u);
  EXPECT_EQ(links.front(), "https://h0.example");
  EXPECT_EQ(links.back(), "https://h63.example");
}

// Builds a minimal MIME message with CRLF line ends and the blank line that separates the headers
// from the body.
std::string eml(std::string headers, std::string content_type, std::string body) {
  return headers + "MIME-Version: 1.0\r\nContent-Type: " + content_type + "\r\n\r\n" + body;
}

TEST(PhishScore, FromARawMessage) {
  // The sender domain gives lookalike-domain, the brand display name gives display-spoof, and the
  // foreign Reply-To gives replyto-mismatch. The http link to a numeric host gives link-mismatch.
  // The subject is an encoded word and must be decoded before the rules see it.
  const std::string raw = eml(
      "From: \"PayPal Service\" <service@paypa1.com>\r\nReply-To: collect@other.example\r\n"
      "Subject: =?UTF-8?B?57Sn5oClOiDotKbmiLflvILluLg=?=\r\n",
      "text/html; charset=utf-8",
      "<p>尊敬的客户，请点击链接 <a href=\"http://203.0.113.9/login\">paypal.com</a> 并输入您的密码。</p>");
  auto s = score_phishing_raw(raw);
  std::vector<std::string> ids;
  for (const auto& h : s.hits) ids.push_back(h.id);
  // Subject "紧急: 账户异常" gives urgent-deadline; the rest come from body, links and sender.
  EXPECT_EQ(ids, (std::vector<std::string>{"lookalike-domain", "credential-request", "link-mismatch",
                                           "display-spoof", "replyto-mismatch", "urgent-deadline",
                                           "attachment-urge", "greeting-generic"}));
  EXPECT_EQ(s.score, 100);
  EXPECT_EQ(s.level, "alert");
  EXPECT_TRUE(s.should_review);

  const auto j = phish_score_to_json(s);
  // JSON keys come in the order score, level, hits, shouldReview. Each hit is written as id,
  // weight, reason, with hits in sorted order and the reason taken from the rule table.
  EXPECT_TRUE(j.dump().starts_with(R"({"score":100,"level":"alert","hits":[{"id":"lookalike-domain")")) << j.dump();
  EXPECT_EQ(j["hits"][0].dump(),
            R"({"id":"lookalike-domain","weight":45,"reason":"域名与常见品牌形近（字符替换/增删连字符）"})");
  EXPECT_TRUE(j["shouldReview"].get<bool>());
}

TEST(PhishScore, BodyIsCutAt4000Characters) {
  // 3990 ASCII characters plus a five-character phrase (15 UTF-8 bytes) is 4005 bytes but 3995
  // characters. It still scores 30, so the cut counts characters, not bytes.
  std::string filler(3990, 'x');
  const std::string early = eml("From: a@example.com\r\nSubject: hi\r\n", "text/plain; charset=utf-8",
                                filler + "此事请保密");
  EXPECT_EQ(score_phishing_raw(early).score, 30);
  const std::string late = eml("From: a@example.com\r\nSubject: hi\r\n", "text/plain; charset=utf-8",
                               std::string(4000, 'x') + "此事请保密");
  EXPECT_EQ(score_phishing_raw(late).score, 0);
}

TEST(PhishScore, UnparseableMessageGivesTheEmptyScore) {
  // An unparseable message yields the default score rather than an error, and it serialises with
  // an empty hits array.
  auto s = score_phishing_raw("");
  EXPECT_EQ(s, PhishScore{});
  EXPECT_EQ(phish_score_to_json(s).dump(), R"({"score":0,"level":"none","hits":[],"shouldReview":false})");
}

}  // namespace
}  // namespace vyr::phish
