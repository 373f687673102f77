/*
 * Converts account configurations to and from their camelCase JSON form and decides which
 * configurations may be used. Reading accepts an object keyed by name or a positional array, both
 * through Fields. Enumerations map to the position of their text in the text arrays. The Gmail
 * helpers pair a loose test of whether an account looks like Gmail with a strict test of the one
 * accepted app-password shape. validate_account_config and ensure_gmail_supported apply both tests
 * and report failures as AppError or MailError.
 */
#include "libs/mail-core/account/account_config.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "libs/mail-core/account/json_decode.hpp"

namespace vyr {

namespace {

// Callers cast the position of each text straight to the enumeration, so each array's order must
// follow the order of that enumeration's values.
constexpr std::array<std::string_view, 2> kTlsTexts = {"ssl", "startTls"};
constexpr std::array<std::string_view, 2> kRouteTexts = {"system", "gmailDirect"};
constexpr std::array<std::string_view, 3> kAuthTexts = {"password", "oAuth2", "gmailAppPassword"};
constexpr std::array<std::string_view, 2> kProviderTexts = {"gmail", "microsoft"};

// These are the exact lower-case hosts the app-password shape requires. kGmailHosts also lists the
// googlemail aliases, which only mark an account as Gmail.
constexpr std::string_view kGmailImapHost = "imap.gmail.com";
constexpr std::string_view kGmailSmtpHost = "smtp.gmail.com";
constexpr std::array<std::string_view, 4> kGmailHosts = {"imap.gmail.com", "smtp.gmail.com",
                                                         "imap.googlemail.com", "smtp.googlemail.com"};
constexpr std::array<std::string_view, 2> kGmailDomains = {"gmail.com", "googlemail.com"};

// An enumeration from its text, or from {"<text>": null}.
std::expected<std::size_t, std::string> read_enum(const json::Value& v, std::span<const std::string_view> texts) {
  std::string text;
  if (v.is_string()) {
    text = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    text = v.begin().key();
  } else {
    return std::unexpected("invalid type: " + decode::describe(v) + ", expected enum");
  }
  // Matching is exact and case-sensitive, so "SSL" is not "ssl"; the result is the index into
  // texts.
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == text) return i;
  // Two texts are joined by " or ", more by ", " after "one of", e.g. "unknown variant `x`,
  // expected one of `password`, `oAuth2`, `gmailAppPassword`".
  std::string expected;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) expected += texts.size() == 2 ? " or " : ", ";
    expected += "`" + std::string(texts[i]) + "`";
  }
  return std::unexpected("unknown variant `" + text + "`, expected " +
                         (texts.size() == 2 ? "" : "one of ") + expected);
}

struct Fields {
  // Looks a member up by key (object form) or by position (array form).
  const json::Value& v;
  bool array;
  const json::Value* get(std::string_view key, std::size_t index) const {
    // In array form no member is ever absent and the index is unchecked, so callers must first
    // confirm the array holds every index they ask for.
    if (array) return &v[index];
    auto it = v.find(std::string(key));
    // In object form a missing key yields nullptr, and unknown keys are never looked at.
    return it == v.end() ? nullptr : &*it;
  }
};

std::expected<OAuthMeta, std::string> read_oauth(const json::Value& v) {
  bool array = v.is_array();
  if (!array && !v.is_object())
    return std::unexpected("invalid type: " + decode::describe(v) + ", expected struct OAuthMeta");
  // The array form must hold exactly provider, clientId and scopes, in that order.
  if (array && v.size() != 3)
    return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected struct OAuthMeta with 3 elements");
  Fields f{v, array};
  OAuthMeta out;
  const json::Value* p = f.get("provider", 0);
  if (!p) return std::unexpected(decode::missing("provider"));
  auto prov = read_enum(*p, kProviderTexts);
  if (!prov) return std::unexpected(prov.error());
  out.provider = static_cast<OAuthProviderId>(*prov);
  const json::Value* c = f.get("clientId", 1);
  if (!c) return std::unexpected(decode::missing("clientId"));
  auto cid = decode::as_string(*c);
  if (!cid) return std::unexpected(cid.error());
  out.client_id = *cid;
  const json::Value* s = f.get("scopes", 2);
  if (!s) return std::unexpected(decode::missing("scopes"));
  if (!s->is_array()) return std::unexpected("invalid type: " + decode::describe(*s) + ", expected a sequence");
  // The first non-string scope ends reading with that element's type error.
  for (const auto& e : *s) {
    auto str = decode::as_string(e);
    if (!str) return std::unexpected(str.error());
    out.scopes.push_back(*str);
  }
  return out;
}

