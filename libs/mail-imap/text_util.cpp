/*
 * Lower-cases text, converting pure ASCII byte by byte and sending anything with a byte at or
 * above 0x80 through ICU in the root locale, and tests for a substring.
 */
#include "libs/mail-imap/text_util.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace vyr::imap {

std::string lower_text(std::string_view text) {
  bool ascii = true;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) { ascii = false; break; }
  if (ascii) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // Non-ASCII text is converted from UTF-8 to UTF-16 and back, so the case mapping does not depend
  // on the process locale.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace vyr::imap
