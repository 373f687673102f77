// The string formats that tool-argument schemas assert ("format" keyword).
#pragma once

#include <optional>
#include <string_view>

namespace vyr::core {

// Whether `value` has the named format; nothing when the name is not a known format (such a
// "format" is an annotation only).
std::optional<bool> check_string_format(std::string_view format, std::string_view value);

}  // namespace vyr::core
