// Allow-list CSS sanitizer: keeps only rules, properties and values that its lists name and writes
// a compact copy of the source text of what it kept (no url(), no at-rules but @media).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vyr::css {

// The 90 property names a declaration may have.
extern const std::array<std::string_view, 90> CSS_ALLOWED_PROPERTIES;
// The 18 function names a value may call.
extern const std::array<std::string_view, 18> CSS_ALLOWED_FUNCTIONS;

// Nesting limit of parenthesis blocks and function calls in a value (the value itself is level 0).
inline constexpr int kMaxValueDepth = 16;

// The surviving rules of a style sheet, concatenated; empty when nothing survives.
std::string sanitize_stylesheet(std::string_view css);

// The surviving declarations of a declaration list (a style attribute), concatenated.
std::string sanitize_css_declarations(std::string_view declarations);

// The value's source text (trimmed) when every token passes; absent otherwise.
std::optional<std::string> check_css_value(std::string_view value, int depth = 0);

// The text (trimmed) when it may stand before a rule's block; absent otherwise.
std::optional<std::string> check_css_prelude(std::string_view text);

bool is_allowed_property(std::string_view lower_name);
bool is_allowed_function(std::string_view name);  // compared ASCII case-insensitively

}  // namespace vyr::css
