// Absolute URLs of the update catalogue's package files: parsed into parts and written back in a
// normalised form (lower-case scheme, the host in its serialised form, a default port dropped,
// "/" for an empty path).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyr::update {

struct PackageUrl {
  std::string scheme;    // lower case
  std::string username;  // as given; empty when none
  std::optional<std::string> password;
  std::string host;      // serialised host
  std::optional<std::uint16_t> port;  // explicit non-default port; none for the scheme's default
  bool explicit_port = false;         // a port was written (even the default one)
  std::string path;                   // begins with "/"
  std::optional<std::string> query;   // without "?"
  std::optional<std::string> fragment;

  // The port in use: explicit, or the scheme's default (443 https, 80 http, 0 otherwise).
  std::uint16_t effective_port() const;
  std::string text() const;
};

std::optional<PackageUrl> parse_package_url(std::string_view text);

}  // namespace vyr::update
