// Synthetic marketing newsletters of a chosen size: a 20 KB style sheet in the head, nested layout
// tables with inline styles, tracked links, remote images, entities and mixed Latin/CJK text.
#pragma once

#include <cstddef>
#include <string>

namespace vyr::bench {

std::string make_stylesheet(std::size_t bytes, unsigned seed);
std::string make_newsletter(std::size_t html_bytes, std::size_t css_bytes, unsigned seed);
// The newsletter as a multipart/alternative message (plain text and HTML parts).
std::string make_newsletter_eml(const std::string& html, unsigned seed);

}  // namespace vyr::bench
