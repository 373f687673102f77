// Prints, one per line, every error code the mail layer can hand to the page: each name of the mail
// error code table and each code that app_error_from_mail gives for every kind of MailError, with
// the payloads that steer it (the Network and Tls words, the sentinels, a refused recipient). The
// page's tests read this list to check that every code has its own text in both dictionaries.
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "libs/mail-core/error/app_error.hpp"
#include "libs/mail-core/error/mail_error.hpp"
#include "libs/mail-smtp/smtp_sender.hpp"

namespace {

using vyr::MailError;
using vyr::MailErrorKind;

// A MailError of the kind with the payload (ignored by kinds without one); nothing past the last kind.
std::vector<MailError> of_kind(MailErrorKind k, const std::string& t) {
  switch (k) {
    case MailErrorKind::Auth: return {MailError::Auth(t)};
    case MailErrorKind::GmailAppPasswordFormat: return {MailError::GmailAppPasswordFormat()};
    case MailErrorKind::MailProxyNotConfigured: return {MailError::MailProxyNotConfigured()};
    case MailErrorKind::Network: return {MailError::Network(t)};
    case MailErrorKind::Protocol: return {MailError::Protocol(t)};
    case MailErrorKind::Tls: return {MailError::Tls(t)};
    case MailErrorKind::Storage: return {MailError::Storage(t)};
    case MailErrorKind::Parse: return {MailError::Parse(t)};
    case MailErrorKind::Cancelled: return {MailError::Cancelled()};
    case MailErrorKind::InvalidArgument: return {MailError::InvalidArgument(t)};
    case MailErrorKind::NotFound: return {MailError::NotFound(t)};
    case MailErrorKind::NeedsReauth: return {MailError::NeedsReauth()};
    case MailErrorKind::QuotaExceeded: return {MailError::QuotaExceeded(t)};
    case MailErrorKind::AttachmentTooLarge: return {MailError::AttachmentTooLarge()};
    case MailErrorKind::MessageTooLarge: return {MailError::MessageTooLarge()};
    case MailErrorKind::Internal: return {MailError::Internal(t)};
  }
  return {};
}

}  // namespace

int main() {
  std::set<std::string> codes;
  // The code table by its own names; a value past the table names INTERNAL, so the walk may overrun.
  for (unsigned i = 0; i < 256; ++i)
    codes.emplace(vyr::mail_error_code_name(static_cast<vyr::MailErrorCode>(i)));

  const std::vector<std::string> payloads = {
      "", "timeout", "host", "unreachable", "required", "GMAIL_NOT_SUPPORTED", "GMAIL_SEND_UNCERTAIN",
      std::string(vyr::smtp::kSendUncertain), "GMAIL_API_DISABLED"};
  for (unsigned k = 0; k < 256; ++k) {
    for (const auto& payload : payloads)
      for (const auto& e : of_kind(static_cast<MailErrorKind>(k), payload)) codes.insert(vyr::app_error_from_mail(e).code);
  }
  codes.insert(vyr::app_error_from_mail(vyr::recipient_refused("ann@example.org", "550 5.1.1 no such user")).code);

  for (const auto& c : codes) std::printf("%s\n", c.c_str());
  return 0;
}
