/*
 * Reads a folder's non-deleted messages as (id, sender, subject, size) rows, either every one with
 * a sender address or only those of one exact sender, and both queries share one row reader.
 */
#include "libs/mail-core/storage/sender_messages.hpp"

namespace vyr::store {
namespace {

// Column positions follow the SELECT lists of both queries below; a column that cannot be read as
// its type makes this row's read return that error instead of a message.
MailResult<SenderMessage> read_row(const Row& r) {
  SenderMessage m;
  VYR_TRY_ASSIGN(m.id, r.text(0));
  VYR_TRY_ASSIGN(m.from_addr, r.text(1));
  VYR_TRY_ASSIGN(m.subject, r.text(2));
  VYR_TRY_ASSIGN(m.size, r.i64(3));
  return m;
}

}  // namespace

MailResult<std::vector<SenderMessage>> folder_sender_messages(Connection& conn, std::string_view folder_id) {
  return query_all<SenderMessage>(conn,
                                  "SELECT id, from_addr, subject, size FROM messages "
                                  "WHERE folder_id=?1 AND deleted=0 AND from_addr<>''",
                                  {folder_id}, read_row);
}

// The sender is compared with = on the stored text, so case or spacing differences count as
// different senders.
MailResult<std::vector<SenderMessage>> sender_messages(Connection& conn, std::string_view folder_id,
                                                       std::string_view from_addr) {
  return query_all<SenderMessage>(conn,
                                  "SELECT id, from_addr, subject, size FROM messages "
                                  "WHERE folder_id=?1 AND from_addr=?2 AND deleted=0",
                                  {folder_id, from_addr}, read_row);
}

}  // namespace vyr::store
