// Escaping for the HTML5 serialization of text and attribute values.
#pragma once

#include <string>
#include <string_view>

namespace vyr::html {

// Text content: "&", "<", ">" and U+00A0 become character references.
void append_escaped_text(std::string& out, std::string_view text);
// Attribute value (written between quotation marks): "&", '"' and U+00A0.
void append_escaped_attribute(std::string& out, std::string_view value);

}  // namespace vyr::html
