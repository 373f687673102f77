// Test support: a throwaway folder with a freshly opened store file.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/db.hpp"
#include "libs/mail-core/storage/folders.hpp"
#include "libs/mail-core/storage/messages.hpp"
#include "libs/mail-core/storage/schema.hpp"

namespace vyr::store::testing {

// Builds a folder name from two random_device draws under the system temp directory and removes
// the folder and everything in it on destruction. Errors are passed to an error_code, so a failed
// cleanup never throws from the destructor.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("vyr-store-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Only forms a path inside the folder; the file itself is not created.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Binary mode keeps CR LF pairs byte for byte, which the header parsers under test depend on; a
// file that cannot be opened yields an empty string.
inline std::string read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a statement text and fails the test on error.
inline void exec(Connection& c, const std::string& sql) {
  auto r = execute_batch(c, sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
}

// Reads column 0 of the first row as a 64-bit integer. On error it records a non-fatal failure and
// returns -999, so the caller's own comparison fails as well instead of the test aborting here.
inline std::int64_t scalar(Connection& c, const std::string& sql) {
  auto r = query_one<std::int64_t>(c, sql, {}, [](const Row& row) { return row.i64(0); });
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().to_string());
  return r ? *r : -999;
}

// Fills only the identity, display name, address and host fields; every other account setting
// keeps its default.
inline AccountConfig make_account(const std::string& id, const std::string& email = "me@example.com") {
  AccountConfig a;
  a.id = id;
  a.display_name = "Name " + id;
  a.email = email;
  a.imap_host = "imap.example.com";
  a.smtp_host = "smtp.example.com";
  return a;
}

inline NewMessage make_message(const std::string& id, const std::string& account, const std::string& folder,
                               std::uint32_t uid) {
  NewMessage m;
  m.id = id;
  m.account_id = account;
  m.folder_id = folder;
  m.uid = uid;
  m.subject = "Subject " + id;
  m.from_name = "Sender";
  m.from_addr = "sender@example.com";
  m.date = "2024-05-01T08:00:00Z";
  m.size = 100;
  m.preview = "preview " + id;
  return m;
}

// A store file opened the way the application opens it (ladder and query indexes included).
class StoreTest : public ::testing::Test {
 protected:
  // A fatal assertion inside SetUp skips the test body when the store fails to open.
  void SetUp() override {
    path = dir.file("vyr-mail.db");
    auto c = open_store(path);
    ASSERT_TRUE(c) << c.error().to_string();
    db = std::move(*c);
    // Durability against power loss is not under test; skipping fsync keeps the suite fast.
    exec(db, "PRAGMA synchronous=OFF");
  }
  // These helpers assert inside their own bodies, so a failure returns only from the helper and
  // the calling test keeps running.
  void add_account(const std::string& id, const std::string& email = "me@example.com") {
    auto r = upsert_account(db, make_account(id, email));
    ASSERT_TRUE(r) << r.error().to_string();
  }
  void add_folder(const std::string& id, const std::string& account, const std::string& path,
                  std::optional<SpecialUse> use = std::nullopt, std::uint32_t uid_validity = 1) {
    // The folder path is passed as its display name too.
    auto r = upsert_folder(db, id, account, path, path, use, uid_validity, true);
    ASSERT_TRUE(r) << r.error().to_string();
  }
  void add_message(const NewMessage& m) {
    auto r = insert_message(db, m);
    ASSERT_TRUE(r) << r.error().to_string();
  }
  void add_message(const std::string& id, const std::string& account, const std::string& folder, std::uint32_t uid) {
    add_message(make_message(id, account, folder, uid));
  }

  // Members are destroyed in reverse order, so db closes before dir deletes the folder that holds
  // its file.
  TempDir dir;
  std::string path;
  Connection db;
};

}  // namespace vyr::store::testing