// Unicode White_Space or a control character (C0, DEL, C1), from a UTF-8 text.
bool has_space_or_control(std::string_view s) {
  // Continuation bytes are taken without checking their top bits. A bad lead byte or a sequence
  // cut off at the end counts as a hit.
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t len;
    if (c < 0x80) { cp = c; len = 1; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; len = 4; }
    else return true;  // not UTF-8: refuse as malformed
    if (i + len > s.size()) return true;
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    // Catches C0 controls and the space (up to U+0020), plus DEL, the C1 controls and NBSP
    // (U+007F–U+00A0), a range that includes U+0085.
    if (cp <= 0x20 || (cp >= 0x7F && cp <= 0xA0)) return true;
    if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
        cp == 0x205F || cp == 0x3000)
      return true;
  }
  return false;
}

// Only A–Z change, so multibyte UTF-8 passes through untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Trims ASCII white space only; Unicode spaces are kept.
std::string_view trim_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

bool is_gmail_host(std::string_view host) {
  // Trailing dots are stripped afterwards, so " IMAP.Gmail.com. " compares as "imap.gmail.com".
  // Subdomains such as "x.gmail.com" do not match.
  std::string h = ascii_lower(trim_ws(host));
  while (!h.empty() && h.back() == '.') h.pop_back();
  return std::find(kGmailHosts.begin(), kGmailHosts.end(), h) != kGmailHosts.end();
}

bool is_gmail_address(std::string_view email) {
  std::string e = ascii_lower(trim_ws(email));
  // The domain follows the last '@'. Without any '@' the whole text is compared, so a bare
  // "gmail.com" counts.
  auto at = e.rfind('@');
  std::string domain = at == std::string::npos ? e : e.substr(at + 1);
  return std::find(kGmailDomains.begin(), kGmailDomains.end(), domain) != kGmailDomains.end();
}

// User-facing message sent with the GMAIL_NOT_SUPPORTED code.
const char* const kGmailNotSupportedText = "当前版本暂不支持 Gmail，请使用其他邮箱。";

}  // namespace

json::Ordered serialize_account_config(const AccountConfig& c) {
  // Ordered keeps insertion order, so the keys follow the same sequence as the positions
  // deserialize_account_config reads.
  json::Ordered o = json::Ordered::object();
  o["id"] = c.id;
  o["displayName"] = c.display_name;
  o["email"] = c.email;
  o["imapHost"] = c.imap_host;
  o["imapPort"] = c.imap_port;
  o["imapTls"] = tls_mode_text(c.imap_tls);
  o["smtpHost"] = c.smtp_host;
  o["smtpPort"] = c.smtp_port;
  o["smtpTls"] = tls_mode_text(c.smtp_tls);
  o["smtpRoute"] = smtp_route_text(c.smtp_route);
  o["useProxy"] = c.use_proxy;
  o["authMethod"] = auth_method_json_text(c.auth_method);
  if (c.oauth) {
    json::Ordered m = json::Ordered::object();
    m["provider"] = oauth_provider_text(c.oauth->provider);
    m["clientId"] = c.oauth->client_id;
    m["scopes"] = c.oauth->scopes;
    o["oauth"] = std::move(m);
  } else {
    // Absent optional members are written as null, so every written object holds all sixteen keys.
    o["oauth"] = nullptr;
  }
  o["colorIndex"] = c.color_index;
  if (c.signature) o["signature"] = *c.signature;
  else o["signature"] = nullptr;
  o["disabled"] = c.disabled;
  return o;
}

