// A throwaway store file opened and migrated like the application's (WAL, foreign keys, schema
// 14), with helpers to add accounts, settings and messages through the store's own operations.
#pragma once

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "app/ai/gmail_consent.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/db.hpp"
#include "libs/mail-core/storage/schema.hpp"
#include "libs/mail-core/storage/settings.hpp"

namespace vyr::test {

// Runs one or more SQL statements through the store's batch call, and on failure throws with the
// store's error text plus the SQL, so a broken fixture stops the test at the statement that
// failed.
inline void exec(store::Connection& conn, const std::string& sql) {
  auto r = store::execute_batch(conn, sql);
  if (!r) throw std::runtime_error(r.error().to_string() + " in: " + sql);
}

// An enabled IMAP/SMTP account whose display name equals its id; the directory tests treat such an
// account as eligible and needing no consent unless a field is changed afterwards (disabled,
// OAuth, a Gmail host or email).
inline AccountConfig plain_account(std::string id) {
  AccountConfig a;
  a.id = std::move(id);
  a.display_name = a.id;
  a.email = "user@example.org";
  a.imap_host = "imap.example.org";
  a.imap_port = 993;
  a.imap_tls = TlsMode::Ssl;
  a.smtp_host = "smtp.example.org";
  a.smtp_port = 587;
  a.smtp_tls = TlsMode::StartTls;
  return a;
}

// Builds on plain_account, so ports and TLS modes stay the same. Such an account counts as
// eligible only while a consent grant under its id matches the current model configuration, as
// mailbox_directory_test shows.
inline AccountConfig gmail_app_password(std::string id, std::string email) {
  AccountConfig a = plain_account(std::move(id));
  a.email = std::move(email);
  a.auth_method = AuthMethod::GmailAppPassword;
  a.imap_host = "imap.gmail.com";
  a.smtp_host = "smtp.gmail.com";
  return a;
}

// Owns a fresh directory under the system temp path and the connection that store::open_store
// opened on a file inside it. Copying is deleted because the destructor removes the directory.
class StoreFile {
 public:
  StoreFile() {
    std::random_device rd;
    // Two random_device draws make the directory name, so parallel test processes don't share a
    // store file.
    dir_ = std::filesystem::temp_directory_path() / ("vyr-dispatch-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "vyr-mail.db").string();
    auto conn = store::open_store(path_);
    if (!conn) throw std::runtime_error(conn.error().to_string());
    conn_ = std::move(*conn);
  }
  ~StoreFile() {
    // Replacing the connection with an empty one closes the file before its directory is deleted;
    // remove_all takes an error_code so a failed removal can't throw from the destructor.
    conn_ = store::Connection();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;

  // For the helpers and raw SQL; after take() it refers to a moved-from connection.
  store::Connection& conn() { return conn_; }
  // Hands the connection over (to an AppState); the helpers below then no longer work.
  store::Connection take() { return std::move(conn_); }
  // Other readers, such as MailboxDirectory, open their own connections to this file by path and
  // see the fixture's writes only once they are committed.
  const std::string& path() const { return path_; }

  void add_account(const AccountConfig& a) {
    auto r = store::upsert_account(conn_, a);
    if (!r) throw std::runtime_error(r.error().to_string());
  }
  void put_setting(const std::string& key, const std::string& value) {
    auto r = store::put_setting(conn_, key, value);
    if (!r) throw std::runtime_error(r.error().to_string());
  }
  // Each message gets its own INBOX folder with id "f-" plus the message id, so two messages never
  // clash on a folder; the uid is always 1.
  void add_message(const std::string& id, const std::string& account) {
    exec(conn_, "INSERT INTO folders (id, account_id, name, path) VALUES ('f-" + id + "', '" + account + "', 'INBOX', 'INBOX');"
                "INSERT INTO messages (id, account_id, folder_id, uid) VALUES ('" + id + "', '" + account +
                "', 'f-" + id + "', 1);");
  }

 private:
  std::filesystem::path dir_;
  std::string path_;
  // Moved out by take(); reset in the destructor before the directory goes.
  store::Connection conn_;
};

// A model configuration as the assistant settings store it.
inline std::string model_config_json(const std::string& assistant_model, const std::string& embedding_model,
                                      const std::string& reviews_json = "[]") {
  // Only the assistant and embedding model ids vary; the summarizer is always "s1". reviews_json
  // is spliced in verbatim, so it must already be a JSON array.
  return R"({"assistant":{"providerId":"openai","modelId":")" + assistant_model +
         R"(","baseUrl":"https://api.example","format":"responses"},)"
         R"("summarizer":{"providerId":"openai","modelId":"s1","baseUrl":"https://api.example","format":"responses"},)"
         R"("embedding":{"providerId":"openai","modelId":")" + embedding_model +
         R"(","baseUrl":"https://api.example","format":"responses"},"cloudDataReviews":)" + reviews_json + "}";
}

// The consent fingerprint of model_config_json(assistant_model, *, reviews) as a grant stores it.
inline std::string consent_json(const std::string& assistant_model, const std::string& reviews_json = "[]") {
  // Matches model_config_json except that the embedding entry is blanked. So a grant made with
  // consent_json("m1") still holds after the embedding model changes from e1 to e9, but lapses
  // when the assistant model changes from m1 to m2.
  return R"({"assistant":{"providerId":"openai","modelId":")" + assistant_model +
         R"(","baseUrl":"https://api.example","format":"responses"},)"
         R"("summarizer":{"providerId":"openai","modelId":"s1","baseUrl":"https://api.example","format":"responses"},)"
         R"("embedding":{"providerId":"","modelId":"","baseUrl":"","format":""},"cloudDataReviews":)" + reviews_json + "}";
}

}  // namespace vyr::test
