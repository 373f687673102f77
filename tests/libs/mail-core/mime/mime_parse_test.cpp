/*
 * Tests MIME parsing of raw messages: parse_message summary fields, body text and HTML,
 * attachments, and the lookups find_attachment, find_part_by_content_id and reader_body, plus
 * is_dangerous_filename. Most messages are written with LF line ends and passed through crlf
 * before parsing; parse_ok records a failure but still returns a value. The cases cover
 * encoded-word and folded headers, dates, address groups, HTML-to-text rendering, nested
 * multiparts, charsets, transfer encodings, preview length, and byte-exact return of attached
 * messages.
 */
#include <gtest/gtest.h>

#include <string>

#include "libs/mail-core/mime/parsed_message.hpp"

namespace vyr::mime {
namespace {

// Messages are written with LF line ends here and turned into CRLF, as they arrive from servers.
std::string crlf(std::string_view s) {
  // Inserts a CR before every LF. An input that already holds CRLF would become CR CR LF, so
  // inputs to crlf must use bare LF.
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Uses EXPECT rather than ASSERT so the calling test continues. On failure it returns a default
// ParsedMessage, and the later checks then fail on its empty fields instead of dereferencing an
// error.
ParsedMessage parse_ok(std::string_view eml) {
  auto r = parse_message(crlf(eml));
  EXPECT_TRUE(r.has_value());
  return r ? *r : ParsedMessage{};
}

TEST(ParseMessage, NothingToParseFails) {
  // Both the empty string and a string of only blanks and line ends must fail with the Parse kind
  // and the fixed text. find_attachment on empty input finds nothing.
  for (std::string_view raw : {std::string_view(""), std::string_view(" \r\n\t\r\n")}) {
    auto r = parse_message(raw);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), MailErrorKind::Parse);
    EXPECT_EQ(r.error().text(), "failed to parse MIME");
  }
  EXPECT_FALSE(find_attachment("", "a").has_value());
}

TEST(ParseMessage, SummaryFields) {
  // Two Subject headers are given and the expected subject is the decoded second one, so the last
  // occurrence wins. To keeps bare addresses joined by ", " and drops display names. Reply-To and
  // Message-ID keep only the address or id, without names or angle brackets.
  auto m = parse_ok(
      "From: =?UTF-8?B?5byg5LiJ?= <zhang@example.com>\n"
      "To: a@example.com, Bob <b@example.com>\n"
      "Reply-To: Replies <r@example.com>\n"
      "Subject: first\n"
      "Subject: =?gb2312?B?xOO6ww==?= second\n"
      "Message-ID: <abc.123@example.com>\n"
      "Date: Tue, 1 Jul 2025 10:52:37 +0800\n"
      "Content-Type: text/plain; charset=utf-8\n"
      "\n"
      "Hello   world\n\n  again\n");
  EXPECT_EQ(m.from_name, "张三");
  EXPECT_EQ(m.from_addr, "zhang@example.com");
  EXPECT_EQ(m.to, "a@example.com, b@example.com");
  EXPECT_EQ(m.reply_to, "r@example.com");
  EXPECT_EQ(m.subject, "你好 second");
  EXPECT_EQ(m.message_id, "abc.123@example.com");
  // A +0800 offset is rendered as +08:00 in an ISO 8601 string, with the wall-clock time
  // unchanged.
  EXPECT_EQ(m.date, "2025-07-01T10:52:37+08:00");
  // The text body keeps its CRLF line ends and inner spacing byte for byte. The preview below
  // collapses each run of spaces and line breaks into one space and drops the trailing one.
  EXPECT_EQ(m.text, "Hello   world\r\n\r\n  again\r\n");
  EXPECT_FALSE(m.html.has_value());
  EXPECT_TRUE(m.attachments.empty());
  EXPECT_EQ(m.preview, "Hello world again");
}

TEST(ParseMessage, Dates) {
  const struct {
    const char* header;
    std::optional<std::string> date;
  } cases[] = {
      {"Tue, 1 Jul 2025 10:52:37 +0000", "2025-07-01T10:52:37Z"},
      {"Tue, 1 Jul 2025 10:52:37 -0000", "2025-07-01T10:52:37Z"},
      {"Tue, 1 Jul 2025 10:52:37 -0530", "2025-07-01T10:52:37-05:30"},
      {"1 Jan 2024 00:00:05 +1400", "2024-01-01T00:00:05+14:00"},
      {"not a date at all", std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = parse_ok(std::string("Date: ") + c.header + "\nSubject: d\n\nx\n");
    EXPECT_EQ(m.date, c.date) << c.header;
  }
  EXPECT_FALSE(parse_ok("Subject: no date\n\nx\n").date.has_value());
}

TEST(ParseMessage, AddressGroups) {
  // The empty group "undisclosed-recipients:;" contributes no address, so To becomes an empty
  // string rather than being absent.
  auto undisclosed = parse_ok("From: a@example.com\nTo: undisclosed-recipients:;\n\nx\n");
  EXPECT_EQ(undisclosed.to, "");
  // From starts with an empty group, so the first real mailbox, inside the Team group, supplies
  // from_name and from_addr. To flattens group members and plain addresses in header order.
  auto groups = parse_ok(
      "From: Empty:; , Team: Ann <ann@example.com>, bob@example.com;\n"
      "To: G1: x@example.com;, y@example.com, G2: Zed <z@example.com>;\n\nx\n");
  EXPECT_EQ(groups.from_name, "Ann");
  EXPECT_EQ(groups.from_addr, "ann@example.com");
  EXPECT_EQ(groups.to, "x@example.com, y@example.com, z@example.com");
  // With no address headers, the string fields come back empty while the optional fields
  // (reply_to, message_id) stay unset.
  auto none = parse_ok("Subject: s\n\nx\n");
  EXPECT_EQ(none.from_name, "");
  EXPECT_EQ(none.from_addr, "");
  EXPECT_EQ(none.to, "");
  EXPECT_FALSE(none.reply_to.has_value());
  EXPECT_FALSE(none.message_id.has_value());
}

TEST(ParseMessage, HtmlOnlyBodyGivesRenderedText) {
  // With only an HTML part, html keeps the raw markup. text is rendered from it: head, style,
  // script and comments are dropped, entities are decoded, whitespace runs collapse, and <br> and
  // </p> become LF line ends rather than the CRLF of plain-text bodies.
  auto m = parse_ok(
      "Subject: h\nContent-Type: text/html; charset=utf-8\n\n"
      "<html><head><title>T</title><style>p{}</style></head><body><!-- c --><p>Hello&nbsp;&amp;\n  "
      "there</p>line<br>two<script>x()</script></body></html>\n");
  ASSERT_TRUE(m.html.has_value());
  EXPECT_NE(m.html->find("<p>Hello"), std::string::npos);
  EXPECT_EQ(m.text, "Hello & there\nline\ntwo");  // U+00A0 counts as white space
  EXPECT_EQ(m.preview, "Hello & there line two");
}

TEST(ParseMessage, AlternativeAndAttachments) {
  // The alternative part supplies text from a base64 big5 part and html from an iso-2022-jp part,
  // both converted to UTF-8. The four remaining leaf parts become attachments in message order.
  auto m = parse_ok(
      "Subject: alt\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"X\"\n\n"
      "--X\nContent-Type: multipart/alternative; boundary=\"Y\"\n\n"
      "--Y\nContent-Type: text/plain; charset=big5\nContent-Transfer-Encoding: base64\n\npGquYQ==\n"
      "--Y\nContent-Type: text/html; charset=iso-2022-jp\n\n<p>\x1b$B$3$s$K$A$O\x1b(B</p>\n"
      "--Y--\n"
      "--X\nContent-Type: image/png; name=a.png\nContent-ID: <<img1>>\nContent-Transfer-Encoding: base64\n\n"
      "iVBORw0KGgo=\n"
      "--X\nContent-Type: application/octet-stream\nContent-Disposition: attachment;\n"
      " filename*0*=utf-8''%E6%8A%A5%E5%91%8A;\n filename*1=.PDF.EXE\n\nMZ\n"
      "--X\nContent-Disposition: attachment\n\nno type, no name\n"
      "--X\nContent-Type: application/pdf\nContent-Disposition: attachment; filename=\"a\xe2\x80\xae" "fdp.exe\"\n"
      "Content-ID: <>\n\n%PDF\n"
      "--X--\n");
  EXPECT_EQ(m.text, "大家");
  EXPECT_EQ(m.html, "<p>こんにちは</p>");  // the line break before a boundary belongs to it
  ASSERT_EQ(m.attachments.size(), 4u);
  EXPECT_EQ(m.attachments[0].filename, "a.png");
  EXPECT_EQ(m.attachments[0].mime, "image/png");
  // "<<img1>>" yields "img1", one bracket pair stripped from each side. size counts decoded bytes:
  // the base64 line decodes to 8.
  EXPECT_EQ(m.attachments[0].cid, "img1");
  EXPECT_EQ(m.attachments[0].size, 8u);
  EXPECT_FALSE(m.attachments[0].dangerous);
  // The RFC 2231 continuations filename*0* (charset, percent-encoded) and filename*1 (plain) are
  // decoded and joined in order.
  EXPECT_EQ(m.attachments[1].filename, "报告.PDF.EXE");
  EXPECT_TRUE(m.attachments[1].dangerous);
  EXPECT_EQ(m.attachments[1].size, 2u);  // "MZ"
  // A part marked as an attachment with no type and no name gets the filename "attachment" and the
  // type application/octet-stream.
  EXPECT_EQ(m.attachments[2].filename, "attachment");
  EXPECT_EQ(m.attachments[2].mime, "application/octet-stream");
  EXPECT_FALSE(m.attachments[2].cid.has_value());
  // An empty "<>" Content-ID gives a present but empty cid, unlike the absent cid of the part
  // before.
  EXPECT_EQ(m.attachments[3].cid, "");
  EXPECT_TRUE(m.attachments[3].dangerous);

  // A second message, used only for find_attachment, which returns decoded bytes by exact,
  // case-sensitive filename. The placeholder name "attachment" given to unnamed parts cannot be
  // looked up.
  std::string raw = crlf(
      "Subject: alt\nContent-Type: multipart/mixed; boundary=\"X\"\n\n--X\nContent-Type: text/plain\n\nbody\n"
      "--X\nContent-Type: image/png; name=a.png\nContent-Transfer-Encoding: base64\n\niVBORw0KGgo=\n"
      "--X\nContent-Type: application/zip\nContent-Disposition: attachment\n\nPK\n--X--\n");
  auto png = find_attachment(raw, "a.png");
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(*png, std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_FALSE(find_attachment(raw, "A.PNG").has_value());
  EXPECT_FALSE(find_attachment(raw, "attachment").has_value());
}

TEST(ParseMessage, AttachedMessage) {
  std::string inner = "From: inner@example.com\nSubject: inner\n\ninner body\n";
  // A message/rfc822 part counts as one attachment. Its body does not feed the outer text, which
  // is only "outer" because the line break before the boundary belongs to the boundary.
  auto m = parse_ok(
      "Subject: outer\nContent-Type: multipart/mixed; boundary=\"B\"\n\n--B\nContent-Type: text/plain\n\nouter\n"
      "--B\nContent-Type: message/rfc822\nContent-Disposition: attachment; filename=\"fwd.eml\"\n\n" +
      inner + "--B--\n");
  EXPECT_EQ(m.text, "outer");
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].filename, "fwd.eml");
  EXPECT_EQ(m.attachments[0].mime, "message/rfc822");
  auto bytes = find_attachment(crlf("Subject: outer\nContent-Type: multipart/mixed; boundary=\"B\"\n\n--B\n"
                                    "Content-Type: text/plain\n\nouter\n--B\nContent-Type: message/rfc822\n"
                                    "Content-Disposition: attachment; filename=\"fwd.eml\"\n\n" +
                                    inner + "--B--\n"),
                               "fwd.eml");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_NE(bytes->find("Subject: inner"), std::string::npos);
  EXPECT_NE(bytes->find("inner body"), std::string::npos);
  // The size reported by parse_message must equal the length of the bytes find_attachment returns
  // for the same part.
  EXPECT_EQ(m.attachments[0].size, bytes->size());
}

TEST(ParseMessage, CharsetsAndBadBytes) {
  const struct {
    const char* charset;
    std::string body;
    std::string text;
  } cases[] = {
      {"gb2312", "\xc4\xe3\xba\xc3", "你好"},
      {"gbk", "\x95\x4b", "昁"},  // outside GB2312, inside GBK
      {"big5", "\xa4\x6a\xae\x61", "大家"},
      {"utf-8", "ok \xff\xfe end", "ok \xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"x-unknown-charset", "abc \xe4\xbd\xa0", "abc 你"},
  };
  for (const auto& c : cases) {
    // The 8bit encoding and the lack of a final line break make text equal to the converted body
    // exactly.
    auto m = parse_ok(std::string("Subject: c\nContent-Type: text/plain; charset=") + c.charset +
                      "\nContent-Transfer-Encoding: 8bit\n\n" + c.body);
    EXPECT_EQ(m.text, c.text) << c.charset;
  }
}

TEST(ParseMessage, TransferEncodingsDecodeToTheSameBytes) {
  // The body is over 100 KiB, cycling through byte values 1 to 255 between numbered lines.
  std::string big;  // several reads' worth, with line ends and bytes of every value but NUL
  for (int i = 0; big.size() < 100 * 1024; ++i) {
    big += "line " + std::to_string(i) + " ";
    big += static_cast<char>(1 + i % 255);
    big += "\r\n";
  }
  // The two pop_backs drop the final CRLF. The CRLF written before "--X--" then belongs to the
  // delimiter, and the content ends at the last data byte.
  big.pop_back();
  big.pop_back();
  const struct {
    const char* encoding;  // Content-Transfer-Encoding, none when empty
    std::string body;      // as written in the message
    std::string content;   // decoded
  } cases[] = {
      {"", "a\r\nb", "a\r\nb"},
      {"7bit", "a\r\nb", "a\r\nb"},
      {"8bit", "\xe4\xbd\xa0\r\n\r\nb ", "\xe4\xbd\xa0\r\n\r\nb "},
      {"binary", "\x01\x7f\xff\r\nz", "\x01\x7f\xff\r\nz"},
      {"x-unknown", "as is", "as is"},
      {"base64", "YQ0KYg==", "a\r\nb"},
      {"quoted-printable", "a=3Db=\r\nc", "a=bc"},
      {"8bit", big, big},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.encoding) + " " + std::to_string(c.body.size()));
    std::string raw = "Subject: e\r\nContent-Type: multipart/mixed; boundary=X\r\n\r\n--X\r\n"
                      "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=f.bin\r\n";
    // The header is added only for a non-empty encoding, so the first case tests a part with no
    // Content-Transfer-Encoding at all.
    if (*c.encoding) raw += std::string("Content-Transfer-Encoding: ") + c.encoding + "\r\n";
    raw += "\r\n" + c.body + "\r\n--X--\r\n";
    auto m = parse_message(raw);
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->attachments.size(), 1u);
    EXPECT_EQ(m->attachments[0].size, c.content.size());
    auto content = find_attachment(raw, "f.bin");
    ASSERT_TRUE(content.has_value());
    // EXPECT_TRUE on == reports a mismatch without printing both 100 KiB strings, which EXPECT_EQ
    // would do.
    EXPECT_TRUE(*content == c.content);
  }
}

