// Reads the rows of a phrase straight from the full-text index's own pages (FTS5's fts_data and
// fts_idx tables), without FTS5's query machinery: the rows holding the phrase and its weighted
// count of instances in each, as FTS5's bm25 counts them, for the ranking (fts_rank.cpp).
//
// What FTS5 does for a prefix query is the costly part of a new search: it copies the position
// lists of every word starting with the prefix into one merged list (sorted by row, positions
// merged), and each matching row then goes through its query machinery and an SQL function call.
// The ranking needs neither the merged positions nor the order: only which rows hold the phrase
// and how many instances each has in each column. This reader walks each matching word's list
// once, page by page, and adds each row's instances into an array by row id. A phrase of several
// tokens (a CJK word) reads the rows holding every token first, then the tokens' positions in
// those rows only.
//
// It reads the index the way FTS5's own reader does (the same page layout, the same rule that a
// row's entry in a newer segment hides its entries in older ones, entries without positions and
// rows with a tombstone in their segment left out), and declines whatever it does not recognise
// (a table defined otherwise, a page that does not parse, a row id outside 0..kMaxRowid): the
// caller then asks FTS5.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::store::fts_pages {

// One segment of the index, as its structure record lists it.
struct Segment {
  int id = 0;
  int first_page = 0;  // 0: every page already merged away
  int last_page = 0;
  int tombstone_pages = 0;
};

// The segments the structure record lists, newest first (the order in which a row's entry hides
// the same row's entries in older segments). None when the record does not parse.
std::optional<std::vector<Segment>> parse_structure(std::string_view record);

// Weights of the index's columns in the score (whole numbers); a column past the end weighs 1.
inline constexpr std::array<std::uint32_t, 5> kColumnWeights = {8, 2, 1, 1, 4};

// Row ids are gathered in arrays indexed by row id: only ids from 0 to this are read here. An
// index holding any other (a negative one, or one far beyond the store's count of messages) is
// left to FTS5, which takes any 64-bit row id.
inline constexpr std::int64_t kMaxRowid = std::int64_t{1} << 26;

// The highest row id an index of `rows` rows is read with here: at most kRowIdsPerRow row ids per
// row, and never less than kRowIdFloor (an index whose row ids are that sparse is left to FTS5).
// The arrays by row id then take at most a small multiple of what the rows themselves need (about
// 16 bytes a row id: the row's size, its count, its mark and the scratch of a phrase of several
// tokens), and below the floor at most about 1 MiB. Row ids are handed out in ascending order and a
// message indexed again gets a new one, so a store's row ids are that sparse only after most of
// its highest rows went (a folder reset, a re-index) or after a row id was set far above the rest.
inline constexpr std::int64_t kRowIdsPerRow = 8;
inline constexpr std::int64_t kRowIdFloor = std::int64_t{1} << 16;
inline constexpr std::int64_t row_id_limit(std::int64_t rows) {
  if (rows >= kMaxRowid / kRowIdsPerRow) return kMaxRowid;
  return std::max(kRowIdFloor, kRowIdsPerRow * std::max<std::int64_t>(rows, 0));
}

// The rows of one phrase being gathered: by row id, whether the row holds it and its weighted
// count of instances. Kept by the caller between searches (sized to the highest row id), so that
// gathering allocates nothing per row.
struct RowCounts {
  std::vector<std::uint64_t> bits;     // rows holding the phrase
  std::vector<std::uint32_t> count;    // their weighted instance counts (valid where the bit is set)
  std::vector<std::uint32_t> decided;  // by row id: the word (its serial) whose newest entry was seen
  std::uint32_t serial = 0;            // the serial of the word being read
  std::size_t rows = 0;                // bits set
  // Set when a read stopped at an entry of a row id past the room (a deleted row above the highest
  // live one keeps its entries in the pages until a merge): the caller may make room up to it and
  // read again. -1 otherwise.
  std::int64_t beyond = -1;
  // When set, a phrase of one token counts the instances of these rows only (the others' counts
  // are left 0): the rows a query of many words can still have.
  const std::vector<std::uint64_t>* wanted = nullptr;
  // Room for a phrase of several tokens: the rows holding every token, each such row's place
  // among them, and each token's positions grouped by those rows.
  std::vector<std::uint64_t> scratch_bits;
  std::vector<std::uint32_t> scratch_slot;
  std::vector<std::vector<std::uint32_t>> scratch_starts;
  std::vector<std::vector<std::uint64_t>> scratch_flat;
  // Makes room for row ids up to `high` and clears what a previous phrase left. False (nothing
  // allocated) when `high` is above kMaxRowid. Room kept from earlier phrases far beyond `high`
  // (rows since deleted from the top of the index) is given back.
  bool reset(std::int64_t high);
  // Makes room for row ids up to `high`, keeping the rows gathered; false above kMaxRowid.
  bool grow(std::int64_t high);
  // The rows in ascending order with their counts; clears the bits.
  void take(std::vector<std::int64_t>& ids, std::vector<double>& freq);
  // Gives back all the room (the index is left to FTS5 for now).
  void release();
  // The bytes the arrays hold.
  std::size_t bytes() const;
};

// The tokens of one phrase of a MATCH text as fts_match_query writes it ("text" or "text"*, a
// doubled quote standing for one), as the index's tokenizer splits them; with whether the last
// one is a prefix.
struct PhraseTokens {
  std::vector<std::string> tokens;
  bool prefix = false;
};

// What the reader keeps for one connection between searches: its prepared statement, the
// tokenizer, page buffers and the rows being gathered. close() (or the destructor) must run
// before the connection closes.
class Index {
 public:
  explicit Index(sqlite3* db);
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;
  void close();

  // Whether the connection's index is the one this reader knows: the store's columns and
  // tokenizer, full positions, no prefix indexes. Checked once, again after forget_schema().
  bool readable();
  void forget_schema();
  // A phrase's tokens; none when it is not of that form or the tokenizer cannot be had.
  std::optional<PhraseTokens> tokenize(std::string_view phrase);

  RowCounts rows;

  struct Impl;

 private:
  friend class Reader;
  Impl* impl_;
};

// One search's reads, on the connection's current read transaction: the caller holds the
// transaction open while it is used, and destroys it before the transaction ends.
class Reader {
 public:
  Reader(Index& index, std::vector<Segment> segments);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Adds to `out` every row above `after` holding the term `token` (as the tokenizer gives it)
  // or, with `prefix`, any term starting with it, with its weighted instance count. False when
  // the index could not be read this way (`out` is then of no use): also when an entry of a row id
  // below 0 is met, live or not, or a live one beyond `out`'s room (`out.beyond` then tells which,
  // and the reader may be asked again once `out` has room for it). An entry beyond the room that
  // is dead in its own segment (a tombstone, or no positions) is passed over: every entry of such a
  // row being dead, FTS5 leaves the row out whichever of them decides (rows deleted from the top
  // of the index keep such entries in the pages until a merge).
  bool add_term(std::string_view token, bool prefix, std::int64_t after, RowCounts& out);
  // The same for a phrase of several tokens: the rows where they follow one another in one
  // column (the last one a prefix with `prefix`), with the phrase's weighted instance count.
  bool add_phrase(const std::vector<std::string>& tokens, bool prefix, std::int64_t after, RowCounts& out);

  struct Impl;

 private:
  Impl* impl_;
};

}  // namespace vyr::store::fts_pages
