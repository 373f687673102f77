// A throwaway store file with the tables the dispatcher's bodies and the mailbox directory read
// (accounts, ai_settings, messages), in WAL mode like the application's store.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "app/ai/gmail_consent.hpp"

namespace vyr::test {

// Runs one or more SQL statements with no result callback. On failure it throws
// `std::runtime_error` carrying SQLite's message (or "?" when SQLite gives none) followed by the
// SQL text, after freeing SQLite's error buffer.
inline void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(msg + " in: " + sql);
  }
}

// One row of the accounts table. The defaults describe a password account on example hosts. A null
// `oauth_client_id` leaves that column NULL, because `add_account` then never binds its parameter.
struct AccountSpec {
  std::string id;
  std::string email = "user@example.org";
  std::string auth = "password";  // stored text: password, oauth2, gmailAppPassword
  std::string imap_host = "imap.example.org";
  int imap_port = 993;
  std::string imap_tls = "ssl";
  std::string smtp_host = "smtp.example.org";
  int smtp_port = 587;
  std::string smtp_tls = "startTls";
  bool disabled = false;
  const char* oauth_client_id = nullptr;
};

// Overrides only the id, the email, the auth method and both hosts. Ports and TLS modes keep the
// defaults: 993 with "ssl" for IMAP and 587 with "startTls" for SMTP.
inline AccountSpec gmail_app_password(std::string id, std::string email) {
  AccountSpec a;
  a.id = std::move(id);
  a.email = std::move(email);
  a.auth = "gmailAppPassword";
  a.imap_host = "imap.gmail.com";
  a.smtp_host = "smtp.gmail.com";
  return a;
}

class StoreFile {
 public:
  // `mkdtemp` rewrites the XXXXXX in the writable array in place, giving each fixture its own
  // directory. The 5000 ms busy timeout makes any other connection to the same file retry on a
  // lock for up to five seconds instead of failing at once with SQLITE_BUSY. `smtp_route` and
  // `use_proxy` are never set by `add_account`, so inserted rows get their defaults 'system' and
  // 0.
  StoreFile() {
    char tmpl[] = "/tmp/vyr-dispatch-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    path_ = dir_ + "/vyr-mail.db";
    if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open");
    sqlite3_busy_timeout(db_, 5000);
    exec(db_, "PRAGMA journal_mode=WAL");
    exec(db_,
         "CREATE TABLE accounts (id TEXT PRIMARY KEY, display_name TEXT NOT NULL, email TEXT NOT NULL,"
         " imap_host TEXT NOT NULL, imap_port INTEGER NOT NULL, imap_tls TEXT NOT NULL, smtp_host TEXT NOT NULL,"
         " smtp_port INTEGER NOT NULL, smtp_tls TEXT NOT NULL, auth_method TEXT NOT NULL,"
         " color_index INTEGER NOT NULL DEFAULT 0, signature TEXT, disabled INTEGER NOT NULL DEFAULT 0,"
         " oauth_client_id TEXT,"
         " smtp_route TEXT NOT NULL DEFAULT 'system' CHECK (smtp_route IN ('system', 'gmailDirect')),"
         " use_proxy INTEGER NOT NULL DEFAULT 0 CHECK (use_proxy IN (0, 1)));"
         "CREATE TABLE ai_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER NOT NULL DEFAULT 0);"
         "CREATE TABLE messages (id TEXT PRIMARY KEY, account_id TEXT NOT NULL, folder_id TEXT NOT NULL DEFAULT '');");
  }
  // `sqlite3_close_v2` defers the real close until every outstanding statement is finalized.
  // `remove_all` deletes the whole directory, so the WAL and shared-memory files beside the
  // database go too. The `error_code` overload keeps the destructor from throwing.
  ~StoreFile() {
    sqlite3_close_v2(db_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A copy would close the same handle and remove the same directory a second time.
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;

  // The handle stays owned by this object and is valid only until it is destroyed.
  sqlite3* db() const { return db_; }
  const std::string& path() const { return path_; }

  // `?1` is bound once and fills both id and display_name. SQLITE_TRANSIENT makes SQLite copy each
  // string. A repeated id breaks the primary key, so the step does not reach SQLITE_DONE and this
  // throws.
  void add_account(const AccountSpec& a) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_,
                       "INSERT INTO accounts (id, display_name, email, imap_host, imap_port, imap_tls, smtp_host,"
                       " smtp_port, smtp_tls, auth_method, disabled, oauth_client_id)"
                       " VALUES (?1,?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)",
                       -1, &s, nullptr);
    sqlite3_bind_text(s, 1, a.id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, a.email.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 3, a.imap_host.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(s, 4, a.imap_port);
    sqlite3_bind_text(s, 5, a.imap_tls.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 6, a.smtp_host.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(s, 7, a.smtp_port);
    sqlite3_bind_text(s, 8, a.smtp_tls.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 9, a.auth.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(s, 10, a.disabled ? 1 : 0);
    if (a.oauth_client_id) sqlite3_bind_text(s, 11, a.oauth_client_id, -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(s);
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) throw std::runtime_error("insert account");
  }

  // INSERT OR REPLACE makes a repeated key overwrite the earlier value. Because the old row is
  // replaced, `updated_at` goes back to its default 0.
  void put_setting(const std::string& key, const std::string& value) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO ai_settings (key, value) VALUES (?1, ?2)", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, value.c_str(), -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(s);
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) throw std::runtime_error("insert setting");
  }

  // Only id and account_id are written; `folder_id` takes its default ''.
  void add_message(const std::string& id, const std::string& account) {
    exec(db_, "INSERT INTO messages (id, account_id) VALUES ('" + id + "', '" + account + "')");
  }

 private:
  std::string dir_;
  std::string path_;
  sqlite3* db_ = nullptr;
};

// A model configuration as the assistant settings store it.
inline std::string model_config_json(const std::string& assistant_model, const std::string& embedding_model,
                                      const std::string& reviews_json = "[]") {
  // Only the assistant and embedding model ids vary, and the summarizer is fixed to "s1".
  // `reviews_json` is spliced in raw, so it must itself be JSON. For example,
  // `model_config_json("a1", "e1")` ends with `"cloudDataReviews":[]}`.
  return R"({"assistant":{"providerId":"openai","modelId":")" + assistant_model +
         R"(","baseUrl":"https://api.example","format":"responses"},)"
         R"("summarizer":{"providerId":"openai","modelId":"s1","baseUrl":"https://api.example","format":"responses"},)"
         R"("embedding":{"providerId":"openai","modelId":")" + embedding_model +
         R"(","baseUrl":"https://api.example","format":"responses"},"cloudDataReviews":)" + reviews_json + "}";
}

// The consent fingerprint of model_config_json(assistant_model, *, reviews) as a grant stores it.
inline std::string consent_json(const std::string& assistant_model, const std::string& reviews_json = "[]") {
  // Identical to `model_config_json` except that every embedding member is an empty string. Two
  // configurations that differ only in their embedding model therefore map to the same
  // fingerprint.
  return R"({"assistant":{"providerId":"openai","modelId":")" + assistant_model +
         R"(","baseUrl":"https://api.example","format":"responses"},)"
         R"("summarizer":{"providerId":"openai","modelId":"s1","baseUrl":"https://api.example","format":"responses"},)"
         R"("embedding":{"providerId":"","modelId":"","baseUrl":"","format":""},"cloudDataReviews":)" + reviews_json + "}";
}

}  // namespace vyr::test
