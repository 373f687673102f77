#include "core/protocol/text.hpp"

namespace vyr::core {

char32_t next_scalar(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  auto cont = [&](std::size_t i) -> int {
    if (pos + i >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[pos + i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 >= 0) {
      pos += 2;
      return static_cast<char32_t>(((b0 & 0x1F) << 6) | c1);
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) {
      char32_t c = static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2);
      if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
        pos += 3;
        return c;
      }
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      char32_t c = static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3);
      if (c >= 0x10000 && c <= 0x10FFFF) {
        pos += 4;
        return c;
      }
    }
  }
  ++pos;
  return 0xFFFD;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
      ++pos;
      continue;
    }
    std::size_t before = pos;
    char32_t c = next_scalar(s, pos);
    // A genuine U+FFFD takes three bytes; the replacement for a bad byte advances by one.
    if (c == 0xFFFD && pos - before != 3) return false;
  }
  return true;
}

bool has_visible_text(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (!is_unicode_white_space(next_scalar(s, pos))) return true;
  }
  return false;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t pos = 0, first = s.size(), last = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    if (!is_unicode_white_space(next_scalar(s, pos))) {
      if (first == s.size()) first = start;
      last = pos;
    }
  }
  if (first == s.size()) return s.substr(0, 0);
  return s.substr(first, last - first);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace vyr::core
