// Remote images of composed mail: the HTML is sanitized with the base configuration and every image
// whose address is not a "cid:" reference to a part of the message is taken out of service (src
// moves to data-remote-src, the tag gets data-remote-blocked="1").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vyr::html {

// Sanitized HTML with every non-cid image blocked. The decision is taken on the parsed src value
// of each img element, never on the text of the tag.
std::string block_remote_images(std::string_view html);

// The tag text without its first src attribute written with `"` (else with `'`); the blank before
// src stays. The tag is returned unchanged when it has no such attribute.
std::string strip_src_attribute(std::string_view tag);

// Byte range of the first `src=<quote>...<quote>` (src compared ASCII case-insensitively): from the
// "s" to just after the closing quote. Absent when there is none or it is never closed.
std::optional<std::pair<std::size_t, std::size_t>> find_src_attribute(std::string_view tag, char quote);

}  // namespace vyr::html
