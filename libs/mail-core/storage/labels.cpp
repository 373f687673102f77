/*
 * Reads and writes the message_labels, label_corrections and label_rules tables, one statement per
 * function, through the store's execute and query helpers. A label row is keyed by (message,
 * label), so writing the same label again refreshes its source and time instead of adding a row,
 * and delete_other_labels narrows a message down to one label. Listings and counts join label rows
 * to one folder's messages and skip rows marked deleted. Corrections are kept per (message, new
 * label) and read back by sender. Rules are unique per (account, match kind, match value);
 * built-in ones are listed first and are out of reach of delete_label_rule.
 */
#include "libs/mail-core/storage/labels.hpp"

namespace vyr::store {

MailResult<void> upsert_message_label(Connection& conn, std::string_view message_id, std::string_view label,
                                      std::string_view source, std::int64_t at) {
  // Only source and at change on a repeat: writing ("m1","work","rule",5) and then
  // ("m1","work","user",9) leaves one row with source "user" and at 9.
  VYR_TRY(execute(conn,
                  "INSERT INTO message_labels (message_pk, label, source, at)\n"
                  "                 VALUES (?1,?2,?3,?4)\n"
                  "                 ON CONFLICT(message_pk, label) DO UPDATE SET\n"
                  "                    source=excluded.source, at=excluded.at",
                  {message_id, label, source, at}));
  return {};
}

MailResult<std::optional<std::pair<std::string, std::string>>> labels_of_message(Connection& conn,
                                                                                std::string_view message_id) {
  // The query has no ORDER BY, so for a message with several labels the pair returned depends on
  // SQLite's row order.
  return query_optional<std::pair<std::string, std::string>>(
      conn, "SELECT label, source FROM message_labels WHERE message_pk=?1", {message_id},
      [](const Row& r) -> MailResult<std::pair<std::string, std::string>> {
        std::pair<std::string, std::string> p;
        VYR_TRY_ASSIGN(p.first, r.text(0));
        VYR_TRY_ASSIGN(p.second, r.text(1));
        return p;
      });
}

MailResult<std::vector<std::string>> messages_by_label(Connection& conn, std::string_view folder_id,
                                                       std::string_view label, std::uint32_t limit) {
  // Newest date first, with id breaking ties so that equal dates keep one order between calls. The
  // label is fixed and label rows are keyed by (message, label), so each message appears at most
  // once.
  return query_all<std::string>(conn,
                                "SELECT m.id FROM messages m\n"
                                "                 JOIN message_labels l ON l.message_pk = m.id\n"
                                "                 WHERE m.folder_id=?1 AND l.label=?2 AND m.deleted=0\n"
                                "                 ORDER BY m.date DESC, m.id DESC LIMIT ?3",
                                {folder_id, label, limit}, [](const Row& r) { return r.text(0); });
}

// The column order must match the SELECT in list_unlabelled; the first column that fails to read
// returns its error.
MailResult<UnlabelledMessage> next_unlabelled_row(const Row& r) {
  UnlabelledMessage m;
  VYR_TRY_ASSIGN(m.id, r.text(0));
  VYR_TRY_ASSIGN(m.from_addr, r.text(1));
  VYR_TRY_ASSIGN(m.from_name, r.text(2));
  VYR_TRY_ASSIGN(m.subject, r.text(3));
  VYR_TRY_ASSIGN(m.preview, r.text(4));
  VYR_TRY_ASSIGN(m.has_attachments, r.boolean(5));
  return m;
}

MailResult<std::vector<UnlabelledMessage>> list_unlabelled(Connection& conn, std::string_view folder_id,
                                                           std::uint32_t limit) {
  // The LEFT JOIN with l.message_pk IS NULL keeps only messages that have no label row at all. The
  // (folder_id, deleted, date) index made at open lets this walk the folder newest first and stop
  // at the limit.
  return query_all<UnlabelledMessage>(
      conn,
      "SELECT m.id, m.from_addr, m.from_name, m.subject, m.preview, m.has_attachments\n"
      "                 FROM messages m\n"
      "                 LEFT JOIN message_labels l ON l.message_pk = m.id\n"
      "                 WHERE m.folder_id=?1 AND m.deleted=0 AND l.message_pk IS NULL\n"
      "                 ORDER BY m.date DESC LIMIT ?2",
      {folder_id, limit}, next_unlabelled_row);
}

MailResult<std::int64_t> count_labelled(Connection& conn, std::string_view folder_id) {
  // This counts label rows, not messages: a live message labelled both "work" and "news" adds 2
  // here, but only 1 to label_coverage's labelled count.
  return query_one<std::int64_t>(conn,
                                 "SELECT COUNT(*) FROM messages m JOIN message_labels l ON l.message_pk=m.id\n"
                                 "                 WHERE m.folder_id=?1 AND m.deleted=0",
                                 {folder_id}, [](const Row& r) { return r.i64(0); });
}

MailResult<LabelCoverage> label_coverage(Connection& conn, std::string_view folder_id) {
  LabelCoverage out;
  // Distinct messages: one with two labels is one labelled message.
  VYR_TRY_ASSIGN(out.labelled, query_one<std::int64_t>(conn,
                                                       "SELECT COUNT(DISTINCT m.id) FROM messages m JOIN message_labels l "
                                                       "ON l.message_pk=m.id WHERE m.folder_id=?1 AND m.deleted=0",
                                                       {folder_id}, [](const Row& r) { return r.i64(0); }));
  // The count covers every live message of the folder, labelled or not, so labelled (a subset of
  // the same rows) is at most total for one state of the table.
  VYR_TRY_ASSIGN(out.total, query_one<std::int64_t>(conn, "SELECT COUNT(*) FROM messages WHERE folder_id=?1 AND deleted=0",
                                                    {folder_id}, [](const Row& r) { return r.i64(0); }));
  return out;
}

MailResult<void> delete_other_labels(Connection& conn, std::string_view message_id, std::string_view label) {
  // Any row whose label differs from `label` goes. A message with rows "work" and "news" and label
  // "work" keeps "work"; with label "home" it is left with no label row.
  VYR_TRY(execute(conn, "DELETE FROM message_labels WHERE message_pk=?1 AND label<>?2", {message_id, label}));
  return {};
}

MailResult<void> record_label_correction(Connection& conn, std::string_view message_id, std::string_view from_addr,
                                         std::string_view old_label, std::string_view new_label, std::int64_t at) {
  // On a repeat only at changes: from_addr and old_label keep the values of the first correction
  // recorded for that message and new label.
  VYR_TRY(execute(conn,
                  "INSERT INTO label_corrections (message_pk, from_addr, old_label, new_label, at)\n"
                  "                 VALUES (?1,?2,?3,?4,?5)\n"
                  "                 ON CONFLICT(message_pk, new_label) DO UPDATE SET at=excluded.at",
                  {message_id, from_addr, old_label, new_label, at}));
  return {};
}

MailResult<std::vector<std::string>> recent_corrections(Connection& conn, std::string_view from_addr,
                                                        std::string_view new_label) {
  // At most 5 message ids, most recent correction first.
  return query_all<std::string>(conn,
                                "SELECT message_pk FROM label_corrections\n"
                                "                 WHERE from_addr=?1 AND new_label=?2 ORDER BY at DESC LIMIT 5",
                                {from_addr, new_label}, [](const Row& r) { return r.text(0); });
}

// The column order must match the SELECT in load_label_rules.
MailResult<LabelRuleRow> next_label_rule_row(const Row& r) {
  LabelRuleRow x;
  VYR_TRY_ASSIGN(x.id, r.text(0));
  VYR_TRY_ASSIGN(x.account_id, r.text(1));
  VYR_TRY_ASSIGN(x.match_kind, r.text(2));
  VYR_TRY_ASSIGN(x.match_value, r.text(3));
  VYR_TRY_ASSIGN(x.label, r.text(4));
  VYR_TRY_ASSIGN(x.builtin, r.boolean(5));
  VYR_TRY_ASSIGN(x.hits, r.u32(6));
  VYR_TRY_ASSIGN(x.created_at, r.i64(7));
  return x;
}

MailResult<std::vector<LabelRuleRow>> load_label_rules(Connection& conn) {
  // builtin 1 sorts before 0 under DESC, so built-in rules come first and each group runs oldest
  // first; the rules of all accounts come back together.
  return query_all<LabelRuleRow>(conn,
                                 "SELECT id, account_id, match_kind, match_value, label, builtin, hits, created_at\n"
                                 "                 FROM label_rules ORDER BY builtin DESC, created_at ASC",
                                 {}, next_label_rule_row);
}

MailResult<void> upsert_label_rule(Connection& conn, std::string_view id, std::string_view account_id,
                                   std::string_view match_kind, std::string_view match_value, std::string_view label,
                                   bool builtin, std::int64_t created_at) {
  // A new rule starts at 0 hits. On a clash of (account, kind, value) only label and id are
  // replaced: hits, builtin and created_at keep their stored values, so a built-in rule stays
  // built-in even when upserted with builtin false.
  VYR_TRY(execute(conn,
                  "INSERT INTO label_rules\n"
                  "                    (id, account_id, match_kind, match_value, label, builtin, hits, created_at)\n"
                  "                 VALUES (?1,?2,?3,?4,?5,?6,0,?7)\n"
                  "                 ON CONFLICT(account_id, match_kind, match_value) DO UPDATE SET\n"
                  "                    label=excluded.label, id=excluded.id",
                  {id, account_id, match_kind, match_value, label, builtin, created_at}));
  return {};
}

MailResult<std::int64_t> delete_label_rule(Connection& conn, std::string_view rule_id) {
  // execute's result is passed on unchanged; because of builtin=0, a built-in rule's id matches no
  // row.
  return execute(conn, "DELETE FROM label_rules WHERE id=?1 AND builtin=0", {rule_id});
}

MailResult<std::int64_t> bump_label_rule_hits(Connection& conn, std::string_view rule_id) {
  // One more hit per call; an unknown id changes no row.
  return execute(conn, "UPDATE label_rules SET hits = hits + 1 WHERE id=?1", {rule_id});
}

MailResult<void> delete_label_rules_of_account(Connection& conn, std::string_view account_id) {
  // Every rule of the account goes, built-in ones included, unlike delete_label_rule.
  VYR_TRY(execute(conn, "DELETE FROM label_rules WHERE account_id = ?1", {account_id}));
  return {};
}

}  // namespace vyr::store
