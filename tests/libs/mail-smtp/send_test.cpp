// Delivery to a real SMTP server (aiosmtpd) over STARTTLS, implicit TLS and the HTTP CONNECT proxy,
// with the three outcomes of a send, the authentication mechanisms, the 7-bit fallback and the
// Gmail direct route's lookup and connect.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "libs/mail-core/network/connect.hpp"
#include "libs/mail-core/network/proxy.hpp"
#include "libs/common/clock.hpp"
#include "libs/mail-smtp/gmail_dns.hpp"
#include "libs/mail-smtp/mime_builder.hpp"
#include "libs/mail-smtp/smtp_connect.hpp"
#include "libs/mail-smtp/smtp_sender.hpp"
#include "tests/support/net/loopback.hpp"
#include "tests/support/smtp/smtp_harness.hpp"

namespace vyr::smtp {
namespace {

using vyr::testing::SmtpServers;

// Registers the harness so the SMTP servers start before any test runs. The pointer exists only so
// that registration happens during static initialisation.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new SmtpServers);

// The password the harness accounts accept; the wrong-secret cases below are refused with
// AUTH_FAILED.
constexpr std::string_view kPassword = "secret-pass";

class Send : public ::testing::Test {
 protected:
  // Every test stops here if the harness servers are not up.
  void SetUp() override { ASSERT_TRUE(SmtpServers::ready()) << "SMTP server did not start"; }
  // The network proxy is process-wide state. Clearing it after each test keeps the proxy test from
  // routing later tests through the proxy.
  void TearDown() override { net::set_network_proxy(std::nullopt); }

