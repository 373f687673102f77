/*
 * Settles the account service's origin. The environment value is used only when it is valid UTF-8;
 * otherwise the production origin is used. parse_url splits the chosen text into UrlParts.
 * settle_account_origin then requires HTTPS, or HTTP on a loopback host, with no credentials,
 * query or fragment and a bare "/" path. It rebuilds the text with scheme and host lower-cased and
 * the default port dropped, and accepts it only when it equals the production origin exactly.
 */
#include "app/setup/account_origin.hpp"

#include <cctype>

namespace vyr {
namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: below 0x80 one byte, 110xxxxx two, 1110xxxx three,
    // 11110xxx four; any other lead byte, a stray continuation byte among them, gives 0 and fails.
    // For example 0xE2 >> 4 is 14, so three bytes, and each of the next two must be 10xxxxxx.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The parts of an absolute URL this check needs, by the WHATWG rules for special schemes in the
// cases that matter here; anything that is no URL gives nothing.
struct UrlParts {
  std::string scheme;
  bool has_user = false;
  bool has_password = false;
  std::string host;
  std::string port;  // empty when absent or the scheme's default
  std::string path;
  bool has_query = false;
  bool has_fragment = false;
};

// Gives nothing for text with no scheme or a malformed scheme, an unclosed bracket, a port that is
// not digits or exceeds 65535, a special scheme with an empty host, or a host holding a space, a
// control character or one of the listed signs.
std::optional<UrlParts> parse_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces are stripped by URL parsing.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme = lower(text.substr(0, colon));
  // colon is above 0 here, so scheme has at least one character to test.
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  UrlParts u;
  u.scheme = scheme;
  std::string_view rest = text.substr(colon + 1);
  bool special = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
  if (!special) {
    // Opaque or non-special URL: no host of the kind required here.
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
    } else {
      // A non-special URL without "//" returns with an empty host, which settle_account_origin
      // refuses.
      u.path = std::string(rest);
      return u;
    }
  } else {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  }
  auto end = rest.find_first_of(special ? "/\\?#" : "/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // The last "@" ends the credentials: in "a@b@host" the user part is "a@b" and the host is
  // "host".
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view cred = authority.substr(0, at);
    auto c2 = cred.find(':');
    u.has_user = !cred.substr(0, c2).empty();
    // A password counts only when text follows the colon: "u:@h" has a user and no password.
    u.has_password = c2 != std::string_view::npos && c2 + 1 < cred.size();
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  // A bracketed host keeps its brackets, which is why the loopback test compares with "[::1]";
  // whatever follows "]" must be empty or a colon with digits.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && port.front() != ':') return std::nullopt;
    if (port.size() > 1) {
      for (char c : port.substr(1)) if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      // Six characters is the colon plus five digits, so stoul only ever sees up to five digits.
      if (port.size() > 6 || std::stoul(std::string(port.substr(1))) > 65535) return std::nullopt;
      u.port = std::string(port.substr(1));
    }
  } else {
    auto pc = host.rfind(':');
    if (pc != std::string_view::npos) {
      std::string_view port = host.substr(pc + 1);
      for (char c : port) if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      // A colon with nothing after it ("host:") leaves the port empty and is accepted.
      if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) return std::nullopt;
      u.port = std::string(port);
      host = host.substr(0, pc);
    }
  }
  if (special && host.empty()) return std::nullopt;
  for (char c : host) {
    unsigned char uc = static_cast<unsigned char>(c);
    if (uc <= 0x20 || c == '<' || c == '>' || c == '^' || c == '|' || c == '%' || c == '\\') return std::nullopt;
  }
  u.host = lower(host);
  if (!u.port.empty()) {
    // Re-serialising the number drops leading zeros: "0443" becomes "443", and for https it is
    // then cleared as the default.
    unsigned long p = std::stoul(u.port);
    u.port = std::to_string(p);
    if ((scheme == "https" && p == 443) || (scheme == "http" && p == 80)) u.port.clear();
  }
  auto q = tail.find('?');
  auto f = tail.find('#');
  u.has_fragment = f != std::string_view::npos;
  u.has_query = q != std::string_view::npos && (f == std::string_view::npos || q < f);
  // npos is the largest size_t, so min picks whichever of "?" and "#" comes first, or npos when
  // neither occurs.
  auto path_end = std::min(q, f);
  u.path = std::string(tail.substr(0, path_end));
  if (special && u.path.empty()) u.path = "/";
  return u;
}

}  // namespace

std::expected<std::string, std::string> settle_account_origin(std::optional<std::string_view> env_value,
                                                              std::string_view production_origin) {
  std::string_view candidate = production_origin;
  // An unset variable, or one that is not valid UTF-8, leaves the production origin as the
  // candidate.
  if (env_value && valid_utf8(*env_value)) candidate = *env_value;
  auto url = parse_url(candidate);
  if (!url) return std::unexpected(std::string("Account API origin is required"));
  bool loopback = url->host == "localhost" || url->host == "127.0.0.1" || url->host == "[::1]";
  bool scheme_ok = url->scheme == "https" || (url->scheme == "http" && loopback);
  if (!scheme_ok || url->host.empty() || url->has_user || url->has_password || url->path != "/" ||
      url->has_query || url->has_fragment) {
    return std::unexpected(std::string("Account API must be an HTTPS origin (HTTP is allowed on loopback only)"));
  }
  // The URL's own serialisation (scheme and host lower-cased, default port dropped).
  std::string trimmed = url->scheme + "://" + url->host + (url->port.empty() ? "" : ":" + url->port) + url->path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  // The comparison is byte for byte, so even the production origin passes only when it is already
  // written lower-cased, without a default port and without a trailing slash.
  if (trimmed != production_origin) {
    return std::unexpected(std::string("Production build requires the approved production API"));
  }
  return trimmed;
}

}  // namespace vyr
