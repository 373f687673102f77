// Small text helpers shared by the calendar reader.
#pragma once

#include <string>
#include <string_view>

#include "libs/common/ascii.hpp"
#include "libs/common/utf8.hpp"

namespace vyr::ics::detail {

// Changes only ASCII a-z. Every other byte is copied unchanged, UTF-8 sequences included.
inline std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

inline std::string_view trim(std::string_view s) { return vyr::utf8::trim(s); }

// Empty input gives false, so an empty field never counts as a number.
inline bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace vyr::ics::detail
