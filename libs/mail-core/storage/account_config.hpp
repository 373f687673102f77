// One configured mail account, as stored in the `accounts` table and passed to every mail feature.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr {

enum class TlsMode : std::uint8_t { Ssl, StartTls };                 // "ssl" | "startTls"
enum class SmtpRoute : std::uint8_t { System, GmailDirect };         // "system" | "gmailDirect"
enum class AuthMethod : std::uint8_t { Password, OAuth2, GmailAppPassword };  // JSON "password" | "oAuth2" | "gmailAppPassword"
enum class OAuthProviderId : std::uint8_t { Gmail, Microsoft };      // "gmail" | "microsoft"

struct OAuthMeta {
  OAuthProviderId provider = OAuthProviderId::Gmail;
  std::string client_id;
  std::vector<std::string> scopes;
  bool operator==(const OAuthMeta&) const = default;
};

struct AccountConfig {
  std::string id;
  std::string display_name;
  std::string email;
  std::string imap_host;
  std::uint16_t imap_port = 993;
  TlsMode imap_tls = TlsMode::Ssl;
  std::string smtp_host;
  std::uint16_t smtp_port = 465;
  TlsMode smtp_tls = TlsMode::Ssl;
  bool use_proxy = false;
  std::uint8_t color_index = 0;
  std::optional<std::string> signature;
  bool disabled = false;
  SmtpRoute smtp_route = SmtpRoute::System;
  AuthMethod auth_method = AuthMethod::Password;
  std::optional<OAuthMeta> oauth;
  bool operator==(const AccountConfig&) const = default;
};

// JSON texts of the enumerations.
std::string_view tls_mode_text(TlsMode m);
std::string_view smtp_route_text(SmtpRoute r);
std::string_view auth_method_json_text(AuthMethod m);
std::string_view oauth_provider_text(OAuthProviderId p);

}  // namespace vyr