std::expected<AccountConfig, std::string> deserialize_account_config(const json::Value& value) {
  const bool array = value.is_array();
  if (!array && !value.is_object())
    return std::unexpected("invalid type: " + decode::describe(value) + ", expected struct AccountConfig");
  // The array form has no optional positions. All sixteen are read, and null is accepted only for
  // oauth and signature.
  if (array && value.size() != 16)
    return std::unexpected("invalid length " + std::to_string(value.size()) +
                           ", expected struct AccountConfig with 16 elements");
  Fields f{value, array};
  AccountConfig out;

  // Required keys are checked first, in the fixed order, so that the first missing one is named.
  static constexpr std::array<std::pair<std::string_view, std::size_t>, 12> kRequired = {{
      {"id", 0}, {"displayName", 1}, {"email", 2}, {"imapHost", 3}, {"imapPort", 4}, {"imapTls", 5},
      {"smtpHost", 6}, {"smtpPort", 7}, {"smtpTls", 8}, {"authMethod", 11}, {"colorIndex", 13}, {"disabled", 15}}};
  // After this loop every required key exists, which is why the lambdas below dereference f.get
  // unchecked. Only smtpRoute, useProxy, oauth and signature may be absent.
  for (const auto& [key, index] : kRequired)
    if (!f.get(key, index)) return std::unexpected(decode::missing(key));

  auto str = [&](std::string_view key, std::size_t i, std::string& dst) -> std::expected<void, std::string> {
    auto s = decode::as_string(*f.get(key, i));
    if (!s) return std::unexpected(s.error());
    dst = std::move(*s);
    return {};
  };
  auto port = [&](std::string_view key, std::size_t i, std::uint16_t& dst) -> std::expected<void, std::string> {
    // A port above 65535, e.g. 70000, fails with "invalid value: integer `70000`, expected u16";
    // negatives and fractions fail as well.
    auto n = decode::as_unsigned(*f.get(key, i), 0xFFFF, "u16");
    if (!n) return std::unexpected(n.error());
    dst = static_cast<std::uint16_t>(*n);
    return {};
  };
  auto tls = [&](std::string_view key, std::size_t i, TlsMode& dst) -> std::expected<void, std::string> {
    auto e = read_enum(*f.get(key, i), kTlsTexts);
    if (!e) return std::unexpected(e.error());
    dst = static_cast<TlsMode>(*e);
    return {};
  };

  // Values are checked in position order, and the first bad one ends decoding with its own text.
  if (auto r = str("id", 0, out.id); !r) return std::unexpected(r.error());
  if (auto r = str("displayName", 1, out.display_name); !r) return std::unexpected(r.error());
  if (auto r = str("email", 2, out.email); !r) return std::unexpected(r.error());
  if (auto r = str("imapHost", 3, out.imap_host); !r) return std::unexpected(r.error());
  if (auto r = port("imapPort", 4, out.imap_port); !r) return std::unexpected(r.error());
  if (auto r = tls("imapTls", 5, out.imap_tls); !r) return std::unexpected(r.error());
  if (auto r = str("smtpHost", 6, out.smtp_host); !r) return std::unexpected(r.error());
  if (auto r = port("smtpPort", 7, out.smtp_port); !r) return std::unexpected(r.error());
  if (auto r = tls("smtpTls", 8, out.smtp_tls); !r) return std::unexpected(r.error());
  // An absent smtpRoute or useProxy keeps the value AccountConfig starts with.
  if (const json::Value* v = f.get("smtpRoute", 9)) {
    auto e = read_enum(*v, kRouteTexts);
    if (!e) return std::unexpected(e.error());
    out.smtp_route = static_cast<SmtpRoute>(*e);
  }
  if (const json::Value* v = f.get("useProxy", 10)) {
    auto b = decode::as_bool(*v);
    if (!b) return std::unexpected(b.error());
    out.use_proxy = *b;
  }
  {
    auto e = read_enum(*f.get("authMethod", 11), kAuthTexts);
    if (!e) return std::unexpected(e.error());
    out.auth_method = static_cast<AuthMethod>(*e);
  }
  // A null oauth or signature is treated like an absent key.
  if (const json::Value* v = f.get("oauth", 12); v && !v->is_null()) {
    auto m = read_oauth(*v);
    if (!m) return std::unexpected(m.error());
    out.oauth = std::move(*m);
  }
  {
    // colorIndex must lie in 0–255.
    auto n = decode::as_unsigned(*f.get("colorIndex", 13), 0xFF, "u8");
    if (!n) return std::unexpected(n.error());
    out.color_index = static_cast<std::uint8_t>(*n);
  }
  if (const json::Value* v = f.get("signature", 14); v && !v->is_null()) {
    auto s = decode::as_string(*v);
    if (!s) return std::unexpected(s.error());
    out.signature = std::move(*s);
  }
  {
    auto b = decode::as_bool(*f.get("disabled", 15));
    if (!b) return std::unexpected(b.error());
    out.disabled = *b;
  }
  return out;
}

