/*
 * Splits a package URL into scheme, user info, host, port, path, query and fragment, and joins
 * them back into text. Parsing cuts the fragment and then the query off the right, takes the path
 * from the first slash, and then separates user info and port out of the authority. The host check
 * is left to net::parse_url_host. A port equal to the scheme's default is not stored, so text()
 * leaves it out and effective_port() supplies it again.
 */
#include "app/update/package_url.hpp"

#include "libs/mail-core/network/url_host.hpp"

namespace vyr::update {
namespace {

// Zero for any scheme other than http and https.
std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return 0;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::uint16_t PackageUrl::effective_port() const { return port ? *port : default_port(scheme); }

// A password is written even when the username is empty, as ":pw@".
std::string PackageUrl::text() const {
  std::string out = scheme + "://";
  if (!username.empty() || password) {
    out += username;
    if (password) out += ":" + *password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<PackageUrl> parse_package_url(std::string_view text) {
  // No control characters, spaces or backslashes anywhere: such a text is not taken apart.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F || c == '\\') return std::nullopt;
  }
  PackageUrl u;
  std::size_t colon = text.find(':');
  // The scheme must be non-empty and start with a letter.
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  for (char c : text.substr(0, colon)) {
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
    // Lowercased, so "HTTPS" is stored as "https".
    u.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);

  // The fragment is cut first, so a '?' inside it stays part of the fragment.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // A URL with no path gets "/".
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));

  // The last '@' ends the user info; the first ':' inside it starts the password, so a password
  // may contain ':'.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    std::size_t c = info.find(':');
    u.username = std::string(info.substr(0, c));
    if (c != std::string_view::npos) u.password = std::string(info.substr(c + 1));
    authority = authority.substr(at + 1);
  }
  std::size_t port_colon = std::string_view::npos;
  bool in_brackets = false;
  // Colons inside brackets belong to an IPv6 host; the last colon outside them starts the port.
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    else if (authority[i] == ']') in_brackets = false;
    else if (authority[i] == ':' && !in_brackets) port_colon = i;
  }
  std::string_view host_text = authority.substr(0, port_colon);
  if (port_colon != std::string_view::npos) {
    std::string_view port_text = authority.substr(port_colon + 1);
    // An empty port, as in "host:", is accepted and leaves no port.
    if (!port_text.empty()) {
      std::uint32_t v = 0;
      for (char c : port_text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after every digit, so "65536" is refused before v could overflow.
        if (v > 65535) return std::nullopt;
      }
      u.explicit_port = true;
      if (v != default_port(u.scheme)) u.port = static_cast<std::uint16_t>(v);
    }
  }
  if (host_text.empty()) return std::nullopt;
  auto host = net::parse_url_host(host_text);
  if (!host) return std::nullopt;
  u.host = std::move(*host);
  return u;
}

}  // namespace vyr::update