TEST(ParseMessage, PreviewCutsBeforeCollapsing) {
  std::string body;
  // Sixty "word\n " pieces make 360 bytes of alternating words and whitespace. The preview must
  // stay at 200 bytes or fewer, hold no double space and end on a non-space.
  for (int i = 0; i < 60; ++i) body += "word\n ";
  auto m = parse_ok("Subject: p\n\n" + body);
  EXPECT_LE(m.preview.size(), 200u);
  EXPECT_EQ(m.preview.find("  "), std::string::npos);
  EXPECT_EQ(m.preview.substr(0, 10), "word word ");
  EXPECT_NE(m.preview.back(), ' ');
  std::string cjk;
  for (int i = 0; i < 300; ++i) cjk += "字";
  auto c = parse_ok("Subject: p\nContent-Type: text/plain; charset=utf-8\n\n" + cjk);
  // 300 three-byte characters give a 600-byte preview. The limit therefore counts 200 characters,
  // not bytes.
  EXPECT_EQ(c.preview.size(), 600u);  // 200 characters of 3 bytes
}

TEST(ParseMessage, LongMessageIdsAreKept) {
  // 960 'a' plus "@e.xample" is 969 characters. resize adds one 'z' to reach 970, and the id must
  // come back whole without its angle brackets.
  std::string id970 = std::string(960, 'a') + "@e.xample";
  id970.resize(970, 'z');
  auto m = parse_ok("Message-ID: <" + id970 + ">\nSubject: x\n\nb\n");
  EXPECT_EQ(m.message_id, id970);
}

