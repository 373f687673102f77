#include "core/tools/url_origin.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <string>

namespace vyr::core {

namespace {

bool is_forbidden_domain_char(unsigned char c) {
  // Forbidden domain code points of the URL Standard, plus upper-case letters (the parser would
  // lower them) and "%" (it would decode them): all make the text non-canonical.
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@': case '[':
    case '\\': case ']': case '^': case '|': case '"': case '{': case '}': case '`':
      return true;
    default:
      break;
  }
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= 0x80) return true;  // non-ASCII hosts are serialised in their punycode form
  return false;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The parser treats a host whose last label is a number as IPv4; only the canonical dotted form
// serialises back to itself.
bool last_label_numeric(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  auto dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (all_digits(last)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
  }
  return false;
}

bool canonical_ipv4(std::string_view host) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    auto dot = host.find('.', start);
    std::string_view part = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!all_digits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    std::from_chars(part.data(), part.data() + part.size(), value);
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// The URL Standard's IPv6 serialisation: lower-case hex pieces, the first longest run of two or
// more zero pieces compressed to "::".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, pieces[i], 16);
    out.append(buf, r.ptr);
    if (i != 7) out += ':';
  }
  return out;
}

bool canonical_ipv6(std::string_view inner) {
  std::string text(inner);
  unsigned char bytes[16];
  if (inet_pton(AF_INET6, text.c_str(), bytes) != 1) return false;
  std::array<std::uint16_t, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  return serialize_ipv6(pieces) == inner;
}

}  // namespace

bool is_canonical_http_origin(std::string_view text) {
  std::string_view rest;
  std::string_view default_port;
  if (text.starts_with("https://")) {
    rest = text.substr(8);
    default_port = "443";
  } else if (text.starts_with("http://")) {
    rest = text.substr(7);
    default_port = "80";
  } else {
    return false;
  }
  // Only slashes may follow the authority.
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    for (char c : rest.substr(slash)) {
      if (c != '/') return false;
    }
  }
  if (authority.empty()) return false;

  std::string_view host, port;
  bool has_port = false;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
      has_port = true;
    }
    if (!canonical_ipv6(host.substr(1, host.size() - 2))) return false;
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      has_port = true;
    }
    if (host.empty()) return false;
    for (char c : host) {
      if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return false;
    }
    if (last_label_numeric(host) && !canonical_ipv4(host)) return false;
    // Empty labels other than a final one ("a..b", ".a") are refused by domain-to-ASCII.
    if (host.front() == '.' || host.find("..") != std::string_view::npos) return false;
  }
  if (has_port) {
    // An empty port is dropped by the parser; leading zeros and the default port are not canonical.
    if (!all_digits(port) || port.size() > 5 || (port.size() > 1 && port[0] == '0')) return false;
    int value = 0;
    std::from_chars(port.data(), port.data() + port.size(), value);
    if (value > 65535 || port == default_port) return false;
  }
  return true;
}

}  // namespace vyr::core
