// The composer's message written as a stream: the same bytes as the single-buffer message had
// before it became a stream (sizes and SHA-256 of that builder's output, fixed clock and entropy),
// whatever sizes the attachment reads come in; the declared size; a changed attachment; and the
// DATA encoder fed the same bytes split at every point.
#include <gtest/gtest.h>

#include <random>

#include "libs/common/clock.hpp"
#include "libs/common/sha256.hpp"
#include "libs/mail-smtp/mime_builder.hpp"
#include "libs/mail-smtp/smtp_client.hpp"

namespace vyr::smtp {
namespace {

struct StreamCase {
  const char* name;
  std::string to = "Dest <dest@test.example>";
  std::string bcc = {};
  std::string subject = "Subject";
  std::string body = {};
  bool html = false;
  std::vector<AttachmentContent> attachments = {};
};

std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::vector<StreamCase> stream_cases() {
  std::vector<StreamCase> v;
  v.push_back({.name = "plain body", .body = "Hello\r\n.dot line\r\nbye"});
  v.push_back({.name = "html body and a file", .bcc = "hidden@test.example", .subject = "Zusammenfassung \xe6\x8a\xa5\xe5\x91\x8a",
               .body = "<p>Hi <b>there</b></p><img src=\"http://x.example/a.png\">", .html = true,
               .attachments = {{"a.bin", "application/octet-stream", noise(1000, 1)}}});
  v.push_back({.name = "empty file", .body = "see file",
               .attachments = {{"empty.txt", "text/plain", ""}}});
  v.push_back({.name = "non-ascii file name", .body = "b",
               .attachments = {{"\xe6\x8a\xa5\xe5\x91\x8a 2024 \xc3\xa9t\xc3\xa9.pdf", "application/pdf", noise(57 * 3, 2)}}});
  // ASCII text with lines over 75 bytes: quoted-printable, dots at line starts, trailing blanks,
  // CRLF pairs and a lone CR.
  std::string qp;
  for (int i = 0; i < 40; ++i) {
    qp += ".line " + std::to_string(i) + std::string(static_cast<std::size_t>(60 + i * 3), 'x') + " \r\n";
    qp += ".\r\n\t\r\n";
  }
  qp += "lone\rcr and end blank ";
  v.push_back({.name = "quoted-printable text file", .body = "x",
               .attachments = {{"long.txt", "text/plain; charset=us-ascii", qp}}});
  // Short ASCII lines with CRLF: 7bit, dots at line starts for the SMTP layer to double.
  std::string seven;
  for (int i = 0; i < 50; ++i) seven += (i % 3 == 0 ? ".\r\n" : "..dots " + std::to_string(i) + "\r\n");
  v.push_back({.name = "7bit text file", .body = "y",
               .attachments = {{"short.txt", "text/plain", seven}, {"b.bin", "application/zip", noise(58, 3)}}});
  // Text body with long lines and non-ASCII: quoted-printable text part.
  std::string long_body = std::string(1200, 'a') + "\n" + "\xc3\xa9t\xc3\xa9 " + std::string(80, 'b') + " \n.\n";
  v.push_back({.name = "long body lines", .body = long_body});
  // ASCII with bare line feeds (base64 so the file arrives unchanged), and ASCII full of control
  // bytes on one long line (base64 by their share).
  v.push_back({.name = "bare line feeds and controls", .body = "z",
               .attachments = {{"unix.txt", "text/plain", "one\ntwo\n.three\n"},
                               {"ctl.dat", "application/x-ctl", std::string(300, '\x01') + "abc"}}});
  return v;
}

struct Golden {
  const char* name;
  std::size_t size;
  const char* sha256;
};

// The single-buffer builder's output for stream_cases(), FakeClock() and FakeEntropy(7).
const Golden kGolden[] = {
{"plain body", 488, "2950d2f3257abd4bb627645ccdec10d39c56c8fca8b8ab6c1157e95b12bc3f2f"},
{"html body and a file", 2493, "16e789938064ac0ea4f4f920e2b0bef7d1d500153e14de499f516a50b6abaf95"},
{"empty file", 815, "19087faa65f5b14476ea29a3bd44643741654f92989d34d409511de73ca54e21"},
{"non-ascii file name", 1091, "87c4db46c6b93568518f1956a73a2915271db7df5e824184207fe563335b471c"},
{"quoted-printable text file", 6749, "09e1cd909cab7006e19147be911f5b3bfc8419eb70bdc74827f11da4945be290"},
{"7bit text file", 1463, "b00af10def20b9f532ad76951f947326d5ae0485a73eeceff079161e6662ddee"},
{"long body lines", 1833, "4dcd99103f78f1b1a98f4041883d097b56f6a2c9a1a17ad664155e57bceb6d4f"},
{"bare line feeds and controls", 1412, "79199ae792aa9b4bd9f06034a6438ad64e6a24ac6f67654fe058bf7245840cc1"},
};

AccountConfig sender() {
  AccountConfig a;
  a.id = "a1";
  a.display_name = "Test User";
  a.email = "user@test.example";
  return a;
}

std::string sha(std::string_view s) {
  Sha256 h;
  h.update(s);
  return h.finish_hex();
}

// The streamed message with attachment reads of at most `piece` bytes, and the body's pieces.
struct Streamed {
  std::string text;
  std::uint64_t declared_body = 0;
  std::size_t header_size = 0;
  std::size_t largest_piece = 0;
};

Streamed stream(const StreamCase& c, std::size_t piece) {
  FakeClock clock;
  FakeEntropy entropy(7);
  std::vector<AttachmentRef> refs;
  for (std::size_t i = 0; i < c.attachments.size(); ++i)
    refs.push_back({c.attachments[i].filename, c.attachments[i].mime, c.attachments[i].content.size(),
                    static_cast<std::int64_t>(i)});
  AttachmentOpener open = [&c, piece](const AttachmentRef& a) -> MailResult<std::unique_ptr<ByteReader>> {
    return std::make_unique<StringReader>(c.attachments[static_cast<std::size_t>(a.key)].content, piece);
  };
  auto built = build_outgoing_stream(sender(), c.to, "", c.bcc, c.subject, c.body, c.html, refs, open,
                                     BuildContext{&clock, &entropy});
  EXPECT_TRUE(built.has_value()) << c.name;
  if (!built) return {};
  Streamed s;
  s.text = built->header;
  s.header_size = built->header.size();
  s.declared_body = built->body->size();
  auto w = built->body->write_to([&](std::string_view p) -> MailResult<void> {
    s.text += p;
    s.largest_piece = std::max(s.largest_piece, p.size());
    return {};
  });
  EXPECT_TRUE(w.has_value()) << c.name;
  return s;
}

TEST(MessageStream, SameBytesAsTheSingleBufferBuilder) {
  auto cases = stream_cases();
  ASSERT_EQ(cases.size(), std::size(kGolden));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    ASSERT_STREQ(c.name, kGolden[i].name);
    FakeClock clock;
    FakeEntropy entropy(7);
    auto whole = build_outgoing_message(sender(), c.to, "", c.bcc, c.subject, c.body, c.html, c.attachments,
                                        BuildContext{&clock, &entropy});
    ASSERT_TRUE(whole.has_value()) << c.name;
    EXPECT_EQ(whole->size(), kGolden[i].size) << c.name;
    EXPECT_EQ(sha(*whole), kGolden[i].sha256) << c.name;
    // Reads of one byte put every CR/LF pair, blank and dot of the files across a read border.
    for (std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(57), std::size_t(4096)}) {
      Streamed s = stream(c, piece);
      EXPECT_EQ(s.text, *whole) << c.name << ", reads of " << piece;
      EXPECT_EQ(s.declared_body, s.text.size() - s.header_size) << c.name << ", reads of " << piece;
      EXPECT_TRUE(s.text.substr(0, s.header_size).ends_with("\r\n\r\n")) << c.name;
    }
  }
}

