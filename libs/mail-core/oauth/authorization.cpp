#include "libs/mail-core/oauth/authorization.hpp"

#include <map>

#include <openssl/evp.h>

#include "libs/mail-core/network/url_host.hpp"

namespace vyr::oauth {
namespace {

// The alphabet has 64 characters, so byte mod 64 maps exactly four byte values to each character,
// and a uniform byte gives a uniform character.
constexpr std::string_view kTokenAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";

MailError entropy_failure() { return MailError::Internal("secure random source unavailable"); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes to UTF-8 with every ill-formed sequence replaced by U+FFFD (one per maximal subpart).
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned char c = b(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t need = 0;
    // lo and hi bound only the first continuation byte. E0 needs A0 or more, which rules out
    // overlong forms, and F0 needs 90 or more for the same reason. ED allows at most 9F, which
    // rules out surrogates, and F4 at most 8F, which rules out values above U+10FFFF. Later
    // continuation bytes take 80–BF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // C0, C1, F5–FF and stray continuation bytes each become one U+FFFD.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < s.size()) {
      unsigned char d = b(j);
      unsigned char l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
      if (d < l || d > h) break;
      ++j;
      ++got;
    }
    // On a broken or cut-off sequence, the valid prefix is consumed and replaced by a single
    // U+FFFD, and the offending byte is read again next round. So E2 82 41 gives U+FFFD followed
    // by 'A'.
    if (got == need) out.append(s.substr(i, j - i));
    else out += "\xEF\xBF\xBD";
    i = j;
  }
  return out;
}

// application/x-www-form-urlencoded value decoding: "+" is a space, then percent escapes.
std::string form_decode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // '+' becomes a space before percent decoding, so "%2B" still yields a literal '+'. The
    // decoded bytes may be invalid UTF-8, which utf8_lossy repairs.
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return utf8_lossy(bytes);
}

// Keeps only what parse_loopback_callback checks. Path and port are parsed but not stored, and
// host stays empty for non-special schemes.
struct ParsedUrl {
  std::string scheme;
  std::string username;
  std::string password;
  std::string host;  // serialised
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Only these schemes get an authority and host parsed.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// The parts of an absolute URL that the callback check needs, under the standard URL rules.
std::optional<ParsedUrl> parse_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces are dropped; tabs and line breaks anywhere removed.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string s;
  s.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);

  ParsedUrl u;
  std::size_t i = 0;
  // The scheme must start with a letter and continue with letters, digits, '+', '-' or '.'. It is
  // lower-cased and must be followed by ':'.
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return std::nullopt;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '-' || s[i] == '.')) {
    u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(s[i]))));
    ++i;
  }
  if (i >= s.size() || s[i] != ':') return std::nullopt;
  ++i;
  std::string_view rest(s);
  rest.remove_prefix(i);
  // The fragment is cut off first, so a '?' after '#' belongs to the fragment. A present but empty
  // query, as in "x?", sets query to "".
  auto split_tail = [&](std::string_view tail) {
    auto hash = tail.find('#');
    if (hash != std::string_view::npos) {
      u.fragment = std::string(tail.substr(hash + 1));
      tail = tail.substr(0, hash);
    }
    auto q = tail.find('?');
    if (q != std::string_view::npos) u.query = std::string(tail.substr(q + 1));
  };
  if (!is_special(u.scheme)) {
    // Other schemes are valid URLs for this purpose; the caller refuses them by scheme.
    split_tail(rest);
    return u;
  }
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  // Backslashes count as slashes both in the skipped leading run and as the authority's end. The
  // authority stops at the first '/', '\', '?' or '#'.
  std::size_t end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    auto colon = userinfo.find(':');
    u.username = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) u.password = std::string(userinfo.substr(colon + 1));
    authority = authority.substr(at + 1);
  }
  std::size_t colon = std::string_view::npos;
  bool brackets = false;
  // The port colon is the first ':' outside brackets, so the colons of "[::1]:80" stay in the
  // host.
  for (std::size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') brackets = true;
    else if (authority[k] == ']') brackets = false;
    else if (authority[k] == ':' && !brackets) {
      colon = k;
      break;
    }
  }
  std::string_view host = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    // The port may be empty or decimal digits up to 65535. Its value is only validated, never
    // kept.
    std::uint32_t port = 0;
    for (char c : authority.substr(colon + 1)) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return std::nullopt;
    }
  }
  // An empty host fails here, because parse_url_host refuses empty input.
  auto parsed = net::parse_url_host(host);
  if (!parsed) return std::nullopt;
  u.host = *parsed;
  split_tail(tail);
  return u;
}

}  // namespace

OAuthProvider OAuthProvider::gmail(std::string_view client_id) {
  return OAuthProvider{std::string(kGmailAuthUrl),
                       std::string(kGmailTokenUrl),
                       std::string(client_id),
                       {std::string(kGmailMailScope), "email", "openid"},
                       std::nullopt,
                       "gmail"};
}

