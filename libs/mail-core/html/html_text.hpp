// One-line plain text of an HTML body: tags cut out by a bracket counter, a handful of character
// references decoded, white space collapsed. It knows no element names.
#pragma once

#include <string>
#include <string_view>

namespace vyr::html {

std::string html_to_text(std::string_view html);

}  // namespace vyr::html
