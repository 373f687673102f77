// The payload of "deep-link://new-url": a JSON array of absolute URL texts.
#pragma once

#include <string_view>

namespace vyr {

// True when `payload` is a JSON array whose every element is a text holding an absolute URL
// (a scheme, then ":").
bool is_deep_link_payload(std::string_view payload);

}  // namespace vyr
