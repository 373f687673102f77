#include "libs/mail-core/error/mail_error.hpp"

#include <gtest/gtest.h>

namespace vyr {
namespace {

TEST(MailError, DisplayTextsOfEveryKind) {
  struct Case { MailError e; const char* text; };
  const Case cases[] = {
      {MailError::Auth("bad"), "authentication failed: bad"},
      {MailError::GmailAppPasswordFormat(), "invalid Google app password format"},
      {MailError::MailProxyNotConfigured(), "mail proxy is not configured"},
      {MailError::Network(""), "network error: "},
      {MailError::Protocol("x \"y\""), "protocol error: x \"y\""},
      {MailError::Tls("t"), "tls error: t"},
      {MailError::Storage("file is not a database"), "storage error: file is not a database"},
      {MailError::Parse("p"), "parse error: p"},
      {MailError::Cancelled(), "cancelled"},
      {MailError::InvalidArgument("a"), "invalid argument: a"},
      {MailError::NotFound("n"), "not found: n"},
      {MailError::NeedsReauth(), "needs reauth"},
      {MailError::QuotaExceeded("q"), "quota exceeded: q"},
      {MailError::AttachmentTooLarge(), "attachment too large"},
      {MailError::MessageTooLarge(), "message too large"},
      {MailError::Internal("邮件"), "internal error: 邮件"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
}

TEST(MailError, DebugFormQuotesPayload) {
  EXPECT_EQ(MailError::Storage("a\"b").debug(), "Storage(\"a\\\"b\")");
  EXPECT_EQ(MailError::Cancelled().debug(), "Cancelled");
}

TEST(MailError, CodeReadsNetworkAndTlsTextCaseSensitively) {
  struct Case { MailError e; MailErrorCode code; };
  const Case cases[] = {
      {MailError::Network(""), MailErrorCode::NETWORK},
      {MailError::Network("Timeout"), MailErrorCode::NETWORK},
      {MailError::Network("Timeout to host"), MailErrorCode::HOST_UNREACHABLE},
      {MailError::Network("timeout: host"), MailErrorCode::TIMEOUT},
      {MailError::Network("ghost"), MailErrorCode::HOST_UNREACHABLE},
      {MailError::Network("network unreachable"), MailErrorCode::HOST_UNREACHABLE},
      {MailError::Network("operation timed out"), MailErrorCode::NETWORK},
      {MailError::Tls("STARTTLS required"), MailErrorCode::TLS_REQUIRED},
      {MailError::Tls("Required"), MailErrorCode::TLS_HANDSHAKE_FAILED},
      {MailError::Protocol("relay denied: x"), MailErrorCode::PROTOCOL_ERROR},
      {MailError::Auth("GMAIL_NOT_SUPPORTED"), MailErrorCode::AUTH_FAILED},
      {MailError::Storage("x"), MailErrorCode::STORAGE},
      {MailError::QuotaExceeded("x"), MailErrorCode::QUOTA_EXCEEDED},
      {MailError::MailProxyNotConfigured(), MailErrorCode::MAIL_PROXY_NOT_CONFIGURED},
      {MailError::MessageTooLarge(), MailErrorCode::MESSAGE_TOO_LARGE},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.code(), c.code) << c.e.debug();
}

TEST(MailError, CodeNamesKeepTheirPositions) {
  EXPECT_EQ(mail_error_code_name(MailErrorCode::RELAY_DENIED), "RELAY_DENIED");
  EXPECT_EQ(static_cast<int>(MailErrorCode::RELAY_DENIED), 9);
  EXPECT_EQ(static_cast<int>(MailErrorCode::MESSAGE_REJECTED), 10);
  EXPECT_EQ(mail_error_code_name(MailErrorCode::MAIL_PROXY_NOT_CONFIGURED), "MAIL_PROXY_NOT_CONFIGURED");
  EXPECT_EQ(mail_error_code_name(MailErrorCode::INTERNAL), "INTERNAL");
}

TEST(ClassifySmtpError, FirstMatchingRuleDecides) {
  struct Case { const char* in; MailError out; MailErrorCode code; };
  const Case cases[] = {
      {"permanent error (535): 5.7.8 Authentication credentials invalid",
       MailError::Auth("permanent error (535): 5.7.8 authentication credentials invalid"), MailErrorCode::AUTH_FAILED},
      {"permanent error (550): Mailbox unavailable",
       MailError::Protocol("relay denied: permanent error (550): mailbox unavailable"), MailErrorCode::PROTOCOL_ERROR},
      {"permanent error (550): Authentication required",
       MailError::Auth("permanent error (550): authentication required"), MailErrorCode::AUTH_FAILED},
      {"tls error: 535 TLS", MailError::Auth("tls error: 535 tls"), MailErrorCode::AUTH_FAILED},
      {"tls error: STARTTLS Required", MailError::Tls("tls error: starttls required"), MailErrorCode::TLS_REQUIRED},
      {"Connection error: bad Certificate", MailError::Tls("connection error: bad certificate"),
       MailErrorCode::TLS_HANDSHAKE_FAILED},
      {"network error: operation timed out", MailError::Network("network error: operation timed out"),
       MailErrorCode::NETWORK},
      {"network error: Timeout", MailError::Network("timeout: network error: timeout"), MailErrorCode::TIMEOUT},
      // Full Unicode lower-casing, not ASCII only.
      {"transient error (421): ÜBERLASTET", MailError::Network("transient error (421): überlastet"),
       MailErrorCode::NETWORK},
  };
  for (const auto& c : cases) {
    MailError e = classify_smtp_error(c.in);
    EXPECT_EQ(e, c.out) << c.in << " -> " << e.debug();
    EXPECT_EQ(e.code(), c.code) << c.in;
  }
}

TEST(RecipientRefused, CarriesTheAddressAndTheServersReplyCleanedForOneLine) {
  using namespace std::string_literals;
  struct Case { std::string reply; std::string shown; };
  const std::string long_reply = "550 " + std::string(300, 'x');
  const Case cases[] = {
      {"550 5.1.1 <Bob@Dest.example>: Recipient address rejected", "550 5.1.1 <Bob@Dest.example>: Recipient address rejected"},
      // Control characters (terminal escapes, line ends, NUL, C1) and bidirectional overrides never reach the screen.
      {"550 \x1b[31mno\r\n550 such\0user\xc2\x85!"s, "550 [31mno 550 such user !"},
      {"550 \u202Eresu on\u202C here", "550 resu on here"},
      {"  \t550   spaced\t\tout  ", "550 spaced out"},
      {"550 bad \xff byte", "550 bad \uFFFD byte"},
      {long_reply, long_reply.substr(0, 200) + "…"},
  };
  for (const auto& c : cases) {
    MailError e = recipient_refused("bob@dest.example", c.reply);
    EXPECT_EQ(e.kind(), MailErrorKind::Protocol);
    auto r = refused_recipient(e);
    ASSERT_TRUE(r.has_value()) << e.debug();
    EXPECT_EQ(r->address, "bob@dest.example");
    EXPECT_EQ(r->reply, c.shown) << e.debug();
  }
  EXPECT_FALSE(refused_recipient(MailError::Protocol("relay denied: permanent error (550): no")));
  EXPECT_FALSE(refused_recipient(MailError::Network("recipient refused: a\nb")));
  EXPECT_FALSE(refused_recipient(MailError::Protocol("recipient refused: no line feed")));
}

}  // namespace
}  // namespace vyr
