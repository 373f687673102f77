// ImapBackend: every IMAP operation of the application, implemented by ImapPool, a pool of
// logged-in sessions (at most one per account id). The pool never logs in or retries by itself.
//
// Lock order: the pool mutex is taken inside a blocking operation and held for its whole IMAP
// exchange; where the network route generation is read as well, the pool mutex comes first.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "libs/mail-core/account/account_config.hpp"
#include "libs/mail-core/account/message_flags.hpp"
#include "libs/mail-core/error/mail_error.hpp"
#include "libs/mail-core/storage/folders.hpp"
#include "libs/mail-imap/connection.hpp"
#include "libs/mail-imap/network_access.hpp"
#include "libs/mail-imap/operations.hpp"

namespace vyr::imap {

template <class T>
using AsyncResult = asio::awaitable<MailResult<T>>;

class ImapBackend {
 public:
  virtual ~ImapBackend() = default;
  virtual AsyncResult<void> probe(AccountConfig config) = 0;
  virtual AsyncResult<std::vector<FolderRecord>> list_folders(std::string account_id) = 0;
  virtual AsyncResult<std::vector<FetchedMessage>> fetch_messages(std::string account_id, FolderRecord folder,
                                                                   std::uint32_t first_uid, std::uint32_t last_uid) = 0;
  // fetch_messages, with the FETCH of the next window of the same folder (next_first:next_last)
  // sent ahead of this one's answer, so that the server streams it while the caller handles this
  // window. The caller's next fetch_messages (or fetch_messages_ahead) of exactly that window takes
  // the answer up; any other operation on the account reads it to its end and drops it first. A
  // backend that does not send ahead fetches this window only.
  virtual AsyncResult<std::vector<FetchedMessage>> fetch_messages_ahead(std::string account_id, FolderRecord folder,
                                                                         std::uint32_t first_uid, std::uint32_t last_uid,
                                                                         std::uint32_t next_first, std::uint32_t next_last) {
    (void)next_first, (void)next_last;
    return fetch_messages(std::move(account_id), std::move(folder), first_uid, last_uid);
  }
  // UID and size of the messages of a UID range (UID order), so that a caller can download it in
  // batches of bounded size. A backend that cannot tell answers none; callers then use fixed UID
  // windows.
  virtual AsyncResult<std::optional<std::vector<MessageSize>>> fetch_sizes(std::string account_id, FolderRecord folder,
                                                                           std::uint32_t first_uid,
                                                                           std::uint32_t last_uid) {
    (void)account_id, (void)folder, (void)first_uid, (void)last_uid;
    co_return std::optional<std::vector<MessageSize>>{};
  }
  virtual AsyncResult<IdleOutcome> idle(std::string account_id, FolderRecord folder) = 0;
  virtual AsyncResult<std::vector<std::pair<std::uint32_t, MessageFlags>>> fetch_flags(
      std::string account_id, FolderRecord folder, std::vector<std::uint32_t> uids) = 0;
  virtual AsyncResult<void> store_flags(std::string account_id, FolderRecord folder, std::vector<std::uint32_t> uids,
                                        MessageFlags flags) = 0;
  virtual AsyncResult<void> expunge(std::string account_id, FolderRecord folder, std::vector<std::uint32_t> uids) = 0;
  virtual AsyncResult<void> append(std::string account_id, FolderRecord folder, std::string raw) = 0;
  virtual AsyncResult<std::optional<std::uint32_t>> find_by_message_id(std::string account_id, FolderRecord folder,
                                                                       std::string wanted) = 0;
  virtual AsyncResult<void> create_folder(std::string account_id, std::string name) = 0;
  virtual AsyncResult<void> move_messages(std::string account_id, FolderRecord source, FolderRecord destination,
                                          std::vector<std::uint32_t> uids) = 0;
  virtual AsyncResult<std::pair<std::uint32_t, std::uint32_t>> folder_state(std::string account_id,
                                                                            FolderRecord folder) = 0;
  virtual AsyncResult<void> logout(std::string account_id) = 0;
  // Blocking.
  virtual MailResult<void> login_password(const AccountConfig& config, std::string_view user,
                                          std::string_view password) = 0;
  virtual MailResult<void> login_xoauth2(const AccountConfig& config, std::string_view user,
                                         std::string_view access_token) = 0;
  virtual bool has_session(std::string_view account_id) = 0;
  // Whether the pooled session is one `config` would log in to: same server, port, TLS mode,
  // address and sign-in kind, on the account's current network route.
  virtual bool has_session_for(const AccountConfig& config) = 0;
  virtual void remove_session(std::string_view account_id) = 0;
  // Logs out and drops the account's session unless has_session_for(config): after an account
  // edit or a proxy change the next use logs in with the new settings. Blocking.
  virtual void remove_session_unless_for(const AccountConfig& config) {
    if (!has_session_for(config)) remove_session(config.id);
  }
};

struct PoolOptions {
  ConnectOptions connect;
  std::chrono::milliseconds idle_wait{60'000};  // longest IDLE wait
  MessageIdReader message_id_reader = default_message_id_reader;
};

// A handle to a pool: copies share the same sessions and mutex.
class ImapPool final : public ImapBackend {
 public:
  // On the process-wide network route (mail-core's proxy settings and connect_tcp).
  ImapPool();
  explicit ImapPool(std::shared_ptr<NetworkAccess> net, PoolOptions options = {});
  ~ImapPool() override;