TEST(ParseMessage, PartHeadersLastOccurrenceAndEncodedNames) {
  // Within a part, the second Content-Type replaces the first, so name and type come from
  // second.pdf. Content-ID is trimmed of surrounding spaces before the brackets go.
  auto m = parse_ok(
      "Subject: dup\nContent-Type: multipart/mixed; boundary=\"X\"\n\n"
      "--X\nContent-Type: text/plain\n\nbody\n"
      "--X\nContent-Type: application/octet-stream; name=first.bin\nContent-Type: application/pdf; name=second.pdf\n"
      "Content-Disposition: attachment\nContent-ID:  <a@b>  \n\n%PDF\n"
      "--X\nContent-Type: application/pdf; name=\"=?UTF-8?B?5oql5ZGK?=.pdf\"\nContent-Disposition: attachment\n\nx\n"
      "--X\nContent-Type: image\nContent-Disposition: attachment; filename=noslash\n\nx\n"
      "--X--\n");
  // Three attachments, because the first text/plain part is body text, not an attachment.
  ASSERT_EQ(m.attachments.size(), 3u);
  EXPECT_EQ(m.attachments[0].filename, "second.pdf");
  EXPECT_EQ(m.attachments[0].mime, "application/pdf");
  EXPECT_EQ(m.attachments[0].cid, "a@b");
  EXPECT_EQ(m.attachments[1].filename, "报告.pdf");
  EXPECT_EQ(m.attachments[2].filename, "noslash");
  // The image part checks that a type with no subtype and a bare filename with no slash are both
  // kept unchanged.
  EXPECT_EQ(m.attachments[2].mime, "image");  // no subtype: the type alone
}