TEST(MessageStream, LargeAttachmentComesInBoundedPieces) {
  StreamCase c{.name = "large", .body = "see file", .attachments = {{"big.bin", "application/octet-stream", noise(3'000'001, 9)}}};
  Streamed s = stream(c, 1 << 20);
  EXPECT_EQ(s.declared_body, s.text.size() - s.header_size);
  EXPECT_LE(s.largest_piece, kBodyPieceBytes);
  FakeClock clock;
  FakeEntropy entropy(7);
  auto whole = build_outgoing_message(sender(), c.to, "", "", c.subject, c.body, false, c.attachments,
                                      BuildContext{&clock, &entropy});
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(s.text, *whole);
}

TEST(MessageStream, AttachmentChangedAfterTheBuildFailsTheWrite) {
  // The declared size was taken from what the build read; a file that is then read shorter (or
  // longer) must not be sent as if it were whole.
  for (std::string later : {std::string(100, 'y'), std::string(300, 'y')}) {
    std::string content(200, 'x');
    bool built_once = false;
    AttachmentOpener open = [&](const AttachmentRef&) -> MailResult<std::unique_ptr<ByteReader>> {
      return std::make_unique<StringReader>(built_once ? std::string_view(later) : std::string_view(content));
    };
    auto built = build_outgoing_stream(sender(), "a@dest.example", "", "", "s", "b", false,
                                       {{"f.txt", "text/plain", content.size(), 0}}, open);
    ASSERT_TRUE(built.has_value());
    built_once = true;
    auto w = built->body->write_to([](std::string_view) -> MailResult<void> { return {}; });
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().to_string(), MailError::Internal("attachment changed while sending").to_string());
  }
}

