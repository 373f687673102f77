#include "app/sync/sync_pass.hpp"

// g++ 12 reports a false mismatched-new-delete on asio coroutine frames of this large coroutine.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// ... and a false maybe-uninitialized on the optional result of a blocking job awaited there.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <map>

#include <sqlite3.h>

#include "app/secrets/secret_store.hpp"
#include "app/sync/ingest.hpp"
#include "app/sync/sync_lock.hpp"
#include "libs/common/runtime.hpp"
#include "libs/mail-core/reply/reply_headers.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/flags.hpp"
#include "libs/mail-core/storage/folders.hpp"
#include "libs/mail-core/storage/uidvalidity.hpp"

namespace vyr::sync {

using store::Connection;
using store::FolderRecord;
using store::Row;
using store::SpecialUse;

namespace {

MailError storage_lock() { return MailError::Internal("storage lock"); }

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
  struct Local {
    std::string id;
    MessageFlags flags;
    bool moved = false;  // confirmed as moved away: stays deleted
  };
  VYR_TRY(store::execute_batch(conn, "BEGIN"));
  auto body = [&]() -> MailResult<void> {
    std::map<std::uint32_t, Local> local;
    auto st = store::Statement::prepare(
        conn,
        "SELECT m.uid, m.id, m.seen, m.flagged, m.deleted, m.draft, "
        "EXISTS(SELECT 1 FROM confirmed_message_moves c JOIN folders f ON f.id=m.folder_id "
        "WHERE c.message_pk=m.id AND c.uid_validity=f.uid_validity) "
        "FROM messages m WHERE m.folder_id=?1 AND m.uid BETWEEN ?2 AND ?3 "
        "AND NOT EXISTS (SELECT 1 FROM pending_ops p WHERE p.account_id=m.account_id AND "
        "p.folder_id=m.folder_id AND p.uid=m.uid AND p.kind=?4)",
        {folder_id, chunk.front(), chunk.back(), kPendingFlagsKind});
    if (!st) return std::unexpected(st.error());
    for (;;) {
      bool more = false;
      VYR_TRY_ASSIGN(more, st->step());
      if (!more) break;
      const Row r = st->row();
      std::uint32_t uid = 0;
      Local l;
      VYR_TRY_ASSIGN(uid, r.u32(0));
      VYR_TRY_ASSIGN(l.id, r.text(1));
      VYR_TRY_ASSIGN(l.flags.seen, r.boolean(2));
      VYR_TRY_ASSIGN(l.flags.flagged, r.boolean(3));
      VYR_TRY_ASSIGN(l.flags.deleted, r.boolean(4));
      VYR_TRY_ASSIGN(l.flags.draft, r.boolean(5));
      VYR_TRY_ASSIGN(l.moved, r.boolean(6));
      local.emplace(uid, std::move(l));
    }
    for (auto uid : chunk) {
      auto it = local.find(uid);
      if (it == local.end()) continue;
      const Local& l = it->second;
      MessageFlags wanted = l.flags;
      if (auto s = server.find(uid); s != server.end()) wanted = s->second;
      else wanted.deleted = true;  // no longer on the server
      if (l.moved) wanted.deleted = true;
      if (wanted == l.flags) continue;  // set_message_flags would write the same values
      VYR_TRY(store::set_message_flags(conn, l.id, wanted));
    }
    return {};
  }();
  if (!body) {
    (void)store::execute_batch(conn, "ROLLBACK");
    return body;
  }
  return store::execute_batch(conn, "COMMIT");
}

MailResult<void> recount(Connection& conn, const std::string& folder_id) {
  std::int64_t unread = 0;
  VYR_TRY_ASSIGN(unread, store::count_unread(conn, folder_id));
  std::uint32_t total = 0;
  VYR_TRY_ASSIGN(total, store::query_one<std::uint32_t>(conn, "SELECT COUNT(*) FROM messages WHERE folder_id=?1 AND deleted=0",
                                                         {folder_id}, [](const Row& r) { return r.u32(0); }));
  return store::set_folder_counts(conn, folder_id, static_cast<std::uint32_t>(std::max<std::int64_t>(unread, 0)), total);
}

// Parses the messages of one download batch on the blocking pool.
asio::awaitable<MailResult<std::vector<PreparedMessage>>> prepare_batch(std::vector<imap::FetchedMessage> batch) {
  auto shared = std::make_shared<std::vector<imap::FetchedMessage>>(std::move(batch));
  auto job = [shared]() -> std::vector<PreparedMessage> {
    std::vector<PreparedMessage> out;
    out.reserve(shared->size());
    for (auto& m : *shared) out.push_back(prepare_message(std::move(m)));
    shared->clear();
    return out;
  };
  try {
    co_return co_await Runtime::shared().blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(MailError::Internal(std::string("join: ") + e.what()));
  }
}

// Restores the automatic WAL checkpoint of the store connection when a folder's download ends,
// however it ends.
struct WalAutocheckpointRestore {
  AppState& state;
  int pages;
  ~WalAutocheckpointRestore() {
    if (pages < 0) return;
    auto [guard, marked] = state.store.lock();
    if (!marked) (void)sqlite3_wal_autocheckpoint(guard->handle(), pages);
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

// Copies committed WAL pages into the database from a connection of its own, so that the store
// mutex is not held for it; a passive checkpoint waits for nobody. Failures are left to SQLite's
// next automatic checkpoint.
asio::awaitable<void> checkpoint_aside(std::string path) {
  if (path.empty()) co_return;
  auto job = [path]() {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 1000);
      (void)sqlite3_exec(db, "PRAGMA journal_mode", nullptr, nullptr, nullptr);  // opens the file and its WAL
      (void)sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    sqlite3_close(db);
    return true;
  };
  try {
    (void)co_await Runtime::shared().blocking(std::move(job));
  } catch (const std::exception&) {
  }
}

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

asio::awaitable<MailResult<AccountSyncResult>> run_account_sync_pass(AppState& state, std::string account_id,
                                                                     SyncProgressSink progress, const SyncHooks& hooks) {
  using R = MailResult<AccountSyncResult>;
  // Stage 1: account.
  AccountConfig account;
  {
    auto [guard, marked] = state.store.lock();
    if (marked) co_return std::unexpected(storage_lock());
    auto accounts = store::list_accounts(*guard);
    if (!accounts) co_return std::unexpected(accounts.error());
    auto found = require_account(std::move(*accounts), account_id);
    if (!found) co_return std::unexpected(found.error());
    account = std::move(*found);
  }
  if (account.disabled) co_return std::unexpected(MailError::Cancelled());
  if (auto g = ensure_gmail_supported(account); !g) co_return std::unexpected(g.error());

  // Stage 2: sync lock, held to the end of the pass.
  if (!state.account_sync_locks) co_return std::unexpected(MailError::Internal("account sync lock"));
  auto lock = co_await state.account_sync_locks->lock(account_id);
  if (!lock) co_return std::unexpected(lock.error());
  AccountSyncGuard sync_guard = std::move(*lock);

  // Stage 3: credential.
  MailResult<std::string> credential = std::unexpected(MailError::NeedsReauth());
  if (hooks.read_credential) credential = co_await hooks.read_credential(account_id);
  else if (state.secret_store) credential = co_await state.secret_store->get(account_id);
  if (!credential) co_return std::unexpected(credential.error());

  // Stage 4: session.
  std::shared_ptr<imap::ImapBackend> backend = state.imap_backend;
  if (!backend) co_return std::unexpected(MailError::Internal("imap backend"));
  if (auto s = co_await open_imap_session(std::move(*credential), state, backend, account, hooks); !s)
    co_return std::unexpected(s.error());

  // Stage 5: sent-mail archive.
  if (hooks.archive_stage)
    if (auto a = co_await hooks.archive_stage(account); !a) co_return std::unexpected(a.error());

  // Stage 6: folder list.
  auto listed = co_await backend->list_folders(account_id);
  if (!listed) co_return std::unexpected(listed.error());
  std::vector<FolderRecord> folders = std::move(*listed);
  bool any_inbox = false;
  for (auto& f : folders) {
    if (!f.special_use)
      if (auto by_name = mail::folder_role_from_name(f.name))
        f.special_use = store::parse_special_use(mail::special_use_name(*by_name));
    if (f.special_use == SpecialUse::Inbox) any_inbox = true;
  }
  {
    auto [guard, marked] = state.store.lock();
    if (marked) co_return std::unexpected(storage_lock());
    auto stored = store::load_folders(*guard, account_id);
    if (!stored) co_return std::unexpected(stored.error());
    for (const auto& f : folders) {
      std::uint32_t stored_validity = 0;
      for (const auto& s : *stored)
        if (s.path == f.path) stored_validity = s.uid_validity;
      std::optional<std::string_view> role;
      if (f.special_use) role = store::special_use_text(*f.special_use);
      auto r = store::execute(*guard,
                              "INSERT INTO folders (id, account_id, name, path, special_use, uid_validity, last_seen_uid, subscribed) "
                              "VALUES (?1,?2,?3,?4,?5,?6,0,?7) ON CONFLICT(account_id, path) DO UPDATE SET "
                              "name=excluded.name, special_use=excluded.special_use, "
                              "uid_validity=excluded.uid_validity, subscribed=excluded.subscribed",
                              {account_id + ":" + f.path, account_id, f.name, f.path, role, stored_validity, f.subscribed});
      if (!r) co_return std::unexpected(r.error());
    }
  }
  std::stable_partition(folders.begin(), folders.end(),
                        [](const FolderRecord& f) { return f.special_use == SpecialUse::Inbox; });

  // Stage 7: queued flag changes.
  if (hooks.replay_pending_flags)
    if (auto r = co_await hooks.replay_pending_flags(account_id); !r) co_return std::unexpected(r.error());

  // Stage 8: last-seen map.
  std::map<std::string, std::uint32_t> last_seen_map;
  {
    auto [guard, marked] = state.store.lock();
    if (marked) co_return std::unexpected(storage_lock());
    auto stored = store::load_folders(*guard, account_id);
    if (!stored) co_return std::unexpected(stored.error());
    for (const auto& s : *stored) last_seen_map[s.id] = s.last_seen_uid;
  }
  AccountSyncResult result;

  // Stage 9: folders.
  for (auto folder : folders) {
    const auto role = folder.special_use;
    bool synced_role = role == SpecialUse::Inbox || role == SpecialUse::Sent || role == SpecialUse::Drafts ||
                       role == SpecialUse::Trash || (!role && !any_inbox && is_inbox_path(folder.path));
    if (!folder.subscribed || !synced_role) continue;
    const std::string folder_id = account_id + ":" + folder.path;
    folder.id = folder_id;
    std::uint32_t last_seen = last_seen_map.contains(folder_id) ? last_seen_map[folder_id] : 0;

    auto st = co_await backend->folder_state(account_id, folder);
    if (!st) co_return std::unexpected(st.error());
    const auto [validity, highest] = *st;
    if (validity == 0) co_return std::unexpected(MailError::Protocol("Mailbox version unavailable"));
    folder.uid_validity = validity;

    std::vector<std::uint32_t> local_uids;
    {
      auto [guard, marked] = state.store.lock();
      if (marked) co_return std::unexpected(storage_lock());
      auto reset = store::reset_folder_for_uid_validity(*guard, folder_id, validity);
      if (!reset) co_return std::unexpected(reset.error());
      if (*reset) last_seen = 0;
      auto uids = store::query_all<std::uint32_t>(*guard, "SELECT uid FROM messages WHERE folder_id=?1 ORDER BY uid",
                                                  {folder_id}, [](const Row& r) { return r.u32(0); });
      if (!uids) co_return std::unexpected(uids.error());
      local_uids = std::move(*uids);
    }

    // Flag refresh.
    for (std::size_t at = 0; at < local_uids.size(); at += kFlagChunk) {
      std::vector<std::uint32_t> chunk(local_uids.begin() + at,
                                       local_uids.begin() + std::min(local_uids.size(), at + kFlagChunk));
      auto reply = co_await backend->fetch_flags(account_id, folder, chunk);
      if (!reply) co_return std::unexpected(reply.error());
      auto [guard, marked] = state.store.lock();
      if (marked) co_return std::unexpected(storage_lock());
      if (auto r = apply_flag_chunk(*guard, folder_id, chunk, *reply); !r) co_return std::unexpected(r.error());
    }

    const bool is_inbox = role == SpecialUse::Inbox || (!any_inbox && is_inbox_path(folder.path));
    const std::string cursor_key = "imap:" + folder_id + ":" + std::to_string(validity);
    auto range = download_range(last_seen, highest);
    if (!range) {
      if (is_inbox && hooks.update_notify_cursor) {
        auto [guard, marked] = state.store.lock();
        if (!marked) (void)hooks.update_notify_cursor(*guard, cursor_key, {});
      }
      continue;
    }

    // Download in bounded batches. Invariant: last_seen_uid only moves in the transaction that
    // stores the batch it covers, so an interrupted catch-up resumes after the last committed batch
    // and never skips or duplicates a message.
    auto sizes = co_await backend->fetch_sizes(account_id, folder, range->first, range->second);
    if (!sizes) co_return std::unexpected(sizes.error());
    std::vector<UidWindow> windows = plan_download_windows(*range, *sizes);
    if (windows.empty()) windows.push_back({0, 0});  // nothing left on the server: bookkeeping only
    // The batches' commits do not checkpoint the WAL themselves (a checkpoint of a few MB under
    // the store mutex stalled every other store user): after each batch a checkpoint runs on a
    // connection of its own. The automatic checkpoint is restored when the folder is done.
    std::string db_path;
    int autocheckpoint = -1;
    {
      auto [guard, marked] = state.store.lock();
      if (marked) co_return std::unexpected(storage_lock());
      if (const char* p = sqlite3_db_filename(guard->handle(), "main")) db_path = p;
      if (!db_path.empty()) autocheckpoint = sqlite3_wal_autocheckpoint(guard->handle(), 0) == SQLITE_OK ? 1000 : -1;
    }
    WalAutocheckpointRestore restore_checkpoint{state, autocheckpoint};
    std::vector<std::string> folder_new;
    const std::uint32_t total_uids = range->second - range->first + 1;
    std::uint32_t n = 0;
    std::uint32_t seen_so_far = last_seen;  // last_seen_uid as committed so far
    for (std::size_t w = 0; w < windows.size(); ++w) {
      const UidWindow window = windows[w];
      const bool final_batch = w + 1 == windows.size();
      std::vector<PreparedMessage> prepared;
      if (window.first != 0) {
        auto fetched = co_await backend->fetch_messages(account_id, folder, window.first, window.last);
        if (!fetched) co_return std::unexpected(fetched.error());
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
      const auto groups = store_groups(prepared);
      for (std::size_t g = 0; g < groups.size(); ++g) {
        const auto [begin, end] = groups[g];
        const bool last_group = g + 1 == groups.size();
        std::uint32_t mark = last_group ? (final_batch ? highest : window.last)
                                        : std::min(window.last, prepared[end - 1].fetched.uid);
        mark = std::max(mark, seen_so_far);
        std::vector<InboxArrival> arrivals;
        std::vector<std::string> group_new;
        {
          auto [guard, marked] = state.store.lock();
          if (marked) co_return std::unexpected(storage_lock());
          auto stored = [&]() -> MailResult<void> {
            auto tx = store::Transaction::begin(*guard);
            if (!tx) return std::unexpected(tx.error());
            for (std::size_t i = begin; i < end; ++i) {
              const auto& p = prepared[i];
              auto outcome = store_prepared_message(*guard, account_id, folder_id, p);
              if (!outcome) return std::unexpected(outcome.error());
              if (outcome->inserted) {
                const auto& f = p.fetched.flags;
                if (is_inbox) arrivals.push_back({outcome->message_id, p.fetched.uid, !f.seen && !f.deleted && !f.draft});
                group_new.push_back(outcome->message_id);
              }
            }
            VYR_TRY(store::set_last_seen_uid(*guard, folder_id, mark));
            VYR_TRY(recount(*guard, folder_id));
            return store::commit_tx(*tx);
          }();
          if (!stored) co_return std::unexpected(stored.error());
          // After the commit: the cursor hook runs its own statements (and may open its own transaction).
          if (is_inbox && hooks.update_notify_cursor) {
            if (auto ids = hooks.update_notify_cursor(*guard, cursor_key, arrivals))
              result.notify_message_ids.insert(result.notify_message_ids.end(), ids->begin(), ids->end());
          }
        }
        seen_so_far = mark;
        result.messages += static_cast<std::uint32_t>(group_new.size());
        folder_new.insert(folder_new.end(), group_new.begin(), group_new.end());
        if (progress) {
          for (std::size_t i = begin; i < end; ++i) {
            ++n;
            progress("mail://sync-progress", SyncProgress{account_id, folder_id, n, std::max<std::uint32_t>(n, total_uids)});
          }
        }
        // Let the threads waiting for the store mutex in before the next group takes it again.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      co_await checkpoint_aside(db_path);
      prepared.clear();
    }
    result.new_message_ids.insert(result.new_message_ids.end(), folder_new.begin(), folder_new.end());
    ++result.folders;
  }
  co_return R(std::move(result));
}

}  // namespace vyr::sync
