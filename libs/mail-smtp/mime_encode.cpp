/*
 * Implements MIME transfer encodings and header formatting. EncodingScan gathers byte statistics
 * piece by piece, and result() picks 7bit, quoted-printable or base64. BodyEncoder turns input
 * pieces into encoded lines, carrying a partial base64 line, a held blank and a held CR between
 * feed calls so the output does not depend on how the input is split; finish closes the last line.
 * The other functions build folded header text: encoded words, mailboxes, address fields,
 * attachment dispositions and dates.
 */
#include "libs/mail-smtp/mime_encode.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "libs/common/base64.hpp"

namespace vyr::smtp {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Tab counts as non-printable too, so text containing it takes the encoded paths.
bool is_ascii_printable(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) return false;
  }
  return true;
}

// Length of the UTF-8 sequence starting with lead byte c (1 for invalid bytes).
std::size_t utf8_len(unsigned char c) {
  if (c >= 0xF0 && c < 0xF8) return 4;
  if (c >= 0xE0) return c < 0xF0 ? 3 : 1;
  if (c >= 0xC0) return 2;
  return 1;
}

bool needs_quoting(std::string_view name) {
  for (char c : name) {
    switch (c) {
      case '(': case ')': case '<': case '>': case '[': case ']': case ':': case ';': case '@': case '\\':
      case ',': case '.': case '"':
        return true;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

std::string_view transfer_encoding_name(TransferEncoding e) {
  switch (e) {
    case TransferEncoding::SevenBit: return "7bit";
    case TransferEncoding::QuotedPrintable: return "quoted-printable";
    case TransferEncoding::Base64: return "base64";
  }
  return "7bit";
}

void EncodingScan::feed(std::string_view piece) {
  for (char c : piece) {
    auto u = static_cast<unsigned char>(c);
    // odd_ counts bytes that are not text: controls other than tab, CR and LF, DEL and every
    // non-ASCII byte.
    if (u >= 128) ascii_ = false;
    if ((u < 0x20 && u != '\t' && u != '\r' && u != '\n') || u >= 127) ++odd_;
    if (c == '\n') {
      // Line length: bytes between line feeds, a CR before the LF allowed on top.
      const bool crlf = any_ && prev_ == '\r';
      // line_ includes the CR, so with CRLF up to 75 other bytes pass: 76 characters plus CRLF
      // give 77 > 76, a long line.
      if (line_ > 75 + (crlf && line_ > 0 ? 1 : 0)) long_line_ = true;
      // bare_ marks an LF without a CR before it, a CR followed by another byte, and any NUL; any_
      // keeps the first byte from being compared with an unset prev_.
      if (!crlf) bare_ = true;
      line_ = 0;
    } else {
      if (any_ && prev_ == '\r') bare_ = true;
      if (c == '\0') bare_ = true;
      ++line_;
    }
    prev_ = c;
    any_ = true;
  }
  size_ += piece.size();
}

TransferEncoding EncodingScan::result() const {
  const bool long_line = long_line_ || line_ > 75;  // the text after the last LF is a line too
  // A CR as the very last byte has no LF after it and counts as bare.
  const bool bare = bare_ || (any_ && prev_ == '\r');
  // A file's bytes must arrive unchanged: 7bit text has its line ends rewritten to CRLF on the
  // way (and NUL is not allowed there), so a file with bare CR, bare LF or NUL goes base64.
  if (ascii_ && !long_line && attachment_ && bare) return TransferEncoding::Base64;
  // Body text is 7bit whenever it is ASCII with short lines, since its line ends are rewritten
  // anyway.
  if (ascii_ && !long_line) return TransferEncoding::SevenBit;
  if (attachment_ && !ascii_) return TransferEncoding::Base64;
  // More than one odd byte in three goes base64: 30 bytes with 11 odd give 33 > 30. In body text
  // every non-ASCII byte is odd, so mostly non-Latin text goes base64.
  if (odd_ * 3 > size_) return TransferEncoding::Base64;
  return TransferEncoding::QuotedPrintable;
}

TransferEncoding choose_transfer_encoding(std::string_view content, bool attachment) {
  EncodingScan scan(attachment);
  scan.feed(content);
  return scan.result();
}

void BodyEncoder::base64_block(std::string_view in, std::string& out) {
  // Callers pass whole 57-byte multiples except the final remainder, so each 76-character slice is
  // a full line and only the last may be shorter.
  std::string enc = base64_encode(in);
  for (std::size_t k = 0; k < enc.size(); k += 76) {
    out.append(enc, k, 76);
    out += "\r\n";
  }
}

void BodyEncoder::qp_emit(std::string_view piece, std::string& out) {
  // An =XY triplet is emitted as one piece, so a soft break never splits it.
  if (col_ + piece.size() > 75) {  // soft line break keeps lines at 76 with the "="
    out += "=\r\n";
    col_ = 0;
  }
  out += piece;
  col_ += piece.size();
}

// A blank is held back until the next byte: before a line break (or the end) it must be encoded.
void BodyEncoder::qp_flush_blank(bool encoded, std::string& out) {
  if (!pending_blank_) return;
  const auto b = static_cast<unsigned char>(pending_blank_);
  pending_blank_ = 0;
  if (encoded) {
    char enc[3] = {'=', kHex[b >> 4], kHex[b & 15]};
    qp_emit(std::string_view(enc, 3), out);
  } else {
    char c = static_cast<char>(b);
    qp_emit(std::string_view(&c, 1), out);
  }
}

void BodyEncoder::qp_char(unsigned char u, std::string& out) {
  // In text mode CRLF and a lone LF become hard CRLF breaks and a lone CR is encoded; the CR is
  // held until the next byte shows which case applies. Outside text mode CR and LF are always
  // encoded.
  if (text_mode_) {
    if (pending_cr_) {
      pending_cr_ = false;
      if (u == '\n') {
        qp_flush_blank(true, out);
        out += "\r\n";
        col_ = 0;
        return;
      }
      qp_char_plain('\r', out);
    }
    if (u == '\r') {
      pending_cr_ = true;
      return;
    }
    if (u == '\n') {
      qp_flush_blank(true, out);
      out += "\r\n";
      col_ = 0;
      return;
    }
  }
  qp_char_plain(u, out);
}

void BodyEncoder::qp_char_plain(unsigned char u, std::string& out) {
  qp_flush_blank(false, out);
  if (u == ' ' || u == '\t') {
    pending_blank_ = static_cast<char>(u);
    return;
  }
  // Bytes that are not literal become =XY in uppercase hex, e.g. 0xE9 gives =E9.
  bool literal = u >= 33 && u <= 126 && u != '=';
  // A dot at a line start is encoded so no line of the part begins with ".".
  if (u == '.' && col_ == 0) literal = false;
  // col_ is also 0 after a soft break, so a dot starting a continuation line is encoded too.
  if (literal) {
    char c = static_cast<char>(u);
    qp_emit(std::string_view(&c, 1), out);
  } else {
    char enc[3] = {'=', kHex[u >> 4], kHex[u & 15]};
    qp_emit(std::string_view(enc, 3), out);
  }
}

void BodyEncoder::feed(std::string_view in, std::string& out) {
  switch (enc_) {
    case TransferEncoding::Base64: {
      constexpr std::size_t kLine = 57;  // input bytes of one 76-character line
      // carry_ holds fewer than 57 bytes from earlier calls and is completed first: carry 50 plus
      // 10 new bytes uses 7 to finish a line and keeps 3.
      if (!carry_.empty()) {
        std::size_t take = std::min(kLine - carry_.size(), in.size());
        carry_.append(in.substr(0, take));
        in.remove_prefix(take);
        if (carry_.size() < kLine) return;
        base64_block(carry_, out);
        carry_.clear();
      }
      // Full lines are encoded up to 1024 at a time, bounding the temporary base64 string.
      constexpr std::size_t kBlock = kLine * 1024;
      while (in.size() >= kLine) {
        std::size_t n = std::min(kBlock, in.size() / kLine * kLine);
        base64_block(in.substr(0, n), out);
        in.remove_prefix(n);
      }
      carry_.assign(in);
      return;
    }
    case TransferEncoding::QuotedPrintable:
      for (char c : in) qp_char(static_cast<unsigned char>(c), out);
      return;
    case TransferEncoding::SevenBit:
      // Line breaks (CRLF, lone CR, lone LF) become CRLF.
      while (!in.empty()) {
        std::size_t run = in.find_first_of("\r\n");
        // A held CR is emitted as CRLF once the next byte is known not to be LF; if the run starts
        // with LF (run 0), that LF makes the one CRLF. So "a\rb" gives "a\r\nb", and "\r" and "\n"
        // in separate pieces give one CRLF.
        if (run != 0 && pending_cr_) {
          out += "\r\n";
          pending_cr_ = false;
        }
        if (run == std::string_view::npos) {
          out += in;
          return;
        }
        out += in.substr(0, run);
        char c = in[run];
        in.remove_prefix(run + 1);
        if (c == '\r') {
          if (pending_cr_) out += "\r\n";
          pending_cr_ = true;
        } else {
          out += "\r\n";
          pending_cr_ = false;
        }
      }
      return;
  }
}

void BodyEncoder::finish(std::string& out) {
  switch (enc_) {
    // Base64 lines already end in CRLF, so only the remainder is flushed.
    case TransferEncoding::Base64:
      if (!carry_.empty()) base64_block(carry_, out);
      carry_.clear();
      return;
    case TransferEncoding::QuotedPrintable:
      // A held CR was not part of CRLF and is encoded; a held blank is encoded because it ends the
      // line.
      if (pending_cr_) {
        pending_cr_ = false;
        qp_char_plain('\r', out);
      }
      qp_flush_blank(true, out);
      break;
    case TransferEncoding::SevenBit:
      if (pending_cr_) out += "\r\n";
      pending_cr_ = false;
      break;
  }
  // The last line is always terminated, so content already ending in a line break gains an empty
  // line: "a\n" in text mode gives "a\r\n\r\n".
  out += "\r\n";
}

namespace {

// The encoded text without the CRLF that BodyEncoder puts after the last line.
std::string encode_whole(std::string_view content, TransferEncoding e, bool text_mode) {
  std::string out;
  out.reserve(content.size() + content.size() / 8 + 16);
  BodyEncoder enc(e, text_mode);
  enc.feed(content, out);
  enc.finish(out);
  // This drops the final CRLF of any encoding, base64's last line included; empty base64 output
  // has none to drop.
  if (out.size() >= 2) out.resize(out.size() - 2);
  return out;
}

}  // namespace

std::string quoted_printable(std::string_view content, bool text_mode) {
  return encode_whole(content, TransferEncoding::QuotedPrintable, text_mode);
}

std::string base64_lines(std::string_view content) { return encode_whole(content, TransferEncoding::Base64, false); }

std::string encode_body(std::string_view content, TransferEncoding e, bool text_mode) {
  return encode_whole(content, e, text_mode);
}

std::string encode_unstructured(std::string_view text, std::size_t used) {
  // used is how many characters are already on the line.
  if (is_ascii_printable(text) && used + text.size() <= 76) return std::string(text);
  if (is_ascii_printable(text)) {
    // Fold at blanks so that lines stay short; a word longer than the line stays whole.
    std::string out;
    std::size_t col = used;
    std::size_t pos = 0;
    // Words keep their leading blank and the fold goes before it, so the blank starts the
    // continuation line; the first word is never preceded by a fold.
    while (pos < text.size()) {
      std::size_t sp = text.find(' ', pos + 1);
      std::string_view word = text.substr(pos, sp == std::string_view::npos ? std::string_view::npos : sp - pos);
      if (col + word.size() > 76 && !out.empty() && word.front() == ' ') {
        out += "\r\n";
        col = 0;
      }
      out += word;
      col += word.size();
      if (sp == std::string_view::npos) break;
      pos = sp;
    }
    return out;
  }
  // Encoded words: "=?utf-8?b?" + base64 + "?=" within 75 characters, split at character boundaries.
  // Each word "=?utf-8?b?" + base64 + "?=" fits its line of 76: the first after `used`
  // characters, the others after the folding blank.
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // 12 is the length of "=?utf-8?b?" plus "?=". Continuation words get 63 columns, i.e. 45 raw
    // bytes (60 base64 characters); with used 9 the first word gets 55 columns and 39 bytes. At
    // least 6 raw bytes are always allowed.
    std::size_t room = out.empty() ? (used + 12 < 76 ? 76 - used - 12 : 8) : 76 - 1 - 12;
    std::size_t kMaxRaw = std::max<std::size_t>(room / 4 * 3, 6);
    std::size_t end = pos;
    // Only whole UTF-8 sequences are added, so no character is split between encoded words.
    while (end < text.size()) {
      std::size_t n = utf8_len(static_cast<unsigned char>(text[end]));
      if (end + n - pos > kMaxRaw) break;
      end += n;
    }
    if (end == pos) end = std::min(text.size(), pos + 1);
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?b?" + base64_encode(text.substr(pos, end - pos)) + "?=";
    pos = end;
  }
  return out;
}

std::string format_mailbox(const Mailbox& mb) {
  if (!mb.name) return mb.address;
  std::string_view name = *mb.name;
  std::string shown;
  if (!is_ascii_printable(name)) {
    shown = encode_unstructured(name, 6);  // not ASCII: encoded words
  } else if (needs_quoting(name)) {
    shown = "\"";
    for (char c : name) {
      if (c == '"' || c == '\\') shown += '\\';
      shown += c;
    }
    shown += '"';
  } else {
    shown = std::string(name);
  }
  return shown + " <" + mb.address + ">";
}

std::string format_address_field(std::string_view name, const std::vector<Mailbox>& list) {
  std::string out = std::string(name) + ": ";
  std::size_t col = out.size();
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string item = format_mailbox(list[i]);
    if (i + 1 < list.size()) item += ",";
    if (i > 0) {
      // Each later item follows a blank, or a fold when it would pass column 76; an item's comma
      // stays with it.
      if (col + 1 + item.size() > 76) {
        out += "\r\n ";
        col = 1;
      } else {
        out += ' ';
        ++col;
      }
    }
    out += item;
    std::size_t last_nl = item.rfind('\n');
    // Encoded-word names contain CRLF, so the column continues from after the item's last line
    // break.
    col = last_nl == std::string::npos ? col + item.size() : item.size() - last_nl - 1;
  }
  return out;
}

std::string attachment_disposition(std::string_view filename) {
  std::string head = "Content-Disposition: attachment;";
  if (is_ascii_printable(filename)) {
    std::string quoted = "\"";
    for (char c : filename) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
    std::string single = " filename=" + quoted;
    // The head is 32 characters: a quoted parameter of up to 44 stays on its line, and one of up
    // to 75 moves to its own continuation line.
    if (head.size() + single.size() <= 76) return head + single;
    if (1 + single.size() <= 76) return head + "\r\n" + single;
    // Long ASCII name: numbered quoted continuations.
    std::string out = head;
    // Longer names are split into filename*0, filename*1, ... quoted pieces on lines under 76
    // columns; an escaped byte needs room for two, and all pieces but the last end in ";".
    std::size_t i = 0, n = 0;
    while (i < filename.size()) {
      std::string prefix = " filename*" + std::to_string(n) + "=\"";
      std::string chunk;
      while (i < filename.size() && prefix.size() + chunk.size() + 4 < 76) {
        char c = filename[i];
        if (c == '"' || c == '\\') {
          if (prefix.size() + chunk.size() + 5 >= 76) break;
          chunk += '\\';
        }
        chunk += c;
        ++i;
      }
      out += "\r\n" + prefix + chunk + "\"" + (i < filename.size() ? ";" : "");
      ++n;
    }
    return out;
  }
  // Extended value: utf-8'' and percent-encoded octets (attribute-chars stay literal).
  auto attr_char = [](unsigned char u) {
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) return true;
    switch (u) {
      case '!': case '#': case '$': case '&': case '+': case '-': case '.': case '^': case '_': case '`':
      case '|': case '~':
        return true;
      default:
        return false;
    }
  };
  std::string encoded;
  std::vector<std::string> units;  // one encoded character (never split across lines)
  // Each byte that is not an attribute character becomes %XY, e.g. é (C3 A9) gives %C3%A9; a
  // sequence cut off at the end is taken byte by byte.
  for (std::size_t i = 0; i < filename.size();) {
    std::size_t n = utf8_len(static_cast<unsigned char>(filename[i]));
    if (i + n > filename.size()) n = 1;
    std::string unit;
    for (std::size_t k = 0; k < n; ++k) {
      auto u = static_cast<unsigned char>(filename[i + k]);
      if (attr_char(u)) {
        unit += static_cast<char>(u);
      } else {
        unit += '%';
        unit += kHex[u >> 4];
        unit += kHex[u & 15];
      }
    }
    units.push_back(std::move(unit));
    i += n;
  }
  std::size_t total = 0;
  for (auto& u : units) total += u.size();
  std::string single = " filename*=utf-8''";
  // Non-ASCII names always start a new line. If the value does not fit, it goes into filename*0*,
  // filename*1*, ... with utf-8'' only on the first; a line takes at least one unit even when that
  // unit alone is too long.
  if (1 + single.size() + total <= 76) {
    for (auto& u : units) single += u;
    return head + "\r\n" + single;
  }
  std::string out = head;
  std::size_t idx = 0, n = 0;
  while (idx < units.size()) {
    std::string line = " filename*" + std::to_string(n) + "*=" + (n == 0 ? "utf-8''" : "");
    bool any = false;
    while (idx < units.size() && (line.size() + units[idx].size() + 1 <= 76 || !any)) {
      line += units[idx++];
      any = true;
    }
    out += "\r\n" + line + (idx < units.size() ? ";" : "");
    ++n;
  }
  return out;
}

