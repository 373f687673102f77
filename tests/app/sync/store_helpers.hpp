// A small mail store for the flag and move tests: accounts, folders, messages and queued changes
// written with plain SQL, and one-value queries for the checks.
#pragma once

#include <memory>
#include <string>

#include "app/state.hpp"
#include "app/sync/sync_lock.hpp"
#include "libs/mail-core/storage/flags.hpp"
#include "tests/app/dispatch/harness.hpp"
#include "tests/app/dispatch/store_fixture.hpp"
#include "tests/app/sync/fake_imap.hpp"

namespace vyr::test {

// Makes an SQL string literal by doubling embedded quotes; for example, O'Brien becomes
// 'O''Brien'.
inline std::string q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += (c == '\'') ? std::string("''") : std::string(1, c);
  return out + "'";
}

// A minimal message whose subject is repeated in the body, so each subject gives distinct raw
// bytes and a distinct hash.
inline std::string raw_message(const std::string& subject) {
  return "From: a@example.test\r\nTo: b@example.test\r\nSubject: " + subject + "\r\n\r\nbody " + subject + "\r\n";
}

inline std::string sha_of(const std::string& s) {
  // Hex SHA-256 of the string's raw bytes, passed to the store as unsigned bytes.
  return store::sha256_hex({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// The writers (sql, folder, message, op) go through file.conn(). The readers num and text go
// through state->store, and state is null until start() runs.
struct MailFixture {
  StoreFile file;
  std::shared_ptr<AppState> state;
  std::shared_ptr<FakeImap> imap = std::make_shared<FakeImap>();

  // With no arguments, the store gets the single account "a1".
  explicit MailFixture(std::initializer_list<std::string> accounts = {"a1"}) {
    for (const auto& a : accounts) file.add_account(plain_account(a));
  }
  void sql(const std::string& text) { exec(file.conn(), text); }
  // Folder id is "<account>:<path>".
  void folder(const std::string& account, const std::string& path, const char* role, std::uint32_t validity) {
    // A null role is written as SQL NULL in special_use. The folder's name and path are both set
    // to the path.
    sql("INSERT INTO folders (id, account_id, name, path, special_use, uid_validity) VALUES (" + q(account + ":" + path) +
        "," + q(account) + "," + q(path) + "," + q(path) + "," + (role ? q(role) : "NULL") + "," +
        std::to_string(validity) + ")");
  }
  // Message id is "<account>:<path>:<uid>"; raw absent when empty.
  std::string message(const std::string& account, const std::string& path, std::uint32_t uid, const std::string& raw = {},
                      bool seen = false, bool deleted = false) {
    std::string id = account + ":" + path + ":" + std::to_string(uid);
    // Subject is always 's'. An empty raw is stored as NULL, and anything else as a BLOB via CAST.
    sql("INSERT INTO messages (id, account_id, folder_id, uid, seen, deleted, subject, raw) VALUES (" + q(id) + "," +
        q(account) + "," + q(account + ":" + path) + "," + std::to_string(uid) + "," + (seen ? "1" : "0") + "," +
        (deleted ? "1" : "0") + ",'s'," + (raw.empty() ? "NULL" : "CAST(" + q(raw) + " AS BLOB)") + ")");
    return id;
  }
  // A queued change; `created` orders the queue.
  void op(const std::string& id, const std::string& account, const std::string& path, std::uint32_t uid,
          const std::optional<std::string>& payload, const std::string& created, const std::string& kind = "set_flags_v1") {
    // A missing payload is stored as NULL. The folder id uses the same "<account>:<path>" form as
    // folder().
    sql("INSERT INTO pending_ops (id, account_id, kind, uid, folder_id, payload, created_at) VALUES (" + q(id) + "," +
        q(account) + "," + q(kind) + "," + std::to_string(uid) + "," + q(account + ":" + path) + "," +
        (payload ? q(*payload) : "NULL") + "," + q(created) + ")");
  }
  void start() {
    // Hands the prepared store file to a new AppState and wires in the fake IMAP backend and a
    // fresh set of sync locks.
    state = std::make_shared<AppState>(file.take());
    state->imap_backend = imap;
    state->account_sync_locks = std::make_shared<AccountSyncLocks>();
  }
  std::int64_t num(const std::string& query) {
    auto [conn, marked] = state->store.lock();
    auto r = store::query_one<std::int64_t>(*conn, query, {}, [](const store::Row& row) { return row.i64(0); });
    // Errors are thrown with the query text attached, rather than returned.
    if (!r) throw std::runtime_error(r.error().to_string() + " in: " + query);
    return *r;
  }
  std::optional<std::string> text(const std::string& query) {
    auto [conn, marked] = state->store.lock();
    auto r = store::query_optional<std::optional<std::string>>(*conn, query, {},
                                                               [](const store::Row& row) { return row.opt_text(0); });
    if (!r) throw std::runtime_error(r.error().to_string() + " in: " + query);
    // No matching row and a NULL column both come back as nullopt.
    return *r ? **r : std::nullopt;
  }
};

inline std::string payload(std::uint32_t validity, MessageFlags flags, std::optional<std::string> sha) {
  // Builds the pending-op payload in the store's own JSON format for flags, from the UID validity,
  // optional content hash and flags.
  return store::pending_flags_json(store::PendingFlags{validity, std::move(sha), flags});
}

}  // namespace vyr::test
