#include "libs/mail-core/network/proxy.hpp"

#include <mutex>
#include <shared_mutex>

#include "libs/mail-core/network/url_host.hpp"

namespace vyr::net {
namespace {

struct ProxyState {
  std::shared_mutex lock;
  std::optional<ProxyConfig> proxy;
  std::uint64_t generation = 0;
};

ProxyState& state() {
  static ProxyState s;
  return s;
}

// Decodes one UTF-8 scalar at s[i]; returns its length (0 when invalid).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n = (c >= 0xF0 && c <= 0xF4) ? 4 : (c >= 0xE0) && c < 0xF0 ? 3 : (c >= 0xC2 && c < 0xE0) ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

IoError invalid() { return IoError::make(IoErrorKind::InvalidInput, std::string(kProxyUrlInvalid)); }

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  // Leading.
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    std::size_t n = decode_utf8(text, i, cp);
    if (n == 0 || !is_white_space(cp)) break;
    i += n;
  }
  text.remove_prefix(i);
  // Trailing: walk back to the start of each final scalar.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
    char32_t cp;
    std::size_t n = decode_utf8(text, start, cp);
    if (n == 0 || start + n != text.size() || !is_white_space(cp)) break;
    text.remove_suffix(n);
  }
  return text;
}

std::string trim_chars(std::string_view text, char a, char b) {
  while (!text.empty() && (text.front() == a || text.front() == b)) text.remove_prefix(1);
  while (!text.empty() && (text.back() == a || text.back() == b)) text.remove_suffix(1);
  return std::string(text);
}

std::expected<std::optional<ProxyConfig>, IoError> normalize_proxy_url(std::string_view text) {
  std::string_view t = trim_unicode_whitespace(text);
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
    if (!port_text.empty()) {
      std::uint32_t v = 0;
      for (char c : port_text) {
        if (c < '0' || c > '9') return std::unexpected(invalid());
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        if (v > 65535) return std::unexpected(invalid());
      }
      port = v;
    }
  }
  auto host = parse_url_host(host_text);
  if (!host) return std::unexpected(invalid());
  if (port && *port == 0) return std::unexpected(invalid());
  if (port && *port == 80) port.reset();

  ProxyConfig cfg;
  cfg.url = "http://" + *host + (port ? ":" + std::to_string(*port) : std::string()) + "/";
  cfg.host = trim_chars(*host, '[', ']');
  cfg.port = static_cast<std::uint16_t>(port.value_or(80));
  return std::optional<ProxyConfig>{std::move(cfg)};
}

void set_network_proxy(std::optional<ProxyConfig> config) {
  auto& s = state();
  std::unique_lock guard(s.lock);
  if (s.proxy == config) return;  // both none, or the same setting: open sessions stay valid
  s.proxy = std::move(config);
  ++s.generation;
}

MailResult<NetworkRoute> current_route(bool use_proxy) {
  if (!use_proxy) return NetworkRoute::direct();
  auto& s = state();
  std::shared_lock guard(s.lock);
  if (!s.proxy) return std::unexpected(MailError::MailProxyNotConfigured());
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
