// Full-text index of messages (FTS5, contentless) and word search over it.
#pragma once

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "libs/mail-core/storage/db.hpp"

namespace vyr::store {

// Surrounds every CJK or kana character with blanks (none after it), folds white-space runs to
// one blank and drops leading and trailing white space.
std::string segment_cjk(std::string_view text);
// The first 1000 characters of a column value, segmented: what the index holds for a column.
std::string fts_indexed_text(std::string_view text);
// The user's search text as an FTS5 query of at most 16 quoted terms joined by AND, one per word of
// the text: the tokens the index holds for the word (punctuation inside it separates them, control
// characters are dropped) as one phrase, a prefix phrase for plain words and a whole phrase for CJK
// words; none when no term remains. No FTS5 operator or column filter of the user's text survives.
std::optional<std::string> fts_match_query(std::string_view text);

// The user's search text without its control characters (NUL, ESC, DEL, C1 controls, ...), the
// characters fts_match_query leaves out of its terms, for the searches that read the text
// otherwise. White space (tab and line breaks included) stays, and so does a byte that is no
// valid character.
std::string without_control_chars(std::string_view text);

struct FtsHit {
  std::string message_id;
  double score = 0;  // bm25, smaller is better
  bool operator==(const FtsHit&) const = default;
};
// Best first; the limit is clamped to 1..200.
MailResult<std::vector<FtsHit>> fts_search(Connection& conn, std::string_view query, std::uint32_t limit);

// One more than the highest row id in use by fts_index or by the fts table itself, so a row id
// whose tokens are still in the table is never handed out again.
MailResult<std::int64_t> next_fts_rowid(Connection& conn);
// Both inserts as one unit (a savepoint, so it also nests in the caller's transaction).
MailResult<void> add_fts_entry(Connection& conn, std::string_view message_id, std::int64_t rowid,
                               std::string_view subject, std::string_view from_addr, std::string_view to_addr,
                               std::string_view body, std::string_view preview);
MailResult<std::optional<std::int64_t>> fts_rowid_of(Connection& conn, std::string_view message_id);
MailResult<void> remove_fts_entry(Connection& conn, std::string_view message_id, std::int64_t rowid);

// The full-text columns of one message, each already cut and segmented by fts_indexed_text (the
// sync pass prepares them away from the store).
struct FtsColumns {
  std::string subject, from_addr, to_addr, body, preview;
};

// Both inserts for columns already cut and segmented; `rowid` as next_fts_rowid gives it.
MailResult<void> add_fts_entry(Connection& conn, std::string_view message_id, std::int64_t rowid,
                               const FtsColumns& indexed);

// One message's full-text row: its id, the row id next_fts_rowid gave it, its columns.
struct FtsEntry {
  std::string message_id;
  std::int64_t rowid = 0;
  FtsColumns indexed;
};

// The rows of several messages as one unit (one savepoint): every fts_index row, then every
// full-text row, with no savepoint between them, so that FTS5 keeps their terms in memory and
// writes them as one index segment. Adding them one by one with add_fts_entry makes a segment for
// each message, which the index then has to merge.
MailResult<void> add_fts_entries(Connection& conn, std::span<const FtsEntry> entries);

// The sequence for one stored message: remove its old entry, take the next row id, add the new
// entry; all in one savepoint.
MailResult<void> replace_fts_entry(Connection& conn, std::string_view message_id, const FtsColumns& indexed);
// replace_fts_entry with the columns passed through fts_indexed_text.
MailResult<void> index_message_fts(Connection& conn, std::string_view message_id, std::string_view subject,
                                   std::string_view from_addr, std::string_view to_addr, std::string_view body,
                                   std::string_view preview);

}  // namespace vyr::store