  // An account taken from a named harness server profile, with its secret and the raw message to
  // send.
  PreparedDelivery delivery(const std::string& profile, std::string raw, std::string secret = std::string(kPassword)) {
    return PreparedDelivery{SmtpServers::account(profile), std::move(secret), std::move(raw)};
  }
  // Sends and returns the stored copy (none when nothing new was stored).
  std::pair<MailResult<void>, std::optional<testing::StoredMail>> send_and_read(const PreparedDelivery& d,
                                                                                 SendOptions opts = {}) {
    // Only a message stored by this send is returned. stored() is indexed from 1, so before + 1 is
    // the first new entry, and any later entries are ignored.
    std::size_t before = SmtpServers::spool_count();
    auto r = send_outbound(d, opts);
    std::optional<testing::StoredMail> m;
    if (SmtpServers::spool_count() > before) m = SmtpServers::stored(before + 1);
    return {r, m};
  }
};

// The Cc repeats Ann's address in upper case and the Bcc is folded over two lines. The envelope
// must list each address once, and the Bcc header must not be sent.
const std::string kMessage =
    "From: Test User <user@test.example>\r\nTo: Ann <ann@dest.example>\r\nCc: ANN@dest.example, bob@dest.example\r\n"
    "Bcc: hidden@dest.example,\r\n secret@dest.example\r\nSubject: hello\r\n\r\nline one\r\nline two\r\n";

TEST_F(Send, DeliversOverBothTlsModesWithoutBcc) {
  for (std::string profile : {"starttls", "tls"}) {
    auto [r, m] = send_and_read(delivery(profile, kMessage));
    ASSERT_TRUE(r.has_value()) << profile << ": " << r.error();
    ASSERT_TRUE(m.has_value()) << profile;
    EXPECT_EQ(m->mail_from, "user@test.example");
    EXPECT_EQ(m->rcpt_tos, (std::vector<std::string>{"ann@dest.example", "bob@dest.example", "hidden@dest.example",
                                                     "secret@dest.example"}));
    EXPECT_EQ(m->auth_mech, "PLAIN");  // offered beside LOGIN: PLAIN wins
    // The stored data is the message without its Bcc header, with one CRLF beyond the message's
    // own end.
    EXPECT_EQ(m->data,
              "From: Test User <user@test.example>\r\nTo: Ann <ann@dest.example>\r\n"
              "Cc: ANN@dest.example, bob@dest.example\r\nSubject: hello\r\n\r\nline one\r\nline two\r\n\r\n");
    // ASCII message: no BODY, no SMTPUTF8; the size as the server counted it.
    EXPECT_EQ(m->mail_options, std::vector<std::string>{"SIZE=" + std::to_string(m->data.size())});
  }
}

TEST_F(Send, BodyCannotEndDataEarly) {
  // An assistant-drafted body holding bare-LF and bare-CR dot lines followed by a second transaction.
  std::string raw = "From: user@test.example\nTo: ann@dest.example\n\nhi\n.\r\nMAIL FROM:<x@evil.example>\r\n"
                    "RCPT TO:<victim@dest.example>\r\nDATA\r\nsmuggled\r\n.\nend\r\n.\rtail";
  std::size_t before = SmtpServers::spool_count();
  auto [r, m] = send_and_read(delivery("tls", raw));
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(m.has_value());
  // Every line end arrives as CRLF, and the body's dot lines stay text. The server stores exactly
  // one message with the single real recipient.
  EXPECT_EQ(SmtpServers::spool_count(), before + 1);  // one message, nothing smuggled
  EXPECT_EQ(m->rcpt_tos, std::vector<std::string>{"ann@dest.example"});
  EXPECT_EQ(m->data,
            "From: user@test.example\r\nTo: ann@dest.example\r\n\r\nhi\r\n.\r\nMAIL FROM:<x@evil.example>\r\n"
            "RCPT TO:<victim@dest.example>\r\nDATA\r\nsmuggled\r\n.\r\nend\r\n.\r\ntail\r\n");
}

TEST_F(Send, OutcomesOfRefusalAndLostReply) {
  std::size_t before = SmtpServers::spool_count();
  // The second recipient is refused: the error names that address and gives the server's reply as sent.
  auto refused = send_outbound(
      delivery("tls", "From: user@test.example\r\nTo: ann@dest.example, Reject@Dest.example\r\n\r\nx\r\n"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), MailErrorKind::Protocol);
  auto named = refused_recipient(refused.error());
  ASSERT_TRUE(named.has_value()) << refused.error();
  EXPECT_EQ(named->address, "Reject@Dest.example");
  // The address keeps its original case and the reply is the server's line as sent.
  EXPECT_EQ(named->reply, "550 5.7.1 Relaying denied");
  EXPECT_FALSE(is_send_uncertain(refused.error()));
  // The refused RCPT stops the transaction before DATA, so nothing is stored.
  EXPECT_EQ(SmtpServers::spool_count(), before);  // no DATA after the refused RCPT

  // A full mailbox answers 552 too, with 5.2.2: no size refusal, but that recipient refused.
  auto full = send_outbound(delivery("tls", "From: user@test.example\r\nTo: full@dest.example\r\n\r\nx\r\n"));
  ASSERT_FALSE(full.has_value());
  // 552 with 5.2.2 is a refused recipient, not MESSAGE_TOO_LARGE. Compare the 552 5.3.4 case in
  // MessageSizeLimit, which does map to that code.
  EXPECT_NE(full.error().code(), MailErrorCode::MESSAGE_TOO_LARGE) << full.error();
  auto full_named = refused_recipient(full.error());
  ASSERT_TRUE(full_named.has_value()) << full.error();
  EXPECT_EQ(full_named->address, "full@dest.example");
  EXPECT_EQ(full_named->reply, "552 5.2.2 Mailbox full");
  EXPECT_EQ(SmtpServers::spool_count(), before);

  auto dropped = send_outbound(delivery("tls", "From: user@test.example\r\nTo: drop@dest.example\r\n\r\nx\r\n"));
  ASSERT_FALSE(dropped.has_value());
  EXPECT_TRUE(is_send_uncertain(dropped.error())) << dropped.error();
  EXPECT_EQ(SmtpServers::spool_count(), before + 1);  // the server did take it

  SendOptions quick;
  quick.transaction_limit = std::chrono::milliseconds(700);
  auto slow = send_outbound(delivery("tls", "From: user@test.example\r\nTo: slow@dest.example\r\n\r\nx\r\n"), quick);
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(is_send_uncertain(slow.error())) << slow.error();
}

// The server reads the whole message and refuses it (aiosmtpd refuses a line over 1000 bytes with
// 500 after the final dot): a definite refusal that carries the server's words, not a network
// failure.
TEST_F(Send, RefusalAfterTheDataCarriesTheServersWords) {
  std::size_t before = SmtpServers::spool_count();
  // One body line of 1200 bytes, over the server's 1000-byte line limit.
  auto r = send_outbound(delivery("tls", "From: user@test.example\r\nTo: ann@dest.example\r\n\r\n" +
                                             std::string(1200, 'x') + "\r\n"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MailErrorKind::Protocol) << r.error();
  // The error text combines a fixed prefix, the reply class and code, and the server's own words.
  EXPECT_EQ(r.error().text(), "message refused: permanent error (500): Line too long (see RFC5321 4.5.3.1.6)");
  EXPECT_FALSE(is_send_uncertain(r.error()));
  EXPECT_EQ(SmtpServers::spool_count(), before);
}

// A composed message sent as a stream (attachments read a byte at a time, so every line end and
// leading dot of the files falls on a read border) reaches the server exactly as the same message
// sent from one buffer, with the same declared size.
TEST_F(Send, StreamedMessageArrivesAsTheSingleBufferOne) {
  std::string seven;
  // Lines that start with one or two dots, and bare "." lines, alternate. All of them must be
  // dot-stuffed across one-byte reads.
  for (int i = 0; i < 40; ++i) seven += i % 2 ? ".\r\n" : "..dot " + std::to_string(i) + "\r\n";
  // Lines over 76 bytes with a trailing blank and a dot at a line start, to exercise the
  // quoted-printable encoding.
  std::string qp = std::string(90, 'q') + " \r\n." + std::string(80, 'r') + "\r\n";
  std::vector<AttachmentContent> files = {{"dots.txt", "text/plain", seven},
                                          {"long.txt", "text/plain", qp},
                                          {"empty.bin", "application/octet-stream", ""},
                                          {"\xe6\x8a\xa5\xe5\x91\x8a.bin", "application/octet-stream", std::string("\x00\xff.\r\n.", 6)}};
  AccountConfig account = SmtpServers::account("tls");
  // The two builds get twin clocks and twin entropies with the same seed. Sharing one would
  // advance it, and the streamed copy would get a different Message-ID and boundaries.
  auto build_ctx = [](FakeClock& c, FakeEntropy& e) { return BuildContext{&c, &e}; };
  FakeClock c1, c2;
  FakeEntropy e1(3), e2(3);
  auto whole = build_outgoing_message(account, "ann@dest.example", "", "", "files", "body\r\n.\r\nend", false, files,
                                      build_ctx(c1, e1));
  ASSERT_TRUE(whole.has_value());
  std::vector<AttachmentRef> refs;
  for (std::size_t i = 0; i < files.size(); ++i)
    refs.push_back({files[i].filename, files[i].mime, files[i].content.size(), static_cast<std::int64_t>(i)});
  auto streamed = build_outgoing_stream(
      account, "ann@dest.example", "", "", "files", "body\r\n.\r\nend", false, refs,
      [&files](const AttachmentRef& a) -> MailResult<std::unique_ptr<ByteReader>> {
        // Reads of one byte, so every CR, LF and dot of the files falls on a read border.
        return std::make_unique<StringReader>(files[static_cast<std::size_t>(a.key)].content, 1);
      },
      build_ctx(c2, e2));
  ASSERT_TRUE(streamed.has_value());

  auto [r1, m1] = send_and_read(delivery("tls", *whole));
  ASSERT_TRUE(r1.has_value()) << r1.error();
  // The header string and the body stream are given separately, and the body's declared size is
  // used for SIZE.
  PreparedDelivery d{account, std::string(kPassword), streamed->header, streamed->body};
  auto [r2, m2] = send_and_read(d);
  ASSERT_TRUE(r2.has_value()) << r2.error();
  ASSERT_TRUE(m1.has_value() && m2.has_value());
  EXPECT_EQ(m2->data, m1->data);
  // Both sends must store identical data, equal to the whole message plus one trailing CRLF as
  // elsewhere.
  EXPECT_EQ(m2->data, *whole + "\r\n");
  EXPECT_EQ(m2->mail_options, std::vector<std::string>{"SIZE=" + std::to_string(m2->data.size())});
}

// A file that cannot be read while the data is on its way: the data never gets its final ".", so
// the server keeps nothing, and the send answers the read's failure.
TEST_F(Send, StreamedBodyReadFailureDeliversNothing) {
  // Gives 3000 bytes of 'z' in total, then fails every later read with a storage error.
  struct FailsLater final : ByteReader {
    std::size_t left = 3000;
    MailResult<std::size_t> read(std::span<char> out) override {
      if (left == 0) return std::unexpected(MailError::Storage("disk gone"));
      std::size_t n = std::min(out.size(), left);
      std::fill_n(out.data(), n, 'z');
      left -= n;
      return n;
    }
  };
  std::string content(6000, 'z');
  AttachmentOpener good = [&content](const AttachmentRef&) -> MailResult<std::unique_ptr<ByteReader>> {
    return std::make_unique<StringReader>(content);
  };
  AttachmentOpener failing = [](const AttachmentRef&) -> MailResult<std::unique_ptr<ByteReader>> {
    return std::make_unique<FailsLater>();
  };
  AccountConfig account = SmtpServers::account("tls");
  // The build reads the file through `good`, whose 6000 bytes match the declared size. The write
  // opens it through `failing`, so the failure comes halfway through the data.
  auto built = build_outgoing_stream(account, "ann@dest.example", "", "", "s", "b", false,
                                     {{"f.bin", "application/octet-stream", content.size(), 0}}, failing, {}, &good);
  ASSERT_TRUE(built.has_value());
  std::size_t before = SmtpServers::spool_count();
  auto r = send_outbound(PreparedDelivery{account, std::string(kPassword), built->header, built->body});
  ASSERT_FALSE(r.has_value());
  // The send returns the read's own error, not a network or protocol error.
  EXPECT_EQ(r.error(), MailError::Storage("disk gone"));
  // Gives the server time to store anything it might have accepted before the spool is counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(SmtpServers::spool_count(), before);
}

// The server's size limit (20000 bytes): offered as SIZE (the server would still take a larger
// message, so only the client's own check can refuse it), or enforced only after the data.
TEST_F(Send, MessageSizeLimit) {
  // Headers plus 100-byte lines. 600 lines make about 60000 bytes, over the 20000 limit, while 150
  // lines make about 15000, within it.
  auto message = [](std::size_t body_lines, const std::string& to = "ann@dest.example") {
    std::string raw = "From: user@test.example\r\nTo: " + to + "\r\nSubject: size\r\n\r\n";
    for (std::size_t i = 0; i < body_lines; ++i) raw += std::string(98, 'x') + "\r\n";  // 100 bytes a line
    return raw;
  };
  struct Case {
    std::string name, profile, raw;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"advertised limit exceeded", "tls_size", message(600), false},
      {"limit not advertised, 552 after the data", "tls_size_hidden", message(600), false},
      {"recipient refused with 552 5.3.4", "tls", message(1, "toobig@dest.example"), false},
      {"within the advertised limit", "tls_size", message(150), true},
      {"within the unadvertised limit", "tls_size_hidden", message(150), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [r, m] = send_and_read(delivery(c.profile, c.raw));
    if (c.sent) {
      ASSERT_TRUE(r.has_value()) << r.error();
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->data, c.raw + "\r\n");
      const bool offered = c.profile == "tls_size";
      // SIZE is sent only when the server advertises it.
      EXPECT_EQ(m->mail_options, offered ? std::vector<std::string>{"SIZE=" + std::to_string(m->data.size())}
                                         : std::vector<std::string>{});
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), MailError::MessageTooLarge()) << r.error();
    EXPECT_EQ(r.error().code(), MailErrorCode::MESSAGE_TOO_LARGE);
    EXPECT_FALSE(m.has_value());  // nothing was accepted
  }
}

TEST_F(Send, MessageChecksFailBeforeAnyConnection) {
  AccountConfig nowhere = SmtpServers::account("tls");
  // If any of these cases connected, it would fail with a network error instead of the expected
  // one. That proves each check runs before a connection.
  nowhere.smtp_port = 1;  // nothing listens: any connection attempt would fail differently
  struct Case {
    std::string raw;
    MailError want;
  };
  const std::vector<Case> cases = {
      {"From: user@test.example\r\nSubject: none\r\n\r\nx", MailError::InvalidArgument("Invalid email address or header")},
      {"From: user@test.example\r\nTo: a@x.org\r\nno separator", MailError::Parse("Missing MIME header boundary")},
      {"From: user@test.example\r\nTo: a@@x.org\r\n\r\n", MailError::InvalidArgument("Invalid email address or header")},
  };
  for (const auto& c : cases) {
    auto r = send_outbound(PreparedDelivery{nowhere, std::string(kPassword), c.raw});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want) << c.raw;
  }
}

