#include "app/mailbox_directory.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "app/center/stored_accounts.hpp"

namespace vyr {
namespace {

// A read-only connection for one call; closed when it goes out of scope.
class ReadConnection {
 public:
  explicit ReadConnection(const std::string& path) {
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      error_ = sqlite_storage_error(db_).to_string();
      return;
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~ReadConnection() { sqlite3_close_v2(db_); }
  ReadConnection(const ReadConnection&) = delete;
  ReadConnection& operator=(const ReadConnection&) = delete;

  sqlite3* get() const { return db_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  sqlite3* db_ = nullptr;
  std::optional<std::string> error_;
};

}  // namespace

std::expected<std::string, std::string> load_message_owner(sqlite3* db, const std::string& message_id) {
  if (message_id.starts_with("center:")) {
    // The mail-center cache lookup belongs to the mail-center client; without it no body counts
    // as cached.
    return std::unexpected(std::string("message body not synchronized"));
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT account_id FROM messages WHERE id=?1", -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(sqlite_storage_error(db).to_string());
  }
  sqlite3_bind_text(stmt, 1, message_id.data(), static_cast<int>(message_id.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(stmt);
  std::expected<std::string, std::string> out = std::unexpected(std::string("message unavailable"));
  if (rc == SQLITE_ROW && sqlite3_column_type(stmt, 0) == SQLITE_TEXT) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    out = std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
  } else if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    out = std::unexpected(sqlite_storage_error(db).to_string());
  }
  sqlite3_finalize(stmt);
  return out;
}

MailboxDirectory::MailboxDirectory(std::string store_path, MessageOwnerReader owner_reader)
    : store_path_(std::move(store_path)),
      owner_reader_(owner_reader ? std::move(owner_reader) : MessageOwnerReader(load_message_owner)) {}

std::expected<std::vector<std::string>, std::string> MailboxDirectory::eligible_mailboxes() const {
  ReadConnection conn(store_path_);
  if (conn.error()) return std::unexpected(*conn.error());
  auto accounts = read_accounts(conn.get());
  if (!accounts) return std::unexpected(accounts.error().to_string());
  std::vector<std::string> out;
  for (const auto& account : *accounts) {
    if (account.auth_method == AccountAuthMethod::GmailAppPassword) {
      auto snapshot = gmail_ai_consent_snapshot(conn.get(), account);
      if (!snapshot) return std::unexpected(snapshot.error().to_string());
      if (*snapshot) out.push_back(account.id);
      continue;
    }
    // Gmail reaches the assistant only as an app-password account with consent.
    if (account.disabled || is_gmail_account(account)) continue;
    out.push_back(account.id);
  }
  auto center = center::read_center_accounts(conn.get());
  if (!center) return std::unexpected(center.error());
  for (const auto& mailbox : *center) out.push_back("center:" + mailbox.id);
  return out;
}

std::expected<std::string, std::string> MailboxDirectory::message_mailbox(const std::string& message_id) const {
  std::expected<std::string, std::string> owner = std::unexpected(std::string());
  {
    ReadConnection conn(store_path_);
    if (conn.error()) return std::unexpected(*conn.error());
    owner = owner_reader_(conn.get(), message_id);
  }
  if (!owner) return owner;
  auto eligible = eligible_mailboxes();
  if (!eligible) return std::unexpected(eligible.error());
  if (std::find(eligible->begin(), eligible->end(), *owner) == eligible->end()) {
    return std::unexpected(std::string("mailbox unavailable"));
  }
  return owner;
}

std::expected<std::optional<AiConfig>, std::string> MailboxDirectory::require_consent(
    const std::string& account_id) const {
  ReadConnection conn(store_path_);
  if (conn.error()) return std::unexpected(*conn.error());
  auto accounts = read_accounts(conn.get());
  if (!accounts) return std::unexpected(accounts.error().to_string());
  auto it = std::find_if(accounts->begin(), accounts->end(), [&](const StoredAccount& a) {
    return a.id == account_id && a.auth_method == AccountAuthMethod::GmailAppPassword;
  });
  if (it == accounts->end()) return std::optional<AiConfig>();
  auto snapshot = gmail_ai_consent_snapshot(conn.get(), *it);
  if (!snapshot) return std::unexpected(snapshot.error().to_string());
  if (!*snapshot) return std::unexpected(std::string("Gmail app-password consent is required"));
  return *snapshot;
}

std::expected<std::optional<std::string>, std::string> MailboxDirectory::first_gmail_probe_account() const {
  ReadConnection conn(store_path_);
  if (conn.error()) return std::unexpected(*conn.error());
  auto accounts = read_accounts(conn.get());
  if (!accounts) return std::unexpected(accounts.error().to_string());
  for (const auto& a : *accounts) {
    // Enabled accounts that reach Gmail other than by app password (OAuth or plain password):
    // the assistant must not use their mail.
    if (a.disabled || a.auth_method == AccountAuthMethod::GmailAppPassword) continue;
    if (is_gmail_account(a)) return std::optional<std::string>(a.id);
  }
  return std::optional<std::string>();
}

std::expected<bool, std::string> MailboxDirectory::gmail_probe_clear() const {
  auto first = first_gmail_probe_account();
  if (!first) return std::unexpected(first.error());
  return !first->has_value();
}

std::expected<bool, std::string> MailboxDirectory::gmail_probe_hit() const {
  auto first = first_gmail_probe_account();
  if (!first) return std::unexpected(first.error());
  return first->has_value();
}

}  // namespace vyr
