// The composer's message, read back by an independent parser (Python's email package): headers in
// order, the entity tree, decoded contents and file names; encodings checked on the text itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "libs/common/base64.hpp"
#include "libs/common/json.hpp"
#include "libs/mail-smtp/mime_builder.hpp"
#include "tests/support/mime_check.hpp"

namespace vyr::smtp {
namespace {

// The parser's reading of one message. Headers are name/value pairs in wire order. `parts` is a
// JSON array of the entity tree in depth-first order, with parts[0] the top entity, and `defects`
// lists what the parser found malformed.
struct Oracle {
  std::vector<std::pair<std::string, std::string>> headers;
  json::Value parts;
  json::Value defects;
  // parts[i]["payload"] holds the part's decoded content as base64 text. A failed decode yields
  // "<bad>", which no expected payload equals, so the comparison fails visibly.
  std::string payload(std::size_t i) const {
    auto d = base64_decode(parts[i]["payload"].get<std::string>());
    return d ? *d : std::string("<bad>");
  }
};

// Runs the external checker on the message and parses its JSON output. If the output is not JSON,
// the test fails with its first 200 characters and an empty Oracle is returned, so the later size
// assertions fail too.
Oracle read_back(const std::string& message) {
  std::string out = vyr::testing::mime_check(message);
  Oracle o;
  auto v = json::read(out);
  EXPECT_TRUE(v.has_value()) << out.substr(0, 200);
  if (!v) return o;
  // Each header entry is a two-element array: [name, value].
  for (auto& h : (*v)["headers"]) o.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
  o.parts = (*v)["parts"];
  o.defects = (*v)["defects"];
  return o;
}

AccountConfig sender(std::string name = "Test User", std::string email = "user@test.example") {
  AccountConfig a;
  a.id = "a1";
  a.display_name = std::move(name);
  a.email = std::move(email);
  return a;
}

std::vector<std::string> header_names(const Oracle& o) {
  std::vector<std::string> out;
  for (auto& h : o.headers) out.push_back(h.first);
  return out;
}

// The clock is fixed at 951782400 seconds since the epoch, and the Date check below expects
// exactly that instant back in RFC 5322 form. The entropy is the system's, so the Message-ID and
// boundary can only be checked against a pattern.
TEST(MimeBuilder, PlainTextIsSingleAlternative) {
  FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(951782400)));
  BuildContext ctx{&clock, &Entropy::system()};
  // Recipients separated by ';' must come back joined with ", ". A Cc of only blanks counts as no
  // Cc at all, so no Cc header appears in the expected order.
  auto m = build_outgoing_message(sender(), "Ann <ann@x.org>; bob@y.org", "  ", "hidden@z.org", "Status report",
                                  "line one\nline two\n", false, {}, ctx);
  ASSERT_TRUE(m.has_value()) << m.error();
  auto o = read_back(*m);
  EXPECT_TRUE(o.defects.empty()) << o.defects.dump();
  EXPECT_EQ(header_names(o), (std::vector<std::string>{"From", "Subject", "Message-ID", "To", "Bcc", "MIME-Version",
                                                      "Date", "Content-Type"}));
  EXPECT_EQ(o.headers[0].second, "Test User <user@test.example>");
  EXPECT_EQ(o.headers[3].second, "Ann <ann@x.org>, bob@y.org");
  EXPECT_EQ(o.headers[4].second, "hidden@z.org");
  EXPECT_EQ(o.headers[6].second, "Tue, 29 Feb 2000 00:00:00 +0000");
  // 36 alphanumeric characters before "@localhost". The exact value changes every run.
  EXPECT_TRUE(std::regex_match(o.headers[2].second, std::regex("<[A-Za-z0-9]{36}@localhost>"))) << o.headers[2].second;
  // Even a single plain body is wrapped in a multipart/alternative, so there are two parts: the
  // container and its text/plain child.
  ASSERT_EQ(o.parts.size(), 2u);
  EXPECT_EQ(o.parts[0]["type"], "multipart/alternative");
  EXPECT_TRUE(std::regex_match(o.parts[0]["params"]["boundary"].get<std::string>(), std::regex("[A-Za-z0-9]{40}")));
  EXPECT_EQ(o.parts[1]["type"], "text/plain");
  EXPECT_EQ(o.parts[1]["params"]["charset"], "utf-8");
  EXPECT_EQ(o.parts[1]["cte"], "7bit");
  // The body's LF line ends arrive as CRLF.
  EXPECT_EQ(o.payload(1), "line one\r\nline two\r\n");
  // Every byte of the whole message is below 128.
  for (char c : *m) ASSERT_LT(static_cast<unsigned char>(c), 128u);  // always 7-bit on the wire
}

