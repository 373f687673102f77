#include "app/sync/flag_replay.hpp"

// g++ 12 reports a false mismatched-new-delete on asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "libs/mail-core/storage/flags.hpp"
#include "libs/mail-core/storage/folders.hpp"
#include "libs/mail-core/storage/uidvalidity.hpp"
#include "app/sync/trash_replay.hpp"
#include "libs/mail-imap/pool.hpp"

namespace vyr::sync {
namespace {

// What one operation's store step found.
struct Prepared {
  store::FolderRecord folder;
  store::PendingFlags payload;
};

enum class Step { Go, Skip, Park };

struct Checked {
  Step step = Step::Go;
  Prepared prepared;
  std::string reason;  // why it was parked
};

// Under the store mutex: the operation still queued, its folder, its payload.
MailResult<Checked> check_operation(store::Connection& conn, const store::PendingOp& op) {
  Checked out;
  bool exists = false;
  VYR_TRY_ASSIGN(exists, store::pending_op_exists(conn, op.id));
  if (!exists) {
    out.step = Step::Skip;  // replaced by a newer change or dropped by a folder reset meanwhile
    return out;
  }
  std::vector<store::FolderRecord> folders;
  VYR_TRY_ASSIGN(folders, store::load_folders(conn, op.account_id));
  const store::FolderRecord* folder = nullptr;
  for (const auto& f : folders)
    if (f.id == op.folder_id) folder = &f;
  if (!folder) {
    out.step = Step::Park;
    out.reason = "pending flags folder";
    return out;
  }
  auto payload = store::parse_pending_flags(op.payload.value_or(""));
  if (!payload) {
    out.step = Step::Park;
    out.reason = "invalid pending flags";
    return out;
  }
  out.prepared = Prepared{*folder, *payload};
  return out;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

asio::awaitable<MailResult<FlagReplayReport>> replay_pending_flags(AppState& state, std::string account_id,
                                                                   bool allow_reset) {
  FlagReplayReport report;
  std::shared_ptr<imap::ImapBackend> backend = state.imap_backend;
  // Replay never logs in and never opens a connection of its own.
  if (!backend || !backend->has_session(account_id)) co_return report;

  auto listed = with_store(state, [&](store::Connection& conn) { return store::list_pending_ops(conn, account_id); });
  if (!listed) co_return std::unexpected(listed.error());
  const std::vector<store::PendingOp> ops = std::move(*listed);

  std::map<std::string, std::uint32_t> validity_cache;  // folder id -> current server UIDVALIDITY
  // Messages (folder id, UID) with a parked change: their later changes wait behind it.
  std::set<std::pair<std::string, std::uint32_t>> parked_messages;
  auto park = [&](const store::PendingOp& op) {
    parked_messages.emplace(op.folder_id, op.uid);
    ++report.parked;
  };

  // Store steps run under the store mutex and always release it before any IMAP call.
  auto retire = [&](const store::PendingOp& op) -> MailResult<void> {
    VYR_TRY(with_store(state, [&](store::Connection& c) { return store::complete_pending_op(c, op.id); }));
    ++report.retired;
    return {};
  };

  for (const auto& op : ops) {
    if (op.kind != store::kSetFlagsKind) continue;  // other kinds stay queued for their own handler
    if (parked_messages.contains({op.folder_id, op.uid})) {
      ++report.parked;
      continue;
    }
    auto checked = with_store(state, [&](store::Connection& conn) { return check_operation(conn, op); });
    if (!checked) co_return std::unexpected(checked.error());
    if (checked->step == Step::Skip) continue;
    if (checked->step == Step::Park) {
      park(op);
      continue;
    }
    store::FolderRecord folder = std::move(checked->prepared.folder);
    const store::PendingFlags payload = checked->prepared.payload;

    std::uint32_t current = 0;
    if (auto it = validity_cache.find(folder.id); it != validity_cache.end()) {
      current = it->second;
    } else {
      auto st = co_await backend->folder_state(account_id, folder);
      if (!st) co_return std::unexpected(st.error());
      current = st->first;
      validity_cache.emplace(folder.id, current);
    }
    if (current == 0) co_return std::unexpected(MailError::Protocol("Mailbox version unavailable"));

    if (payload.uid_validity == 0) {
      // No UIDVALIDITY was known when the change was made: the raw bytes prove the identity.
      auto fetched = co_await backend->fetch_messages(account_id, folder, op.uid, op.uid);
      if (!fetched) co_return std::unexpected(fetched.error());
      const imap::FetchedMessage* found = nullptr;
      for (const auto& m : *fetched)
        if (m.uid == op.uid) found = &m;
      if (!found) {
        if (auto r = retire(op); !r) co_return std::unexpected(r.error());
        continue;
      }
      if (!payload.raw_sha256 || *payload.raw_sha256 != store::sha256_hex(bytes_of(found->raw))) {
        park(op);  // "Cached mail identity unavailable; flags retained for reconciliation"
        continue;
      }
    } else if (payload.uid_validity != current) {
      if (!allow_reset) {
        park(op);  // "Mailbox identity changed; flags retained for reconciliation"
        continue;
      }
      bool still_queued = false;
      auto reset = with_store(state, [&](store::Connection& c) -> MailResult<void> {
        bool dropped = false;
        VYR_TRY_ASSIGN(dropped, store::reset_folder_for_uid_validity(c, folder.id, current));
        (void)dropped;
        VYR_TRY_ASSIGN(still_queued, store::pending_op_exists(c, op.id));
        return {};
      });
      if (!reset) co_return std::unexpected(reset.error());
      // The local change is given up with the folder; the sync pass loads the folder afresh. A row
      // the reset did not drop (its folder already held the new value) cannot be proven: parked.
      if (still_queued) park(op);
      else ++report.reset;
      continue;
    }

    folder.uid_validity = current;  // the IMAP side rechecks it before it writes
    std::vector<std::uint32_t> uids(1, op.uid);
    auto wrote = co_await backend->store_flags(account_id, folder, std::move(uids), payload.flags);
    if (!wrote) {
      if (wrote.error().kind() != MailErrorKind::NotFound) co_return std::unexpected(wrote.error());
      if (auto r = retire(op); !r) co_return std::unexpected(r.error());
      continue;
    }
    if (auto r = with_store(state, [&](store::Connection& c) { return store::delete_pending_op(c, op.id); }); !r)
      co_return std::unexpected(r.error());
    ++report.written;
  }
  // Queued moves to Trash follow the flag changes, so a flag written above lands before its
  // message leaves the folder.
  auto trash = co_await replay_trash_moves(state, account_id);
  if (!trash) co_return std::unexpected(trash.error());
  report.trash_moved = trash->moved;
  co_return report;
}

namespace {

asio::awaitable<MailResult<void>> replay_for_pass(AppState& state, std::string account_id) {
  auto r = co_await replay_pending_flags(state, std::move(account_id), true);
  if (!r) co_return std::unexpected(r.error());
  if (r->parked > 0)
    std::fprintf(stderr, "[sync] flag changes parked for reconciliation: %u\n", static_cast<unsigned>(r->parked));
  co_return MailResult<void>{};
}

}  // namespace

std::function<asio::awaitable<MailResult<void>>(const std::string& account_id)> flag_replay_hook(AppState& state) {
  return [&state](const std::string& account_id) { return replay_for_pass(state, account_id); };
}

}  // namespace vyr::sync
