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

// About 200 KB of one flat table of rows with inline styles, links, remote images and mixed
// Latin/CJK text: the big HTML message of the commands benchmark.
inline std::string make_table_html() {
  std::string html = "<html><head><style>p{color:#333}.x{margin:0}</style></head><body><table>";
  int i = 0;
  while (html.size() < 200 * 1024) {
    html += "<tr><td style=\"padding:4px;color:#123456\"><a href=\"https://example.com/item/" + std::to_string(i) +
            "\">Item " + std::to_string(i) + "</a><img src=\"https://img.example.com/" + std::to_string(i) +
            ".png\" width=\"32\"><p class=\"x\">项目进度 report line " + std::to_string(i) +
            " with <b>bold</b> and <i>italic</i> text.</p></td></tr>\n";
    ++i;
  }
  html += "</table></body></html>";
  return html;
}

}  // namespace vyr::bench
