/*
 * Reads account rows and single settings values from the SQLite store through prepared statements,
 * which the Stmt unique_ptr finalises on every return path. Each column's storage class is checked
 * before it is converted, so a NULL or mistyped value becomes a Storage error rather than an empty
 * string or zero. read_accounts turns each row into a StoredAccount, mapping the text enums and
 * range-checking the numbers. read_setting binds one key and returns its value, or none when no
 * row matches.
 */
#include "app/store_reads.hpp"

#include <sqlite3.h>

#include <memory>

namespace vyr {
namespace {

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

MailResult<Stmt> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    // sqlite3_finalize accepts a null statement, so this runs whatever prepare left in raw.
    sqlite3_finalize(raw);
    return std::unexpected(sqlite_storage_error(db));
  }
  return Stmt(raw);
}

// A text column; another storage class is a row error.
std::optional<std::string> column_text(sqlite3_stmt* s, int i) {
  // NULL, integer, real and blob values all give nullopt instead of SQLite's silent conversion to
  // text.
  if (sqlite3_column_type(s, i) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  // The length comes from sqlite3_column_bytes, read after sqlite3_column_text, so embedded NUL
  // bytes are kept.
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
}

std::optional<std::int64_t> column_int(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(s, i);
}

MailError row_error(std::string_view what) {
  return MailError::Storage("invalid account row: " + std::string(what));
}

}  // namespace

MailError sqlite_storage_error(sqlite3* db) {
  // A null connection is reported as "out of memory".
  const char* msg = db ? sqlite3_errmsg(db) : "out of memory";
  return MailError::Storage(msg ? msg : "unknown error");
}

MailResult<std::vector<StoredAccount>> read_accounts(sqlite3* db) {
  auto stmt = prepare(db,
                      "SELECT id, display_name, email, imap_host, imap_port, imap_tls,\n"
                      "                        smtp_host, smtp_port, smtp_tls, auth_method, color_index, signature, disabled,\n"
                      "                        oauth_client_id, smtp_route, use_proxy\n"
                      "                 FROM accounts ORDER BY id");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<StoredAccount> out;
  for (;;) {
    int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) break;
    // Any step result other than a row or done fails the whole listing and drops the rows already
    // read.
    if (rc != SQLITE_ROW) return std::unexpected(sqlite_storage_error(db));
    sqlite3_stmt* s = stmt->get();
    StoredAccount a;
    auto id = column_text(s, 0), name = column_text(s, 1), email = column_text(s, 2), imap_host = column_text(s, 3),
         imap_tls = column_text(s, 5), smtp_host = column_text(s, 6), smtp_tls = column_text(s, 8),
         auth = column_text(s, 9), route = column_text(s, 14);
    auto imap_port = column_int(s, 4), smtp_port = column_int(s, 7), color = column_int(s, 10),
         disabled = column_int(s, 12);
    if (!id || !name || !email || !imap_host || !imap_tls || !smtp_host || !smtp_tls || !auth || !route) {
      return std::unexpected(row_error("text column"));
    }
    // Ports outside 0 to 65535 are refused so the uint16 casts below cannot wrap, e.g. 70000 fails
    // with "port".
    if (!imap_port || *imap_port < 0 || *imap_port > 65535 || !smtp_port || *smtp_port < 0 || *smtp_port > 65535) {
      return std::unexpected(row_error("port"));
    }
    // color_index must fit 0 to 255.
    if (!color || *color < 0 || *color > 255) return std::unexpected(row_error("color_index"));
    if (!disabled) return std::unexpected(row_error("disabled"));
    // smtp_route is only validated here and is not stored in the account.
    if (*route != "system" && *route != "gmailDirect") return std::unexpected(row_error("smtp_route"));
    if (*auth == "password") {
      a.auth_method = AccountAuthMethod::Password;
    } else if (*auth == "oauth2") {
      a.auth_method = AccountAuthMethod::OAuth2;
    } else if (*auth == "gmailAppPassword") {
      a.auth_method = AccountAuthMethod::GmailAppPassword;
    } else {
      return std::unexpected(row_error("auth_method"));
    }
    // oauth_client_id may be NULL, which leaves it absent; any other non-text value is a row
    // error.
    if (sqlite3_column_type(s, 13) != SQLITE_NULL) {
      auto client = column_text(s, 13);
      if (!client) return std::unexpected(row_error("oauth_client_id"));
      a.oauth_client_id = std::move(*client);
    }
    a.id = std::move(*id);
    a.display_name = std::move(*name);
    a.email = std::move(*email);
    a.imap_host = std::move(*imap_host);
    a.imap_port = static_cast<std::uint16_t>(*imap_port);
    // Only the exact text "startTls" means STARTTLS; "starttls" or any other text maps to Ssl.
    a.imap_tls = *imap_tls == "startTls" ? AccountTls::StartTls : AccountTls::Ssl;
    a.smtp_host = std::move(*smtp_host);
    a.smtp_port = static_cast<std::uint16_t>(*smtp_port);
    a.smtp_tls = *smtp_tls == "startTls" ? AccountTls::StartTls : AccountTls::Ssl;
    // Any nonzero value counts as disabled, e.g. 2.
    a.disabled = *disabled != 0;
    out.push_back(std::move(a));
  }
  return out;
}

MailResult<std::optional<std::string>> read_setting(sqlite3* db, std::string_view key) {
  auto stmt = prepare(db, "SELECT value FROM ai_settings WHERE key=?1");
  if (!stmt) return std::unexpected(stmt.error());
  // The explicit length means key need not be NUL-terminated; SQLITE_TRANSIENT has SQLite keep its
  // own copy.
  if (sqlite3_bind_text(stmt->get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    return std::unexpected(sqlite_storage_error(db));
  }
  int rc = sqlite3_step(stmt->get());
  // A missing row gives an empty optional, while a row with a non-text value is an error.
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return std::unexpected(sqlite_storage_error(db));
  auto value = column_text(stmt->get(), 0);
  if (!value) return std::unexpected(MailError::Storage("invalid settings value"));
  return std::optional<std::string>(std::move(*value));
}

}  // namespace vyr
