#include "app/sync/sync_pass.hpp"

// g++ 12 reports a false mismatched-new-delete on asio coroutine frames of the pass's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// ... and a false maybe-uninitialized on the optional result of a blocking job awaited there.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <cstdio>
#include <map>
#include <tuple>

#include <asio/experimental/concurrent_channel.hpp>

#include "app/secrets/secret_store.hpp"
#include "app/sync/ingest.hpp"
#include "app/sync/sync_lock.hpp"
#include "libs/common/runtime.hpp"
#include "libs/mail-core/reply/reply_headers.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/flags.hpp"
#include "libs/mail-core/storage/folders.hpp"
#include "libs/mail-core/storage/messages.hpp"
#include "libs/mail-core/storage/uidvalidity.hpp"

namespace vyr::sync {

using store::Connection;
using store::FolderRecord;
using store::Row;
using store::SpecialUse;

namespace {

bool is_inbox_path(std::string_view path) {
  if (path.size() != 5) return false;
  static constexpr std::string_view kInbox = "INBOX";
  for (std::size_t i = 0; i < 5; ++i) {
    char c = path[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kInbox[i]) return false;
  }
  return true;
}

// Flag refresh of one chunk, in one transaction. `chunk` is a run of consecutive stored UIDs of
// the folder. Only messages whose flags differ are written: rewriting a row rewrites its raw
// message too, which made a pass with nothing new cost a full copy of the folder.
MailResult<void> apply_flag_chunk(Connection& conn, const std::string& folder_id, const std::vector<std::uint32_t>& chunk,
                                  const std::vector<std::pair<std::uint32_t, MessageFlags>>& reply) {
  if (chunk.empty()) return {};
  std::map<std::uint32_t, MessageFlags> server;
  for (const auto& [uid, flags] : reply) server.emplace(uid, flags);  // first answer wins
  auto tx = store::Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  std::vector<store::RefreshableFlags> rows;
  VYR_TRY_ASSIGN(rows, store::refreshable_flags(conn, folder_id, chunk.front(), chunk.back()));
  std::map<std::uint32_t, const store::RefreshableFlags*> local;
  for (const auto& r : rows) local.emplace(r.uid, &r);
  for (auto uid : chunk) {
    auto it = local.find(uid);
    if (it == local.end()) continue;
    const store::RefreshableFlags& l = *it->second;
    MessageFlags wanted = l.flags;
    if (auto s = server.find(uid); s != server.end()) wanted = s->second;
    else wanted.deleted = true;  // no longer on the server
    if (l.moved) wanted.deleted = true;
    if (wanted == l.flags) continue;  // set_message_flags would write the same values
    VYR_TRY(store::set_message_flags(conn, l.id, wanted));
  }
  return store::commit_tx(*tx);
}

// Threads that parse one download batch: parsing is the costly part of ingest, and messages of a
// batch are independent. At most 4, so that a catch-up leaves the machine usable.
std::size_t parse_threads() {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(cores, 1, 4);
}

// Parses the messages of one download batch on the blocking pool, spread over parse_threads()
// threads that take the next unparsed message in turn (sizes vary from a few KB to MB).
asio::awaitable<MailResult<std::vector<PreparedMessage>>> prepare_batch(std::vector<imap::FetchedMessage> batch) {
  auto shared = std::make_shared<std::vector<imap::FetchedMessage>>(std::move(batch));
  auto job = [shared]() -> std::vector<PreparedMessage> {
    const std::size_t n = shared->size();
    std::vector<std::optional<PreparedMessage>> slots(n);
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    auto work = [&] {
      try {
        for (std::size_t i = next++; i < n; i = next++) slots[i].emplace(prepare_message(std::move((*shared)[i])));
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
        next = n;
      }
    };
    {
      std::vector<std::jthread> helpers;
      const std::size_t threads = std::min(parse_threads(), std::max<std::size_t>(1, n / 4));
      for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
      work();
    }  // joined
    if (failure) std::rethrow_exception(failure);
    std::vector<PreparedMessage> out;
    out.reserve(n);
    for (auto& slot : slots) out.push_back(std::move(*slot));
    shared->clear();
    return out;
  };
  try {
    co_return co_await Runtime::shared().blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(MailError::Internal(std::string("join: ") + e.what()));
  }
}

// The download of one UID window started ahead of its turn: the next window is fetched while the
// current one is parsed and stored. The fetch owns copies of what it uses, so it may finish after
// the download that started it has ended (its answer is then dropped).
class FetchAhead {
 public:
  using Fetched = MailResult<std::vector<imap::FetchedMessage>>;