TEST_F(Send, EightBitMessageToServerWithout8BitMime) {
  // A single text part is re-encoded as quoted-printable and its header text as encoded words.
  std::string raw = "From: \xE5\xBC\xA0\xE4\xB8\x89 <user@test.example>\r\nTo: ann@dest.example\r\n"
                    "Subject: \xE4\xBD\xA0\xE5\xA5\xBD\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
                    "\xE6\xAD\xA3\xE6\x96\x87 body\r\n.dot line\r\n";
  auto [r, m] = send_and_read(delivery("tls_no8bit", raw));
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(m.has_value());
  for (char c : m->data) ASSERT_LT(static_cast<unsigned char>(c), 128u);
  // The declared size is that of the converted message, its doubled dot not counted.
  EXPECT_EQ(m->mail_options, std::vector<std::string>{"SIZE=" + std::to_string(m->data.size())});
  // The single text part is re-encoded as quoted-printable. Its leading dot is written as =2E, so
  // no line starts with a dot.
  EXPECT_NE(m->data.find("Content-Transfer-Encoding: quoted-printable\r\n"), std::string::npos);
  EXPECT_NE(m->data.find("Subject: =?utf-8?b?5L2g5aW9?=\r\n"), std::string::npos) << m->data;
  EXPECT_NE(m->data.find("\r\n\r\n=E6=AD=A3=E6=96=87 body\r\n=2Edot line\r\n"), std::string::npos) << m->data;

  // The same message to a server with 8BITMIME goes as it is, with BODY=8BITMIME.
  auto [r8, m8] = send_and_read(delivery("tls", raw));
  ASSERT_TRUE(r8.has_value()) << r8.error();
  // BODY=8BITMIME comes before SIZE, and the message arrives unchanged.
  EXPECT_EQ(m8->mail_options, (std::vector<std::string>{"BODY=8BITMIME", "SIZE=" + std::to_string(m8->data.size())}));
  EXPECT_EQ(m8->data, raw + "\r\n");

  // A multipart body with an 8-bit part cannot be converted: a definite refusal, nothing sent.
  std::string multi = "From: user@test.example\r\nTo: ann@dest.example\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                      "--b\r\nContent-Type: text/plain\r\n\r\n\xE6\xAD\xA3\r\n--b--\r\n";
  std::size_t before = SmtpServers::spool_count();
  auto rm = send_outbound(delivery("tls_no8bit", multi));
  ASSERT_FALSE(rm.has_value());
  // This refusal comes before any transaction is committed, so it is definite and nothing is
  // stored.
  EXPECT_FALSE(is_send_uncertain(rm.error())) << rm.error();
  EXPECT_EQ(SmtpServers::spool_count(), before);
}