TEST(MimeBuilder, HtmlBodyWithAttachments) {
  // The explicit length 4 is needed because the literal holds a NUL, which would otherwise end the
  // string. The NUL and high bytes make this file binary.
  std::string pdf = "%PDF-1.4\n" + std::string("\x00\xff\x10\x80", 4) + std::string(300, 'z');
  std::string notes = "short ascii\nnotes\n";
  // A non-ASCII name padded with 40 'x' so that the encoded filename must be split into numbered
  // parameters (filename*0* and on).
  std::string long_name = "\xE6\x8A\xA5\xE5\x91\x8A-\xE5\xB9\xB4\xE5\xBA\xA6\xE6\x80\xBB\xE7\xBB\x93-" + std::string(40, 'x') + ".pdf";
  std::vector<AttachmentContent> files = {
      {long_name, "application/pdf", pdf},
      {"notes \"v2\".txt", "text/plain; charset=us-ascii", notes},
  };
  // One remote image and one cid: image. Only the remote one is to be neutralised.
  std::string html = "<p>Hello <b>\xE4\xB8\x96\xE7\x95\x8C</b> &amp; friends</p><img src=\"https://tracker.example/p.gif\">"
                     "<img src=\"cid:logo\">";
  auto m = build_outgoing_message(sender("\xE5\xBC\xA0\xE4\xB8\x89"), "ann@x.org", "Cc Person <cc@x.org>", "",
                                  "\xE5\x91\xA8\xE6\x8A\xA5 weekly report with a rather long subject line that must fold",
                                  html, true, files);
  ASSERT_TRUE(m.has_value()) << m.error();
  auto o = read_back(*m);
  EXPECT_TRUE(o.defects.empty()) << o.defects.dump();
  EXPECT_EQ(header_names(o), (std::vector<std::string>{"From", "Subject", "Message-ID", "To", "Cc", "MIME-Version",
                                                      "Date", "Content-Type"}));
  EXPECT_EQ(o.headers[0].second, "\xE5\xBC\xA0\xE4\xB8\x89 <user@test.example>");
  EXPECT_EQ(o.headers[1].second, "\xE5\x91\xA8\xE6\x8A\xA5 weekly report with a rather long subject line that must fold");
  // Six parts: mixed, then alternative with plain and html, then the two files.
  ASSERT_EQ(o.parts.size(), 6u);
  EXPECT_EQ(o.parts[0]["type"], "multipart/mixed");
  EXPECT_EQ(o.parts[1]["type"], "multipart/alternative");
  EXPECT_EQ(o.parts[2]["type"], "text/plain");
  EXPECT_EQ(o.parts[3]["type"], "text/html");
  std::string text = o.payload(2), sent_html = o.payload(3);
  // The plain alternative is derived from the HTML, with tags dropped and &amp; decoded.
  EXPECT_NE(text.find("Hello \xE4\xB8\x96\xE7\x95\x8C & friends"), std::string::npos) << text;
  // No remote src attribute survives in the sent HTML; the element carries data-remote-blocked="1"
  // instead.
  EXPECT_EQ(sent_html.find(" src=\"https://tracker.example"), std::string::npos) << sent_html;
  EXPECT_NE(sent_html.find("data-remote-blocked=\"1\""), std::string::npos) << sent_html;
  EXPECT_NE(sent_html.find("cid:logo"), std::string::npos);
  EXPECT_EQ(o.parts[4]["type"], "application/pdf");
  EXPECT_EQ(o.parts[4]["filename"], long_name);
  EXPECT_EQ(o.parts[4]["cte"], "base64");
  EXPECT_EQ(o.payload(4), pdf);
  EXPECT_EQ(o.parts[5]["filename"], "notes \"v2\".txt");
  EXPECT_EQ(o.parts[5]["params"]["charset"], "us-ascii");
  // A text file with LF line ends arrives byte for byte (7bit would turn them into CRLF).
  EXPECT_EQ(o.parts[5]["cte"], "base64");
  EXPECT_EQ(o.payload(5), "short ascii\nnotes\n");
  // The non-ASCII name is an RFC 2231 extended value; every header line stays within 76 characters.
  EXPECT_NE(m->find("filename*0*=utf-8''%E6%8A%A5"), std::string::npos);
  // The loop walks every CRLF-terminated line of the whole message, body included, and checks each
  // one's length without its CRLF. A final unterminated piece is not checked.
  std::size_t header_end = m->find("\r\n\r\n");
  std::size_t pos = 0;
  while (pos < m->size()) {
    std::size_t nl = m->find("\r\n", pos);
    if (nl == std::string::npos) break;
    EXPECT_LE(nl - pos, 76u) << m->substr(pos, nl - pos);
    pos = nl + 2;
  }
  (void)header_end;
}

