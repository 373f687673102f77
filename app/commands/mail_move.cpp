/*
 * Moves a batch of messages from one folder to the account's Trash, or from the Trash back to the
 * Inbox, on the server. plan_move rejects bad id lists, then under the store lock plan_from_store
 * checks that every id has an envelope in one folder of one enabled account and finds the source
 * and target folders, giving a MovePlan. move_on_server then works under the account sync lock:
 * credential, session, replay of queued flags, the UID move, and the local confirmation. mail_move
 * finishes with one sync pass whose failure is only logged.
 */
#include "app/commands/mail_move.hpp"

// g++ 12 reports a false mismatched-new-delete on asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>
#include <set>

#include "app/secrets/secret_store.hpp"
#include "app/state.hpp"
#include "app/sync/flag_replay.hpp"
#include "app/sync/production_hooks.hpp"
#include "app/sync/sync_lock.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/envelopes.hpp"
#include "libs/mail-core/storage/flags.hpp"
#include "libs/mail-core/storage/folders.hpp"
#include "libs/mail-imap/pool.hpp"

namespace vyr::commands {
namespace {

// Shared answer for several refusals: an empty or oversized id list, duplicate ids, ids with no
// envelope, and messages from different folders or accounts or already flagged deleted.
const AppError kSameFolder{"INVALID_ARGUMENT", "请选择同一文件夹内的邮件。"};

// What the store checks settle before any server work.
struct MovePlan {
  AccountConfig account;
  store::FolderRecord source;
  store::FolderRecord destination;
  // One UID per envelope, in the order get_envelopes returned them; its size is the count
  // mail_move answers.
  std::vector<std::uint32_t> uids;
};

// Under the store mutex: the plan for checked ids.
std::expected<MovePlan, AppError> plan_from_store(store::Connection& conn, const std::vector<std::string>& ids,
                                                  MoveDestination destination) {
  auto envelopes = store::get_envelopes(conn, ids);
  if (!envelopes) return std::unexpected(app_error_from_mail(envelopes.error()));
  if (envelopes->empty()) return std::unexpected(AppError{"NOT_FOUND", "邮件已变更，请刷新后重试。"});
  const auto& first = envelopes->front();
  // Duplicates were refused earlier, so a shorter envelope list means some ids have no envelope.
  // For example, 3 ids with 2 envelopes is refused as a whole rather than moving the 2.
  if (envelopes->size() < ids.size()) return std::unexpected(kSameFolder);
  MovePlan plan;
  for (const auto& e : *envelopes) {
    if (e.account_id != first.account_id || e.folder_id != first.folder_id || e.flags.deleted)
      return std::unexpected(kSameFolder);
    plan.uids.push_back(e.uid);
  }

  auto accounts = store::list_accounts(conn);
  if (!accounts) return std::unexpected(app_error_from_mail(accounts.error()));
  bool found = false;
  for (auto& a : *accounts)
    if (a.id == first.account_id && !a.disabled) {
      plan.account = std::move(a);
      found = true;
      break;
    }
  if (!found) return std::unexpected(AppError{"NOT_FOUND", "邮箱不可用。"});
  if (auto g = ensure_gmail_supported(plan.account); !g) return std::unexpected(app_error_from_mail(g.error()));

  auto folders = store::load_folders(conn, plan.account.id);
  if (!folders) return std::unexpected(app_error_from_mail(folders.error()));
  const store::FolderRecord* source = nullptr;
  for (const auto& f : *folders)
    if (f.id == first.folder_id) source = &f;
  if (!source) return std::unexpected(AppError{"NOT_FOUND", "文件夹不可用。"});

  // The check below allows only two cases. Trash from a non-Trash folder gives true == false and
  // passes, and Inbox from the Trash gives false == true and passes. Trash from the Trash and
  // Inbox from elsewhere are refused.
  const bool in_trash = source->special_use == store::SpecialUse::Trash;
  // This command never deletes for good: trash only from outside the Trash, restore only from it.
  if ((destination == MoveDestination::Trash) == in_trash)
    return std::unexpected(AppError{"INVALID_ARGUMENT", "请在垃圾箱选择还原；此操作不会永久删除邮件。"});
  // A restore always targets the Inbox, not the folder the message came from; the first folder
  // with the wanted special use is taken.
  const auto wanted = destination == MoveDestination::Trash ? store::SpecialUse::Trash : store::SpecialUse::Inbox;
  const store::FolderRecord* target = nullptr;
  for (const auto& f : *folders)
    if (f.special_use == wanted) {
      target = &f;
      break;
    }
  if (!target) return std::unexpected(AppError{"NOT_FOUND", "服务器没有目标文件夹，邮件已保留。"});
  // Copied out because `source` and `target` point into `folders`, which is destroyed when this
  // function returns.
  plan.source = *source;
  plan.destination = *target;
  return plan;
}

std::expected<MovePlan, AppError> plan_move(AppState& state, const std::vector<std::string>& ids,
                                            MoveDestination destination) {
  if (ids.empty() || ids.size() > kMailMoveMaxIds) return std::unexpected(kSameFolder);
  // The set drops repeats, so any duplicate id makes its size smaller than the list's.
  if (std::set<std::string>(ids.begin(), ids.end()).size() != ids.size()) return std::unexpected(kSameFolder);
  // The second callable supplies the answer when the store cannot be locked.
  return state.store.with_lock([&](store::Connection& conn) { return plan_from_store(conn, ids, destination); },
                               [] { return std::unexpected(store::store_busy_app_error()); });
}

// Steps under the account sync lock; the guard is released by the caller's scope end.
asio::awaitable<std::expected<void, AppError>> move_on_server(AppState& state, const MovePlan& plan,
                                                              const std::vector<std::string>& ids,
                                                              const sync::SyncHooks& hooks) {
  using E = std::expected<void, AppError>;
  auto fail = [](const MailError& e) { return E(std::unexpected(app_error_from_mail(e))); };
  auto lock = co_await lock_account_sync(state, plan.account.id);
  if (!lock) co_return fail(lock.error());
  AccountSyncGuard guard = std::move(*lock);

  // Starts as NeedsReauth, so with neither a credential hook nor a secret store the move fails
  // before any connection; the hook wins when both exist.
  MailResult<std::string> secret = std::unexpected(MailError::NeedsReauth());
  if (hooks.read_credential) secret = co_await hooks.read_credential(plan.account.id);
  else if (state.secret_store) secret = co_await state.secret_store->get(plan.account.id);
  if (!secret) co_return fail(secret.error());

  auto backend = state.imap_backend;
  if (!backend) co_return fail(MailError::Internal("imap backend"));
  if (auto s = co_await sync::open_imap_session(std::move(*secret), state, backend, plan.account, hooks); !s)
    co_return fail(s.error());

  // Every queued flag change is written before any UID changes.
  if (hooks.replay_pending_flags) {
    // A replay failure aborts the move before any UID changes. Without a replay hook this step is
    // skipped, which is why move_sync_hooks always installs one.
    if (auto r = co_await hooks.replay_pending_flags(plan.account.id); !r) co_return fail(r.error());
  }
  // A source folder with a zero uid_validity is refused here, after the session and replay but
  // before any UID is sent.
  if (plan.source.uid_validity == 0)
    co_return E(std::unexpected(AppError{"PROTOCOL_ERROR", "请先同步文件夹，再移动邮件。"}));

  auto moved = co_await backend->move_messages(plan.account.id, plan.source, plan.destination, plan.uids);
  if (!moved) co_return fail(moved.error());

  // Runs while the sync guard is still held, so no sync pass sees the folder between the server
  // move and its local confirmation. A store failure here answers failure even after the server
  // moved.
  co_return store::with_store_for_command(
      state.store, [&](store::Connection& conn) { return store::confirm_message_move(conn, plan.source, ids); });
}

}  // namespace

sync::SyncHooks move_sync_hooks(AppState& state) {
  // Starts from the production hooks and adds only the replay stage when they lack it.
  sync::SyncHooks hooks = sync::production_sync_hooks(state);
  // The move depends on the replay stage (queued changes written before UIDs change).
  if (!hooks.replay_pending_flags) hooks.replay_pending_flags = sync::flag_replay_hook(state);
  return hooks;
}

asio::awaitable<CommandResponse> mail_move(AppState& state, std::vector<std::string> ids, MoveDestination destination,
                                           sync::SyncHooks hooks) {
  auto plan = plan_move(state, ids, destination);
  if (!plan) co_return CommandResponse::failure(plan.error());
  auto done = co_await move_on_server(state, *plan, ids, hooks);
  if (!done) co_return CommandResponse::failure(done.error());

  // Refresh: the local folders follow the server. A failure here never fails the move; the next
  // sync pass catches up.
  auto refreshed = co_await sync::run_account_sync_pass(state, plan->account.id, nullptr, hooks);
  // The cached session is dropped so the next use opens a new one; the answer stays a success
  // because the move itself was confirmed.
  if (!refreshed) {
    if (state.imap_backend) state.imap_backend->remove_session(plan->account.id);
    std::fprintf(stderr, "mail move confirmed; folder refresh deferred: %s\n",
                 std::string(mail_error_code_name(refreshed.error().code())).c_str());
  }
  co_return CommandResponse::success(static_cast<std::uint32_t>(plan->uids.size()));
}

}  // namespace vyr::commands