// An attached message is handed back exactly as it was received: CR LF line ends, folding, header
// spacing and a body without a final line break all kept, also inside nested multiparts.
TEST(ParseMessage, AttachedMessageKeepsItsBytes) {
  // The inner message has a double space after "From:", a folded subject, a header with no space
  // after the colon, and a body ending in spaces without a line break. All of it must come back
  // unchanged.
  const std::string inner =
      "From:  inner@example.com\r\nSubject: =?UTF-8?B?5ZGo5oql?=\r\n  folded\r\nX-Odd:no-space\r\n\r\n"
      "line one\r\n\r\nline two  ";
  const std::string lf_inner = "Subject: lf\n\nonly LF\n";
  const struct {
    const char* what;
    std::string raw;
    std::string name;
    std::string want;
  } cases[] = {
      {"top level",
       "Subject: outer\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\n"
       "outer\r\n--B\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment; filename=\"fwd.eml\"\r\n\r\n" +
           inner + "\r\n--B--\r\n",
       "fwd.eml", inner},
      {"nested",
       "Subject: outer\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\npreamble --B not here\r\n--B\r\n"
       "Content-Type: multipart/mixed; boundary=\"C\"\r\n\r\n--C\r\nContent-Type: text/plain\r\n\r\nhi\r\n--C  \r\n"
       "Content-Type: message/rfc822; name=\"in.eml\"\r\n\r\n" +
           inner + "\r\n--C--\r\nepilogue\r\n--B--\r\n",
       "in.eml", inner},
      {"LF only",
       "Subject: outer\nContent-Type: multipart/mixed; boundary=B\n\n--B\nContent-Type: text/plain\n\nx\n--B\n"
       "Content-Type: message/rfc822\nContent-Disposition: attachment; filename=lf.eml\n\n" +
           lf_inner + "\n--B--\n",
       "lf.eml", lf_inner},
  };
  for (const auto& c : cases) {
    auto bytes = find_attachment(c.raw, c.name);
    ASSERT_TRUE(bytes.has_value()) << c.what;
    EXPECT_EQ(*bytes, c.want) << c.what;
    auto m = parse_message(c.raw);
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->attachments.size(), 1u) << c.what;
    EXPECT_EQ(m->attachments[0].size, c.want.size()) << c.what;
    // reader_body, called with false, must report the same attachment list as parse_message.
    auto body = reader_body(c.raw, false);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->attachments, m->attachments) << c.what;
  }
}

