// A scripted IMAP backend for tests of replay and commands: a session flag per account, a
// UIDVALIDITY per folder path, the messages the "server" holds per folder, and a log of calls.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "libs/mail-imap/pool.hpp"

namespace vyr::test {

// Tests set the public fields before use and read them afterwards; each override that records
// calls or reads scripted state takes mutex first, except that login_password calls on_login
// before it locks.
class FakeImap final : public imap::ImapBackend {
 public:
  using FolderRecord = store::FolderRecord;
  template <class T>
  using Async = imap::AsyncResult<T>;

  std::mutex mutex;
  // Ids of accounts that have a live session: a login adds one and remove_session erases it.
  std::set<std::string> sessions;
  std::map<std::string, std::uint32_t> validity;                           // folder path -> UIDVALIDITY
  std::map<std::string, std::map<std::uint32_t, std::string>> server_raw;  // folder path -> uid -> raw
  std::map<std::string, std::map<std::uint32_t, MessageFlags>> written;    // folder path -> uid -> flags
  std::optional<MailError> store_error;                                    // answered by store_flags
  std::optional<MailError> list_error;                                     // answered by list_folders
  std::vector<std::string> calls;                                          // "folder_state INBOX", ...
  std::map<std::string, std::vector<std::uint32_t>> moved;                 // "INBOX -> Trash" -> uids
  std::vector<std::string> removed_sessions;
  std::vector<imap::IdleOutcome> idle_outcomes;  // answered by idle in order; then an error
  std::vector<FolderRecord> idled;               // the folders idle was asked to wait on

  // Counts the logged calls that start with prefix; for example, with calls {"fetch INBOX",
  // "folder_state INBOX", "fetch Sent"}, the prefix "fetch " gives 2.
  std::size_t count_calls(std::string_view prefix) {
    std::lock_guard lk(mutex);
    std::size_t n = 0;
    for (const auto& c : calls) n += c.starts_with(prefix);
    return n;
  }

  Async<void> probe(AccountConfig) override { co_return MailResult<void>{}; }
  // The call is logged before list_error is checked; on success the folder list is always empty.
  Async<std::vector<FolderRecord>> list_folders(std::string) override {
    std::lock_guard lk(mutex);
    calls.push_back("list");
    if (list_error) co_return std::unexpected(*list_error);
    co_return std::vector<FolderRecord>{};
  }
  // Returns the scripted raw bytes with UIDs in [first, last] in ascending UID order and with
  // empty flags; an unscripted path yields nothing.
  Async<std::vector<imap::FetchedMessage>> fetch_messages(std::string, FolderRecord folder, std::uint32_t first,
                                                          std::uint32_t last) override {
    std::lock_guard lk(mutex);
    calls.push_back("fetch " + folder.path);
    std::vector<imap::FetchedMessage> out;
    for (const auto& [uid, raw] : server_raw[folder.path])
      if (uid >= first && uid <= last) out.push_back({uid, {}, raw});
    co_return out;
  }
  // The folder is recorded even when no outcome is left; outcomes are consumed from the front.
  Async<imap::IdleOutcome> idle(std::string, FolderRecord folder) override {
    std::lock_guard lk(mutex);
    idled.push_back(folder);
    if (idle_outcomes.empty()) co_return std::unexpected(MailError::Internal("not scripted"));
    auto outcome = idle_outcomes.front();
    idle_outcomes.erase(idle_outcomes.begin());
    co_return outcome;
  }
  Async<std::vector<std::pair<std::uint32_t, MessageFlags>>> fetch_flags(std::string, FolderRecord,
                                                                         std::vector<std::uint32_t>) override {
    co_return std::vector<std::pair<std::uint32_t, MessageFlags>>{};
  }
  // Checks run in this order: log, store_error, validity, then each UID. An unscripted path reads
  // a validity of 0. UIDs are written one by one, so for {1, 5} with only 1 on the server, UID 1
  // is written before the NotFound error.
  Async<void> store_flags(std::string, FolderRecord folder, std::vector<std::uint32_t> uids,
                          MessageFlags flags) override {
    std::lock_guard lk(mutex);
    calls.push_back("store " + folder.path);
    if (store_error) co_return std::unexpected(*store_error);
    if (folder.uid_validity != validity[folder.path])
      co_return std::unexpected(MailError::Protocol("Mailbox identity changed before flag write"));
    for (auto uid : uids) {
      if (!server_raw[folder.path].contains(uid)) co_return std::unexpected(MailError::NotFound("Message no longer exists"));
      written[folder.path][uid] = flags;
    }
    co_return MailResult<void>{};
  }
  Async<void> expunge(std::string, FolderRecord, std::vector<std::uint32_t>) override { co_return MailResult<void>{}; }
  Async<void> append(std::string, FolderRecord, std::string) override { co_return MailResult<void>{}; }
  Async<std::optional<std::uint32_t>> find_by_message_id(std::string, FolderRecord, std::string) override {
    co_return std::optional<std::uint32_t>{};
  }
  Async<void> create_folder(std::string, std::string) override { co_return MailResult<void>{}; }
  // Moves are only recorded under "source -> destination"; server_raw is left unchanged, so a
  // later fetch still finds the messages in the source.
  Async<void> move_messages(std::string, FolderRecord source, FolderRecord destination,
                            std::vector<std::uint32_t> uids) override {
    std::lock_guard lk(mutex);
    calls.push_back("move " + source.path);
    for (auto uid : uids) moved[source.path + " -> " + destination.path].push_back(uid);
    co_return MailResult<void>{};
  }
  // Answers with the scripted validity, which is 0 for an unscripted path, and a fixed 0 as the
  // second value.
  Async<std::pair<std::uint32_t, std::uint32_t>> folder_state(std::string, FolderRecord folder) override {
    std::lock_guard lk(mutex);
    calls.push_back("folder_state " + folder.path);
    co_return std::pair<std::uint32_t, std::uint32_t>{validity[folder.path], 0};
  }
  Async<void> logout(std::string) override { co_return MailResult<void>{}; }
  // Runs first in every login, outside the lock, with what the login was handed.
  std::function<void(const AccountConfig&, std::string_view user, std::string_view secret)> on_login;

  MailResult<void> login_password(const AccountConfig& c, std::string_view user, std::string_view secret) override {
    if (on_login) on_login(c, user, secret);
    std::lock_guard lk(mutex);
    calls.push_back("login " + c.id);
    sessions.insert(c.id);
    return {};
  }
  // XOAUTH2 goes through the password path, so on_login sees the token as the secret and the call
  // is logged as "login".
  MailResult<void> login_xoauth2(const AccountConfig& c, std::string_view u, std::string_view t) override {
    return login_password(c, u, t);
  }
  bool has_session(std::string_view account_id) override {
    std::lock_guard lk(mutex);
    return sessions.contains(std::string(account_id));
  }
  bool has_session_for(const AccountConfig& c) override { return has_session(c.id); }
  // Each removal is logged, even for an account that had no session.
  void remove_session(std::string_view account_id) override {
    std::lock_guard lk(mutex);
    sessions.erase(std::string(account_id));
    removed_sessions.emplace_back(account_id);
  }
};

}  // namespace vyr::test
