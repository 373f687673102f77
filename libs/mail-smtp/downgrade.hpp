// Re-encoding of an 8-bit message as 7-bit for servers without 8BITMIME: header fields holding
// non-ASCII text become RFC 2047 encoded words (address fields keep their addresses), and a
// single-part text body becomes quoted-printable. Messages it cannot convert faithfully (multipart
// bodies with 8-bit parts, non-ASCII addresses, non-text bodies) give none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vyr::smtp {

// `header` is the header block with CRLF line ends ending in CRLF CRLF.
std::optional<std::string> downgrade_to_7bit(std::string_view header, std::string_view body);

bool has_eight_bit(std::string_view bytes);

}  // namespace vyr::smtp
