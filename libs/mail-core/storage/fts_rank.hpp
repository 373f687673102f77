// The full-text ranking function of the store: bm25 exactly as FTS5 computes it (same formula, same
// order of operations, so the same doubles), with each matching row's length in tokens read from a
// copy of the index's row sizes held in memory instead of one lookup in the sizes table per row.
// On a frequent word that lookup is most of the ranking's cost.
//
// The copy belongs to the connection and is checked before every search (the connection's change
// count and the file's data version). After a change it is kept when the index did not change,
// and otherwise extended by the rows added since: the store never rewrites an index row in place,
// and a row id handed out again (after the highest rows were deleted) is seen by the update hook
// that every read-write connection of this process installs, which makes the next reads read every
// size again. A row it does not hold falls back to FTS5's own lookup.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/mail-core/storage/db.hpp"

namespace vyr::store {

// The SQL name of the function; arguments as bm25's (the table, then one weight per column).
inline constexpr std::string_view kFtsRankFunction = "vyr_bm25";

// The weights of the index's five columns (subject, from_addr, to_addr, body, preview) as the
// arguments that follow the table in a bm25 call: "8.0, 2.0, 1.0, 1.0, 4.0".
std::string fts_column_weights_sql();

// Every matching row of a query made of the given phrases joined by AND, with its bm25 score, in
// no order. Each phrase's rows are read once, each with the weighted count of the phrase's
// instances (its part of the score), and kept with the row sizes until the index changes: the
// query's rows are the rows all its phrases have, and their scores follow from what is kept (the
// phrase's count of rows is its document frequency). After new rows were added, a kept phrase is
// extended by its rows among them. Null when the store cannot be ranked this way (inside a
// transaction that wrote to the store, an index holding a row id below 0 or above
// fts_pages::row_id_limit of its count of rows, or a row whose size is not known): the caller then
// ranks in SQL.
inline constexpr std::string_view kFtsPartsFunction = "vyr_bm25_parts";
struct RankedRow {
  std::int64_t rowid;
  double score;
};
// The rows are left in a buffer the connection keeps until its next search (a frequent word has
// hundreds of thousands of rows: the search allocates nothing for them). Null when not ranked here.
MailResult<std::vector<RankedRow>*> rank_phrases(Connection& conn, const std::vector<std::string>& phrases);

// How a connection's searches read their phrases' rows: from the index's own pages, through
// FTS5's query (an index or a page the page reader does not know), or from the small index of the
// rows added since a phrase was read.
struct FtsRankStats {
  std::uint64_t from_pages = 0;
  std::uint64_t from_query = 0;
  std::uint64_t from_recent = 0;
};
FtsRankStats fts_rank_stats(Connection& conn);

// The memory a connection's ranking holds between searches (its arrays by row id, the rows of its
// last search and the words' rows it kept): now, and the most at any point since it was opened.
struct FtsRankMemory {
  std::size_t held = 0;
  std::size_t peak = 0;
};
FtsRankMemory fts_rank_memory(Connection& conn);

// Drops what the ranking keeps (row sizes, each phrase's rows and counts), as a start would:
// the next search reads them again (benches measure that first search with it).
void forget_fts_rank_state(Connection& conn);

// Drops what the ranking keeps of these phrases only (benches measure a search whose words were
// never searched before with it, keeping what other searches kept).
void forget_fts_phrases(Connection& conn, const std::vector<std::string>& phrases);

// Installs the update hook through which this connection's inserts into the index are counted (see
// above); every read-write connection of the store gets it when opened. Writers in other processes
// are not seen: the store file belongs to one running application (a row such a writer put below
// the highest row id this process knows would be missed by the kept phrases' rows).
void watch_fts_writes(Connection& conn);
// Removes the hook and finalizes the statements the ranking keeps prepared (before the
// connection closes; every connection of the store calls it).
void unwatch_fts_writes(sqlite3* db);

// Keeps the columns of an index row this process just wrote (as indexed: cut and segmented), so
// that searches can match the rows added since they last read a phrase's rows without expanding
// the phrase over the whole index. A bounded window of the latest rows is kept, and only rows
// written at a row id the index never held (seen so by the connection's update hook): any
// snapshot that holds such a row holds these columns, whether the write is committed yet or not.
// A row id written again loses its entry.
void note_indexed_row(Connection& conn, std::int64_t rowid, const std::array<std::string_view, 5>& columns);

// Registers the functions on the connection (once) and brings its row sizes up to date. Inside a
// transaction that may have written to the store, the sizes are left as they are and vyr_bm25
// asks FTS5 for every row's length. False when they could not be registered: callers then rank
// with the built-in bm25.
bool prepare_fts_rank(Connection& conn);

}  // namespace vyr::store
