/*
 * Thin wrappers over the common utf8 helpers, plus ASCII case routines and preview helpers that
 * walk text one scalar at a time with next_scalar. collapse_white_space and char_count_prefix rely
 * on next_scalar advancing by one byte over an invalid sequence. Because of that, they never stall
 * and they cut only at scalar boundaries.
 */
#include "libs/mail-core/text/unicode_text.hpp"

#include "libs/common/utf8.hpp"

namespace vyr::mailtext {

char32_t next_scalar(std::string_view s, std::size_t& pos) { return utf8::next_or_replacement(s, pos); }

void append_utf8(std::string& out, char32_t c) { utf8::append(out, c); }

bool is_white_space(char32_t c) { return utf8::is_white_space(c); }

bool is_valid_utf8(std::string_view s) { return utf8::is_valid(s); }

std::string to_valid_utf8(std::string_view s) { return utf8::replace_invalid(s); }

std::string to_lower_full(std::string_view s) {
  // Any byte at or above 0x80 sends the text to full Unicode lower-casing. Pure ASCII gets the
  // same result from the cheaper ascii_lower.
  for (unsigned char c : s) {
    if (c >= 0x80) return utf8::to_lower(s);
  }
  return ascii_lower(s);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Adding 32 maps 'A' to 'a'. Bytes above 0x7F fall outside the range and are left untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

static inline char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

std::size_t ifind_ascii(std::string_view hay, std::string_view needle, std::size_t from) {
  // An empty needle matches at from. For "abc", from 3 gives 3 and from 4 gives npos.
  if (needle.empty()) return from <= hay.size() ? from : std::string_view::npos;
  if (needle.size() > hay.size()) return std::string_view::npos;
  // The loop bound keeps every hay[i + k] in range, and a from past the end runs no iterations.
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    if (lower_ascii(hay[i]) != lower_ascii(needle[0])) continue;
    std::size_t k = 1;
    while (k < needle.size() && lower_ascii(hay[i + k]) == lower_ascii(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

std::string collapse_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_blank = false;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t c = next_scalar(s, i);
    if (is_white_space(c)) {
      // A blank is set only after some output and written only before the next non-space. Leading
      // and trailing white space vanish, so "  a \t b " becomes "a b".
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) {
      out.push_back(' ');
      pending_blank = false;
    }
    // A one-byte advance with U+FFFD means an invalid byte; the encoded replacement is written
    // instead of that byte, so the output is valid UTF-8. A real U+FFFD in the input spans three
    // bytes and is copied as is.
    if (c == 0xFFFD && i == start + 1) {
      append_utf8(out, 0xFFFD);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

std::string_view trim_white_space(std::string_view s) { return utf8::trim(s); }

std::string char_count_prefix(std::string_view s, std::size_t limit) {
  std::size_t i = 0;
  std::size_t count = 0;
  // A limit of 0 gives an empty string, and an invalid byte counts as one scalar.
  while (i < s.size() && count < limit) {
    next_scalar(s, i);
    ++count;
  }
  return std::string(s.substr(0, i));
}

}  // namespace vyr::mailtext
