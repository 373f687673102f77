// Small readers of the account service's replies, shared by the account module's files.
#pragma once

#include <string>
#include <string_view>

#include "libs/common/json.hpp"
#include "libs/common/utf8.hpp"

namespace vyr::ai::reply {

// Empty after trimming white space.
inline bool blank(std::string_view s) { return utf8::trim(s).empty(); }

// The member when `v` is an object holding it as a string, else null.
inline const std::string* string_member(const json::Value& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it != v.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace vyr::ai::reply
