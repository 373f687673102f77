// The `sent_archives` table: copies of sent mail kept until the server's Sent folder holds them.
//
// A row's message is in its `raw` column, or, for a send recorded while its message streams (a
// composed message with attachments), in the row of `sent_archive_bodies` with the same id, the
// row's own `raw` being empty then. The readers below give the message from wherever it is.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "libs/mail-core/storage/db.hpp"

struct sqlite3_blob;

namespace vyr::store {

struct SentArchiveRow {
  std::string id;
  std::string account_id;
  std::string raw;
  std::string folder_path;
  std::string state;
  bool operator==(const SentArchiveRow&) const = default;
};

// The states a row is written with (the queries below spell them in their SQL as well).
inline constexpr std::string_view kSentArchivePending = "pending";
inline constexpr std::string_view kSentArchiveUncertain = "uncertain";
inline constexpr std::string_view kSentArchiveCheckingPending = "checking_pending";
inline constexpr std::string_view kSentArchiveCheckingUncertain = "checking_uncertain";
inline constexpr std::string_view kSentArchiveAppending = "appending";
// A row of the pending kind: the server accepted the mail, its Sent copy is still to be found.
inline bool is_pending_sent_archive(std::string_view state) {
  return state == kSentArchivePending || state == kSentArchiveCheckingPending;
}

// New row in state "sending", updated_at = unixepoch(). `raw` is bound without a copy of its own.
MailResult<void> insert_sent_archive(Connection& conn, std::string_view id, std::string_view account_id,
                                     std::string_view raw);
// A new row in state "sending" whose message is written in pieces, for a message too large to be
// held whole: the row (its `raw` empty) and a zero-filled message of `size` bytes in
// sent_archive_bodies are inserted in a transaction of their own on `conn`, the pieces are written
// into that value, and commit() makes both visible at once. Dropped before commit(), the
// transaction is rolled back and no row is left. The caller holds `conn` throughout; other
// statements it runs on `conn` meanwhile (e.g. reading the message's attachments) run inside the
// transaction.
//
//   auto w = SentArchiveWriter::begin(conn, id, account_id, size);
//   w->write(piece) ...;                       // `size` bytes in all, in order
//   MailResult<std::int64_t> rowid = w->commit();  // the message's rowid in sent_archive_bodies
class SentArchiveWriter {
 public:
  static MailResult<SentArchiveWriter> begin(Connection& conn, std::string_view id, std::string_view account_id,
                                             std::uint64_t size);
  SentArchiveWriter(SentArchiveWriter&& o) noexcept;
  SentArchiveWriter& operator=(SentArchiveWriter&&) = delete;
  ~SentArchiveWriter();

  // Writes `piece` after the bytes written so far; a piece that would run past `size` is refused
  // and nothing of it is written.
  MailResult<void> write(std::string_view piece);
  std::uint64_t written() const { return written_; }
  std::uint64_t size() const { return size_; }
  // Commits the row and its message; refused (and nothing kept) unless exactly `size` bytes were
  // written. Result: the rowid of the message in sent_archive_bodies, by which it is read in pieces.
  MailResult<std::int64_t> commit();

 private:
  SentArchiveWriter(Transaction tx, sqlite3_blob* blob, std::int64_t rowid, std::uint64_t size)
      : tx_(std::move(tx)), blob_(blob), rowid_(rowid), size_(size) {}
  void close_blob();
  std::optional<Transaction> tx_;
  sqlite3_blob* blob_ = nullptr;
  std::int64_t rowid_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t written_ = 0;
};

// Sets the state; the folder path only when `folder_path` is not empty.
MailResult<void> update_sent_archive(Connection& conn, std::string_view id, std::string_view state,
                                     std::string_view folder_path);
// "sending" -> "pending" for a row whose message the server just accepted, written in place: an
// UPDATE would have SQLite read and write the whole (possibly large) message of the row again.
// updated_at keeps the recording time. False (nothing changed) when the row is not "sending".
MailResult<bool> mark_sent_archive_pending(Connection& conn, std::string_view id);
// Removes the row with its message (the sent_archive_bodies row goes with it by its foreign key).
MailResult<void> delete_sent_archive(Connection& conn, std::string_view id);
// The rowid of the row, by which `raw` is read in pieces (store::Blob on "sent_archives"."raw").
MailResult<std::int64_t> sent_archive_rowid(Connection& conn, std::string_view id);
// (open: "pending"/"checking_pending", other: every other state).
MailResult<std::pair<std::uint32_t, std::uint32_t>> count_sent_archives(Connection& conn, std::string_view account_id);
// Oldest change first, then by id.
MailResult<std::vector<SentArchiveRow>> list_sent_archives(Connection& conn, std::string_view account_id);
// The same rows in the same order with `raw` left empty (a pass holds one message at a time).
MailResult<std::vector<SentArchiveRow>> list_sent_archive_heads(Connection& conn, std::string_view account_id);
// The recorded message of the row; none when the row is gone.
MailResult<std::optional<std::string>> sent_archive_raw(Connection& conn, std::string_view id);
// A row of a statement selecting (id, account_id, message, folder_path, state), the message taken
// from sent_archive_bodies where the row has one (see list_sent_archives).
MailResult<SentArchiveRow> next_sent_archive_row(const Row& row);
MailResult<std::optional<std::string>> sent_archive_state(Connection& conn, std::string_view id);
// Compare-and-set claim; 1 when this caller now owns the row for its pass, else 0.
MailResult<std::int64_t> claim_sent_archive(Connection& conn, std::string_view id, std::string_view expected_state);

}  // namespace vyr::store
