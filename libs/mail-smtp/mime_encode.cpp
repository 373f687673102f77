#include "libs/mail-smtp/mime_encode.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "libs/common/base64.hpp"

namespace vyr::smtp {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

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

TransferEncoding choose_transfer_encoding(std::string_view content, bool attachment) {
  bool ascii = true;
  std::size_t odd = 0;
  for (char c : content) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 128) ascii = false;
    if ((u < 0x20 && u != '\t' && u != '\r' && u != '\n') || u >= 127) ++odd;
  }
  // Line length: bytes between line feeds (a CR before LF counts), the text without LF as one line.
  bool long_line = false;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = content.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? content.size() : nl;
    if (end - start > 75 + (nl != std::string_view::npos && end > start && content[end - 1] == '\r' ? 1 : 0))
      long_line = true;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (ascii && !long_line && attachment) {
    // A file's bytes must arrive unchanged: 7bit text has its line ends rewritten to CRLF on the
    // way (and NUL is not allowed there), so a file with bare CR, bare LF or NUL goes base64.
    bool bare = false;
    for (std::size_t i = 0; i < content.size() && !bare; ++i) {
      char c = content[i];
      if (c == '\0') bare = true;
      else if (c == '\r') bare = i + 1 >= content.size() || content[i + 1] != '\n';
      else if (c == '\n') bare = i == 0 || content[i - 1] != '\r';
    }
    if (bare) return TransferEncoding::Base64;
  }
  if (ascii && !long_line) return TransferEncoding::SevenBit;
  if (attachment && !ascii) return TransferEncoding::Base64;
  if (odd * 3 > content.size()) return TransferEncoding::Base64;
  return TransferEncoding::QuotedPrintable;
}

std::string quoted_printable(std::string_view content, bool text_mode) {
  std::string out;
  out.reserve(content.size() + content.size() / 8 + 16);
  std::size_t col = 0;
  auto emit = [&](std::string_view piece) {
    if (col + piece.size() > 75) {  // soft line break keeps lines at 76 with the "="
      out += "=\r\n";
      col = 0;
    }
    out += piece;
    col += piece.size();
  };
  for (std::size_t i = 0; i < content.size(); ++i) {
    auto u = static_cast<unsigned char>(content[i]);
    if (text_mode && (u == '\n' || (u == '\r' && i + 1 < content.size() && content[i + 1] == '\n'))) {
      if (u == '\r') ++i;
      // Trailing blank before a hard break must be encoded.
      if (!out.empty() && (out.back() == ' ' || out.back() == '\t')) {
        char b = out.back();
        out.pop_back();
        --col;
        char enc[3] = {'=', kHex[static_cast<unsigned char>(b) >> 4], kHex[static_cast<unsigned char>(b) & 15]};
        emit(std::string_view(enc, 3));
      }
      out += "\r\n";
      col = 0;
      continue;
    }
    bool literal = (u >= 33 && u <= 126 && u != '=') || u == ' ' || u == '\t';
    // A dot at a line start is encoded so no line of the part begins with ".".
    if (u == '.' && col == 0) literal = false;
    if (literal) {
      char c = static_cast<char>(u);
      emit(std::string_view(&c, 1));
    } else {
      char enc[3] = {'=', kHex[u >> 4], kHex[u & 15]};
      emit(std::string_view(enc, 3));
    }
  }
  if (!out.empty() && (out.back() == ' ' || out.back() == '\t')) {
    char b = out.back();
    out.pop_back();
    --col;
    char enc[3] = {'=', kHex[static_cast<unsigned char>(b) >> 4], kHex[static_cast<unsigned char>(b) & 15]};
    emit(std::string_view(enc, 3));
  }
  return out;
}

std::string base64_lines(std::string_view content) {
  std::string enc = base64_encode(content);
  std::string out;
  out.reserve(enc.size() + enc.size() / 76 * 2 + 2);
  for (std::size_t i = 0; i < enc.size(); i += 76) {
    if (i) out += "\r\n";
    out.append(enc, i, 76);
  }
  return out;
}

std::string encode_body(std::string_view content, TransferEncoding e, bool text_mode) {
  switch (e) {
    case TransferEncoding::Base64: return base64_lines(content);
    case TransferEncoding::QuotedPrintable: return quoted_printable(content, text_mode);
    case TransferEncoding::SevenBit: {
      std::string out;
      out.reserve(content.size() + content.size() / 32);
      for (std::size_t i = 0; i < content.size(); ++i) {
        char c = content[i];
        if (c == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
        if (c == '\n' || c == '\r') out += "\r\n";
        else out += c;
      }
      return out;
    }
  }
  return std::string(content);
}

std::string encode_unstructured(std::string_view text, std::size_t used) {
  if (is_ascii_printable(text) && used + text.size() <= 76) return std::string(text);
  if (is_ascii_printable(text)) {
    // Fold at blanks so that lines stay short; a word longer than the line stays whole.
    std::string out;
    std::size_t col = used;
    std::size_t pos = 0;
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
    std::size_t room = out.empty() ? (used + 12 < 76 ? 76 - used - 12 : 8) : 76 - 1 - 12;
    std::size_t kMaxRaw = std::max<std::size_t>(room / 4 * 3, 6);
    std::size_t end = pos;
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
    if (head.size() + single.size() <= 76) return head + single;
    if (1 + single.size() <= 76) return head + "\r\n" + single;
    // Long ASCII name: numbered quoted continuations.
    std::string out = head;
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
  static constexpr std::array<const char*, 7> kDays = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (unix_seconds < 0) unix_seconds = 0;
  long long days = unix_seconds / 86400;
  long long rem = unix_seconds % 86400;
  const char* weekday = kDays[static_cast<std::size_t>(days % 7)];
  // Civil date from days since the epoch (proleptic Gregorian calendar).
  long long z = days + 719468;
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
  std::snprintf(buf, sizeof buf, "%s, %lld %s %04lld %02lld:%02lld:%02lld +0000", weekday, days + 1,
                kMonths[static_cast<std::size_t>(month)], year, rem / 3600, rem % 3600 / 60, rem % 60);
  return buf;
}

}  // namespace vyr::smtp