  static std::shared_ptr<FetchAhead> start(std::shared_ptr<imap::ImapBackend> backend, std::string account_id,
                                           store::FolderRecord folder, UidWindow window,
                                           const asio::any_io_executor& executor) {
    auto ahead = std::shared_ptr<FetchAhead>(new FetchAhead(executor));
    asio::co_spawn(
        executor,
        [ahead, backend = std::move(backend), account_id = std::move(account_id), folder = std::move(folder),
         window]() -> asio::awaitable<void> {
          Fetched fetched = std::unexpected(MailError::Internal("fetch did not finish"));
          try {
            fetched = co_await backend->fetch_messages(account_id, folder, window.first, window.last);
          } catch (const std::exception& e) {
            fetched = std::unexpected(MailError::Internal(std::string("join: ") + e.what()));
          }
          (void)ahead->channel_.try_send(asio::error_code{}, std::move(fetched));
        },
        asio::detached);
    return ahead;
  }

  asio::awaitable<Fetched> result() { co_return co_await channel_.async_receive(asio::use_awaitable); }

 private:
  explicit FetchAhead(const asio::any_io_executor& executor) : channel_(executor, 1) {}
  asio::experimental::concurrent_channel<void(asio::error_code, Fetched)> channel_;
};

// Restores the automatic WAL checkpoint and the page cache of the store connection when a
// folder's download ends, however it ends.
struct BulkWriteRestore {
  AppState& state;
  bool restore;
  ~BulkWriteRestore() {
    if (!restore) return;
    (void)state.store.with_lock(
        [](Connection& conn) {
          (void)store::set_page_cache_kib(conn, store::kStorePageCacheKib);
          return store::set_wal_autocheckpoint(conn, store::kDefaultWalAutocheckpoint);
        },
        [] { return false; });
  }
};

// [begin, end) ranges of a stored batch: at most kStoreGroup messages and kStoreGroupBytes raw bytes
// each (a larger message alone); one empty group for an empty batch.
std::vector<std::pair<std::size_t, std::size_t>> store_groups(const std::vector<PreparedMessage>& batch) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t begin = 0;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const std::uint64_t size = batch[i].fetched.raw.size();
    if (i > begin && (i - begin >= kStoreGroup || bytes + size > kStoreGroupBytes)) {
      out.emplace_back(begin, i);
      begin = i;
      bytes = 0;
    }
    bytes += size;
  }
  out.emplace_back(begin, batch.size());
  return out;
}

// A passive WAL checkpoint of the store that runs on the blocking pool while the download goes on
// (the checkpoint copies the WAL's pages into the store file and waits for the disk; on a large
// store the pages it writes lie scattered through the file). One runs at a time. The job owns its
// channel, so it may outlive a download that ended early.
class CheckpointAside {
 public:
  explicit CheckpointAside(std::string path) : path_(std::move(path)) {}
  CheckpointAside(const CheckpointAside&) = delete;
  CheckpointAside& operator=(const CheckpointAside&) = delete;

  // Starts a checkpoint once the running one, if any, has finished.
  asio::awaitable<void> start() {
    if (path_.empty()) co_return;
    co_await finish();
    const auto executor = co_await asio::this_coro::executor;
    running_ = std::make_shared<Done>(executor, 1);
    asio::co_spawn(
        executor,
        [done = running_, path = path_]() -> asio::awaitable<void> {
          // A named job: g++ 12 destroys a lambda temporary inside a co_await expression twice.
          auto job = [path] {
            store::checkpoint_wal_passive(path);
            return true;
          };
          try {
            (void)co_await Runtime::shared().blocking(std::move(job));
          } catch (const std::exception&) {
          }
          (void)done->try_send(asio::error_code{}, true);
        },
        asio::detached);
  }

