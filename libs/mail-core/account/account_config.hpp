// AccountConfig: one mail account as every layer passes it around, with its camelCase JSON form,
// the Gmail rules that decide whether a configuration may be used, and small helpers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/common/json.hpp"
#include "libs/mail-core/error/app_error.hpp"
#include "libs/mail-core/error/mail_error.hpp"

namespace vyr {

enum class TlsMode : std::uint8_t { Ssl, StartTls };
enum class SmtpRoute : std::uint8_t { System, GmailDirect };
enum class AuthMethod : std::uint8_t { Password, OAuth2, GmailAppPassword };
enum class OAuthProviderKind : std::uint8_t { Gmail, Microsoft };

std::string_view to_json_text(TlsMode v);
std::string_view to_json_text(SmtpRoute v);
std::string_view to_json_text(AuthMethod v);
std::string_view to_json_text(OAuthProviderKind v);

struct OAuthMeta {
  OAuthProviderKind provider = OAuthProviderKind::Gmail;
  std::string client_id;
  std::vector<std::string> scopes;
  bool operator==(const OAuthMeta&) const = default;
};

struct AccountConfig {
  std::string id;
  std::string display_name;
  std::string email;
  std::string imap_host;
  std::uint16_t imap_port = 0;
  TlsMode imap_tls = TlsMode::Ssl;
  std::string smtp_host;
  std::uint16_t smtp_port = 0;
  TlsMode smtp_tls = TlsMode::Ssl;
  SmtpRoute smtp_route = SmtpRoute::System;
  bool use_proxy = false;
  AuthMethod auth_method = AuthMethod::Password;
  std::optional<OAuthMeta> oauth;
  std::uint8_t color_index = 0;
  std::optional<std::string> signature;
  bool disabled = false;

  bool operator==(const AccountConfig&) const = default;

  // All sixteen keys, in their fixed order.
  json::Ordered serialize() const;
  // Object (unknown keys ignored) or array of exactly sixteen values. The error text names the
  // missing key, the refused enumeration text, the out-of-range number or the wrong JSON type.
  static std::expected<AccountConfig, std::string> deserialize(const json::Value& value);
};

// Gmail predicates over a configuration (pure, never fail).
bool is_gmail_app_password_config(const AccountConfig& config);
bool is_gmail_account(const AccountConfig& config);

std::expected<void, AppError> validate_account_config(const AccountConfig& config);
MailResult<std::string> normalize_gmail_app_password(AuthMethod method, std::string_view password);
MailResult<void> ensure_gmail_supported(const AccountConfig& config);
std::optional<AccountConfig> take_account_by_id(std::vector<AccountConfig> accounts, std::string_view id);
bool has_line_break(std::string_view text);

}  // namespace vyr
