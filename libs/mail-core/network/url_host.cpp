/*
 * Parses the host part of a URL into its canonical text, or returns none when the host is invalid.
 * Bracketed input is read by parse_ipv6 into eight 16-bit pieces. serialize_ipv6 prints them back
 * in lower-case hex with the first longest zero run compressed. Any other input is percent-decoded
 * and mapped to ASCII by domain_to_ascii, which uses ICU UTS #46 except for plain ASCII without
 * "xn--". It is then checked byte by byte against the forbidden set; when ends_in_number finds a
 * numeric last label, it is re-read by parse_ipv4 and printed as dotted decimal. The helpers share
 * no state.
 */
#include "libs/mail-core/network/url_host.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include <unicode/uidna.h>

namespace vyr::net {
namespace {

// Returns 0–15 for a digit or either case of a–f, and -1 for anything else; callers use -1 as the
// "not a hex digit" test.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each '%' followed by two hex digits becomes the byte they spell, so "a%2Fb" becomes "a/b". A '%'
// without two hex digits after it is copied unchanged, so decoding never fails. Decoded bytes are
// only checked against the forbidden set later, after IDNA.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
        hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// IPv6 address parser of the URL rules; input without brackets.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  // Pieces are filled left to right. compress records the piece index where "::" appeared. The
  // pieces read after that point are swapped to the end at the finish, which leaves zeros in the
  // gap.
  std::array<std::uint16_t, 8> addr{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  // A leading ':' is valid only as part of "::"; it counts as one piece and marks the compression
  // point there.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    // A ninth group means too many pieces.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" is refused.
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits are read. A fifth digit stays at p and is then refused below as an
    // unexpected character.
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    // A '.' means the digits just read start an embedded dotted IPv4 address. The pointer rewinds
    // over them, and the address must fit into the last two pieces (piece at most 6).
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) < '0' || at(p) > '9') return std::nullopt;
        while (at(p) >= '0' && at(p) <= '9') {
          int number = at(p) - '0';
          // A lone "0" is accepted, but a leading zero followed by more digits, like "01", is
          // refused.
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        addr[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(addr[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      // Exactly four dotted numbers are required, and nothing may follow them.
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single ':' at the end of the input is refused.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    addr[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Worked example "::1": the leading "::" gives compress = 1, the 1 lands in piece 1, and piece
  // becomes 2. swaps = 1 then moves it into piece 7 and leaves piece 1 zero. Without "::", all
  // eight pieces must have been read.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(addr[static_cast<std::size_t>(piece)], addr[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return addr;
}

// Prints each piece in lower-case hex without leading zeros, joins them with ':' and wraps the
// result in brackets.
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
    // Strict '>' keeps the first of equally long runs. Because best_len starts at 1, a lone zero
    // piece is never compressed.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    // Entering the run prints "::" at the start, or one ':' after the previous piece's own
    // separator. ignore0 then skips the run's remaining zeros, so 1:0:0:2:0:0:0:3 prints as
    // [1:0:0:2::3].
    if (i == best) {
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::uint16_t v = a[static_cast<std::size_t>(i)];
    std::string piece;
    do {
      piece.insert(piece.begin(), hex[v & 0xF]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    out += piece;
    if (i != 7) out += ":";
  }
  out += "]";
  return out;
}

// One IPv4 number: decimal, 0x-hex or leading-zero octal. Empty after "0x" is 0.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // "0x" or "0X" selects hex, and a leading '0' with more characters after it selects octal. So
  // "010" is 8 and "08" is refused, while a single "0" stays decimal.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = hex_value(c);
    // A digit beyond the radix, such as '8' in octal or 'a' in decimal, refuses the whole number.
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // saturate; anything this large is refused
  }
  return v;
}

// Decides whether a host is read as IPv4. One empty label left by a trailing dot is dropped first.
// The last label must then be all decimal digits, or "0x" followed only by hex digits ("0x" alone
// counts). "a.b.1" is numeric and "1.2.example" is not; an empty host is not.
bool ends_in_number(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && c >= '0' && c <= '9';
    if (digits) return true;
  }
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2))
      if (hex_value(c) < 0) return false;
    return true;
  }
  return false;
}

// Every label must be a valid number, and all but the last must be at most 255. The last label
// fills all the remaining bytes.
std::optional<std::string> parse_ipv4(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // One trailing dot is allowed; an empty label anywhere else fails in parse_ipv4_number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> nums;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  std::uint64_t limit = 1ull << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) ipv4 += nums[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((ipv4 >> (8 * i)) & 0xFF);
    if (i) out += '.';
  }
  return out;
}

// Refuses C0 controls, space, DEL and the listed delimiters. '%' is among them, so a doubly
// escaped host such as "%2541" fails after one round of decoding.
bool forbidden_domain_byte(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|': case '%':
      return true;
    default:
      return false;
  }
}

// Pure ASCII input with no "xn--" label in any letter case only has A–Z lower-cased. Anything else
// goes through ICU's UTS #46 nameToASCII with bidi and CONTEXTJ checks and non-transitional
// processing.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool plain = true;
  for (unsigned char c : domain) plain = plain && c < 0x80;
  if (plain && domain.find("xn--") == std::string::npos && domain.find("XN--") == std::string::npos &&
      domain.find("xN--") == std::string::npos && domain.find("Xn--") == std::string::npos) {
    std::string out = domain;
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                    UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                &status);
  if (U_FAILURE(status)) return std::nullopt;
  // If the result does not fit this buffer, ICU reports an overflow status and the host is
  // refused.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  if (U_FAILURE(status)) return std::nullopt;
  // Hyphen placement and DNS lengths are not checked by the URL rules.
  const uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
                           UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                           UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  // Any IDNA error outside the ignored set refuses the host.
  if ((info.errors & ~ignored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> parse_url_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto addr = parse_ipv6(input.substr(1, input.size() - 2));
    if (!addr) return std::nullopt;
    return serialize_ipv6(*addr);
  }
  std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (unsigned char c : *ascii)
    if (forbidden_domain_byte(c)) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace vyr::net
