// Which mailbox the assistant may work on, and the store-backed ScopedMailAccess bound to one.
//
// A mailbox id is either "center:" + a mail-center account id (a hosted mailbox cached in the
// settings table) or the id of a local account. A mail-center message id is
// "center:" + account id + ":" + item id. All functions here only read, on the connection the
// caller passes, and take no lock themselves.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "libs/mail-core/account/account_config.hpp"
#include "libs/mail-core/error/app_error.hpp"
#include "libs/mail-core/storage/db.hpp"
#include "mail-ai/tools/scoped_mail_access.hpp"

namespace vyr {

inline constexpr std::string_view kCenterMailboxPrefix = "center:";
inline constexpr std::string_view kScopeDeniedText = "邮箱不可用于 AI";
inline constexpr std::string_view kGoogleDataPolicyText = "Gmail AI 暂不可用，其他邮箱可继续使用";
inline constexpr std::string_view kMessageSourceUnavailableText = "邮件来源不可用";

bool is_center_mailbox(std::string_view mailbox_id);

struct CenterMessageId {
  std::string mailbox;  // "center:" + account id
  std::string item;     // may itself contain ':'
};
// Splits "center:<account>:<item>" at the first ':' after the prefix; both parts non-empty.
std::optional<CenterMessageId> parse_center_message_id(std::string_view message_id);

// Whether a local account may be handed to the assistant: an app-password Gmail account only with
// a current consent; any other account when enabled and not a Gmail account.
MailResult<bool> ai_account_eligible(store::Connection& conn, const AccountConfig& account);

// Accepts the mailbox or refuses with AI_SCOPE_DENIED / AI_GOOGLE_DATA_POLICY.
std::expected<void, AppError> check_ai_mailbox_scope(store::Connection& conn, const std::string& mailbox_id);
// The mailbox that holds a message; plain failure texts ("message unavailable",
// "message body not synchronized", the access's or the store's texts).
std::expected<std::string, std::string> resolve_message_mailbox(store::Connection& conn,
                                                                 const std::string& message_id);
// resolve_message_mailbox then check_ai_mailbox_scope; a lookup failure is AI_SCOPE_DENIED
// "邮件来源不可用".
std::expected<std::string, AppError> check_message_scope(store::Connection& conn, const std::string& message_id);

// A ScopedMailAccess over the local store or the mail-center cache, bound to `mailbox_id` and
// borrowing `conn` for its life (one call, one thread).
std::unique_ptr<ScopedMailAccess> make_store_mail_access(store::Connection& conn, std::string mailbox_id);

}  // namespace vyr
