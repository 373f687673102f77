/*
 * Reads and writes messages and attachments rows for synchronisation. A message row is found
 * either by its text id or by (account, folder, uid), which the table keeps unique. A server
 * refresh leaves the read state alone while a queued set_flags_v1 op names the same uid, so a
 * local change that has not been replayed yet survives the refresh. Attachment rows are deleted
 * and inserted by message id.
 */
#include "libs/mail-core/storage/messages.hpp"

namespace vyr::store {

MailResult<std::vector<std::uint32_t>> list_folder_uids(Connection& conn, std::string_view folder_id) {
  // Every uid the folder holds, deleted rows included, ascending.
  return query_all<std::uint32_t>(conn, "SELECT uid FROM messages WHERE folder_id=?1 ORDER BY uid", {folder_id},
                                  [](const Row& r) { return r.u32(0); });
}

MailResult<bool> message_exists(Connection& conn, std::string_view account_id, std::string_view folder_id,
                                std::uint32_t uid) {
  return query_one<bool>(conn,
                         "SELECT EXISTS(SELECT 1 FROM messages WHERE account_id=?1 AND folder_id=?2 AND uid=?3)",
                         {account_id, folder_id, uid}, [](const Row& r) { return r.boolean(0); });
}

MailResult<std::vector<std::uint32_t>> stored_uids_among(Connection& conn, std::string_view account_id,
                                                         std::string_view folder_id,
                                                         std::span<const std::uint32_t> uids) {
  // No uid given: the result is empty and no query runs.
  if (uids.empty()) return std::vector<std::uint32_t>{};
  // The uids become one JSON array text, e.g. [3, 17, 42] gives "[3,17,42]", bound as a single
  // parameter and expanded by json_each, so the statement stays the same for any number of uids. A
  // uid given twice still comes back once, since IN matches each stored row once.
  std::string list = "[";
  for (std::size_t i = 0; i < uids.size(); ++i) {
    if (i) list += ',';
    list += std::to_string(uids[i]);
  }
  list += ']';
  // Each uid is one seek in the (account_id, folder_id, uid) key, however large the folder.
  return query_all<std::uint32_t>(conn,
                                  "SELECT uid FROM messages WHERE account_id=?1 AND folder_id=?2\n"
                                  "  AND uid IN (SELECT value FROM json_each(?3)) ORDER BY uid",
                                  {account_id, folder_id, list}, [](const Row& r) { return r.u32(0); });
}

// The row's raw bytes come from m.raw itself.
MailResult<void> insert_message(Connection& conn, const NewMessage& m) { return insert_message(conn, m, m.raw); }

MailResult<void> insert_message(Connection& conn, const NewMessage& m, std::span<const std::uint8_t> raw) {
  // The 18 placeholders follow the column list in order. A row with an existing id or (account,
  // folder, uid) makes the insert fail instead of replacing the row.
  VYR_TRY(execute(conn,
                  "INSERT INTO messages (id, account_id, folder_id, uid, message_id, subject,\n"
                  "                    from_name, from_addr, date, seen, flagged, deleted, draft, size,\n"
                  "                    has_attachments, preview, raw, to_addr)\n"
                  "                 VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18)",
                  {m.id, m.account_id, m.folder_id, m.uid, m.message_id, m.subject, m.from_name, m.from_addr, m.date,
                   m.seen, m.flagged, m.deleted, m.draft, m.size, m.has_attachments, m.preview, raw, m.to_addr}));
  return {};
}

MailResult<void> update_message_from_server(Connection& conn, const ServerMessageUpdate& u) {
  // A locally changed read state waiting for replay is never overwritten by the server's value.
  VYR_TRY(execute(conn,
                  "UPDATE messages SET message_id=?2, subject=?3, from_name=?4, from_addr=?5,\n"
                  "                        date=?6, seen=CASE WHEN EXISTS (\n"
                  "                            SELECT 1 FROM pending_ops p WHERE p.account_id=messages.account_id\n"
                  "                            AND p.folder_id=messages.folder_id AND p.uid=messages.uid\n"
                  "                            AND p.kind=?13) THEN seen ELSE ?7 END,\n"
                  "                        size=?8, preview=?9\n"
                  "                     WHERE account_id=?10 AND folder_id=?11 AND uid=?12",
                  {u.id, u.message_id, u.subject, u.from_name, u.from_addr, u.date, u.seen, u.size, u.preview,
                   u.account_id, u.folder_id, u.uid, kSetFlagsKind}));
  return {};
}

MailResult<std::optional<std::string>> message_account_id(Connection& conn, std::string_view id) {
  // No row for the id gives none.
  return query_optional<std::string>(conn, "SELECT account_id FROM messages WHERE id=?1", {id},
                                     [](const Row& r) { return r.text(0); });
}

MailResult<std::string> message_to_addr(Connection& conn, std::string_view id) {
  return query_one<std::string>(conn, "SELECT COALESCE(to_addr,'') FROM messages WHERE id=?1", {id},
                                [](const Row& r) { return r.text(0); });
}

MailResult<void> set_message_to_addr(Connection& conn, std::string_view id, std::string_view to_addr) {
  // An empty to_addr is stored as an empty string, not NULL; an unknown id changes no row.
  VYR_TRY(execute(conn, "UPDATE messages SET to_addr=?2 WHERE id=?1", {id, to_addr}));
  return {};
}

MailResult<void> delete_attachments(Connection& conn, std::string_view message_id) {
  // Every attachment row of the message goes; the attachments(message_pk) index made at open finds
  // them.
  VYR_TRY(execute(conn, "DELETE FROM attachments WHERE message_pk=?1", {message_id}));
  return {};
}

MailResult<void> insert_attachment(Connection& conn, const NewAttachment& a) {
  // The eight values follow the column list in order; a repeated id makes the insert fail.
  VYR_TRY(execute(conn,
                  "INSERT INTO attachments (id, message_pk, filename, mime, size, cid, path, dangerous)\n"
                  "                     VALUES (?1,?2,?3,?4,?5,?6,?7,?8)",
                  {a.id, a.message_id, a.filename, a.mime, a.size, a.cid, a.path, a.dangerous}));
  return {};
}

}  // namespace vyr::store
