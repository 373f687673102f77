// Encodings of outgoing MIME text: RFC 2047 encoded words for header text, RFC 2231 file-name
// parameters, quoted-printable and base64 bodies (RFC 2045), and the choice between them.
#pragma once

#include <string>
#include <string_view>

#include "libs/mail-smtp/address_list.hpp"

namespace vyr::smtp {

enum class TransferEncoding { SevenBit, QuotedPrintable, Base64 };
std::string_view transfer_encoding_name(TransferEncoding e);

// 7bit for ASCII with lines of at most 75 bytes; base64 for an attachment holding a byte >= 128;
// otherwise quoted-printable, unless more than a third of the bytes are controls (not TAB) or >= 127.
TransferEncoding choose_transfer_encoding(std::string_view content, bool attachment);

// Body text in the chosen encoding, lines ending in CRLF. Text mode treats line breaks (CRLF, LF)
// as hard line breaks; binary mode encodes every byte.
std::string encode_body(std::string_view content, TransferEncoding e, bool text_mode);
std::string quoted_printable(std::string_view content, bool text_mode);
std::string base64_lines(std::string_view content);

// Header text: ASCII printable text unchanged, anything else as "=?utf-8?b?...?=" words of at most
// 75 characters joined by CRLF SP. `used` is the length of the line before the value (field name).
std::string encode_unstructured(std::string_view text, std::size_t used);

// A mailbox for an address header: the bare address, or the display name (quoted when it holds
// specials, an encoded word when not ASCII) and "<address>".
std::string format_mailbox(const Mailbox& mb);
// A header field "Name: a, b" folded before entries so that lines stay within 76 characters.
std::string format_address_field(std::string_view name, const std::vector<Mailbox>& list);

// The Content-Disposition of an attachment with its RFC 2231 filename parameter (lines <= 76).
std::string attachment_disposition(std::string_view filename);

// RFC 5322 date-time in UTC: "Thu, 1 Jan 1970 00:00:00 +0000"; negative seconds count as 0.
std::string format_rfc5322_date(long long unix_seconds);

}  // namespace vyr::smtp