TEST(MessageStream, ReadFailureStopsTheWrite) {
  struct Failing final : ByteReader {
    MailResult<std::size_t> read(std::span<char>) override { return std::unexpected(MailError::Storage("disk gone")); }
  };
  AttachmentOpener good = [](const AttachmentRef&) -> MailResult<std::unique_ptr<ByteReader>> {
    return std::make_unique<StringReader>("abc");
  };
  AttachmentOpener bad = [](const AttachmentRef&) -> MailResult<std::unique_ptr<ByteReader>> {
    return std::make_unique<Failing>();
  };
  auto built = build_outgoing_stream(sender(), "a@dest.example", "", "", "s", "b", false,
                                     {{"f.txt", "text/plain", 3, 0}}, bad, {}, &good);
  ASSERT_TRUE(built.has_value());
  auto w = built->body->write_to([](std::string_view) -> MailResult<void> { return {}; });
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind(), MailErrorKind::Storage);
  // The build itself fails the same way when it cannot read a file.
  auto refused = build_outgoing_stream(sender(), "a@dest.example", "", "", "s", "b", false,
                                       {{"f.txt", "text/plain", 3, 0}}, bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), MailErrorKind::Storage);
}

TEST(DataEncoder, OutputDoesNotDependOnWhereTheInputSplits) {
  // Dots at line starts (after CRLF, bare LF, bare CR and at the very start), CRLF pairs, a CR at
  // the end: fed whole and split in two and three at every point.
  const std::string in = ".a\r\n.b\n..c\r.d\r\r\n\r\n.\r\nend.\r";
  const std::string want = "..a\r\n..b\r\n...c\r\n..d\r\n\r\n\r\n..\r\nend.\r\n\r\n.\r\n";
  auto run = [](std::vector<std::string_view> pieces) {
    std::string out;
    DataEncoder enc([&out](std::string_view b) -> SmtpResult<void> {
      out += b;
      return {};
    });
    for (auto p : pieces) EXPECT_TRUE(enc.feed(p).has_value());
    EXPECT_TRUE(enc.finish().has_value());
    return out;
  };
  std::string_view v(in);
  EXPECT_EQ(run({v}), want);
  for (std::size_t i = 0; i <= v.size(); ++i) {
    EXPECT_EQ(run({v.substr(0, i), v.substr(i)}), want) << "split at " << i;
    for (std::size_t j = i; j <= v.size(); ++j)
      EXPECT_EQ(run({v.substr(0, i), v.substr(i, j - i), v.substr(j)}), want) << "split at " << i << ", " << j;
  }
  // The SIZE count: the normalised bytes without the doubled dots (5) and the final ".\r\n".
  EXPECT_EQ(transmitted_size(MessagePieces{v}), want.size() - 5 - 3);
}

}  // namespace
}  // namespace vyr::smtp