TEST_F(Send, AuthenticationMechanismsAndFailures) {
  // LOGIN when PLAIN is not offered.
  auto [r, m] = send_and_read(delivery("tls_login", "From: user@test.example\r\nTo: a@dest.example\r\n\r\nx"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(m->auth_mech, "LOGIN");

  // XOAUTH2 for OAuth accounts.
  auto oauth = delivery("tls", "From: user@test.example\r\nTo: a@dest.example\r\n\r\nx", "oauth-token-1");
  // With OAuth2, the secret is sent as the bearer token.
  oauth.account.auth_method = AuthMethod::OAuth2;
  auto [ro, mo] = send_and_read(oauth);
  ASSERT_TRUE(ro.has_value()) << ro.error();
  EXPECT_EQ(mo->auth_mech, "XOAUTH2");

  struct Case {
    std::string profile;
    AuthMethod method;
    std::string secret;
    MailErrorCode want;
  };
  const std::vector<Case> cases = {
      {"tls", AuthMethod::Password, "wrong-password-123", MailErrorCode::AUTH_FAILED},
      {"tls_login", AuthMethod::Password, "wrong-password-456", MailErrorCode::AUTH_FAILED},
      {"tls", AuthMethod::OAuth2, "wrong-token-789", MailErrorCode::AUTH_FAILED},
      {"tls", AuthMethod::Password, "", MailErrorCode::AUTH_FAILED},  // AUTH runs even with no secret
      {"tls_noauth", AuthMethod::Password, std::string(kPassword), MailErrorCode::AUTH_FAILED},
      {"plain_nostarttls", AuthMethod::Password, std::string(kPassword), MailErrorCode::TLS_HANDSHAKE_FAILED},
  };
  for (const auto& c : cases) {
    auto d = delivery(c.profile, "From: user@test.example\r\nTo: a@dest.example\r\n\r\nx", c.secret);
    d.account.auth_method = c.method;
    std::size_t before = SmtpServers::spool_count();
    auto res = send_outbound(d);
    ASSERT_FALSE(res.has_value()) << c.profile;
    EXPECT_EQ(res.error().code(), c.want) << c.profile << ": " << res.error();
    EXPECT_FALSE(is_send_uncertain(res.error()));
    // An empty secret is skipped because find("") would match at position 0. For every other case
    // the error text must not contain the secret.
    if (!c.secret.empty()) {
      EXPECT_EQ(res.error().to_string().find(c.secret), std::string::npos);
    }
    EXPECT_EQ(SmtpServers::spool_count(), before);
  }
}

TEST_F(Send, CertificateMustNameTheHost) {
  // A name the certificate does not carry (it names localhost and 127.0.0.1), resolving to the server.
  net::set_resolver([](const std::string& host, std::uint16_t port) {
    return net::system_resolve(host == "other.example" ? "127.0.0.1" : host, port);
  });
  auto d = delivery("tls", "From: user@test.example\r\nTo: a@dest.example\r\n\r\nx");
  d.account.smtp_host = "other.example";
  auto r = send_outbound(d);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MailErrorKind::Tls);
  EXPECT_TRUE(r.error().text().starts_with("SMTP TLS: ")) << r.error();

  auto s = delivery("starttls", "From: user@test.example\r\nTo: a@dest.example\r\n\r\nx");
  s.account.smtp_host = "other.example";
  auto rs = send_outbound(s);
  // The resolver override is cleared before the next assertions.
  net::set_resolver({});
  ASSERT_FALSE(rs.has_value());
  EXPECT_EQ(rs.error().kind(), MailErrorKind::Tls) << rs.error();
}

TEST_F(Send, ThroughTheProxyAndProxyChecks) {
  ASSERT_TRUE(SmtpServers::ensure_proxy()->ready());
  auto d = delivery("tls", kMessage);
  d.account.use_proxy = true;
  // use_proxy without a configured process proxy fails with MailProxyNotConfigured.
  auto none = send_outbound(d);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), MailError::MailProxyNotConfigured());

  auto cfg = net::normalize_proxy_url("http://127.0.0.1:" + std::to_string(SmtpServers::proxy->port()));
  ASSERT_TRUE(cfg.has_value());
  // From here on the send goes through the harness's HTTP CONNECT proxy, and TearDown clears the
  // setting.
  net::set_network_proxy(*cfg);
  auto [r, m] = send_and_read(d);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(m.has_value());
  // The same four envelope recipients as the direct sends.
  EXPECT_EQ(m->rcpt_tos.size(), 4u);
}