// The email needs exactly one '@', a non-empty local part and a domain containing a dot. The
// domain itself is never compared with the Gmail domains.
bool is_gmail_app_password_config(const AccountConfig& c) {
  const std::string& e = c.email;
  if (std::count(e.begin(), e.end(), '@') != 1) return false;
  auto at = e.find('@');
  if (at == 0) return false;
  std::string_view domain = std::string_view(e).substr(at + 1);
  if (domain.empty() || domain.find('.') == std::string_view::npos) return false;
  // Spaces, tabs, control characters or malformed UTF-8 anywhere in the address reject it.
  if (has_space_or_control(e)) return false;
  if (c.oauth) return false;
  // Hosts are compared exactly here, without the lower-casing and dot stripping of is_gmail_host.
  if (c.imap_host != kGmailImapHost || c.imap_port != 993 || c.imap_tls != TlsMode::Ssl) return false;
  if (c.smtp_host != kGmailSmtpHost) return false;
  // Only these two pairings pass; 465 with startTls, or 587 with ssl, is refused.
  return (c.smtp_port == 587 && c.smtp_tls == TlsMode::StartTls) ||
         (c.smtp_port == 465 && c.smtp_tls == TlsMode::Ssl);
}

// Any one Gmail sign is enough: the method, the OAuth provider, the address domain or either host.
bool is_gmail_account(const AccountConfig& c) {
  if (c.auth_method == AuthMethod::GmailAppPassword) return true;
  if (c.oauth && c.oauth->provider == OAuthProviderId::Gmail) return true;
  return is_gmail_address(c.email) || is_gmail_host(c.imap_host) || is_gmail_host(c.smtp_host);
}

// The order of checks matters. GmailDirect is refused first for every non-app-password method.
// App-password accounts then get only the strict shape test and return early, so the Gmail refusal
// below never reaches them.
std::expected<void, AppError> validate_account_config(const AccountConfig& c) {
  if (c.auth_method != AuthMethod::GmailAppPassword && c.smtp_route == SmtpRoute::GmailDirect)
    return std::unexpected(AppError{"INVALID_ARGUMENT", "Direct Gmail SMTP requires a Gmail app-password account"});
  if (c.auth_method == AuthMethod::GmailAppPassword) {
    if (!is_gmail_app_password_config(c))
      return std::unexpected(AppError{"INVALID_ARGUMENT", "Invalid Gmail app-password configuration"});
    return {};
  }
  // An OAuth2 account with the Gmail provider is already refused here, so the next check catches
  // only other providers.
  if (is_gmail_account(c)) return std::unexpected(AppError{"GMAIL_NOT_SUPPORTED", kGmailNotSupportedText});
  // Provider and scopes are not kept with the stored account and would read back as Gmail, so an
  // OAuth account of any other provider cannot be stored faithfully.
  if (c.auth_method == AuthMethod::OAuth2 && c.oauth && c.oauth->provider != OAuthProviderId::Gmail)
    return std::unexpected(AppError{"INVALID_ARGUMENT", "Unsupported OAuth provider"});
  return {};
}

MailResult<std::string> normalize_gmail_app_password(AuthMethod method, std::string_view password) {
  // Passwords of every other method pass through unchanged.
  if (method != AuthMethod::GmailAppPassword) return std::string(password);
  std::string out;
  out.reserve(password.size());
  // Only ASCII spaces are removed: "abcd efgh ijkl mnop" becomes a valid 16-character password,
  // while a tab or a dash makes it fail.
  for (char ch : password)
    if (ch != ' ') out.push_back(ch);
  if (out.size() != 16) return std::unexpected(MailError::GmailAppPasswordFormat());
  for (char ch : out) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!ok) return std::unexpected(MailError::GmailAppPasswordFormat());
  }
  return out;
}

MailResult<void> ensure_gmail_supported(const AccountConfig& c) {
  // Makes the same Gmail decision as validate_account_config but reports it as an authentication
  // error. Unlike that function, it does not refuse other OAuth providers.
  bool refused = c.auth_method == AuthMethod::GmailAppPassword
                     ? !is_gmail_app_password_config(c)
                     : (c.smtp_route == SmtpRoute::GmailDirect || is_gmail_account(c));
  if (refused) return std::unexpected(MailError::Auth("GMAIL_NOT_SUPPORTED"));
  return {};
}

// Moves the first account with a matching id out of the by-value vector. With duplicate ids the
// first wins, and no match gives nullopt.
std::optional<AccountConfig> take_account_by_id(std::vector<AccountConfig> accounts, std::string_view id) {
  for (auto& a : accounts)
    if (a.id == id) return std::move(a);
  return std::nullopt;
}

bool has_line_break(std::string_view text) {
  // True for either a CR or an LF anywhere in the text.
  return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace vyr