MailResult<std::string> random_token(std::size_t n, Entropy& entropy) {
  std::vector<std::byte> bytes(n);
  // No clock-seeded fallback: a predictable state or verifier would defeat the login's protection.
  if (!entropy.fill(bytes)) return std::unexpected(entropy_failure());
  std::string out(n, '\0');
  // Each byte picks one character by its low six bits.
  for (std::size_t i = 0; i < n; ++i) out[i] = kTokenAlphabet[std::to_integer<unsigned>(bytes[i]) % 64];
  return out;
}

std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Each three-byte group becomes four 6-bit characters; ten groups cover bytes 0–29 and give 40
  // characters.
  for (; i + 3 <= 32; i += 3) {
    unsigned v = (digest[i] << 16) | (digest[i + 1] << 8) | digest[i + 2];
    out += b64[(v >> 18) & 63];
    out += b64[(v >> 12) & 63];
    out += b64[(v >> 6) & 63];
    out += b64[v & 63];
  }
  // 32 = 30 + 2: two bytes left give three characters.
  unsigned v = (digest[30] << 16) | (digest[31] << 8);
  // The 16 remaining bits are padded with two zero bits to make three characters, and no '=' is
  // added, for 43 in total.
  out += b64[(v >> 18) & 63];
  out += b64[(v >> 12) & 63];
  out += b64[(v >> 6) & 63];
  return out;
}

MailResult<PkcePair> pkce_pair(Entropy& entropy) {
  // A 64-character verifier is within the 43 to 128 characters PKCE allows. The challenge is
  // computed before the verifier is moved into the pair.
  auto verifier = random_token(64, entropy);
  if (!verifier) return std::unexpected(verifier.error());
  PkcePair p;
  p.challenge = pkce_challenge(*verifier);
  p.verifier = std::move(*verifier);
  return p;
}

std::string form_urlencode(std::string_view bytes) {
  static const char* hexd = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (unsigned char c : bytes) {
    // Only unreserved characters stay literal. Space, '&', '=' and every non-ASCII byte are
    // escaped, so a value cannot alter the query's structure.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hexd[c >> 4]);
      out.push_back(hexd[c & 15]);
    }
  }
  return out;
}

std::string authorization_url(const OAuthProvider& provider, const PkcePair& pkce, std::string_view state,
                              std::string_view redirect_uri) {
  // Scopes are joined with single spaces and escaped as one value, so each separator arrives as
  // %20.
  std::string scopes;
  for (std::size_t i = 0; i < provider.scopes.size(); ++i) {
    if (i) scopes += ' ';
    scopes += provider.scopes[i];
  }
  std::string url = provider.auth_url;
  // auth_url must not already carry a query, because '?' is appended directly. Every value is
  // escaped except the method, which is inserted as stored.
  url += "?response_type=code&client_id=" + form_urlencode(provider.client_id);
  url += "&redirect_uri=" + form_urlencode(redirect_uri);
  url += "&scope=" + form_urlencode(scopes);
  url += "&state=" + form_urlencode(state);
  url += "&code_challenge=" + form_urlencode(pkce.challenge);
  url += "&code_challenge_method=" + pkce.method;
  // Fixed parameters asking for offline access and an explicit consent prompt.
  url += "&access_type=offline&prompt=consent";
  return url;
}

MailResult<std::string> parse_loopback_callback(std::string_view callback_url, std::string_view expected_state) {
  auto url = parse_url(callback_url);
  if (!url) return std::unexpected(MailError::InvalidArgument("invalid loopback URL"));
  if (url->scheme != "http" || url->host != "127.0.0.1" || !url->username.empty() || !url->password.empty() ||
      url->fragment)
    return std::unexpected(MailError::InvalidArgument("redirect must be 127.0.0.1 loopback without fragment"));
  std::map<std::string, std::string> params;
  if (url->query) {
    std::string_view q = *url->query;
    // Pairs are split on '&'. Empty pairs from "&&" or a trailing '&' are skipped, and a name
    // without '=' gets an empty value.
    while (!q.empty()) {
      auto amp = q.find('&');
      std::string_view pair = q.substr(0, amp);
      q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
      if (pair.empty()) continue;
      auto eq = pair.find('=');
      std::string name = form_decode(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
      // Names are compared after decoding, so "state" and "st%61te" count as duplicates. Any
      // repeated name fails rather than letting one copy win.
      if (!params.emplace(std::move(name), std::move(value)).second)
        return std::unexpected(MailError::Auth("duplicate callback parameter"));
    }
  }
  auto state = params.find("state");
  // State is checked before error and code, so a provider error is reported only when the state
  // matches. An empty state is refused even when expected_state is empty.
  if (state == params.end() || state->second.empty() || state->second != expected_state)
    return std::unexpected(MailError::Auth("state mismatch"));
  if (auto error = params.find("error"); error != params.end())
    return std::unexpected(MailError::Auth("oauth error: " + error->second));
  auto code = params.find("code");
  if (code == params.end() || code->second.empty()) return std::unexpected(MailError::Auth("missing code"));
  return code->second;
}

}  // namespace vyr::oauth