TEST_F(Send, AsynchronousSenderOnTheRuntime) {
  Runtime rt(Runtime::Options{2, 4});
  SmtpSender sender(rt);
  auto d = delivery("starttls", kMessage);
  // block_on runs the sender's asynchronous send to completion on the runtime.
  auto r = rt.block_on(sender.send(d));
  EXPECT_TRUE(r.has_value()) << r.error();
  auto dropped = delivery("tls", "From: user@test.example\r\nTo: drop@dest.example\r\n\r\nx");
  auto u = rt.block_on(sender.send(dropped));
  ASSERT_FALSE(u.has_value());
  // The uncertain outcome surfaces the same way through the asynchronous sender.
  EXPECT_TRUE(is_send_uncertain(u.error()));
}

// ---- Gmail direct route ----

TEST_F(Send, GmailDirectRouteSettingsAreCheckedFirst) {
  AccountConfig a = SmtpServers::account("tls");
  a.smtp_route = SmtpRoute::GmailDirect;
  a.auth_method = AuthMethod::GmailAppPassword;
  struct Case {
    std::string host;
    std::uint16_t port;
    TlsMode tls;
    AuthMethod method;
  };
  // Each case differs in one setting from the others' values: host case, port, TLS mode, auth
  // method, or a trailing blank in the host. Every one is refused.
  const std::vector<Case> cases = {
      {"SMTP.gmail.com", 465, TlsMode::Ssl, AuthMethod::GmailAppPassword},
      {"smtp.gmail.com", 587, TlsMode::Ssl, AuthMethod::GmailAppPassword},
      {"smtp.gmail.com", 465, TlsMode::StartTls, AuthMethod::GmailAppPassword},
      {"smtp.gmail.com", 465, TlsMode::Ssl, AuthMethod::Password},
      {"smtp.gmail.com ", 465, TlsMode::Ssl, AuthMethod::GmailAppPassword},
  };
  std::filesystem::remove(SmtpServers::folder() + "/doh_log");
  for (const auto& c : cases) {
    a.smtp_host = c.host;
    a.smtp_port = c.port;
    a.smtp_tls = c.tls;
    a.auth_method = c.method;
    ConnectOptions o;
    o.doh.origin = SmtpServers::doh_origin();
    auto r = smtp_connect_blocking(a.email, "pw", a, o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), MailError::InvalidArgument("Invalid Gmail SMTP direct route")) << c.host;
  }
  // No DoH log file was written, so all the refusals came before any lookup.
  EXPECT_FALSE(std::filesystem::exists(SmtpServers::folder() + "/doh_log"));  // no lookup was made
}

