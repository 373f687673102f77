// Line splitting for the core's text protocols. UTF-8 decoding, White_Space and trims come from
// libs/common/utf8.hpp.
#pragma once

#include <string_view>
#include <vector>

namespace vyr::core {

// The lines of a text split at LF, each without a CR before its LF; the piece after the last LF
// (empty when the text ends with one) is the last line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace vyr::core
