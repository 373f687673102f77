// The few bound reads of the main store that the dispatcher's own bodies and the mailbox directory
// need: the account rows and one settings value. They take no lock; the caller owns the
// connection and serialises its use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/mail-core/error/mail_error.hpp"

struct sqlite3;

namespace vyr {

enum class AccountAuthMethod : std::uint8_t { Password, OAuth2, GmailAppPassword };
enum class AccountTls : std::uint8_t { Ssl, StartTls };

// One row of `accounts`, read as the account listing reads it (ordered by id; "startTls" exactly
// is STARTTLS, any other text implicit TLS; an OAuth client id means OAuth metadata of provider
// gmail).
struct StoredAccount {
  std::string id;
  std::string display_name;
  std::string email;
  std::string imap_host;
  std::uint16_t imap_port = 0;
  AccountTls imap_tls = AccountTls::Ssl;
  std::string smtp_host;
  std::uint16_t smtp_port = 0;
  AccountTls smtp_tls = AccountTls::Ssl;
  AccountAuthMethod auth_method = AccountAuthMethod::Password;
  std::optional<std::string> oauth_client_id;  // present: OAuth metadata with provider gmail
  bool oauth_provider_gmail = true;            // provider of the metadata when present
  bool disabled = false;
};

// Every account ordered by id; an unreadable row fails the whole listing with Storage.
MailResult<std::vector<StoredAccount>> read_accounts(sqlite3* db);

// The value of one settings key, none when the key has no row.
MailResult<std::optional<std::string>> read_setting(sqlite3* db, std::string_view key);

// The store failure as a MailError: Storage carrying SQLite's message for this connection.
MailError sqlite_storage_error(sqlite3* db);

}  // namespace vyr
