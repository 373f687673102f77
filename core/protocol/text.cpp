/*
 * Splits text into lines without copying: each piece views the caller's buffer, which must outlive
 * the returned vector.
 */
#include "core/protocol/text.hpp"

namespace vyr::core {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Also applies to the final piece. Only one CR is dropped, so "a\r\r\n" yields "a\r".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // An empty text yields one empty line, and "a\n" yields "a" and "".
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace vyr::core
