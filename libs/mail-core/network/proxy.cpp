/*
 * Turns user text into a canonical HTTP proxy setting and keeps the process-wide setting behind a
 * reader-writer lock. normalize_proxy_url only validates and rewrites; nothing is stored until
 * set_network_proxy installs a value and bumps the generation. current_route hands out the config
 * and generation as one snapshot, so a pooled proxied session can compare its generation with
 * route_generation and tell that it was opened under an older setting.
 */
#include "libs/mail-core/network/proxy.hpp"

#include <mutex>
#include <shared_mutex>

#include "libs/common/utf8.hpp"
#include "libs/mail-core/network/url_host.hpp"

namespace vyr::net {
namespace {

// Guarded by lock; generation only grows, and it changes together with proxy under the exclusive
// lock.
struct ProxyState {
  std::shared_mutex lock;
  std::optional<ProxyConfig> proxy;
  std::uint64_t generation = 0;
};

// A function-local static is built thread-safely on first use, with no dependence on static
// initialisation order.
ProxyState& state() {
  static ProxyState s;
  return s;
}

IoError invalid() { return IoError::make(IoErrorKind::InvalidInput, std::string(kProxyUrlInvalid)); }

}  // namespace

// Strips repeatedly from both ends, e.g. "[[::1]]" with '[' and ']' gives "::1"; the same
// characters inside the text are kept.
std::string trim_chars(std::string_view text, char a, char b) {
  while (!text.empty() && (text.front() == a || text.front() == b)) text.remove_prefix(1);
  while (!text.empty() && (text.back() == a || text.back() == b)) text.remove_suffix(1);
  return std::string(text);
}

std::expected<std::optional<ProxyConfig>, IoError> normalize_proxy_url(std::string_view text) {
  std::string_view t = utf8::trim(text);
  if (t.empty()) return std::optional<ProxyConfig>{};
  constexpr std::string_view scheme = "http://";
  if (!t.starts_with(scheme) || t.size() == scheme.size()) return std::unexpected(invalid());
  std::string_view authority = t.substr(scheme.size());
  if (authority.ends_with('/')) authority.remove_suffix(1);
  if (authority.empty()) return std::unexpected(invalid());
  for (unsigned char c : authority) {
    // No credentials, path, control character or space. A "?" or "#" would start a query or
    // fragment, which a proxy URL may not have (not even an empty one).
    if (c == '/' || c == '@' || c == '\\' || c == '?' || c == '#' || c <= 0x20 || c == 0x7F)
      return std::unexpected(invalid());
  }
  // Split host and port at the first colon outside brackets.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  // Brackets shield IPv6 colons: in "[::1]:3128" the split lands at index 5.
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    else if (authority[i] == ']') in_brackets = false;
    else if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host_text = authority.substr(0, colon);
  std::optional<std::uint32_t> port;
  if (colon != std::string_view::npos) {
    std::string_view port_text = authority.substr(colon + 1);
    // A colon with no digits after it, as in "h:", leaves the port unset, which means 80.
    if (!port_text.empty()) {
      std::uint32_t v = 0;
      for (char c : port_text) {
        if (c < '0' || c > '9') return std::unexpected(invalid());
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so the value never exceeds 655359 and cannot wrap; "65536"
        // fails at its fifth digit.
        if (v > 65535) return std::unexpected(invalid());
      }
      port = v;
    }
  }
  auto host = parse_url_host(host_text);
  // Host syntax is left to parse_url_host; any rejection there yields the same fixed InvalidInput
  // message.
  if (!host) return std::unexpected(invalid());
  if (port && *port == 0) return std::unexpected(invalid());
  if (port && *port == 80) port.reset();

  ProxyConfig cfg;
  cfg.url = "http://" + *host + (port ? ":" + std::to_string(*port) : std::string()) + "/";
  // Brackets are stripped from the host field only; the URL keeps the host as parsed.
  cfg.host = trim_chars(*host, '[', ']');
  cfg.port = static_cast<std::uint16_t>(port.value_or(80));
  return std::optional<ProxyConfig>{std::move(cfg)};
}

void set_network_proxy(std::optional<ProxyConfig> config) {
  auto& s = state();
  std::unique_lock guard(s.lock);
  if (s.proxy == config) return;  // both none, or the same setting: open sessions stay valid
  s.proxy = std::move(config);
  // Any real change, including to or from no proxy, advances the generation by one.
  ++s.generation;
}

MailResult<NetworkRoute> current_route(bool use_proxy) {
  // A direct route is built without taking the lock and carries generation 0.
  if (!use_proxy) return NetworkRoute::direct();
  auto& s = state();
  std::shared_lock guard(s.lock);
  if (!s.proxy) return std::unexpected(MailError::MailProxyNotConfigured());
  // Config and generation are read under one shared lock, so they always belong together.
  return NetworkRoute{s.proxy, s.generation};
}

std::uint64_t route_generation() {
  auto& s = state();
  std::shared_lock guard(s.lock);
  return s.generation;
}

std::optional<ProxyConfig> current_proxy() {
  auto& s = state();
  std::shared_lock guard(s.lock);
  return s.proxy;
}

}  // namespace vyr::net
