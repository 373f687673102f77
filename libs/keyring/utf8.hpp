// UTF-8 checks used on secrets, names and the machine identifier.
#pragma once

#include <string_view>

namespace vyr::keyring {

bool is_valid_utf8(std::string_view s);
// Removes Unicode White_Space from both ends (input must be valid UTF-8).
std::string_view trim_white_space(std::string_view s);

}  // namespace vyr::keyring
