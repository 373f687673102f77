// The SMTP envelope and the data of a finished message, both taken from the message's own header.
//
//   header_field_values(raw, "to")  all To fields, unfolded, joined with ", " ("" when none)
//   envelope_from_raw(raw)          sender (From, one mailbox) + recipients (To, Cc, Bcc; each once,
//                                   ASCII case ignored, first spelling kept); the 100 MiB limit
//   split_for_sending(raw)          the header block without Bcc (CRLF line ends) and the body
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "libs/mail-core/error/mail_error.hpp"

namespace vyr::smtp {

inline constexpr std::size_t kMaxMessageBytes = 104857600;  // 100 MiB

struct Envelope {
  std::string from;
  std::vector<std::string> recipients;
  bool operator==(const Envelope&) const = default;
};

std::string header_field_values(std::string_view raw, std::string_view field_name);
MailResult<Envelope> envelope_from_raw(std::string_view raw);

struct OutgoingData {
  std::string header;     // kept header lines joined with CRLF, then CRLF CRLF
  std::string_view body;  // the body after the separator, unchanged (borrowed from the raw text)
};
// Parse "Missing MIME header boundary" when there is no empty line.
MailResult<OutgoingData> split_for_sending(std::string_view raw);

}  // namespace vyr::smtp