// Headers folded over several encoded words, split where a mail program splits them: inside a
// character's bytes, between B and Q words, with CR LF + blank or LF + tab between the lines.
TEST(ParseMessage, FoldedEncodedWordsDecodeWhole) {
  // "周报：本周精选与行业动态" in UTF-8, cut after byte 20 (inside "选"), and in GB2312 cut after byte 7.
  const std::string subject_split_utf8 = "=?UTF-8?B?5ZGo5oql77ya5pys5ZGo57K+6YA=?=\n =?UTF-8?B?ieS4juihjOS4muWKqOaAgQ==?=";
  // B, Q and B words folded with tab and blank. Adjacent encoded words separated only by folding
  // whitespace join with no space, so a character's bytes split across words decode whole.
  const std::string subject_three = "=?utf-8?b?5ZGo5oql77ya?=\n\t=?UTF-8?Q?=E6=9C=AC=E5=91=A8=E7=B2=BE=E9?=\n =?UTF-8?B?gInkuI7ooYzkuJrliqjmgIE=?=";
  const std::string subject_gb = "=?gb2312?B?sb7W3L6r0Q==?=\n =?GB2312?B?odPr0NDStbavzKyhow==?=";
  const struct {
    std::string folded;
    std::string want;
  } subjects[] = {
      {subject_split_utf8, "周报：本周精选与行业动态"},
      {subject_three, "周报：本周精选与行业动态"},
      {subject_gb, "本周精选与行业动态。"},
      {"=?UTF-8?Q?Hello_?=\n =?UTF-8?Q?world?= and more", "Hello world and more"},
      {"=?UTF-8?B?5ZGo5oql?= plain =?UTF-8?B?5ZGo5oql?=", "周报 plain 周报"},
  };
  for (const auto& c : subjects) {
    // The From display name is likewise split inside a character across two folded words, and must
    // join into the expected name.
    auto m = parse_ok("Subject: " + c.folded + "\nFrom: =?UTF-8?B?5byg5LiJ5g==?=\n =?UTF-8?B?nY7lm5vnjovkupQ=?= <z@e.com>\n\nb\n");
    EXPECT_EQ(m.subject, c.want) << c.folded;
    EXPECT_EQ(m.from_name, "张三李四王五");
    EXPECT_EQ(m.from_addr, "z@e.com");
  }
  auto m = parse_ok(
      "Subject: a\nContent-Type: multipart/mixed; boundary=\"X\"\n\n"
      "--X\nContent-Type: text/plain\n\nbody\n"
      "--X\nContent-Type: application/pdf; name=\"=?UTF-8?B?5pys5ZGo57K+6YA=?=\n =?UTF-8?B?iS5wZGY=?=\"\n"
      "Content-Disposition: attachment\n\nx\n--X--\n");
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].filename, "本周精选.pdf");
}

