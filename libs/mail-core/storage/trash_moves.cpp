/*
 * Queues moves to Trash in pending_ops and reads them back for replay. queue_trash_move marks the
 * message deleted through set_message_flags. It then writes one row of kind kTrashMoveKind whose
 * JSON payload records the folder's UIDVALIDITY. pending_trash_moves lists an account's rows
 * oldest first and looks up the local message that still carries the row's folder and uid.
 */
#include "libs/mail-core/storage/trash_moves.hpp"

#include "libs/common/json.hpp"

namespace vyr::store {

MailResult<void> queue_trash_move(Connection& conn, std::string_view id, const FlagChangeTarget& target) {
  // The target is checked before any write, so a refused target changes nothing.
  if (!target.can_queue()) return std::unexpected(MailError::Internal("trash move target"));
  MessageFlags gone = target.flags;
  gone.deleted = true;
  VYR_TRY(set_message_flags(conn, id, gone));
  json::Ordered payload = json::Ordered::object();
  payload["uidValidity"] = *target.uid_validity;
  // Removing any earlier row for the same account, folder and uid keeps at most one queued move
  // per message.
  VYR_TRY(execute(conn, "DELETE FROM pending_ops WHERE account_id=?1 AND folder_id=?2 AND uid=?3 AND kind=?4",
                  {target.account_id, target.folder_id, target.uid, kTrashMoveKind}));
  VYR_TRY(execute(conn, "INSERT INTO pending_ops (id,account_id,kind,uid,folder_id,payload) VALUES (?1,?2,?3,?4,?5,?6)",
                  {new_op_id(), target.account_id, kTrashMoveKind, target.uid, target.folder_id,
                   json::write(payload)}));
  return {};
}

MailResult<std::vector<TrashMove>> pending_trash_moves(Connection& conn, std::string_view account_id) {
  return query_all<TrashMove>(
      conn,
      "SELECT p.id, p.folder_id, p.uid, p.payload,\n"
      "       (SELECT m.id FROM messages m WHERE m.account_id=p.account_id AND m.folder_id=p.folder_id\n"
      "          AND m.uid=p.uid)\n"
      "  FROM pending_ops p WHERE p.account_id=?1 AND p.kind=?2 ORDER BY p.created_at, p.id",
      {account_id, kTrashMoveKind}, [](const Row& r) -> MailResult<TrashMove> {
        TrashMove t;
        VYR_TRY_ASSIGN(t.op_id, r.text(0));
        VYR_TRY_ASSIGN(t.folder_id, r.text(1));
        VYR_TRY_ASSIGN(t.uid, r.u32(2));
        std::optional<std::string> payload;
        VYR_TRY_ASSIGN(payload, r.opt_text(3));
        // A missing payload, one that is not an object, or a value that is negative or above
        // 0xFFFFFFFF (such as 4294967296) leaves uid_validity at 0.
        if (payload) {
          auto v = json::read(*payload);
          if (v && v->is_object()) {
            auto it = v->find("uidValidity");
            if (it != v->end() && it->is_number_unsigned() && it->get<std::uint64_t>() <= 0xFFFFFFFFu)
              t.uid_validity = std::uint32_t(it->get<std::uint64_t>());
          }
        }
        // The subquery yields NULL once the message row is gone, which leaves message_pk empty.
        VYR_TRY_ASSIGN(t.message_pk, r.opt_text(4));
        return t;
      });
}

}  // namespace vyr::store
