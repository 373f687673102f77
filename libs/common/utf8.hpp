// UTF-8 text helpers.
//
// Validity follows the Unicode standard (no overlong forms, no surrogates, nothing above U+10FFFF).
// Where invalid input is tolerated, each maximal ill-formed subpart counts as one U+FFFD (the same
// rule as `replace_invalid`). Case mapping and the White_Space property come from ICU; lower-casing is
// the full, locale-independent mapping ("ẞ" -> "ß", "İ" -> "i̇", final sigma -> "ς").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vyr::utf8 {

bool is_valid(std::string_view text);

// Each ill-formed sequence replaced by U+FFFD; valid text comes back unchanged.
std::string replace_invalid(std::string_view text);

// Number of Unicode scalar values (ill-formed subparts count one each).
std::size_t scalar_count(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that is valid UTF-8 (never splits a character;
// stops before the first ill-formed sequence).
std::string_view cut_bytes(std::string_view text, std::size_t max_bytes);

// The first `max_scalars` scalar values (stops before the first ill-formed sequence).
std::string_view cut_scalars(std::string_view text, std::size_t max_scalars);

// Full Unicode lower-casing (ill-formed input is replaced first).
std::string to_lower(std::string_view text);

// The Unicode White_Space property (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);

// `text` without leading and trailing White_Space characters.
std::string_view trim(std::string_view text);

// Decodes the scalar at `pos` and advances `pos` past it; an ill-formed subpart gives nullopt and
// advances past that subpart (at least one byte). `pos` must be below text.size().
std::optional<char32_t> next(std::string_view text, std::size_t& pos);

// Decodes the scalar at `pos` and advances `pos` past it, as a lenient reader does: an ill-formed
// byte gives U+FFFD and advances one byte only, so every byte of a broken sequence counts once.
// `pos` must be below text.size().
char32_t next_or_replacement(std::string_view text, std::size_t& pos);

// True when the text is empty or holds only White_Space characters (an ill-formed byte is not
// white space).
bool is_blank(std::string_view text);

// Appends the UTF-8 form of a scalar value (surrogates and values above U+10FFFF become U+FFFD).
void append(std::string& out, char32_t c);

}  // namespace vyr::utf8
