// Text helpers shared by the core: White_Space classification, blank tests, trims and line splits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::core {

// The White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes one scalar value at `pos` and advances it. Malformed bytes decode as U+FFFD, one byte
// at a time, so every input makes progress.
char32_t next_scalar(std::string_view text, std::size_t& pos);

bool is_valid_utf8(std::string_view text);

// True when the text holds at least one character that is not Unicode white space.
bool has_visible_text(std::string_view text);

// The text without Unicode white space at either end.
std::string_view trim_unicode(std::string_view text);

// The lines of a text split at LF, each without a CR before its LF; the piece after the last LF
// (empty when the text ends with one) is the last line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace vyr::core
