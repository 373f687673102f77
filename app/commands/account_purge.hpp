// Everything the store keeps under one mail account, removed in one place.
#pragma once

#include <string>
#include <string_view>

#include "libs/mail-core/error/mail_error.hpp"
#include "libs/mail-core/storage/db.hpp"

namespace vyr::commands {

// Settings keys written per account ("<prefix>" + account id).
inline constexpr std::string_view kGoogleAgentGrantPrefix = "google_agent_grant:";
inline constexpr std::string_view kGmailConsentPrefix = "gmail_app_password_ai_consent:v2:";
// New-mail cursors of IMAP inboxes: this prefix + account id + ":" + path + ":" + UIDVALIDITY.
inline constexpr std::string_view kImapNotifyCursorPrefix = "mail-notify:v1:imap:";

// In one transaction: the account's settings (Google agent grant, Gmail assistant consent, new-mail
// cursors), its queued flag operations and label rules, the calendar events and commitments drawn
// from its messages, and its `accounts` row, whose deletion cascades to folders, messages (with
// bodies, attachments, labels, vectors, full-text rows), local drafts, outgoing attachments and
// sent archives. An id with nothing stored is no error. On failure nothing is removed.
MailResult<void> purge_account_rows(store::Connection& conn, std::string_view account_id);

}  // namespace vyr::commands