TEST(MimeBuilder, Refusals) {
  const MailError bad = MailError::InvalidArgument("Invalid email address or header");
  struct Case {
    AccountConfig account;
    std::string to, cc, subject, body;
    std::vector<AttachmentContent> files;
  };
  // Each case breaks exactly one rule: a header injection through a name, subject, To or
  // parameter; a malformed address or list; no recipient; a size one byte over a limit; or a bad
  // media type. All of them must give the same error.
  const std::vector<Case> cases = {
      {sender(), "a@x.org", "", "line\nbreak", "b", {}},
      {sender("Evil\r\nBcc: x@y.org"), "a@x.org", "", "s", "b", {}},
      {sender("N", "no-at-sign"), "a@x.org", "", "s", "b", {}},
      {sender("N", "a b@x.org"), "a@x.org", "", "s", "b", {}},
      {sender(), "", "   ", "s", "b", {}},            // no recipient at all
      {sender(), "a@x.org", "not a list", "s", "b", {}},
      {sender(), "a@x.org\r\nBcc: e@v.org", "", "s", "b", {}},
      {sender(), "a@x.org", "", std::string(kMaxSubjectBytes + 1, 's'), "b", {}},
      {sender(), "a@x.org", "", "s", std::string(kMaxBodyBytes + 1, 'b'), {}},
      {sender(), "a@x.org", "", "s", "b", {{"f.bin", "not a media type", "x"}}},
      {sender(), "a@x.org", "", "s", "b", {{"f.bin", "text/plain; charset=\"x\r\ny\"", "x"}}},
  };
  for (const auto& c : cases) {
    // Bcc is always empty here, so only the fields in Case are exercised.
    auto r = build_outgoing_message(c.account, c.to, c.cc, "", c.subject, c.body, false, c.files);
    ASSERT_FALSE(r.has_value()) << c.to << "|" << c.subject.substr(0, 20);
    EXPECT_EQ(r.error(), bad);
  }
  // The limits themselves are accepted.
  EXPECT_TRUE(build_outgoing_message(sender(), "a@x.org", "", "", std::string(kMaxSubjectBytes, 's'),
                                     std::string(kMaxBodyBytes, 'b'), false, {})
                  .has_value());
}

TEST(MimeBuilder, FreshIdentifiersEachTime) {
  auto a = build_outgoing_message(sender(), "a@x.org", "", "", "s", "b", false, {});
  auto b = build_outgoing_message(sender(), "a@x.org", "", "", "s", "b", false, {});
  ASSERT_TRUE(a && b);
  // Windows of 60 and 52 characters from each header start, wide enough to include the random
  // Message-ID and boundary values.
  auto id = [](const std::string& m) { return m.substr(m.find("Message-ID:"), 60); };
  auto boundary = [](const std::string& m) { return m.substr(m.find("boundary="), 52); };
  EXPECT_NE(id(*a), id(*b));
  EXPECT_NE(boundary(*a), boundary(*b));
}

TEST(MimeBuilder, QuotedPrintableTextRoundTrips) {
  std::string body = "\xE4\xBD\xA0\xE5\xA5\xBD in a mostly ASCII line that is long enough to need a soft break here ok\n"
                     ".leading dot\ntrailing blank \nend";
  auto m = build_outgoing_message(sender(), "a@x.org", "", "", "s", body, false, {});
  ASSERT_TRUE(m.has_value());
  auto o = read_back(*m);
  // A non-ASCII line longer than 76 characters forces quoted-printable.
  EXPECT_EQ(o.parts[1]["cte"], "quoted-printable");
  // Decoding restores the body with CRLF line ends. The leading dot and the trailing blank survive
  // the soft line break.
  EXPECT_EQ(o.payload(1), "\xE4\xBD\xA0\xE5\xA5\xBD in a mostly ASCII line that is long enough to need a soft break here ok\r\n"
                          ".leading dot\r\ntrailing blank \r\nend");
}

}  // namespace
}  // namespace vyr::smtp
