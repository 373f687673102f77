// The camelCase JSON form of AccountConfig (storage/account_config.hpp), the Gmail rules that decide whether a configuration may be used, and small helpers.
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
#include "libs/mail-core/storage/account_config.hpp"

namespace vyr {

// The JSON object of the sixteen keys, in their fixed order.
json::Ordered serialize_account_config(const AccountConfig& config);
// Object (unknown keys ignored) or array of exactly sixteen values. The error text names the
// missing key, the refused enumeration text, the out-of-range number or the wrong JSON type.
std::expected<AccountConfig, std::string> deserialize_account_config(const json::Value& value);

// Gmail predicates over a configuration (pure, never fail).
bool is_gmail_app_password_config(const AccountConfig& config);
bool is_gmail_account(const AccountConfig& config);

std::expected<void, AppError> validate_account_config(const AccountConfig& config);
MailResult<std::string> normalize_gmail_app_password(AuthMethod method, std::string_view password);
MailResult<void> ensure_gmail_supported(const AccountConfig& config);
std::optional<AccountConfig> take_account_by_id(std::vector<AccountConfig> accounts, std::string_view id);
bool has_line_break(std::string_view text);

}  // namespace vyr
