/*
 * Validates UTF-8 and trims Unicode white space. Both rest on one strict decoder that returns the
 * byte length of a well-formed scalar, or zero.
 */
#include "libs/keyring/utf8.hpp"

namespace vyr::keyring {
namespace {

std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // Lead bytes C0, C1 and F5–FF get length 0, and so do stray continuation bytes; C0 and C1 could
  // only start overlong two-byte forms.
  std::size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c < 0xE0) ? 2 : (c >= 0xE0 && c < 0xF0) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? c : c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Refuses overlong three- and four-byte forms, surrogates and scalars above U+10FFFF. For
  // example, E2 80 80 decodes to U+2000 and passes.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

bool white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = decode(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    std::size_t n = decode(s, i, cp);
    // Stops at the first non-white or undecodable scalar, so malformed bytes are left in place
    // from there on.
    if (n == 0 || !white(cp)) break;
    i += n;
  }
  s.remove_prefix(i);
  while (!s.empty()) {
    // Steps back over at most three continuation bytes to the last scalar's lead byte. Trimming
    // ends unless those bytes decode to exactly the rest of the view.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    char32_t cp;
    std::size_t n = decode(s, start, cp);
    if (n == 0 || start + n != s.size() || !white(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace vyr::keyring
