/*
 * Stores copies of sent mail in sent_archives and moves them through their states. A small message
 * is inserted whole, its text bound without a copy; a large one goes through SentArchiveWriter,
 * which inserts a row with empty raw plus a zero-filled body in sent_archive_bodies inside an
 * immediate transaction, streams pieces into the body through an incremental blob handle, and
 * commits both together. Readers take the message from the body row when there is one, else from
 * raw. The sending-to-pending step rewrites the state bytes in place, and claim_sent_archive is a
 * compare-and-set that can also take over rows left in a working state for over 300 seconds.
 */
#include "libs/mail-core/storage/sent_archives.hpp"

#include <sqlite3.h>

#include <limits>

namespace vyr::store {

MailResult<void> insert_sent_archive(Connection& conn, std::string_view id, std::string_view account_id,
                                     std::string_view raw) {
  // ?3 gets an empty placeholder here and is rebound below; SQLITE_STATIC requires `raw` to
  // outlive the step, which runs before this function returns.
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

namespace {

MailError blob_write_error(Connection& conn) { return storage_error(sqlite3_errmsg(conn.handle())); }

// The message of a row: its sent_archive_bodies copy when it has one (a BLOB, read as the text it
// holds), else its own `raw`. Used with "FROM sent_archives a LEFT JOIN sent_archive_bodies b".
constexpr std::string_view kRowMessage = "coalesce(CAST(b.raw AS TEXT),a.raw)";

}  // namespace

MailResult<SentArchiveWriter> SentArchiveWriter::begin(Connection& conn, std::string_view id,
                                                       std::string_view account_id, std::uint64_t size) {
  // sqlite3_blob_write addresses the value with an int offset.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
    return std::unexpected(storage_error("message too large to record"));
  // Immediate mode takes the write lock at once; any early return below drops `tx` and rolls back
  // both inserts.
  auto tx = Transaction::begin(conn, Transaction::Mode::Immediate);
  if (!tx) return std::unexpected(tx.error());
  VYR_TRY(insert_sent_archive(conn, id, account_id, ""));
  // zeroblob() as the table's last value stays virtual: SQLite writes zero-filled pages for it
  // without a buffer of the message's size.
  VYR_TRY(execute(conn, "INSERT INTO sent_archive_bodies(id,raw) VALUES(?1,zeroblob(?2))",
                  {id, static_cast<std::int64_t>(size)}));
  // The body row's rowid, needed to open the blob; it must be read before anything else inserts on
  // this connection.
  const std::int64_t rowid = sqlite3_last_insert_rowid(conn.handle());
  sqlite3_blob* blob = nullptr;
  // Flag 1 opens the handle for writing. The error text is taken before the close, which could
  // replace it.
  if (sqlite3_blob_open(conn.handle(), "main", "sent_archive_bodies", "raw", rowid, 1, &blob) != SQLITE_OK) {
    MailError e = blob_write_error(conn);
    sqlite3_blob_close(blob);
    return std::unexpected(std::move(e));
  }
  return SentArchiveWriter(std::move(*tx), blob, rowid, size);
}

// Moving the optional leaves the source engaged with a moved-from transaction; the reset
// disengages it so the source's destructor and commit() see no transaction.
SentArchiveWriter::SentArchiveWriter(SentArchiveWriter&& o) noexcept
    : tx_(std::move(o.tx_)),
      blob_(std::exchange(o.blob_, nullptr)),
      rowid_(o.rowid_),
      size_(o.size_),
      written_(o.written_) {
  o.tx_.reset();
}

SentArchiveWriter::~SentArchiveWriter() {
  // The handle is closed before the transaction is rolled back.
  close_blob();
}

void SentArchiveWriter::close_blob() {
  if (blob_) sqlite3_blob_close(std::exchange(blob_, nullptr));
}

// size_ - written_ cannot wrap because written_ never exceeds size_; with size 10 and 7 written, a
// 4-byte piece is refused and 3 bytes are accepted. The int casts hold because begin() capped
// size_ at INT_MAX.
MailResult<void> SentArchiveWriter::write(std::string_view piece) {
  if (!blob_) return std::unexpected(storage_error("recorded message closed"));
  if (piece.size() > size_ - written_) return std::unexpected(storage_error("recorded message longer than measured"));
  if (piece.empty()) return {};
  if (sqlite3_blob_write(blob_, piece.data(), static_cast<int>(piece.size()), static_cast<int>(written_)) !=
      SQLITE_OK) {
    MailError e = blob_write_error(tx_->connection());
    // With the handle closed, every later write() and commit() is refused; the transaction stays
    // open until the writer is dropped, which rolls it back.
    close_blob();
    return std::unexpected(std::move(e));
  }
  written_ += piece.size();
  return {};
}

MailResult<std::int64_t> SentArchiveWriter::commit() {
  if (!blob_ || !tx_) return std::unexpected(storage_error("recorded message closed"));
  if (written_ != size_) return std::unexpected(storage_error("recorded message shorter than measured"));
  // The handle is closed first so the commit runs with no blob handle open on the connection.
  close_blob();
  VYR_TRY(commit_tx(*tx_));
  // Disengaged after a successful commit so the destructor rolls nothing back; if the commit
  // fails, tx_ stays and is rolled back on drop.
  tx_.reset();
  return rowid_;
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
  // A blob write cannot change a value's length, so the new state must have exactly the seven
  // bytes of "sending".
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
  // No row, or a row in any other state, changes nothing and gives false.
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

// Columns in order: id, account_id, message, folder_path, state.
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
  return query_all<SentArchiveRow>(conn,
                                   "SELECT a.id,a.account_id," + std::string(kRowMessage) +
                                       ",a.folder_path,a.state FROM sent_archives a LEFT JOIN sent_archive_bodies b "
                                       "ON b.id=a.id WHERE a.account_id=?1 ORDER BY a.updated_at,a.id",
                                   {account_id}, next_sent_archive_row);
}

MailResult<std::vector<SentArchiveRow>> list_sent_archive_heads(Connection& conn, std::string_view account_id) {
  return query_all<SentArchiveRow>(
      conn, "SELECT id,account_id,'',folder_path,state FROM sent_archives WHERE account_id=?1 ORDER BY updated_at,id",
      {account_id}, next_sent_archive_row);
}

MailResult<std::optional<std::string>> sent_archive_raw(Connection& conn, std::string_view id) {
  return query_optional<std::string>(
      conn,
      "SELECT " + std::string(kRowMessage) +
          " FROM sent_archives a LEFT JOIN sent_archive_bodies b ON b.id=a.id WHERE a.id=?1",
      {id}, [](const Row& r) { return r.text(0); });
}

MailResult<std::optional<std::string>> sent_archive_state(Connection& conn, std::string_view id) {
  return query_optional<std::string>(conn, "SELECT state FROM sent_archives WHERE id=?1", {id},
                                     [](const Row& r) { return r.text(0); });
}

MailResult<std::int64_t> claim_sent_archive(Connection& conn, std::string_view id, std::string_view expected_state) {
  // state=?2 makes this a compare-and-set: a pending or uncertain row is claimed at once, one in a
  // checking, appending or sending state only when its updated_at is over 300 seconds old. Pending
  // kinds become checking_pending, every other becomes checking_uncertain, and updated_at restarts
  // the 300-second window. Example: an appending row last touched 400 s ago, claimed with expected
  // "appending", becomes checking_uncertain.
  return execute(conn,
                 "UPDATE sent_archives SET state=CASE WHEN state IN ('pending','checking_pending') THEN "
                 "'checking_pending' ELSE 'checking_uncertain' END,updated_at=unixepoch() WHERE id=?1 AND state=?2 AND "
                 "(state IN ('pending','uncertain') OR (state IN "
                 "('checking_pending','checking_uncertain','appending','sending') AND updated_at < unixepoch()-300))",
                 {id, expected_state});
}

}  // namespace vyr::store
