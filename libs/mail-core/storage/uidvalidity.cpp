/*
 * Records the UIDVALIDITY the server reports for a folder, inside one transaction. When a
 * different, known value was stored, it first drops the folder's local messages and related rows.
 */
#include "libs/mail-core/storage/uidvalidity.hpp"

#include "libs/mail-core/storage/messages.hpp"

namespace vyr::store {

MailResult<bool> reset_folder_for_uid_validity(Connection& conn, std::string_view folder_id, std::uint32_t uid_validity) {
  // A stored 0 means no value is known yet, so the first report only records the value.
  if (uid_validity == 0) return std::unexpected(MailError::Protocol("Mailbox version unavailable"));
  auto tx = Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  std::uint32_t stored = 0;
  VYR_TRY_ASSIGN(stored, query_one<std::uint32_t>(conn, "SELECT uid_validity FROM folders WHERE id=?1", {folder_id},
                                                  [](const Row& r) { return r.u32(0); }));
  bool dropped = false;
  if (stored != 0 && stored != uid_validity) {
    // The full-text rows are reachable only through fts_index, which goes with the messages.
    VYR_TRY(execute(conn,
                    "DELETE FROM fts WHERE rowid IN (SELECT i.fts_rowid FROM fts_index i JOIN messages m ON "
                    "m.id=i.message_pk WHERE m.folder_id=?1)",
                    {folder_id}));
    VYR_TRY(execute(conn, "DELETE FROM messages WHERE folder_id=?1", {folder_id}));
    // Only queued flag changes are removed here; queued trash moves of the folder stay.
    VYR_TRY(execute(conn, "DELETE FROM pending_ops WHERE folder_id=?1 AND kind=?2", {folder_id, kSetFlagsKind}));
    VYR_TRY(execute(conn, "UPDATE folders SET last_seen_uid=0,unread_count=0,total_count=0 WHERE id=?1", {folder_id}));
    dropped = true;
  }
  VYR_TRY(execute(conn, "UPDATE folders SET uid_validity=?2 WHERE id=?1", {folder_id, uid_validity}));
  VYR_TRY(commit_tx(*tx));
  return dropped;
}

}  // namespace vyr::store