// Inline images are found by Content-ID among the message's own parts only, decoded.
TEST(FindPartByContentId, OwnPartsOnly) {
  // The message holds an HTML part, a base64 image whose Content-Type is written in upper case,
  // and an attached message that has its own Content-ID.
  const std::string raw = crlf(
      "Subject: n\nContent-Type: multipart/related; boundary=\"R\"\n\n"
      "--R\nContent-Type: text/html\n\n<img src=\"cid:logo@x\">\n"
      "--R\nContent-Type: IMAGE/PNG\nContent-Transfer-Encoding: base64\nContent-ID: <logo@x>\n\naGVsbG8=\n"
      "--R\nContent-Type: message/rfc822\n\nSubject: inner\nContent-Type: image/gif\nContent-ID: <inner@x>\n\nGIF\n"
      "--R--\n");
  auto logo = find_part_by_content_id(raw, "logo@x");
  ASSERT_TRUE(logo.has_value());
  // The type comes back in lower case, and bytes are the base64-decoded content.
  EXPECT_EQ(logo->mime, "image/png");
  EXPECT_EQ(logo->bytes, "hello");
  // Parts inside the attached message are not searched. The id must be given without brackets, and
  // an empty id or an empty message finds nothing.
  EXPECT_FALSE(find_part_by_content_id(raw, "inner@x").has_value());
  EXPECT_FALSE(find_part_by_content_id(raw, "<logo@x>").has_value());
  EXPECT_FALSE(find_part_by_content_id(raw, "").has_value());
  EXPECT_FALSE(find_part_by_content_id("", "logo@x").has_value());
}

TEST(DangerousFilename, Table) {
  const struct {
    const char* name;
    bool dangerous;
  } cases[] = {
      {"Report.PDF.EXE", true}, {"readme.js.txt", false}, {".js", true},       {"a.Ps1", true},
      {"photo\xe2\x80\xaegpj.exe", true}, {"doc\xe2\x80\xad.pdf", true}, {"x.msi", true},
      {"a.exe.", false},        {"notes.txt", false},     {"ARCHIVE.JAR", true}, {"", false},
      {"İ.exe", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_dangerous_filename(c.name), c.dangerous) << c.name;
}

}  // namespace
}  // namespace vyr::mime
