// Text helpers of the IMAP client.
#pragma once

#include <string>
#include <string_view>

namespace vyr::imap {

// Full Unicode lower-casing of a UTF-8 text (invalid sequences are kept as they are).
std::string lower_text(std::string_view text);
bool contains(std::string_view haystack, std::string_view needle);

}  // namespace vyr::imap
