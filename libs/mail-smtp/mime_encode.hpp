// Encodings of outgoing MIME text: RFC 2047 encoded words for header text, RFC 2231 file-name
// parameters, quoted-printable and base64 bodies (RFC 2045), and the choice between them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/mail-smtp/address_list.hpp"

namespace vyr::smtp {

enum class TransferEncoding { SevenBit, QuotedPrintable, Base64 };
std::string_view transfer_encoding_name(TransferEncoding e);

// 7bit for ASCII with lines of at most 75 bytes; base64 for an attachment holding a byte >= 128;
// otherwise quoted-printable, unless more than a third of the bytes are controls (not TAB) or >= 127.
TransferEncoding choose_transfer_encoding(std::string_view content, bool attachment);

// The same choice over content read in pieces: feed every piece, then ask `result`. `decided`
// turns true as soon as the remaining bytes can no longer change the answer (an attachment
// holding a byte >= 128 is base64 whatever follows), so a reader may stop early.
class EncodingScan {
 public:
  explicit EncodingScan(bool attachment) : attachment_(attachment) {}
  void feed(std::string_view piece);
  bool decided() const { return attachment_ && !ascii_; }
  TransferEncoding result() const;

 private:
  bool attachment_;
  bool ascii_ = true;
  bool long_line_ = false;
  bool bare_ = false;  // NUL, or CR / LF not in a CRLF pair
  std::uint64_t size_ = 0;
  std::uint64_t odd_ = 0;
  std::uint64_t line_ = 0;  // bytes of the current line so far
  char prev_ = '\0';
  bool any_ = false;
};

// Streaming body encoder: the encoded content of a part, as `encode_body` gives it, followed by
// the CRLF that ends the part's last line (base64: every line ends in CRLF, none for empty
// content). Feed pieces of any size; the output does not depend on where the pieces split.
class BodyEncoder {
 public:
  BodyEncoder(TransferEncoding e, bool text_mode) : enc_(e), text_mode_(text_mode) {}
  void feed(std::string_view in, std::string& out);
  void finish(std::string& out);

 private:
  void qp_char(unsigned char u, std::string& out);
  void qp_char_plain(unsigned char u, std::string& out);
  void qp_emit(std::string_view piece, std::string& out);
  void qp_flush_blank(bool encoded, std::string& out);
  void base64_block(std::string_view in, std::string& out);

  TransferEncoding enc_;
  bool text_mode_;
  bool pending_cr_ = false;   // 7bit and quoted-printable text: a CR waiting for its LF
  char pending_blank_ = 0;    // quoted-printable: a blank not yet written (encoded before a break)
  std::size_t col_ = 0;       // quoted-printable column, base64 characters on the line
  std::string carry_;         // base64: bytes short of a whole 57-byte line
};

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
