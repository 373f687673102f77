// MailError: the one error type of the mail libraries (store, IMAP, SMTP, MIME builder) and of the
// synchronisation and mail-command code built on them. Sixteen kinds; ten carry a text payload.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace vyr {

enum class MailErrorKind : std::uint8_t {
  Auth = 0,
  GmailAppPasswordFormat = 1,
  MailProxyNotConfigured = 2,
  Network = 3,
  Protocol = 4,
  Tls = 5,
  Storage = 6,
  Parse = 7,
  Cancelled = 8,
  InvalidArgument = 9,
  NotFound = 10,
  NeedsReauth = 11,
  QuotaExceeded = 12,
  AttachmentTooLarge = 13,
  MessageTooLarge = 14,
  Internal = 15,
};

// The mail error codes, in their fixed order; a code's text is its name.
enum class MailErrorCode : std::uint8_t {
  AUTH_FAILED = 0,
  GMAIL_APP_PASSWORD_FORMAT,
  HOST_UNREACHABLE,
  TIMEOUT,
  TLS_HANDSHAKE_FAILED,
  TLS_REQUIRED,
  PROTOCOL_ERROR,
  NEEDS_REAUTH,
  QUOTA_EXCEEDED,
  RELAY_DENIED,      // never produced; kept for its position
  MESSAGE_REJECTED,  // never produced; kept for its position
  MAIL_PROXY_NOT_CONFIGURED,
  NETWORK,
  STORAGE,
  PARSE,
  CANCELLED,
  INVALID_ARGUMENT,
  NOT_FOUND,
  ATTACHMENT_TOO_LARGE,
  MESSAGE_TOO_LARGE,
  INTERNAL,
};

std::string_view mail_error_code_name(MailErrorCode code);

class MailError {
 public:
  // Text kinds.
  static MailError Auth(std::string t) { return {MailErrorKind::Auth, std::move(t)}; }
  static MailError Network(std::string t) { return {MailErrorKind::Network, std::move(t)}; }
  static MailError Protocol(std::string t) { return {MailErrorKind::Protocol, std::move(t)}; }
  static MailError Tls(std::string t) { return {MailErrorKind::Tls, std::move(t)}; }
  static MailError Storage(std::string t) { return {MailErrorKind::Storage, std::move(t)}; }
  static MailError Parse(std::string t) { return {MailErrorKind::Parse, std::move(t)}; }
  static MailError InvalidArgument(std::string t) { return {MailErrorKind::InvalidArgument, std::move(t)}; }
  static MailError NotFound(std::string t) { return {MailErrorKind::NotFound, std::move(t)}; }
  static MailError QuotaExceeded(std::string t) { return {MailErrorKind::QuotaExceeded, std::move(t)}; }
  static MailError Internal(std::string t) { return {MailErrorKind::Internal, std::move(t)}; }
  // Kinds without payload.
  static MailError GmailAppPasswordFormat() { return {MailErrorKind::GmailAppPasswordFormat, {}}; }
  static MailError MailProxyNotConfigured() { return {MailErrorKind::MailProxyNotConfigured, {}}; }
  static MailError Cancelled() { return {MailErrorKind::Cancelled, {}}; }
  static MailError NeedsReauth() { return {MailErrorKind::NeedsReauth, {}}; }
  static MailError AttachmentTooLarge() { return {MailErrorKind::AttachmentTooLarge, {}}; }
  static MailError MessageTooLarge() { return {MailErrorKind::MessageTooLarge, {}}; }

  MailErrorKind kind() const { return kind_; }
  // The payload of a text kind (empty for kinds without one).
  const std::string& text() const { return text_; }
  static bool kind_has_text(MailErrorKind k);

  // Display text, e.g. "network error: {}" with the payload inserted unchanged.
  std::string to_string() const;
  // Debug form: kind name, and for text kinds the payload quoted in parentheses.
  std::string debug() const;
  // The mail error code (total; reads the payload for Network and Tls).
  MailErrorCode code() const;

  bool operator==(const MailError&) const = default;

 private:
  MailError(MailErrorKind k, std::string t) : kind_(k), text_(std::move(t)) {}
  MailErrorKind kind_;
  std::string text_;
};

std::ostream& operator<<(std::ostream& os, const MailError& e);

template <class T>
using MailResult = std::expected<T, MailError>;

// Turns a failure of the SMTP client (its display text) into a MailError: lower-cases the text
// with full Unicode lower-casing and classifies it (auth, relay, tls, timeout, other).
MailError classify_smtp_error(std::string_view failure_display_text);

// A recipient the server refused at RCPT: Protocol "recipient refused: " + the address + a line feed +
// the server's reply (its code and text) cleaned for display: control and bidirectional formatting
// characters become blanks, runs of blanks one blank, ill-formed UTF-8 U+FFFD, and the text is cut
// to 200 characters plus "…". The address holds no line feed (it comes from a header line).
MailError recipient_refused(std::string_view address, std::string_view server_reply);
struct RefusedRecipient {
  std::string address;
  std::string reply;
};
// The address and reply of a `recipient_refused` error; nothing for any other error.
std::optional<RefusedRecipient> refused_recipient(const MailError& error);
// Outside text made safe to show in one line: the cleaning `recipient_refused` applies to the reply.
std::string display_line(std::string_view text, std::size_t max_chars);

// Appends `text` in double quotes the way debug forms show strings: quotes, backslashes, line feed,
// carriage return and tab escaped with a backslash, other control characters and DEL as \u{hex};
// every other byte as it is.
void append_debug_quoted(std::string& out, std::string_view text);

}  // namespace vyr
