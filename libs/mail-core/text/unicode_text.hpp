// Unicode text helpers of the mail-content code (UTF-8 in, UTF-8 out): scalar decoding with
// replacement of invalid sequences, the White_Space property, full lower-casing and the small
// cut-and-collapse routines used for previews.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vyr::mailtext {

// Decodes one scalar value at `pos` (advancing it). Invalid or truncated sequences give U+FFFD and
// advance by one byte, as a lenient UTF-8 reader does.
char32_t next_scalar(std::string_view s, std::size_t& pos);

// Appends the UTF-8 encoding of `c` (surrogates and out-of-range values become U+FFFD).
void append_utf8(std::string& out, char32_t c);

// Unicode White_Space (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);

// The text with every invalid UTF-8 sequence replaced by U+FFFD (a copy when it is already valid).
std::string to_valid_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s);

// Full Unicode lower-casing (root locale; final sigma handled in context).
std::string to_lower_full(std::string_view s);

// ASCII-only lower-casing.
std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
// Position of `needle` in `hay` compared ASCII case-insensitively, or npos.
std::size_t ifind_ascii(std::string_view hay, std::string_view needle, std::size_t from = 0);

// Splits at White_Space and joins the non-empty pieces with one blank.
std::string collapse_white_space(std::string_view s);

// Trims White_Space at both ends.
std::string_view trim_white_space(std::string_view s);

// The first `limit` scalar values of `s` (all of it when shorter); never splits a character.
std::string char_count_prefix(std::string_view s, std::size_t limit);

}  // namespace vyr::mailtext
