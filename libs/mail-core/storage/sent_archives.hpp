// The `sent_archives` table: copies of sent mail kept until the server's Sent folder holds them.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "libs/mail-core/storage/db.hpp"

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
// Sets the state; the folder path only when `folder_path` is not empty.
MailResult<void> update_sent_archive(Connection& conn, std::string_view id, std::string_view state,
                                     std::string_view folder_path);
// "sending" -> "pending" for a row whose message the server just accepted, written in place: an
// UPDATE would have SQLite read and write the whole (possibly large) message of the row again.
// updated_at keeps the recording time. False (nothing changed) when the row is not "sending".
MailResult<bool> mark_sent_archive_pending(Connection& conn, std::string_view id);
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
MailResult<SentArchiveRow> next_sent_archive_row(const Row& row);
MailResult<std::optional<std::string>> sent_archive_state(Connection& conn, std::string_view id);
// Compare-and-set claim; 1 when this caller now owns the row for its pass, else 0.
MailResult<std::int64_t> claim_sent_archive(Connection& conn, std::string_view id, std::string_view expected_state);

}  // namespace vyr::store
