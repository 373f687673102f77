/*
 * Lists the account's queued moves, finds its Trash folder, groups the moves by source folder and
 * handles each group in turn: moves that cannot be proven are removed without touching the server,
 * the proven ones go to the server in a single move, then the result is recorded and their
 * operations are removed from the store. Every store access goes through with_store; the server is
 * reached only through the backend's folder_state and move_messages.
 */
#include "app/sync/trash_replay.hpp"

// g++ 12 reports a false mismatched-new-delete on asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <map>
#include <vector>

#include "libs/mail-core/storage/flags.hpp"
#include "libs/mail-core/storage/folders.hpp"
#include "libs/mail-core/storage/trash_moves.hpp"
#include "libs/mail-imap/pool.hpp"

namespace vyr::sync {

asio::awaitable<MailResult<TrashReplayReport>> replay_trash_moves(AppState& state, std::string account_id) {
  TrashReplayReport report;
  std::shared_ptr<imap::ImapBackend> backend = state.imap_backend;
  // Without a backend or a live session the report stays zero and every move stays queued.
  if (!backend || !backend->has_session(account_id)) co_return report;

  auto listed = with_store(state, [&](store::Connection& c) { return store::pending_trash_moves(c, account_id); });
  if (!listed) co_return std::unexpected(listed.error());
  if (listed->empty()) co_return report;
  auto folders = with_store(state, [&](store::Connection& c) { return store::load_folders(c, account_id); });
  if (!folders) co_return std::unexpected(folders.error());

  const store::FolderRecord* trash = nullptr;
  // If several folders are marked Trash, the last one listed is used.
  for (const auto& f : *folders)
    if (f.special_use == store::SpecialUse::Trash) trash = &f;
  if (!trash) co_return report;

  std::map<std::string, std::vector<store::TrashMove>> by_folder;
  // A std::map, so groups are handled in ascending folder id order.
  for (auto& m : *listed) by_folder[m.folder_id].push_back(std::move(m));

  // Each operation is deleted in a store call of its own and counted as dropped.
  auto drop = [&](const std::vector<store::TrashMove>& moves) -> MailResult<void> {
    for (const auto& m : moves) {
      VYR_TRY(with_store(state, [&](store::Connection& c) { return store::delete_pending_op(c, m.op_id); }));
      ++report.dropped;
    }
    return {};
  };

  for (auto& [folder_id, moves] : by_folder) {
    const store::FolderRecord* source = nullptr;
    for (const auto& f : *folders)
      if (f.id == folder_id) source = &f;
    // A move out of a folder no longer stored, or out of Trash itself, has nothing to do.
    if (!source || source->id == trash->id) {
      if (auto r = drop(moves); !r) co_return std::unexpected(r.error());
      continue;
    }
    auto st = co_await backend->folder_state(account_id, *source);
    if (!st) co_return std::unexpected(st.error());
    const std::uint32_t current = st->first;

    std::vector<store::TrashMove> proven, unproven;
    // A zero UIDVALIDITY proves nothing. With current 7, moves recorded under 7 are proven and
    // those under 5 are dropped.
    for (auto& m : moves) (current != 0 && m.uid_validity == current ? proven : unproven).push_back(std::move(m));
    if (auto r = drop(unproven); !r) co_return std::unexpected(r.error());
    if (proven.empty()) continue;

    store::FolderRecord from = *source;
    from.uid_validity = current;  // the IMAP side rechecks it before it moves
    std::vector<std::uint32_t> uids;
    std::vector<std::string> ids;
    for (const auto& m : proven) {
      uids.push_back(m.uid);
      // A move without a local message key is still moved on the server but has nothing to confirm
      // locally.
      if (m.message_pk) ids.push_back(*m.message_pk);
    }
    auto moved = co_await backend->move_messages(account_id, from, *trash, uids);
    // NotFound from the server is not an error here: those operations are still removed below and
    // counted as dropped.
    if (!moved && moved.error().kind() != MailErrorKind::NotFound) co_return std::unexpected(moved.error());

    auto done = with_store(state, [&](store::Connection& c) -> MailResult<void> {
      // The confirmation keeps a later flag refresh from showing the messages again; a folder
      // whose stored identity no longer matches is left to the next sync pass.
      if (moved && !ids.empty() && source->uid_validity == current) {
        // Protocol and NotFound from the confirmation are ignored, so the operations are still
        // removed.
        if (auto r = store::confirm_message_move(c, from, ids); !r && r.error().kind() != MailErrorKind::Protocol &&
                                                                r.error().kind() != MailErrorKind::NotFound)
          return r;
      }
      // In the same transaction as the confirmation, so both take effect together.
      for (const auto& m : proven) VYR_TRY(store::delete_pending_op(c, m.op_id));
      return {};
    });
    if (!done) co_return std::unexpected(done.error());
    (moved ? report.moved : report.dropped) += static_cast<std::uint32_t>(proven.size());
  }
  co_return report;
}

}  // namespace vyr::sync
