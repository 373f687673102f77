/*
 * Requires a JSON array of texts, each with a scheme before its first colon: a letter, then
 * letters, digits, "+", "-" or ".". An empty array passes; anything else fails.
 */
#include "app/setup/deep_link.hpp"

#include <cctype>

#include "libs/common/json.hpp"

namespace vyr {

bool is_deep_link_payload(std::string_view payload) {
  auto v = json::read(payload);
  if (!v || !v->is_array()) return false;
  for (const auto& e : *v) {
    if (!e.is_string()) return false;
    const auto& s = e.get_ref<const std::string&>();
    auto colon = s.find(':');
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (std::size_t i = 1; i < colon; ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
  }
  return true;
}

}  // namespace vyr
