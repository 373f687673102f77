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

struct MarkRow {
  store::MessageFlags flags;
  std::string account_id;
};

MailResult<std::optional<MarkRow>> read_mark_row(store::Connection& conn, const std::string& id) {
  return store::query_optional<MarkRow>(conn, "SELECT seen, flagged, deleted, draft, account_id FROM messages WHERE id=?1",
                                        {id}, [](const store::Row& r) -> MailResult<MarkRow> {
                                          MarkRow m;
                                          VYR_TRY_ASSIGN(m.flags.seen, r.boolean(0));
                                          VYR_TRY_ASSIGN(m.flags.flagged, r.boolean(1));
                                          VYR_TRY_ASSIGN(m.flags.deleted, r.boolean(2));
                                          VYR_TRY_ASSIGN(m.flags.draft, r.boolean(3));
                                          VYR_TRY_ASSIGN(m.account_id, r.text(4));
                                          return m;
                                        });
}

// Applies the wanted flags to one message and queues them for the server, inside a savepoint.
// False when the message is skipped: its move away was confirmed, or it has no folder.
MailResult<bool> queue_one(store::Connection& conn, const std::string& id, const store::MessageFlags& wanted) {
  auto sp = store::Savepoint::begin(conn);
  if (!sp) return std::unexpected(sp.error());
  bool moved = false;
  VYR_TRY_ASSIGN(moved, store::is_move_confirmed(conn, id));
  if (moved) return false;
  std::optional<store::MessageIdentity> ident;
  VYR_TRY_ASSIGN(ident, store::message_identity(conn, id));
  if (!ident) return false;
  std::optional<store::Bytes> raw;
  VYR_TRY_ASSIGN(raw, store::get_message_raw(conn, id));
  // The payload carries what proves the message's identity to the replay: the folder's
  // UIDVALIDITY and the SHA-256 of the raw bytes (null when they were never downloaded).
  const store::PendingFlags pending{ident->uid_validity,
                                    raw ? std::optional<std::string>(store::sha256_hex(*raw)) : std::nullopt, wanted};
  VYR_TRY(store::execute(conn, "DELETE FROM pending_ops WHERE account_id=?1 AND folder_id=?2 AND uid=?3 AND kind=?4",
                         {ident->account_id, ident->folder_id, ident->uid, kSetFlags}));
  VYR_TRY(store::execute(conn,
                         "INSERT INTO pending_ops (id,account_id,kind,uid,folder_id,payload) VALUES (?1,?2,?3,?4,?5,?6)",
                         {store::new_op_id(), ident->account_id, kSetFlags, ident->uid, ident->folder_id,
                          store::pending_flags_json(pending)}));
  VYR_TRY(store::set_message_flags(conn, id, wanted));
  VYR_TRY(sp->commit());
  return true;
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
      if (!row) continue;  // no such message: neither changed nor counted
      store::MessageFlags wanted = row->flags;
      if (change.seen) wanted.seen = *change.seen;
      if (change.flagged) wanted.flagged = *change.flagged;
      if (change.deleted) wanted.deleted = *change.deleted;
      bool queued = false;
      VYR_TRY_ASSIGN(queued, queue_one(*conn, id, wanted));
      if (!queued) continue;  // moved away, or its folder is gone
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
