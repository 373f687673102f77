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

AppError invalid(std::string text) { return AppError{"INVALID_ARGUMENT", std::move(text)}; }

// One account's delivery: lock, look-up, live session, replay.
asio::awaitable<MailResult<void>> deliver_account(AppState& state, std::string account_id) {
  auto lock = co_await lock_account_sync(state, account_id);
  if (!lock) co_return std::unexpected(lock.error());
  AccountSyncGuard guard = std::move(*lock);
  auto accounts = with_store(state, [](store::Connection& conn) { return store::list_accounts(conn); });
  if (!accounts) co_return std::unexpected(accounts.error());
  std::optional<AccountConfig> account;
  for (auto& a : *accounts)
    if (a.id == account_id) account = std::move(a);  // disabled accounts included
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

// Marks the first `count` ids inside the caller's transaction. On a failure `failed_at` is the
// index of the id that failed.
MailResult<void> mark_ids(store::Connection& conn, const std::vector<std::string>& ids, std::size_t count,
                          const FlagChange& change, LocalMarkResult& out, std::size_t& failed_at) {
  for (std::size_t i = 0; i < count; ++i) {
    failed_at = i;
    const std::string& id = ids[i];
    std::optional<store::FlagChangeTarget> target;
    VYR_TRY_ASSIGN(target, store::flag_change_target(conn, id));
    if (!target) continue;               // no such message: neither changed nor counted
    if (!target->can_queue()) continue;  // its folder is gone, or its move was confirmed
    store::MessageFlags wanted = target->flags;
    if (change.seen) wanted.seen = *change.seen;
    if (change.flagged) wanted.flagged = *change.flagged;
    if (change.deleted) wanted.deleted = *change.deleted;
    VYR_TRY(store::queue_flag_change(conn, id, *target, wanted));
    out.accounts.insert(target->account_id);
    ++out.count;
  }
  return {};
}

// Under the store mutex. The batch is one write transaction (one disk sync, not one per message).
// A message's flag write and its queued change stand or fall together: when a message fails, the
// batch is rolled back and the messages before it are written again and kept, so nothing is left
// half-written.
MailResult<LocalMarkResult> mark_in_store(store::Connection& conn, const std::vector<std::string>& ids,
                                          const FlagChange& change) {
  LocalMarkResult out;
  std::size_t failed_at = 0;
  MailResult<void> done;
  {
    auto tx = store::Transaction::begin(conn, store::Transaction::Mode::Immediate);
    if (!tx) return std::unexpected(tx.error());
    done = mark_ids(conn, ids, ids.size(), change, out, failed_at);
    if (done) {
      if (auto c = store::commit_tx(*tx); !c) return std::unexpected(c.error());
      return out;
    }
  }  // rolled back
  if (failed_at > 0) {
    auto tx = store::Transaction::begin(conn, store::Transaction::Mode::Immediate);
    LocalMarkResult kept;
    std::size_t again = 0;
    if (tx && mark_ids(conn, ids, failed_at, change, kept, again)) (void)store::commit_tx(*tx);
  }
  return std::unexpected(done.error());
}

}  // namespace

std::expected<LocalMarkResult, AppError> mark_locally(AppState& state, const std::vector<std::string>& ids,
                                                      const FlagChange& change) {
  if (ids.empty()) return std::unexpected(invalid("message_ids 不能为空"));
  if (ids.size() > kMailMarkMaxIds) return std::unexpected(invalid("单次上限 1000"));
  if (!change.seen && !change.flagged && !change.deleted) return std::unexpected(invalid("无可执行的标记操作"));
  return store::with_store_for_command(
      state.store, [&](store::Connection& conn) { return mark_in_store(conn, ids, change); },
      app_error_from_mail(store::store_lock_error()));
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