TEST_F(Send, DohLookupThroughTheMock) {
  DohOptions o{SmtpServers::doh_origin()};
  // Two type-1 answers.
  const std::string good = R"({"Status":0,"TC":false,"Answer":[{"name":"smtp.gmail.com.","type":1,"TTL":1,"data":"142.250.4.109"},{"name":"smtp.gmail.com.","type":1,"TTL":1,"data":"108.177.1.108"}]})";
  SmtpServers::set_doh(200, good);
  std::filesystem::remove(SmtpServers::folder() + "/doh_log");
  auto r = resolve_gmail_smtp_addresses(o);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  // The first address returned is the second answer's, so the result does not keep the answers'
  // order.
  EXPECT_EQ(ipv4_text((*r)[0]), "108.177.1.108");
  std::ifstream log(SmtpServers::folder() + "/doh_log");
  std::string line;
  std::getline(log, line);
  // The request path the mock logged, with the fixed query parameters.
  EXPECT_EQ(line, "/resolve?name=smtp.gmail.com&type=A&edns_client_subnet=0.0.0.0%2F0");

  // Exactly 16384 bytes is read, one more fails.
  std::string padded = good.substr(0, good.size() - 1);
  padded += ",\"pad\":\"";
  std::string tail = "\"}";
  std::string exact = padded + std::string(kDohBodyLimit - padded.size() - tail.size(), 'p') + tail;
  ASSERT_EQ(exact.size(), kDohBodyLimit);
  SmtpServers::set_doh(200, exact);
  EXPECT_TRUE(resolve_gmail_smtp_addresses(o).has_value());
  SmtpServers::set_doh(200, padded + std::string(kDohBodyLimit - padded.size() - tail.size() + 1, 'p') + tail);
  EXPECT_FALSE(resolve_gmail_smtp_addresses(o).has_value());

  // A redirect, a client error and a server error all map to one Network error.
  for (int status : {302, 404, 500}) {
    SmtpServers::set_doh(status, good);
    auto f = resolve_gmail_smtp_addresses(o);
    ASSERT_FALSE(f.has_value()) << status;
    EXPECT_EQ(f.error(), MailError::Network("Gmail SMTP address resolution failed"));
  }
  // An answer holding only a type-5 record and no type-1 address is a failure.
  SmtpServers::set_doh(200, R"({"Status":0,"TC":false,"Answer":[{"name":"smtp.gmail.com.","type":5,"data":"x.google.com."}]})");
  EXPECT_FALSE(resolve_gmail_smtp_addresses(o).has_value());
}

