// Checks that a provider origin is already in the canonical form a WHATWG URL parser would give
// back: lower-case http(s) scheme, canonical host, no default port, no credentials, nothing but
// slashes after the authority.
#pragma once

#include <string_view>

namespace vyr::core {

bool is_canonical_http_origin(std::string_view text);

}  // namespace vyr::core
