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
// ... and of at most this many bytes (a larger single message is a batch of its own), so that a
// catch-up holds a bounded amount of mail whatever the range (two batches while the next one
// downloads ahead).
inline constexpr std::uint64_t kDownloadBatchBytes = 16ull << 20;
// A downloaded batch is stored in transactions of at most this many messages and bytes, each
// advancing last_seen_uid, so that the store mutex is released often during a catch-up.
inline constexpr std::size_t kStoreGroup = 25;
inline constexpr std::uint64_t kStoreGroupBytes = 8ull << 20;
// After each stored batch a WAL checkpoint runs aside while the download goes on with the next
// batch. The WAL only starts again from its beginning when a write finds it wholly copied into
// the store, so every this many batches the download lets the running checkpoint finish before it
// stores again: the WAL then holds at most about this many batches.
inline constexpr std::uint32_t kCheckpointCatchUpBatches = 4;

MailResult<AccountConfig> require_account(std::vector<AccountConfig> accounts, std::string_view account_id);

asio::awaitable<MailResult<void>> open_imap_session(std::string credential, AppState& state,
                                                    std::shared_ptr<imap::ImapBackend> backend,
                                                    const AccountConfig& account,
                                                    const SyncHooks& hooks = {});

asio::awaitable<MailResult<AccountSyncResult>> run_account_sync_pass(AppState& state, std::string account_id,
                                                                     SyncProgressSink progress,
                                                                     const SyncHooks& hooks = {});

// The first and last UID to download, or none.
std::optional<std::pair<std::uint32_t, std::uint32_t>> download_range(std::uint32_t last_seen, std::uint32_t highest);

struct UidWindow {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  bool operator==(const UidWindow&) const = default;
};

// Splits a download range into consecutive UID windows that together cover it exactly. With the
// message sizes of the range, each window holds at most `max_uids` messages and `max_bytes` bytes
// (or one larger message), and no window is planned when the range holds no message; without
// sizes, the windows are `max_uids` UIDs wide.
std::vector<UidWindow> plan_download_windows(std::pair<std::uint32_t, std::uint32_t> range,
                                             const std::optional<std::vector<imap::MessageSize>>& sizes,
                                             std::uint32_t max_uids = kDownloadBatch,
                                             std::uint64_t max_bytes = kDownloadBatchBytes);

}  // namespace vyr::sync
