// Which Gmail accounts the assistant may use (the Gmail predicates live with the account
// configuration): the consent snapshot (the stored consent counts only while it
// equals the fingerprint of the saved model configuration).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/common/json.hpp"
#include "libs/mail-core/account/account_config.hpp"
#include "libs/mail-core/error/mail_error.hpp"
#include "libs/mail-core/storage/account_config.hpp"
#include "libs/mail-core/storage/db.hpp"
#include "mail-ai/calls/call_preparation.hpp"

namespace vyr {

inline constexpr std::string_view kGmailConsentKeyPrefix = "gmail_app_password_ai_consent:v2:";
inline constexpr std::string_view kModelConfigKey = "modelConfig";

// The model configuration is the assistant layer's record.
using SlotConfig = ai::SlotConfig;
using AiConfig = ai::AiConfig;

// Reads the stored (object) form: the three slots with their four texts required, the reviews
// optional; unknown members ignored. None when the value is not such an object.
std::optional<AiConfig> ai_config_from_json(const json::Value& v);
json::Ordered ai_config_to_json(const AiConfig& config);

// The embedding slot emptied, the reviews sorted by bytes and made unique.
AiConfig consent_fingerprint(AiConfig config);
// Field-by-field equality; no folding, no trimming; reviews compared in order.
bool ai_config_eq(const AiConfig& a, const AiConfig& b);

// The consent in force for one account, or none. Only read failures of the store are errors.
MailResult<std::optional<AiConfig>> gmail_ai_consent_snapshot(store::Connection& conn, const AccountConfig& account);

// Grants (a consent configuration) or withdraws (none) the assistant's use of one Gmail
// app-password account; true after a grant, false after a withdrawal. The caller holds the store
// mutex for the whole call, so the saved configuration cannot change in between. Errors: NotFound
// "Gmail app-password account", Auth "Saved AI configuration changed. Review it again before
// enabling Gmail AI.", Internal "Gmail AI consent encoding", the store's own.
MailResult<bool> gmail_ai_consent_set(store::Connection& conn, const std::string& account_id,
                                      const std::optional<AiConfig>& consent);

}  // namespace vyr
