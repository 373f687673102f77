/*
 * Implements the UTF-8 helpers on one private decoder, decode, which checks a single sequence
 * against the Unicode table of well-formed byte ranges and returns either its length or, negated,
 * the length of its maximal ill-formed subpart. The public scanners walk the text with it and
 * differ in what they do with a negative result: stop, replace, count one, or skip. Lower-casing
 * and the White_Space property are taken from ICU.
 */
#include "libs/common/utf8.hpp"

#include <memory>

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

namespace vyr::utf8 {
namespace {

// Length of the well-formed sequence starting at text[pos] (value in `cp`), or the negated length of
// its maximal ill-formed subpart.
int decode(std::string_view text, std::size_t pos, char32_t& cp) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t n = text.size() - pos;
  // The lead byte is read unchecked, so pos must be below text.size(); every caller keeps to that.
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  int len;
  // lo and hi bound the first continuation byte only: the E0, ED, F0 and F4 leads narrow it to
  // rule out overlong forms, surrogates and values above U+10FFFF, and the loop widens it back to
  // 80..BF for later bytes.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, F5..FF and a lone continuation byte start no sequence, so the subpart is that one
    // byte.
    return -1;
  }
  for (int i = 1; i < len; ++i) {
    // Returning -i makes the lead plus the i-1 good continuation bytes one subpart: E2 82 followed
    // by 'A' gives -2, leaving 'A' for the next step.
    if (static_cast<std::size_t>(i) >= n) return -i;
    unsigned char b = byte(pos + i);
    if (b < lo || b > hi) return -i;
    lo = 0x80;
    hi = 0xBF;
    cp = cp << 6 | (b & 0x3F);
  }
  return len;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

bool is_valid(std::string_view text) {
  std::size_t i = 0;
  char32_t cp;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    int len = decode(text, i, cp);
    if (len < 0) return false;
    i += static_cast<std::size_t>(len);
  }
  return true;
}

std::string replace_invalid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  char32_t cp;
  while (i < text.size()) {
    int len = decode(text, i, cp);
    // Each subpart, however many bytes, becomes a single replacement, so E2 82 'A' turns into one
    // replacement followed by 'A'.
    if (len > 0) {
      out.append(text.substr(i, static_cast<std::size_t>(len)));
      i += static_cast<std::size_t>(len);
    } else {
      out.append(kReplacement);
      i += static_cast<std::size_t>(-len);
    }
  }
  return out;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0, i = 0;
  char32_t cp;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
    } else {
      int len = decode(text, i, cp);
      // An ill-formed subpart advances past its full length and is counted once, as
      // replace_invalid would count it.
      i += static_cast<std::size_t>(len > 0 ? len : -len);
    }
    ++count;
  }
  return count;
}

std::string_view cut_bytes(std::string_view text, std::size_t max_bytes) {
  std::size_t i = 0;
  char32_t cp;
  while (i < text.size()) {
    int len = decode(text, i, cp);
    // A sequence that would end past max_bytes stops the cut: "aé" (three bytes) with max_bytes 2
    // gives "a".
    if (len < 0 || i + static_cast<std::size_t>(len) > max_bytes) break;
    i += static_cast<std::size_t>(len);
  }
  return text.substr(0, i);
}

std::string_view cut_scalars(std::string_view text, std::size_t max_scalars) {
  std::size_t i = 0, count = 0;
  char32_t cp;
  while (i < text.size() && count < max_scalars) {
    int len = decode(text, i, cp);
    // Fewer than max_scalars come back when an ill-formed sequence is met first.
    if (len < 0) break;
    i += static_cast<std::size_t>(len);
    ++count;
  }
  return text.substr(0, i);
}

std::string to_lower(std::string_view text) {
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  // Pure ASCII text is lowered byte by byte without opening an ICU case map.
  if (ascii) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  std::string src = replace_invalid(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  // If ICU cannot open a case map, the repaired text is returned unlowered.
  if (U_FAILURE(status)) return src;
  // The first buffer allows for growth by half plus 16 bytes; on overflow ICU reports the needed
  // length, the buffer takes that size and the call runs once more; any other failure returns the
  // repaired text unlowered.
  std::string out(src.size() + src.size() / 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), src.data(),
                                     static_cast<int32_t>(src.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) return src;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return src;
}

bool is_white_space(char32_t c) {
  // Values above U+10FFFF are answered here so they never reach ICU as a UChar32.
  return c <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  char32_t cp;
  while (begin < text.size()) {
    int len = decode(text, begin, cp);
    if (len < 0 || !is_white_space(cp)) break;
    begin += static_cast<std::size_t>(len);
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    int len = decode(text, start, cp);
    // The sequence found must end exactly at `end`; a broken trailing sequence stops trimming, as
    // an ill-formed byte does at the front.
    if (len < 0 || start + static_cast<std::size_t>(len) != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<char32_t> next(std::string_view text, std::size_t& pos) {
  char32_t cp = 0;
  int len = decode(text, pos, cp);
  if (len < 0) {
    // Unlike next_or_replacement, the whole subpart is skipped at once.
    pos += static_cast<std::size_t>(-len);
    return std::nullopt;
  }
  pos += static_cast<std::size_t>(len);
  return cp;
}

char32_t next_or_replacement(std::string_view text, std::size_t& pos) {
  char32_t cp = 0;
  int len = decode(text, pos, cp);
  if (len < 0) {
    // One byte at a time, so E2 82 'A' yields two U+FFFD and then 'A'.
    ++pos;
    return 0xFFFD;
  }
  pos += static_cast<std::size_t>(len);
  return cp;
}

bool is_blank(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Empty text returns true; U+FFFD is not White_Space, so any ill-formed byte makes the text
    // not blank.
    if (!is_white_space(next_or_replacement(text, pos))) return false;
  }
  return true;
}

void append(std::string& out, char32_t c) {
  // The encoded length follows the value's range: U+00E9 takes the two-byte branch and becomes C3
  // A9.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | c >> 6));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | c >> 12));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | c >> 18));
    out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace vyr::utf8