// A listener on 127.0.0.1 (port chosen by the system) that never accepts.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  // A port of 0 lets the system choose one, and getsockname reads the chosen port back. The
  // backlog sets how many pending connections the queue holds.
  explicit Listener(const char* addr = "127.0.0.1", std::uint16_t want = 0, int backlog = 16) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(want);
    ::inet_pton(AF_INET, addr, &sa.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, backlog);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  // Closing the socket releases the port.
  ~Listener() { ::close(fd); }
};

TEST_F(Send, GmailDirectConnectTriesAddressesInOrder) {
  Listener open_one("127.0.0.3");
  // 127.0.0.2 refuses (nothing listens there on this port); 127.0.0.3 accepts.
  std::vector<Ipv4> addrs = {{127, 0, 0, 2}, {127, 0, 0, 3}};
  auto s = connect_gmail_direct(addrs, open_one.port);
  ASSERT_TRUE(s.has_value()) << s.error();
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ::getpeername(s->fd(), reinterpret_cast<sockaddr*>(&peer), &len);
  char text[32];
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  EXPECT_STREQ(text, "127.0.0.3");

  // When every address refuses, the result is one Network error, not the last socket error.
  auto none = connect_gmail_direct({{127, 0, 0, 2}, {127, 0, 0, 4}}, open_one.port);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), MailError::Network("Gmail SMTP direct connection failed"));
}

}  // namespace
}  // namespace vyr::smtp

namespace vyr::smtp {
namespace {

TEST(GmailDirect, SilentAddressesRunOutTheBudget) {
  // A listener that never accepts, its queue filled: further connection attempts get no answer.
  Listener silent("127.0.0.5", 0, 0);
  std::vector<int> fillers = vyr::testing::fill_accept_queue("127.0.0.5", silent.port);
  ASSERT_FALSE(fillers.empty()) << "the accept queue did not fill";
  // The two limits of 150 ms and 400 ms bound the attempts against the four silent addresses.
  DirectConnectBudget budget{std::chrono::milliseconds(150), std::chrono::milliseconds(400)};
  std::vector<Ipv4> four(4, Ipv4{127, 0, 0, 5});
  auto t0 = std::chrono::steady_clock::now();
  auto r = connect_gmail_direct(four, silent.port, budget);
  // The whole attempt must end within one second with the timeout error.
  auto spent = std::chrono::steady_clock::now() - t0;
  // The filler sockets are closed before the assertions, so a failed check does not leave them
  // open.
  for (int fd : fillers) ::close(fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), MailError::Network("Gmail SMTP direct connection timeout"));
  EXPECT_LT(spent, std::chrono::milliseconds(1000));
}

}  // namespace
}  // namespace vyr::smtp
