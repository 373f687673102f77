/*
 * Stores and reads ai_commitments rows. Every read appends a WHERE, and for the contact list an
 * ORDER BY, to the kSelect column list, and maps rows with commitment_from_row in that column
 * order. An upsert inserts a new row, but on an existing id changes only what and due_hint. Status
 * and derived event change only through update_commitment_status.
 */
#include "libs/mail-core/storage/commitments.hpp"

#include <algorithm>

namespace vyr::store {
namespace {

// The column order matches the indices 0..9 that commitment_from_row reads.
constexpr std::string_view kSelect =
    "SELECT id, contact_addr, message_id, who, what, due_hint, confidence, status,\n"
    "                        derived_event_id, created_at\n"
    "                 FROM ai_commitments";

}  // namespace

MailResult<Commitment> commitment_from_row(const Row& r) {
  Commitment c;
  std::int64_t n = 0;
  VYR_TRY_ASSIGN(c.id, r.text(0));
  VYR_TRY_ASSIGN(c.contact_addr, r.text(1));
  VYR_TRY_ASSIGN(c.message_id, r.text(2));
  VYR_TRY_ASSIGN(c.who, r.text(3));
  VYR_TRY_ASSIGN(c.what, r.text(4));
  VYR_TRY_ASSIGN(c.due_hint, r.text(5));
  VYR_TRY_ASSIGN(n, r.i64(6));
  // An out-of-range stored confidence is clamped rather than failing the row: 250 becomes 100 and
  // -5 becomes 0.
  c.confidence = static_cast<std::uint8_t>(std::clamp<std::int64_t>(n, 0, 100));
  VYR_TRY_ASSIGN(c.status, r.text(7));
  VYR_TRY_ASSIGN(c.derived_event_id, r.text(8));
  VYR_TRY_ASSIGN(c.created_at, r.i64(9));
  return c;
}

MailResult<std::vector<Commitment>> list_commitments_for_contact(Connection& conn, std::string_view contact_addr) {
  std::string sql(kSelect);
  // The CASE puts pending first and every other status after it; within each group the newest
  // created_at comes first.
  sql += " WHERE contact_addr=?1\n                 ORDER BY CASE status WHEN 'pending' THEN 0 ELSE 1 END, created_at DESC";
  return query_all<Commitment>(conn, sql, {contact_addr}, commitment_from_row);
}

MailResult<std::optional<Commitment>> get_commitment(Connection& conn, std::string_view id) {
  std::string sql(kSelect);
  sql += " WHERE id=?1";
  return query_optional<Commitment>(conn, sql, {id}, commitment_from_row);
}

MailResult<void> upsert_commitment(Connection& conn, const Commitment& c) {
  // All ten values are bound so that a new row is complete. On conflict, the incoming who,
  // confidence, status, derived_event_id and created_at are dropped.
  VYR_TRY(execute(conn,
                  "INSERT INTO ai_commitments\n"
                  "                    (id, contact_addr, message_id, who, what, due_hint, confidence, status,\n"
                  "                     derived_event_id, created_at)\n"
                  "                 VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)\n"
                  "                 ON CONFLICT(id) DO UPDATE SET\n"
                  "                    what=excluded.what, due_hint=excluded.due_hint",
                  {c.id, c.contact_addr, c.message_id, c.who, c.what, c.due_hint, static_cast<int>(c.confidence),
                   c.status, c.derived_event_id, c.created_at}));
  return {};
}

MailResult<bool> update_commitment_status(Connection& conn, std::string_view id, std::string_view status,
                                          std::string_view derived_event_id) {
  // Parameter ?1 is the id even though it appears last in the statement, so the values are passed
  // in id, status, event order.
  auto n = execute(conn, "UPDATE ai_commitments SET status=?2, derived_event_id=?3 WHERE id=?1",
                   {id, status, derived_event_id});
  if (!n) return std::unexpected(n.error());
  // n is the number of changed rows; it is zero when no commitment has this id.
  return *n > 0;
}

MailResult<void> delete_commitments_of_account(Connection& conn, std::string_view account_id) {
  // Commitments are matched through the account's rows in messages, so one whose message_id names
  // no message of the account is kept.
  VYR_TRY(execute(conn,
                  "DELETE FROM ai_commitments WHERE message_id IN (SELECT id FROM messages WHERE account_id = ?1)",
                  {account_id}));
  return {};
}

}  // namespace vyr::store
