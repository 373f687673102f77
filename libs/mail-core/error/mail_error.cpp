/*
 * Implements the mail error type's display, debug and code forms, plus helpers that build and read
 * back recipient-refusal errors. to_string and debug read the kind's row in kKinds and add the
 * payload only for kinds that kind_has_text admits. code maps each kind to a MailErrorCode,
 * reading the payload for Network and Tls. classify_smtp_error lower-cases SMTP failure text and
 * picks a kind by substring tests. recipient_refused joins a cleaned address and reply with a line
 * feed, and refused_recipient splits them apart again; this works because display_line turns every
 * line feed into a blank.
 */
#include "libs/mail-core/error/mail_error.hpp"

#include <array>

#include "libs/common/utf8.hpp"

namespace vyr {
namespace {

struct KindInfo {
  std::string_view name;
  std::string_view display;  // prefix for text kinds, whole text otherwise
};

// Indexed by the kind's numeric value, so the rows must stay in MailErrorKind order, from Auth = 0
// through Internal = 15. The display text of each text kind ends in ": " so that the payload
// follows it.
constexpr std::array<KindInfo, 16> kKinds{{
    {"Auth", "authentication failed: "},
    {"GmailAppPasswordFormat", "invalid Google app password format"},
    {"MailProxyNotConfigured", "mail proxy is not configured"},
    {"Network", "network error: "},
    {"Protocol", "protocol error: "},
    {"Tls", "tls error: "},
    {"Storage", "storage error: "},
    {"Parse", "parse error: "},
    {"Cancelled", "cancelled"},
    {"InvalidArgument", "invalid argument: "},
    {"NotFound", "not found: "},
    {"NeedsReauth", "needs reauth"},
    {"QuotaExceeded", "quota exceeded: "},
    {"AttachmentTooLarge", "attachment too large"},
    {"MessageTooLarge", "message too large"},
    {"Internal", "internal error: "},
}};

// Indexed by MailErrorCode's value, so entry i must be the name of code i; for example, code 3
// gives "TIMEOUT".
constexpr std::array<std::string_view, 21> kCodeNames{
    "AUTH_FAILED",      "GMAIL_APP_PASSWORD_FORMAT", "HOST_UNREACHABLE",          "TIMEOUT",
    "TLS_HANDSHAKE_FAILED", "TLS_REQUIRED",          "PROTOCOL_ERROR",            "NEEDS_REAUTH",
    "QUOTA_EXCEEDED",   "RELAY_DENIED",              "MESSAGE_REJECTED",          "MAIL_PROXY_NOT_CONFIGURED",
    "NETWORK",          "STORAGE",                   "PARSE",                     "CANCELLED",
    "INVALID_ARGUMENT", "NOT_FOUND",                 "ATTACHMENT_TOO_LARGE",      "MESSAGE_TOO_LARGE",
    "INTERNAL",
};

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

}  // namespace

// A value past the 21 names, which only a cast can produce, falls back to "INTERNAL" instead of
// reading beyond the array.
std::string_view mail_error_code_name(MailErrorCode code) {
  auto i = static_cast<std::size_t>(code);
  return i < kCodeNames.size() ? kCodeNames[i] : std::string_view("INTERNAL");
}

bool MailError::kind_has_text(MailErrorKind k) {
  switch (k) {
    case MailErrorKind::GmailAppPasswordFormat:
    case MailErrorKind::MailProxyNotConfigured:
    case MailErrorKind::Cancelled:
    case MailErrorKind::NeedsReauth:
    case MailErrorKind::AttachmentTooLarge:
    case MailErrorKind::MessageTooLarge:
      return false;
    default:
      return true;
  }
}

// For a payload-free kind the display string is the whole text, so Cancelled gives "cancelled";
// Network with text "reset" gives "network error: reset".
std::string MailError::to_string() const {
  const auto& info = kKinds[static_cast<std::size_t>(kind_)];
  std::string out(info.display);
  if (kind_has_text(kind_)) out += text_;
  return out;
}

std::string MailError::debug() const {
  const auto& info = kKinds[static_cast<std::size_t>(kind_)];
  std::string out(info.name);
  if (kind_has_text(kind_)) {
    out += '(';
    append_debug_quoted(out, text_);
    out += ')';
  }
  return out;
}

MailErrorCode MailError::code() const {
  switch (kind_) {
    case MailErrorKind::Auth: return MailErrorCode::AUTH_FAILED;
    case MailErrorKind::GmailAppPasswordFormat: return MailErrorCode::GMAIL_APP_PASSWORD_FORMAT;
    case MailErrorKind::MailProxyNotConfigured: return MailErrorCode::MAIL_PROXY_NOT_CONFIGURED;
    case MailErrorKind::Network:
      // Plain case-sensitive substring tests on the stored text; the first that holds wins.
      if (contains(text_, "timeout")) return MailErrorCode::TIMEOUT;
      // Reached only when the text has no "timeout", so "host timeout" gives TIMEOUT while "no
      // route to host" gives HOST_UNREACHABLE.
      if (contains(text_, "host")) return MailErrorCode::HOST_UNREACHABLE;
      if (contains(text_, "unreachable")) return MailErrorCode::HOST_UNREACHABLE;
      return MailErrorCode::NETWORK;
    case MailErrorKind::Protocol: return MailErrorCode::PROTOCOL_ERROR;
    case MailErrorKind::Tls:
      return contains(text_, "required") ? MailErrorCode::TLS_REQUIRED : MailErrorCode::TLS_HANDSHAKE_FAILED;
    case MailErrorKind::Storage: return MailErrorCode::STORAGE;
    case MailErrorKind::Parse: return MailErrorCode::PARSE;
    case MailErrorKind::Cancelled: return MailErrorCode::CANCELLED;
    case MailErrorKind::InvalidArgument: return MailErrorCode::INVALID_ARGUMENT;
    case MailErrorKind::NotFound: return MailErrorCode::NOT_FOUND;
    case MailErrorKind::NeedsReauth: return MailErrorCode::NEEDS_REAUTH;
    case MailErrorKind::QuotaExceeded: return MailErrorCode::QUOTA_EXCEEDED;
    case MailErrorKind::AttachmentTooLarge: return MailErrorCode::ATTACHMENT_TOO_LARGE;
    case MailErrorKind::MessageTooLarge: return MailErrorCode::MESSAGE_TOO_LARGE;
    case MailErrorKind::Internal: return MailErrorCode::INTERNAL;
  }
  return MailErrorCode::INTERNAL;
}

std::ostream& operator<<(std::ostream& os, const MailError& e) { return os << e.to_string(); }

// The tests run in order on the lower-cased text and the first hit wins, so "535 tls auth"
// contains "auth" and becomes Auth, not Tls. The relay branch yields a Protocol error, whose
// code() is PROTOCOL_ERROR.
MailError classify_smtp_error(std::string_view failure_display_text) {
  std::string t = utf8::to_lower(failure_display_text);
  if (contains(t, "auth") || contains(t, "credential") || contains(t, "535")) return MailError::Auth(std::move(t));
  if (contains(t, "relay") || contains(t, "550")) return MailError::Protocol("relay denied: " + t);
  if (contains(t, "tls") || contains(t, "certificate")) return MailError::Tls(std::move(t));
  if (contains(t, "timeout")) return MailError::Network("timeout: " + t);
  return MailError::Network(std::move(t));
}

namespace {
constexpr std::string_view kRecipientRefused = "recipient refused: ";
constexpr std::size_t kReplyDisplayChars = 200;

// Covers C0 controls, DEL and C1 controls, and the Unicode bidirectional embedding, override,
// isolate and mark characters; display_line treats all of them like white space.
bool hidden_in_display(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0x200e || c == 0x200f || c == 0x061c;
}
}  // namespace

// Collapses each run of hidden or white-space characters into one blank. Runs at the start and end
// vanish, because a blank is written only before a following visible character. A pending blank
// counts as one character and the ellipsis counts as none. With max_chars 3, "a  b c" writes "a"
// (count 1), then " b" (count 3); " c" would need 5, so the result is "a b…".
std::string display_line(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t count = 0;
  bool blank_pending = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = utf8::next_or_replacement(text, i);
    if (hidden_in_display(c) || utf8::is_white_space(c)) {
      blank_pending = !out.empty();
      continue;
    }
    std::size_t need = blank_pending ? 2 : 1;
    if (count + need > max_chars) {
      out += "…";
      return out;
    }
    if (blank_pending) out += ' ';
    blank_pending = false;
    utf8::append(out, c);
    count += need;
  }
  return out;
}

// refused_recipient splits on this line feed. display_line has already turned any line feed in
// either part into a blank, so this is the first line feed in the text.
MailError recipient_refused(std::string_view address, std::string_view server_reply) {
  std::string text(kRecipientRefused);
  text += display_line(address, kReplyDisplayChars);
  text += '\n';
  text += display_line(server_reply, kReplyDisplayChars);
  return MailError::Protocol(std::move(text));
}

// Only a Protocol error that has the refusal prefix and a line feed qualifies. The address is
// everything before the first line feed and the reply is everything after it.
std::optional<RefusedRecipient> refused_recipient(const MailError& error) {
  if (error.kind() != MailErrorKind::Protocol || !error.text().starts_with(kRecipientRefused)) return std::nullopt;
  std::string_view rest = std::string_view(error.text()).substr(kRecipientRefused.size());
  auto nl = rest.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  return RefusedRecipient{std::string(rest.substr(0, nl)), std::string(rest.substr(nl + 1))};
}

void append_debug_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xf];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace vyr
