// The `accounts` table: AccountConfig rows, listed by id.
#pragma once

#include <vector>

#include "libs/mail-core/storage/account_config.hpp"
#include "libs/mail-core/storage/db.hpp"

namespace vyr::store {

// "password" | "oauth2" | "gmailAppPassword", exact; anything else is a row error (Storage).
MailResult<AuthMethod> parse_auth_method(std::string_view text);
// The stored text of an auth method ("oauth2", never the JSON "oAuth2").
std::string_view auth_method_store_text(AuthMethod m);

// One row of the listing statement (16 columns in row-form order).
MailResult<AccountConfig> account_from_row(const Row& row);

// Every account, ordered by id (byte order); all-or-nothing.
MailResult<std::vector<AccountConfig>> list_accounts(Connection& conn);
// The ids of every account but `account_id`.
MailResult<std::vector<std::string>> other_account_ids(Connection& conn, std::string_view account_id);
// Whether an account with this id is stored.
MailResult<bool> account_exists(Connection& conn, std::string_view account_id);
// Inserts or overwrites every column of the account with the same id.
MailResult<void> upsert_account(Connection& conn, const AccountConfig& account);
// Deletes the account; with foreign keys on, its folders, messages, drafts, outgoing attachments
// and sent archives go with it (and, through a trigger, the messages' full-text rows).
MailResult<void> delete_account(Connection& conn, std::string_view account_id);

}  // namespace vyr::store
