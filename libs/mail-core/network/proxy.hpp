// The process-wide HTTP CONNECT proxy setting and the route snapshots taken from it.
//
//   normalize_proxy_url(text)   -> optional<ProxyConfig> (none = no proxy) or IoError
//                                  (InvalidInput, "Enter an HTTP CONNECT proxy URL without credentials")
//   set_network_proxy(config)   installs a value; the generation grows by one only when it changes
//   current_route(use_proxy)    -> NetworkRoute snapshot, or MailError MailProxyNotConfigured
//   route_generation()          the current generation (pooled proxied sessions compare theirs)
//   trim_chars(text, a, b)      strips every leading/trailing a or b ("<", ">" around message ids)
//
// Connections are opened with connect_tcp(route, host, port) (connect.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "libs/mail-core/error/mail_error.hpp"
#include "libs/mail-core/network/io_error.hpp"

namespace vyr::net {

struct ProxyConfig {
  std::string url;   // serialised URL: "http://" host [":" port when not 80] "/"
  std::string host;  // normalised host, IPv6 without brackets
  std::uint16_t port = 80;
  bool operator==(const ProxyConfig&) const = default;
};

struct NetworkRoute {
  std::optional<ProxyConfig> proxy;  // none = direct
  std::uint64_t generation = 0;      // 0 for a direct route

  static NetworkRoute direct() { return {}; }
  bool is_direct() const { return !proxy.has_value(); }
};

inline constexpr std::string_view kProxyUrlInvalid = "Enter an HTTP CONNECT proxy URL without credentials";

std::expected<std::optional<ProxyConfig>, IoError> normalize_proxy_url(std::string_view text);

void set_network_proxy(std::optional<ProxyConfig> config);
MailResult<NetworkRoute> current_route(bool use_proxy);
std::uint64_t route_generation();
// The stored proxy (for display by the settings code).
std::optional<ProxyConfig> current_proxy();

std::string trim_chars(std::string_view text, char a, char b);

}  // namespace vyr::net