std::string format_rfc5322_date(long long unix_seconds) {
  // 1 January 1970, day 0, was a Thursday, so the weekday table starts there.
  static constexpr std::array<const char*, 7> kDays = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (unix_seconds < 0) unix_seconds = 0;
  long long days = unix_seconds / 86400;
  long long rem = unix_seconds % 86400;
  const char* weekday = kDays[static_cast<std::size_t>(days % 7)];
  // Civil date from days since the epoch (proleptic Gregorian calendar).
  long long z = days + 719468;
  // Shifting by 719468 days counts from 1 March of year 0, so each year ends in its leap day; era
  // counts 400-year cycles of 146097 days, and mp counts months from March. For time 0: era 4, doe
  // 135080, yoe 369, doy 306, mp 10, giving 1 January 1970.
  long long era = z / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long day = doy - (153 * mp + 2) / 5 + 1;
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9) - 1;
  long long year = yoe + era * 400 + (month <= 1 ? 1 : 0);
  days = day - 1;
  char buf[64];
  // The day is not zero-padded: time 0 gives "Thu, 1 Jan 1970 00:00:00 +0000".
  std::snprintf(buf, sizeof buf, "%s, %lld %s %04lld %02lld:%02lld:%02lld +0000", weekday, days + 1,
                kMonths[static_cast<std::size_t>(month)], year, rem / 3600, rem % 3600 / 60, rem % 60);
  return buf;
}

}  // namespace vyr::smtp
