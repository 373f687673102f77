#include "libs/mail-core/storage/sent_archives.hpp"

#include <sqlite3.h>

namespace vyr::store {

MailResult<void> insert_sent_archive(Connection& conn, std::string_view id, std::string_view account_id,
                                     std::string_view raw) {
  auto st = Statement::prepare(conn,
                               "INSERT INTO sent_archives(id,account_id,raw,state,updated_at) "
                               "VALUES(?1,?2,?3,'sending',unixepoch())",
                               {id, account_id, std::string_view()});
  if (!st) return std::unexpected(st.error());
  // The message is large: SQLite reads it where it is instead of taking a copy first.
  if (sqlite3_bind_text64(st->handle(), 3, raw.data(), raw.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK)
    return std::unexpected(storage_error(sqlite3_errmsg(conn.handle())));
  auto done = st->step();
  if (!done) return std::unexpected(done.error());
  return {};
}

MailResult<std::int64_t> sent_archive_rowid(Connection& conn, std::string_view id) {
  return query_one<std::int64_t>(conn, "SELECT rowid FROM sent_archives WHERE id=?1", {id},
                                 [](const Row& r) { return r.i64(0); });
}

MailResult<void> update_sent_archive(Connection& conn, std::string_view id, std::string_view state,
                                     std::string_view folder_path) {
  VYR_TRY(execute(conn,
                  "UPDATE sent_archives SET state=?2, folder_path=CASE WHEN ?3='' THEN folder_path ELSE ?3 "
                  "END,updated_at=unixepoch() WHERE id=?1",
                  {id, state, folder_path}));
  return {};
}

MailResult<bool> mark_sent_archive_pending(Connection& conn, std::string_view id) {
  static constexpr std::string_view kSending = "sending";
  static_assert(kSending.size() == kSentArchivePending.size(), "the state is rewritten in place");
  auto row = query_optional<std::pair<std::int64_t, std::string>>(
      conn, "SELECT rowid,state FROM sent_archives WHERE id=?1", {id},
      [](const Row& r) -> MailResult<std::pair<std::int64_t, std::string>> {
        std::pair<std::int64_t, std::string> p;
        VYR_TRY_ASSIGN(p.first, r.i64(0));
        VYR_TRY_ASSIGN(p.second, r.text(1));
        return p;
      });
  if (!row) return std::unexpected(row.error());
  if (!*row || (*row)->second != kSending) return false;
  sqlite3_blob* blob = nullptr;
  int rc = sqlite3_blob_open(conn.handle(), "main", "sent_archives", "state", (*row)->first, 1, &blob);
  if (rc == SQLITE_OK)
    rc = sqlite3_blob_write(blob, kSentArchivePending.data(), static_cast<int>(kSentArchivePending.size()), 0);
  // Closing the handle commits the change.
  int closed = sqlite3_blob_close(blob);
  if (rc == SQLITE_OK) rc = closed;
  if (rc != SQLITE_OK) return std::unexpected(storage_error(sqlite3_errmsg(conn.handle())));
  return true;
}

MailResult<void> delete_sent_archive(Connection& conn, std::string_view id) {
  VYR_TRY(execute(conn, "DELETE FROM sent_archives WHERE id=?1", {id}));
  return {};
}

MailResult<std::pair<std::uint32_t, std::uint32_t>> count_sent_archives(Connection& conn, std::string_view account_id) {
  return query_one<std::pair<std::uint32_t, std::uint32_t>>(
      conn,
      "SELECT count(CASE WHEN state IN ('pending','checking_pending') THEN 1 END),count(CASE WHEN state NOT IN "
      "('pending','checking_pending') THEN 1 END) FROM sent_archives WHERE account_id=?1",
      {account_id}, [](const Row& r) -> MailResult<std::pair<std::uint32_t, std::uint32_t>> {
        std::pair<std::uint32_t, std::uint32_t> p;
        VYR_TRY_ASSIGN(p.first, r.u32(0));
        VYR_TRY_ASSIGN(p.second, r.u32(1));
        return p;
      });
}

MailResult<SentArchiveRow> next_sent_archive_row(const Row& r) {
  SentArchiveRow row;
  VYR_TRY_ASSIGN(row.id, r.text(0));
  VYR_TRY_ASSIGN(row.account_id, r.text(1));
  VYR_TRY_ASSIGN(row.raw, r.text(2));
  VYR_TRY_ASSIGN(row.folder_path, r.text(3));
  VYR_TRY_ASSIGN(row.state, r.text(4));
  return row;
}

MailResult<std::vector<SentArchiveRow>> list_sent_archives(Connection& conn, std::string_view account_id) {
  return query_all<SentArchiveRow>(
      conn, "SELECT id,account_id,raw,folder_path,state FROM sent_archives WHERE account_id=?1 ORDER BY updated_at,id",
      {account_id}, next_sent_archive_row);
}

MailResult<std::vector<SentArchiveRow>> list_sent_archive_heads(Connection& conn, std::string_view account_id) {
  return query_all<SentArchiveRow>(
      conn, "SELECT id,account_id,'',folder_path,state FROM sent_archives WHERE account_id=?1 ORDER BY updated_at,id",
      {account_id}, next_sent_archive_row);
}

MailResult<std::optional<std::string>> sent_archive_raw(Connection& conn, std::string_view id) {
  return query_optional<std::string>(conn, "SELECT raw FROM sent_archives WHERE id=?1", {id},
                                     [](const Row& r) { return r.text(0); });
}

MailResult<std::optional<std::string>> sent_archive_state(Connection& conn, std::string_view id) {
  return query_optional<std::string>(conn, "SELECT state FROM sent_archives WHERE id=?1", {id},
                                     [](const Row& r) { return r.text(0); });
}

MailResult<std::int64_t> claim_sent_archive(Connection& conn, std::string_view id, std::string_view expected_state) {
  return execute(conn,
                 "UPDATE sent_archives SET state=CASE WHEN state IN ('pending','checking_pending') THEN "
                 "'checking_pending' ELSE 'checking_uncertain' END,updated_at=unixepoch() WHERE id=?1 AND state=?2 AND "
                 "(state IN ('pending','uncertain') OR (state IN "
                 "('checking_pending','checking_uncertain','appending','sending') AND updated_at < unixepoch()-300))",
                 {id, expected_state});
}

}  // namespace vyr::store
