// Host parsing of the standard URL rules for special schemes (http): percent-decoding, IDNA
// (UTS #46, non-transitional) to ASCII, forbidden code points, IPv4 in all its numeric forms and
// IPv6 literals, with their canonical serialisations.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vyr::net {

// The serialised host ("example.com", "10.0.0.1", "[::1]"), or none when the input is not a valid
// host. The input is the host part of an authority, brackets included for IPv6.
std::optional<std::string> parse_url_host(std::string_view input);

}  // namespace vyr::net