  // Waits for the running checkpoint, if any.
  asio::awaitable<void> finish() {
    if (!running_) co_return;
    auto done = std::move(running_);
    try {
      co_await done->async_receive(asio::use_awaitable);
    } catch (const std::exception&) {
    }
  }

 private:
  using Done = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  std::string path_;
  std::shared_ptr<Done> running_;
};

}  // namespace

MailResult<AccountConfig> require_account(std::vector<AccountConfig> accounts, std::string_view account_id) {
  for (auto& a : accounts)
    if (a.id == account_id) return std::move(a);
  return std::unexpected(MailError::NotFound("account " + std::string(account_id)));
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> download_range(std::uint32_t last_seen, std::uint32_t highest) {
  if (highest == 0) return std::nullopt;
  if (last_seen == 0) return std::pair{highest >= kFirstWindow ? highest - (kFirstWindow - 1) : 1u, highest};
  if (highest <= last_seen) return std::nullopt;
  return std::pair{last_seen + 1, highest};
}

std::vector<UidWindow> plan_download_windows(std::pair<std::uint32_t, std::uint32_t> range,
                                             const std::optional<std::vector<imap::MessageSize>>& sizes,
                                             std::uint32_t max_uids, std::uint64_t max_bytes) {
  std::vector<UidWindow> out;
  const auto [lo, hi] = range;
  if (lo > hi || max_uids == 0) return out;
  if (!sizes) {
    for (std::uint64_t first = lo; first <= hi; first += max_uids)
      out.push_back({static_cast<std::uint32_t>(first),
                     static_cast<std::uint32_t>(std::min<std::uint64_t>(hi, first + max_uids - 1))});
    return out;
  }
  std::vector<imap::MessageSize> present;
  for (const auto& s : *sizes)
    if (s.uid >= lo && s.uid <= hi) present.push_back(s);
  std::sort(present.begin(), present.end(), [](const auto& a, const auto& b) { return a.uid < b.uid; });
  std::uint32_t start = lo, count = 0, last_uid = 0;
  std::uint64_t bytes = 0;
  for (const auto& s : present) {
    if (count > 0 && s.uid == last_uid) continue;  // a UID listed twice counts once
    if (count > 0 && (count + 1 > max_uids || bytes + s.size > max_bytes)) {
      out.push_back({start, last_uid});
      start = last_uid + 1;
      count = 0;
      bytes = 0;
    }
    ++count;
    bytes += s.size;
    last_uid = s.uid;
  }
  if (count > 0) out.push_back({start, hi});
  return out;
}

asio::awaitable<MailResult<void>> open_imap_session(std::string credential, AppState& state,
                                                    std::shared_ptr<imap::ImapBackend> backend,
                                                    const AccountConfig& account,
                                                    const SyncHooks& hooks) {
  (void)state;
  if (auto g = ensure_gmail_supported(account); !g) co_return std::unexpected(g.error());
  if (backend->has_session_for(account)) co_return MailResult<void>{};
  std::string secret;
  bool oauth = account.auth_method == AuthMethod::OAuth2;
  if (oauth) {
    if (!hooks.access_token) co_return std::unexpected(MailError::NeedsReauth());
    auto token = co_await hooks.access_token(account);
    if (!token) co_return std::unexpected(token.error());
    secret = std::move(*token);
  } else {
    secret = std::move(credential);
  }
  // The login job owns what it uses: when this task is cancelled (an account edit or a stopping
  // loop), the task goes on at once while the job runs to its end, and the task's account, secret
  // and backend (a loop's own IDLE backend goes with the loop) may be gone by then.
  // (The backend is copied, not moved: g++ 12 mishandles coroutine parameters moved into captures.)
  auto job = [backend = backend, account = account, secret = std::move(secret), oauth]() -> MailResult<void> {
    return oauth ? backend->login_xoauth2(account, account.email, secret)
                 : backend->login_password(account, account.email, secret);
  };
  try {
    co_return co_await Runtime::shared().blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(MailError::Internal(std::string("join: ") + e.what()));
  }
}

namespace {

// The pass's steps share this: the account, its live session and what the pass has found so far.
struct PassContext {
  AppState& state;
  const AccountConfig& account;
  const std::shared_ptr<imap::ImapBackend>& backend;
  const SyncHooks& hooks;
  const SyncProgressSink& progress;
  AccountSyncResult& result;
};

// The server's folders, inbox first, and whether any of them has the inbox role.
struct FolderList {
  std::vector<FolderRecord> folders;
  bool any_inbox = false;
};

// Step: load the account. Invariant: a disabled account, or one whose provider is not supported,
// is never synchronised.
MailResult<AccountConfig> load_account(AppState& state, const std::string& account_id) {
  AccountConfig account;
  VYR_TRY_ASSIGN(account, with_store(state, [&](Connection& conn) -> MailResult<AccountConfig> {
                   std::vector<AccountConfig> accounts;
                   VYR_TRY_ASSIGN(accounts, store::list_accounts(conn));
                   return require_account(std::move(accounts), account_id);
                 }));
  if (account.disabled) return std::unexpected(MailError::Cancelled());
  VYR_TRY(ensure_gmail_supported(account));
  return account;
}

// Step: read the credential, from the hook when one is set, else from the secret store.
asio::awaitable<MailResult<std::string>> read_credential(AppState& state, const std::string& account_id,
                                                         const SyncHooks& hooks) {
  if (hooks.read_credential) co_return co_await hooks.read_credential(account_id);
  if (state.secret_store) co_return co_await state.secret_store->get(account_id);
  co_return std::unexpected(MailError::NeedsReauth());
}

// Step: refresh folders. The server's folder list is written to the store with the roles it
// names, or those the folder names imply. Invariant: a listed folder keeps its stored
// UIDVALIDITY (a new one starts at 0) and its last_seen_uid; both change only when the folder is
// opened (reset_folder_for_uid_validity) and when a download batch commits.
asio::awaitable<MailResult<FolderList>> refresh_folders(PassContext& pass) {
  const std::string& account_id = pass.account.id;
  auto listed = co_await pass.backend->list_folders(account_id);
  if (!listed) co_return std::unexpected(listed.error());
  FolderList out{std::move(*listed), false};
  for (auto& f : out.folders) {
    if (!f.special_use)
      if (auto by_name = mail::folder_role_from_name(f.name))
        f.special_use = store::parse_special_use(mail::special_use_name(*by_name));
    if (f.special_use == SpecialUse::Inbox) out.any_inbox = true;
  }
  auto stored = with_store(pass.state, [&](Connection& conn) -> MailResult<void> {
    std::vector<FolderRecord> known;
    VYR_TRY_ASSIGN(known, store::load_folders(conn, account_id));
    for (const auto& f : out.folders) {
      std::uint32_t stored_validity = 0;
      for (const auto& k : known)
        if (k.path == f.path) stored_validity = k.uid_validity;
      VYR_TRY(store::upsert_folder(conn, account_id + ":" + f.path, account_id, f.name, f.path, f.special_use,
                                   stored_validity, f.subscribed));
    }
    return {};
  });
  if (!stored) co_return std::unexpected(stored.error());
  std::stable_partition(out.folders.begin(), out.folders.end(),
                        [](const FolderRecord& f) { return f.special_use == SpecialUse::Inbox; });
  co_return out;
}

// The stored last_seen_uid of each folder of the account, read after the queued flag changes were
// replayed (a replay may reset a folder whose UIDVALIDITY changed).
MailResult<std::map<std::string, std::uint32_t>> load_last_seen(AppState& state, const std::string& account_id) {
  return with_store(state, [&](Connection& conn) -> MailResult<std::map<std::string, std::uint32_t>> {
    std::vector<FolderRecord> stored;
    VYR_TRY_ASSIGN(stored, store::load_folders(conn, account_id));
    std::map<std::string, std::uint32_t> out;
    for (const auto& s : stored) out[s.id] = s.last_seen_uid;
    return out;
  });
}

// One folder as the pass opened it.
struct OpenedFolder {
  std::uint32_t validity = 0;
  std::uint32_t highest = 0;    // the server's highest UID
  std::uint32_t last_seen = 0;  // 0 after a UIDVALIDITY reset
  std::vector<std::uint32_t> local_uids;
};

// Step: open a folder. Invariant: when the server's UIDVALIDITY differs from the stored one, the
// folder's messages and queued changes are dropped before anything else is read or written, so
// no UID of the old numbering is ever matched against the new one.
asio::awaitable<MailResult<OpenedFolder>> open_folder(PassContext& pass, FolderRecord& folder,
                                                      std::uint32_t last_seen) {
  auto st = co_await pass.backend->folder_state(pass.account.id, folder);
  if (!st) co_return std::unexpected(st.error());
  OpenedFolder out;
  std::tie(out.validity, out.highest) = *st;
  if (out.validity == 0) co_return std::unexpected(MailError::Protocol("Mailbox version unavailable"));
  folder.uid_validity = out.validity;
  out.last_seen = last_seen;
  auto opened = with_store(pass.state, [&](Connection& conn) -> MailResult<void> {
    bool reset = false;
    VYR_TRY_ASSIGN(reset, store::reset_folder_for_uid_validity(conn, folder.id, out.validity));
    if (reset) out.last_seen = 0;
    VYR_TRY_ASSIGN(out.local_uids, store::list_folder_uids(conn, folder.id));
    return {};
  });
  if (!opened) co_return std::unexpected(opened.error());
  co_return out;
}

// Step: refresh flags. The server's flags replace the stored ones chunk by chunk. Invariant: a
// message with a queued local change keeps its local flags (the replay before this step sent what
// it could; what is left waits for the next one), and a message confirmed as moved away stays
// deleted.
asio::awaitable<MailResult<void>> refresh_flags(PassContext& pass, const FolderRecord& folder,
                                                const std::vector<std::uint32_t>& local_uids) {
  for (std::size_t at = 0; at < local_uids.size(); at += kFlagChunk) {
    std::vector<std::uint32_t> chunk(local_uids.begin() + at,
                                     local_uids.begin() + std::min(local_uids.size(), at + kFlagChunk));
    auto reply = co_await pass.backend->fetch_flags(pass.account.id, folder, chunk);
    if (!reply) co_return std::unexpected(reply.error());
    auto applied =
        with_store(pass.state, [&](Connection& conn) { return apply_flag_chunk(conn, folder.id, chunk, *reply); });
    if (!applied) co_return std::unexpected(applied.error());
  }
  co_return MailResult<void>{};
}

// Runs the new-mail cursor hook under the store mutex: the ids it chose for notification. A
// failure is logged and gives none; the pass goes on, since the messages are stored and only
// their notification is lost.
std::vector<std::string> update_notify_cursor(PassContext& pass, Connection& conn, const std::string& cursor_key,
                                              const std::vector<InboxArrival>& arrivals) {
  auto ids = pass.hooks.update_notify_cursor(conn, cursor_key, arrivals);
  if (ids) return std::move(*ids);
  std::fprintf(stderr, "[sync] new-mail cursor not updated (%s): %s\n", cursor_key.c_str(),
               ids.error().to_string().c_str());
  return {};
}

// Where a folder's download stands.
struct DownloadPlan {
  const std::string& folder_id;
  bool is_inbox = false;
  std::string cursor_key;
  std::pair<std::uint32_t, std::uint32_t> range;
  std::uint32_t highest = 0;
  std::uint32_t seen_so_far = 0;  // last_seen_uid as committed so far
  std::uint32_t total_uids = 0;
  std::uint32_t progressed = 0;   // messages reported to the progress sink
  FolderCounter counts;           // the folder's counters across the download's groups
};

// Step: store one group of a downloaded batch, in one transaction with the folder's last_seen_uid
// (`mark`) and counters. Invariant: last_seen_uid only moves in the transaction that stores the
// messages it covers, so an interrupted catch-up resumes after the last committed group and never
// skips or duplicates a message.
MailResult<std::vector<std::string>> store_group(PassContext& pass, DownloadPlan& plan,
                                                 const std::vector<PreparedMessage>& prepared, std::size_t begin,
                                                 std::size_t end, std::uint32_t mark, bool recount) {
  return with_store(pass.state, [&](Connection& conn) -> MailResult<std::vector<std::string>> {
    std::vector<InboxArrival> arrivals;
    std::vector<std::string> group_new;
    {
      auto tx = store::Transaction::begin(conn);
      if (!tx) return std::unexpected(tx.error());
      std::vector<IngestOutcome> outcomes;
      VYR_TRY_ASSIGN(outcomes, store_prepared_group(conn, pass.account.id, plan.folder_id,
                                                    std::span(prepared).subspan(begin, end - begin)));
      for (std::size_t i = begin; i < end; ++i) {
        const auto& p = prepared[i];
        IngestOutcome& outcome = outcomes[i - begin];
        plan.counts.stored(p.fetched.flags, outcome.inserted);
        if (outcome.inserted) {
          const auto& f = p.fetched.flags;
          if (plan.is_inbox) arrivals.push_back({outcome.message_id, p.fetched.uid, !f.seen && !f.deleted && !f.draft});
          group_new.push_back(std::move(outcome.message_id));
        }
      }
      VYR_TRY(store::set_last_seen_uid(conn, plan.folder_id, mark));
      VYR_TRY(plan.counts.write(conn, plan.folder_id, recount));
      VYR_TRY(store::commit_tx(*tx));
    }
    // After the commit: the cursor hook runs its own statements (and may open its own transaction).
    if (plan.is_inbox && pass.hooks.update_notify_cursor) {
      auto chosen = update_notify_cursor(pass, conn, plan.cursor_key, arrivals);
      auto& notify = pass.result.notify_message_ids;
      notify.insert(notify.end(), chosen.begin(), chosen.end());
    }
    return group_new;
  });
}

// Step: download a folder's new messages in bounded batches (fetch, parse off the store, store in
// groups). Invariant: as store_group's; the automatic WAL checkpoint is off for the download and
// restored however it ends.
asio::awaitable<MailResult<std::vector<std::string>>> download_folder(PassContext& pass, const FolderRecord& folder,
                                                                      DownloadPlan& plan) {
  const std::string& account_id = pass.account.id;
  auto sizes = co_await pass.backend->fetch_sizes(account_id, folder, plan.range.first, plan.range.second);
  if (!sizes) co_return std::unexpected(sizes.error());
  std::vector<UidWindow> windows = plan_download_windows(plan.range, *sizes);
  if (windows.empty()) windows.push_back({0, 0});  // nothing left on the server: bookkeeping only
  // The batches' commits do not checkpoint the WAL themselves (a checkpoint of a few MB under
  // the store mutex stalled every other store user): after each batch a checkpoint runs on a
  // connection of its own while the next batch is fetched, parsed and stored (see
  // kCheckpointCatchUpBatches). The automatic checkpoint is restored when the folder is done.
  // The page cache shrinks for the download as well: the batches write new pages that are not read
  // again soon, and a full 64 MiB cache would double the memory a catch-up holds.
  std::string db_path;
  bool bulk_mode = false;
  if (auto off = with_store(pass.state, [&](Connection& conn) -> MailResult<void> {
        db_path = store::database_path(conn);
        if (!db_path.empty()) {
          bulk_mode = store::set_wal_autocheckpoint(conn, 0);
          if (bulk_mode) (void)store::set_page_cache_kib(conn, store::kBulkWritePageCacheKib);
        }
        return {};
      });
      !off)
    co_return std::unexpected(off.error());
  BulkWriteRestore restore_bulk_mode{pass.state, bulk_mode};
  CheckpointAside checkpoint(db_path);
  std::vector<std::string> folder_new;
  const auto executor = co_await asio::this_coro::executor;
  auto fetch_ahead = [&](std::size_t w) -> std::shared_ptr<FetchAhead> {
    if (w >= windows.size() || windows[w].first == 0) return nullptr;
    return FetchAhead::start(pass.backend, account_id, folder, windows[w], executor);
  };
  std::shared_ptr<FetchAhead> next = fetch_ahead(0);
  for (std::size_t w = 0; w < windows.size(); ++w) {
    const UidWindow window = windows[w];
    const bool final_batch = w + 1 == windows.size();
    std::vector<PreparedMessage> prepared;
    if (window.first != 0) {
      auto fetched = co_await next->result();
      if (!fetched) co_return std::unexpected(fetched.error());
      // The next window downloads while this one is parsed and stored: at most two batches are
      // held at a time.
      next = fetch_ahead(w + 1);
      // Parsing is the costly part of ingest: it runs on the blocking pool, not under the store mutex.
      auto parsed = co_await prepare_batch(std::move(*fetched));
      if (!parsed) co_return std::unexpected(parsed.error());
      prepared = std::move(*parsed);
    }
    // The batch is stored in groups of a few messages, each in one transaction with the folder's
    // last_seen_uid and counters, so that the store mutex is never held for long (the mail list
    // queries it meanwhile). A group's last_seen_uid is the highest UID it stored: the fetch
    // returned every message of the window, so nothing below that UID is left behind.
    std::stable_sort(prepared.begin(), prepared.end(),
                     [](const PreparedMessage& a, const PreparedMessage& b) { return a.fetched.uid < b.fetched.uid; });
    if (w % kCheckpointCatchUpBatches == 0) co_await checkpoint.finish();
    const auto groups = store_groups(prepared);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const auto [begin, end] = groups[g];
      const bool last_group = g + 1 == groups.size();
      std::uint32_t mark = last_group ? (final_batch ? plan.highest : window.last)
                                      : std::min(window.last, prepared[end - 1].fetched.uid);
      mark = std::max(mark, plan.seen_so_far);
      // The download's last group counts the folder's rows once more.
      auto group_new = store_group(pass, plan, prepared, begin, end, mark, final_batch && last_group);
      if (!group_new) co_return std::unexpected(group_new.error());
      plan.seen_so_far = mark;
      pass.result.messages += static_cast<std::uint32_t>(group_new->size());
      folder_new.insert(folder_new.end(), group_new->begin(), group_new->end());
      if (pass.progress) {
        for (std::size_t i = begin; i < end; ++i) {
          ++plan.progressed;
          pass.progress("mail://sync-progress",
                        SyncProgress{account_id, plan.folder_id, plan.progressed,
                                     std::max<std::uint32_t>(plan.progressed, plan.total_uids)});
        }
      }
      // Let the threads waiting for the store mutex in before the next group takes it again.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    prepared.clear();
    co_await checkpoint.start();
  }
  co_await checkpoint.finish();
  co_return folder_new;
}

// Step: synchronise one folder (open, refresh flags, download what is new).
asio::awaitable<MailResult<void>> sync_folder(PassContext& pass, FolderRecord folder, bool any_inbox,
                                              std::uint32_t last_seen) {
  const std::string folder_id = pass.account.id + ":" + folder.path;
  folder.id = folder_id;
  auto opened = co_await open_folder(pass, folder, last_seen);
  if (!opened) co_return std::unexpected(opened.error());
  if (auto r = co_await refresh_flags(pass, folder, opened->local_uids); !r) co_return std::unexpected(r.error());

  const auto role = folder.special_use;
  const bool is_inbox = role == SpecialUse::Inbox || (!any_inbox && is_inbox_path(folder.path));
  std::string cursor_key = "imap:" + folder_id + ":" + std::to_string(opened->validity);
  auto range = download_range(opened->last_seen, opened->highest);
  if (!range) {
    // Nothing new: the cursor still learns that the folder was looked at.
    if (is_inbox && pass.hooks.update_notify_cursor)
      (void)pass.state.store.with_lock(
          [&](Connection& conn) { return update_notify_cursor(pass, conn, cursor_key, {}); },
          [] { return std::vector<std::string>{}; });
    co_return MailResult<void>{};
  }
  DownloadPlan plan{folder_id,      is_inbox,           std::move(cursor_key), *range, opened->highest,
                    opened->last_seen, range->second - range->first + 1, 0};
  auto folder_new = co_await download_folder(pass, folder, plan);
  if (!folder_new) co_return std::unexpected(folder_new.error());
  pass.result.new_message_ids.insert(pass.result.new_message_ids.end(), folder_new->begin(), folder_new->end());
  ++pass.result.folders;
  co_return MailResult<void>{};
}

// The folders a pass synchronises: subscribed ones with the inbox, sent, drafts or trash role (or
// named INBOX when no folder has the inbox role).
bool synced_folder(const FolderRecord& folder, bool any_inbox) {
  const auto role = folder.special_use;
  const bool synced_role = role == SpecialUse::Inbox || role == SpecialUse::Sent || role == SpecialUse::Drafts ||
                           role == SpecialUse::Trash || (!role && !any_inbox && is_inbox_path(folder.path));
  return folder.subscribed && synced_role;
}

}  // namespace

asio::awaitable<MailResult<AccountSyncResult>> run_account_sync_pass(AppState& state, std::string account_id,
                                                                     SyncProgressSink progress, const SyncHooks& hooks) {
  using R = MailResult<AccountSyncResult>;
  auto account = load_account(state, account_id);
  if (!account) co_return std::unexpected(account.error());

  // Held to the end of the pass: one pass (or flag delivery) per account at a time.
  if (!state.account_sync_locks) co_return std::unexpected(MailError::Internal("account sync lock"));
  auto lock = co_await state.account_sync_locks->lock(account_id);
  if (!lock) co_return std::unexpected(lock.error());
  AccountSyncGuard sync_guard = std::move(*lock);

  auto credential = co_await read_credential(state, account_id, hooks);
  if (!credential) co_return std::unexpected(credential.error());
  std::shared_ptr<imap::ImapBackend> backend = state.imap_backend;
  if (!backend) co_return std::unexpected(MailError::Internal("imap backend"));
  if (auto s = co_await open_imap_session(std::move(*credential), state, backend, *account, hooks); !s)
    co_return std::unexpected(s.error());

  // Sent copies kept in the store are reconciled with the server's Sent folder on this session.
  if (hooks.archive_stage)
    if (auto a = co_await hooks.archive_stage(*account); !a) co_return std::unexpected(a.error());

  AccountSyncResult result;
  PassContext pass{state, *account, backend, hooks, progress, result};
  auto listed = co_await refresh_folders(pass);
  if (!listed) co_return std::unexpected(listed.error());

  // Queued local flag changes go to the server before any flag is read from it.
  if (hooks.replay_pending_flags)
    if (auto r = co_await hooks.replay_pending_flags(account_id); !r) co_return std::unexpected(r.error());

  auto last_seen = load_last_seen(state, account_id);
  if (!last_seen) co_return std::unexpected(last_seen.error());
  for (auto& folder : listed->folders) {
    if (!synced_folder(folder, listed->any_inbox)) continue;
    const auto it = last_seen->find(account_id + ":" + folder.path);
    const std::uint32_t seen = it == last_seen->end() ? 0 : it->second;
    if (auto r = co_await sync_folder(pass, std::move(folder), listed->any_inbox, seen); !r)
      co_return std::unexpected(r.error());
  }
  co_return R(std::move(result));
}

}  // namespace vyr::sync
