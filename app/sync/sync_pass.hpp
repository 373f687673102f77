// The account sync pass: brings the local store of one IMAP account up to date with its server
// (account check, sync lock, log-in, folder list, flag refresh, bounded-batch download), and the
// account lookup and session opening it starts with.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/state.hpp"
#include "libs/mail-core/account/account_config.hpp"
#include "libs/mail-core/error/mail_error.hpp"
#include "libs/mail-core/storage/db.hpp"
#include "libs/mail-imap/pool.hpp"

namespace vyr::sync {

struct SyncProgress {
  std::string account_id;
  std::string folder_id;
  std::uint32_t fetched = 0;
  std::uint32_t total = 0;
};

using SyncProgressSink = std::function<void(std::string_view event, const SyncProgress&)>;

struct AccountSyncResult {
  std::vector<std::string> new_message_ids;
  std::vector<std::string> notify_message_ids;
  std::uint32_t folders = 0;
  std::uint32_t messages = 0;
};

// One new inbox message handed to the notification cursor.
struct InboxArrival {
  std::string message_id;
  std::uint32_t position = 0;  // the UID
  bool unread = false;
};

// Services of other parts of the application that the pass calls; unset ones are skipped (the
// credential reader defaults to the state's secret store).
struct SyncHooks {
  std::function<asio::awaitable<MailResult<std::string>>(std::string account_id)> read_credential;
  std::function<asio::awaitable<MailResult<std::string>>(const AccountConfig&)> access_token;
  std::function<asio::awaitable<MailResult<void>>(const AccountConfig&)> archive_stage;
  std::function<asio::awaitable<MailResult<void>>(const std::string& account_id)> replay_pending_flags;
  // Under the store mutex: the ids chosen for notification among the arrivals of a cursor key.
  std::function<MailResult<std::vector<std::string>>(store::Connection&, const std::string& key,
                                                     const std::vector<InboxArrival>&)>
      update_notify_cursor;
};

inline constexpr std::uint32_t kFlagChunk = 128;
inline constexpr std::uint32_t kFirstWindow = 50;
// Downloads are fetched and stored in batches of at most this many UIDs; last_seen_uid advances
// after each committed batch, so an interrupted catch-up resumes where it stopped.
inline constexpr std::uint32_t kDownloadBatch = 100;
inline constexpr const char* kPendingFlagsKind = "set_flags_v1";

MailResult<AccountConfig> require_account(std::vector<AccountConfig> accounts, std::string_view account_id);

asio::awaitable<MailResult<void>> open_imap_session(std::string credential, AppState& state,
                                                    imap::ImapBackend& backend, const AccountConfig& account,
                                                    const SyncHooks& hooks = {});

asio::awaitable<MailResult<AccountSyncResult>> run_account_sync_pass(AppState& state, std::string account_id,
                                                                     SyncProgressSink progress,
                                                                     const SyncHooks& hooks = {});

// The first and last UID to download, or none.
std::optional<std::pair<std::uint32_t, std::uint32_t>> download_range(std::uint32_t last_seen, std::uint32_t highest);

}  // namespace vyr::sync
