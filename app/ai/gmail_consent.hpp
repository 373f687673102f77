// Which Gmail accounts the assistant may use: the Gmail account test, the test for a well-formed
// Gmail app-password setup, and the consent snapshot (the stored consent counts only while it
// equals the fingerprint of the saved model configuration).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/common/json.hpp"
#include "libs/mail-core/error/mail_error.hpp"
#include "libs/mail-core/storage/account_config.hpp"
#include "libs/mail-core/storage/db.hpp"

namespace vyr {

inline constexpr std::string_view kGmailConsentKeyPrefix = "gmail_app_password_ai_consent:v2:";
inline constexpr std::string_view kModelConfigKey = "modelConfig";

struct SlotConfig {
  std::string provider_id;
  std::string model_id;
  std::string base_url;
  std::string format;
  bool operator==(const SlotConfig&) const = default;
};

struct AiConfig {
  SlotConfig assistant;
  SlotConfig summarizer;
  SlotConfig embedding;
  std::vector<std::string> cloud_data_reviews;
};

// Reads the stored (object) form: the three slots with their four texts required, the reviews
// optional; unknown members ignored. None when the value is not such an object.
std::optional<AiConfig> ai_config_from_json(const json::Value& v);
json::Ordered ai_config_to_json(const AiConfig& config);

// The embedding slot emptied, the reviews sorted by bytes and made unique.
AiConfig consent_fingerprint(AiConfig config);
// Field-by-field equality; no folding, no trimming; reviews compared in order.
bool ai_config_eq(const AiConfig& a, const AiConfig& b);

// A well-formed Gmail app-password setup: a plausible address, no OAuth metadata, the Gmail IMAP
// host on 993 with implicit TLS and the Gmail SMTP host on 587 with STARTTLS or 465 with TLS.
bool is_gmail_app_password_config(const AccountConfig& account);

// A Gmail account by method, OAuth provider, address domain or server host.
bool is_gmail_account(const AccountConfig& account);

// The consent in force for one account, or none. Only read failures of the store are errors.
MailResult<std::optional<AiConfig>> gmail_ai_consent_snapshot(store::Connection& conn, const AccountConfig& account);

}  // namespace vyr
