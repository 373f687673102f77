#include "app/commands/mail_mark.hpp"

// g++ 12 reports a false mismatched-new-delete on asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>

#include "app/state.hpp"
#include "app/sync/flag_replay.hpp"
#include "app/sync/sync_lock.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/flags.hpp"
#include "libs/mail-imap/pool.hpp"

namespace vyr::commands {
namespace {

constexpr const char* kSetFlags = "set_flags_v1";

// Everything marking needs of one message, read in one statement: its flags, where it lives,
// the folder's UIDVALIDITY (none when the folder is gone), whether its move away was confirmed for
// that UIDVALIDITY, and its raw bytes.
struct MarkRow {
  store::MessageFlags flags;
  std::string account_id;
  std::string folder_id;
  std::uint32_t uid = 0;
  std::optional<std::uint32_t> uid_validity;
  bool moved = false;
  std::optional<store::Bytes> raw;
};

MailResult<std::optional<MarkRow>> read_mark_row(store::Connection& conn, const std::string& id) {
  return store::query_optional<MarkRow>(
      conn,
      "SELECT m.seen, m.flagged, m.deleted, m.draft, m.account_id, m.folder_id, m.uid, f.uid_validity, "
      "EXISTS(SELECT 1 FROM confirmed_message_moves c WHERE c.message_pk=m.id AND c.uid_validity=f.uid_validity), "
      "m.raw FROM messages m LEFT JOIN folders f ON f.id=m.folder_id AND f.account_id=m.account_id WHERE m.id=?1",
      {id}, [](const store::Row& r) -> MailResult<MarkRow> {
        MarkRow m;
        VYR_TRY_ASSIGN(m.flags.seen, r.boolean(0));
        VYR_TRY_ASSIGN(m.flags.flagged, r.boolean(1));
        VYR_TRY_ASSIGN(m.flags.deleted, r.boolean(2));
        VYR_TRY_ASSIGN(m.flags.draft, r.boolean(3));
        VYR_TRY_ASSIGN(m.account_id, r.text(4));
        VYR_TRY_ASSIGN(m.folder_id, r.text(5));
        VYR_TRY_ASSIGN(m.uid, r.u32(6));
        if (!r.is_null(7)) {
          std::uint32_t v = 0;
          VYR_TRY_ASSIGN(v, r.u32(7));
          m.uid_validity = v;
        }
        VYR_TRY_ASSIGN(m.moved, r.boolean(8));
        VYR_TRY_ASSIGN(m.raw, r.opt_bytes(9));
        return m;
      });
}

// Writes the wanted flags to one message and queues them for the server, inside a savepoint, and
// moves the folder's counters by the change.
MailResult<void> queue_one(store::Connection& conn, const std::string& id, const MarkRow& row,
                           const store::MessageFlags& wanted) {
  auto sp = store::Savepoint::begin(conn);
  if (!sp) return std::unexpected(sp.error());
  // The payload carries what proves the message's identity to the replay: the folder's
  // UIDVALIDITY and the SHA-256 of the raw bytes (null when they were never downloaded).
  const store::PendingFlags pending{*row.uid_validity,
                                    row.raw ? std::optional<std::string>(store::sha256_hex(*row.raw)) : std::nullopt,
                                    wanted};
  // At most one queued change per message: the newer complete flag set replaces the older one.
  VYR_TRY(store::execute(conn, "DELETE FROM pending_ops WHERE account_id=?1 AND folder_id=?2 AND uid=?3 AND kind=?4",
                         {row.account_id, row.folder_id, row.uid, kSetFlags}));
  VYR_TRY(store::execute(conn,
                         "INSERT INTO pending_ops (id,account_id,kind,uid,folder_id,payload) VALUES (?1,?2,?3,?4,?5,?6)",
                         {store::new_op_id(), row.account_id, kSetFlags, row.uid, row.folder_id,
                          store::pending_flags_json(pending)}));
  VYR_TRY(store::execute(conn, "UPDATE messages SET seen=?2, flagged=?3, deleted=?4, draft=?5 WHERE id=?1",
                         {id, wanted.seen, wanted.flagged, wanted.deleted, wanted.draft}));
  auto live = [](bool deleted) { return deleted ? 0 : 1; };
  auto unread = [](bool deleted, bool seen) { return (!deleted && !seen) ? 1 : 0; };
  const int total_delta = live(wanted.deleted) - live(row.flags.deleted);
  const int unread_delta = unread(wanted.deleted, wanted.seen) - unread(row.flags.deleted, row.flags.seen);
  if (total_delta != 0 || unread_delta != 0)
    VYR_TRY(store::execute(conn,
                           "UPDATE folders SET total_count=MAX(0,total_count+?2), unread_count=MAX(0,unread_count+?3) "
                           "WHERE id=?1",
                           {row.folder_id, total_delta, unread_delta}));
  return sp->commit();
}

AppError invalid(std::string text) { return AppError{"INVALID_ARGUMENT", std::move(text)}; }

// One account's delivery: lock, look-up, live session, replay.
asio::awaitable<MailResult<void>> deliver_account(AppState& state, std::string account_id) {
  auto lock = co_await lock_account_sync(state, account_id);
  if (!lock) co_return std::unexpected(lock.error());
  AccountSyncGuard guard = std::move(*lock);
  std::optional<AccountConfig> account;
  {
    auto [conn, marked] = state.store.lock();
    if (marked) co_return std::unexpected(MailError::Internal("storage lock"));
    auto accounts = store::list_accounts(*conn);
    if (!accounts) co_return std::unexpected(accounts.error());
    for (auto& a : *accounts)
      if (a.id == account_id) account = std::move(a);  // disabled accounts included
  }
  if (!account) co_return MailResult<void>{};
  auto backend = state.imap_backend;
  // Only a session already open on the account's current route: the queue otherwise waits for the
  // sync pass, which replays it before it reads flags from the server.
  if (!backend || !backend->has_session_for(*account)) co_return MailResult<void>{};
  auto replayed = co_await sync::replay_pending_flags(state, account_id, false);
  if (!replayed) co_return std::unexpected(replayed.error());
  if (replayed->parked > 0)
    std::fprintf(stderr, "[sync] flag changes parked for reconciliation: %u\n", static_cast<unsigned>(replayed->parked));
  co_return MailResult<void>{};
}

}  // namespace

std::expected<LocalMarkResult, AppError> mark_locally(AppState& state, const std::vector<std::string>& ids,
                                                      const FlagChange& change) {
  if (ids.empty()) return std::unexpected(invalid("message_ids 不能为空"));
  if (ids.size() > kMailMarkMaxIds) return std::unexpected(invalid("单次上限 1000"));
  if (!change.seen && !change.flagged && !change.deleted) return std::unexpected(invalid("无可执行的标记操作"));

  auto [conn, marked] = state.store.lock();
  if (marked) return std::unexpected(app_error_from_mail(MailError::Internal("storage lock")));
  // One write transaction for the batch (one disk sync instead of one per message) with a
  // savepoint per message: a message's flag write and its queued change stand or fall together,
  // and on a failure the messages before it are still committed.
  auto tx = store::Transaction::begin(*conn, store::Transaction::Mode::Immediate);
  if (!tx) return std::unexpected(app_error_from_mail(tx.error()));
  LocalMarkResult out;
  auto mark_all = [&]() -> MailResult<void> {
    for (const auto& id : ids) {
      std::optional<MarkRow> row;
      VYR_TRY_ASSIGN(row, read_mark_row(*conn, id));
      if (!row) continue;                                // no such message: neither changed nor counted
      if (!row->uid_validity || row->moved) continue;    // its folder is gone, or its move was confirmed
      store::MessageFlags wanted = row->flags;
      if (change.seen) wanted.seen = *change.seen;
      if (change.flagged) wanted.flagged = *change.flagged;
      if (change.deleted) wanted.deleted = *change.deleted;
      VYR_TRY(queue_one(*conn, id, *row, wanted));
      out.accounts.insert(row->account_id);
      ++out.count;
    }
    return {};
  };
  auto done = mark_all();
  auto committed = store::commit_tx(*tx);
  if (!done) return std::unexpected(app_error_from_mail(done.error()));
  if (!committed) return std::unexpected(app_error_from_mail(committed.error()));
  return out;
}

asio::awaitable<void> deliver_marked(AppState& state, std::set<std::string> accounts) {
  for (const auto& account_id : accounts) {
    auto r = co_await deliver_account(state, account_id);
    if (r) continue;
    std::fprintf(stderr, "mail flags queued for retry: %s\n", std::string(mail_error_code_name(r.error().code())).c_str());
    if (state.imap_backend) state.imap_backend->remove_session(account_id);
  }
}

asio::awaitable<CommandResponse> mail_mark(AppState& state, std::vector<std::string> ids, FlagChange change) {
  auto local = mark_locally(state, ids, change);
  if (!local) co_return CommandResponse::failure(local.error());
  if (!local->accounts.empty()) co_await deliver_marked(state, std::move(local->accounts));
  co_return CommandResponse::success(local->count);
}

}  // namespace vyr::commands