  AsyncResult<void> probe(AccountConfig config) override;
  AsyncResult<std::vector<FolderRecord>> list_folders(std::string account_id) override;
  AsyncResult<std::vector<FetchedMessage>> fetch_messages(std::string account_id, FolderRecord folder,
                                                           std::uint32_t first_uid, std::uint32_t last_uid) override;
  AsyncResult<std::vector<FetchedMessage>> fetch_messages_ahead(std::string account_id, FolderRecord folder,
                                                                 std::uint32_t first_uid, std::uint32_t last_uid,
                                                                 std::uint32_t next_first,
                                                                 std::uint32_t next_last) override;
  AsyncResult<std::optional<std::vector<MessageSize>>> fetch_sizes(std::string account_id, FolderRecord folder,
                                                                   std::uint32_t first_uid,
                                                                   std::uint32_t last_uid) override;
  AsyncResult<IdleOutcome> idle(std::string account_id, FolderRecord folder) override;
  AsyncResult<std::vector<std::pair<std::uint32_t, MessageFlags>>> fetch_flags(
      std::string account_id, FolderRecord folder, std::vector<std::uint32_t> uids) override;
  AsyncResult<void> store_flags(std::string account_id, FolderRecord folder, std::vector<std::uint32_t> uids,
                                MessageFlags flags) override;
  AsyncResult<void> expunge(std::string account_id, FolderRecord folder, std::vector<std::uint32_t> uids) override;
  AsyncResult<void> append(std::string account_id, FolderRecord folder, std::string raw) override;
  AsyncResult<std::optional<std::uint32_t>> find_by_message_id(std::string account_id, FolderRecord folder,
                                                               std::string wanted) override;
  AsyncResult<void> create_folder(std::string account_id, std::string name) override;
  AsyncResult<void> move_messages(std::string account_id, FolderRecord source, FolderRecord destination,
                                  std::vector<std::uint32_t> uids) override;
  AsyncResult<std::pair<std::uint32_t, std::uint32_t>> folder_state(std::string account_id,
                                                                    FolderRecord folder) override;
  AsyncResult<void> logout(std::string account_id) override;

  MailResult<void> login_password(const AccountConfig& config, std::string_view user,
                                  std::string_view password) override;
  MailResult<void> login_xoauth2(const AccountConfig& config, std::string_view user,
                                 std::string_view access_token) override;
  bool has_session(std::string_view account_id) override;
  bool has_session_for(const AccountConfig& config) override;
  // Also ends an IDLE running on the session at its next check instead of waiting for it.
  void remove_session(std::string_view account_id) override;
  void remove_session_unless_for(const AccountConfig& config) override;

  // The blocking bodies of the asynchronous operations, for callers already on a worker thread.
  MailResult<void> probe_blocking(const AccountConfig& config);
  MailResult<std::vector<FolderRecord>> list_folders_blocking(const std::string& account_id);
  MailResult<std::vector<FetchedMessage>> fetch_messages_blocking(const std::string& account_id,
                                                                  const FolderRecord& folder, std::uint32_t first_uid,
                                                                  std::uint32_t last_uid);
  MailResult<std::vector<FetchedMessage>> fetch_messages_ahead_blocking(const std::string& account_id,
                                                                        const FolderRecord& folder,
                                                                        std::uint32_t first_uid, std::uint32_t last_uid,
                                                                        std::uint32_t next_first,
                                                                        std::uint32_t next_last);
  MailResult<std::vector<MessageSize>> fetch_sizes_blocking(const std::string& account_id, const FolderRecord& folder,
                                                           std::uint32_t first_uid, std::uint32_t last_uid);
  MailResult<IdleOutcome> idle_blocking(const std::string& account_id, const FolderRecord& folder);
  MailResult<std::vector<std::pair<std::uint32_t, MessageFlags>>> fetch_flags_blocking(
      const std::string& account_id, const FolderRecord& folder, const std::vector<std::uint32_t>& uids);
  MailResult<void> store_flags_blocking(const std::string& account_id, const FolderRecord& folder,
                                        const std::vector<std::uint32_t>& uids, const MessageFlags& flags);
  MailResult<void> expunge_blocking(const std::string& account_id, const FolderRecord& folder,
                                    const std::vector<std::uint32_t>& uids);
  MailResult<void> append_blocking(const std::string& account_id, const FolderRecord& folder, std::string_view raw);
  MailResult<std::optional<std::uint32_t>> find_by_message_id_blocking(const std::string& account_id,
                                                                       const FolderRecord& folder,
                                                                       std::string_view wanted);
  MailResult<void> create_folder_blocking(const std::string& account_id, std::string_view name);
  MailResult<void> move_messages_blocking(const std::string& account_id, const FolderRecord& source,
                                          const FolderRecord& destination, const std::vector<std::uint32_t>& uids);
  MailResult<std::pair<std::uint32_t, std::uint32_t>> folder_state_blocking(const std::string& account_id,
                                                                            const FolderRecord& folder);
  MailResult<void> logout_now(const std::string& account_id);

  // Marks the pool mutex as failed, as a crash while holding it would (tests).
  void poison_for_test();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// An unauthenticated client logged in with LOGIN, with the iCloud local-part rule.
MailResult<std::unique_ptr<ImapClient>> login_with_rules(std::unique_ptr<ImapClient> client,
                                                         const AccountConfig& config, std::string_view user,
                                                         std::string_view password);
// Base64 of "user=" U 0x01 "auth=Bearer " T 0x01 0x01.
std::string xoauth2_initial_response(std::string_view user, std::string_view token);

}  // namespace vyr::imap
