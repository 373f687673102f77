#include "libs/mail-core/storage/fts_search.hpp"

#include "libs/mail-core/storage/fts_rank.hpp"

#include <algorithm>

#include <sqlite3.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vyr::store {
namespace {

constexpr std::size_t kIndexedChars = 1000;
constexpr std::size_t kMaxTerms = 16;

bool is_cjk(UChar32 c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x3040 && c <= 0x30FF) || (c >= 0x20000 && c <= 0x2A6DF);
}

bool is_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// Next character as (code point, byte span); an invalid byte is one character of its own (-1).
UChar32 next_char(std::string_view s, std::size_t& i) {
  int32_t idx = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), idx, static_cast<int32_t>(s.size()), c);
  i = static_cast<std::size_t>(idx);
  return c;
}

// The index's tokenizer keeps letters, numbers and private-use characters in its tokens (and the
// combining marks that belong to them); every other character separates two tokens.
bool is_token_char(UChar32 c) {
  return c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK | U_GC_CO_MASK | U_GC_M_MASK)) != 0;
}

// A control character other than white space (NUL, ESC, DEL, ...): no part of a search word.
bool is_control(UChar32 c) { return c >= 0 && u_charType(c) == U_CONTROL_CHAR && !is_space(c); }

// The tokens of one query word as the index holds them, separated by one blank: "INV-2024-0117"
// gives "INV 2024 0117", "o'neil" gives "o neil". Control characters are dropped. Empty when the
// word holds no letter or number.
std::string word_tokens(std::string_view word) {
  std::string out;
  bool split = false;
  for (std::size_t i = 0; i < word.size();) {
    const std::size_t start = i;
    const UChar32 c = next_char(word, i);
    if (is_control(c)) continue;
    if (!is_token_char(c)) {
      split = true;
      continue;
    }
    // A lone mark with no letter or number before it in the word is no token of its own.
    if (out.empty() && (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0) continue;
    if (split && !out.empty()) out += ' ';
    split = false;
    out.append(word, start, i - start);
  }
  return out;
}

}  // namespace

std::string segment_cjk(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  bool pending = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    UChar32 c = next_char(text, i);
    if (c >= 0 && is_cjk(c)) {
      if (!out.empty() || pending) out += ' ';
      out.append(text, start, i - start);
      pending = false;
    } else if (is_space(c)) {
      if (!out.empty()) pending = true;
    } else {
      if (pending) out += ' ';
      out.append(text, start, i - start);
      pending = false;
    }
  }
  return out;
}

std::string fts_indexed_text(std::string_view text) {
  std::size_t i = 0, chars = 0;
  while (i < text.size() && chars < kIndexedChars) {
    next_char(text, i);
    ++chars;
  }
  return segment_cjk(text.substr(0, i));
}

std::string without_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    if (is_control(next_char(text, i))) continue;
    out.append(text, start, i - start);
  }
  return out;
}

std::optional<std::string> fts_match_query(std::string_view text) {
  std::vector<std::string> terms;
  std::size_t i = 0;
  while (i < text.size() && terms.size() < kMaxTerms) {
    // Skip white space, then take one word.
    std::size_t start = i;
    if (is_space(next_char(text, i))) continue;
    std::size_t end = i;
    while (end < text.size()) {
      std::size_t j = end;
      if (is_space(next_char(text, j))) break;
      end = j;
    }
    i = end;
    // Punctuation inside a word separates the tokens the index holds for it, which are then
    // searched as one phrase: dropping it instead would glue them into a token no row holds.
    // A word without any token character ("&", "—", "...") would be an empty phrase, which matches
    // no row and so would empty the whole AND query; it produces no term.
    std::string body = word_tokens(text.substr(start, end - start));
    if (body.empty()) continue;
    bool cjk = false;
    for (std::size_t k = 0; k < body.size() && !cjk;) {
      UChar32 c = next_char(body, k);
      cjk = c >= 0 && is_cjk(c);
    }
    // CJK characters are tokens of their own in the index; a CJK phrase is matched whole, not as a
    // prefix. The phrase holds letters, numbers and blanks only: nothing of it is FTS5 syntax.
    if (cjk) body = segment_cjk(body);
    std::string term = "\"" + body + "\"";
    if (!cjk) term += '*';
    terms.push_back(std::move(term));
  }
  if (terms.empty()) return std::nullopt;
  std::string out;
  for (std::size_t k = 0; k < terms.size(); ++k) {
    if (k) out += " AND ";
    out += terms[k];
  }
  return out;
}

namespace {

// The phrases of a MATCH text of the form fts_match_query gives: quoted phrases, each with or
// without the prefix star, joined by " AND ". None for any other text.
std::optional<std::vector<std::string>> split_phrases(std::string_view q) {
  std::vector<std::string> out;
  std::size_t i = 0;
  for (;;) {
    if (i >= q.size() || q[i] != '"') return std::nullopt;
    std::size_t j = i + 1;
    for (; j < q.size(); ++j) {
      if (q[j] != '"') continue;
      if (j + 1 < q.size() && q[j + 1] == '"') {
        ++j;  // a doubled quote inside the phrase
        continue;
      }
      break;
    }
    if (j >= q.size()) return std::nullopt;
    ++j;
    if (j < q.size() && q[j] == '*') ++j;
    out.emplace_back(q.substr(i, j - i));
    if (j == q.size()) return out;
    if (q.substr(j, 5) != " AND ") return std::nullopt;
    i = j + 5;
  }
}

using Ranked = RankedRow;

// Best first; equal scores by row id, so the order never depends on how the rows were sorted.
bool better(const Ranked& a, const Ranked& b) { return a.score != b.score ? a.score < b.score : a.rowid < b.rowid; }

}  // namespace

namespace {

MailResult<std::vector<FtsHit>> search_in_snapshot(Connection& conn, std::string_view query, std::uint32_t limit) {
  std::uint32_t bound = limit == 0 ? 1 : limit > 200 ? 200 : limit;

  // A row whose message is marked deleted (or an index row left without its message) is dropped;
  // when that leaves the answer short, more ranked rows are taken, so the answer is always the
  // best `bound` live messages.
  std::optional<Statement> live_row;
  auto live = [&](const std::vector<Ranked>& ranked, std::size_t from, std::size_t to,
                  std::vector<FtsHit>& hits) -> MailResult<void> {
    for (std::size_t k = from; k < to && hits.size() < bound; ++k) {
      if (!live_row) {
        auto st = Statement::prepare(conn,
                                     "SELECT i.message_pk FROM fts_index i JOIN messages m"
                                     " ON m.id = i.message_pk WHERE i.fts_rowid = ?1 AND m.deleted = 0",
                                     {ranked[k].rowid});
        if (!st) return std::unexpected(st.error());
        live_row.emplace(std::move(*st));
      } else {
        VYR_TRY(live_row->rebind({ranked[k].rowid}));
      }
      bool found = false;
      VYR_TRY_ASSIGN(found, live_row->step());
      if (!found) continue;
      std::string id;
      VYR_TRY_ASSIGN(id, live_row->row().text(0));
      hits.push_back({std::move(id), ranked[k].score});
    }
    return {};
  };
  std::vector<FtsHit> hits;
  std::vector<Ranked>* scored = nullptr;
  if (auto phrases = split_phrases(query)) VYR_TRY_ASSIGN(scored, rank_phrases(conn, *phrases));
  if (scored) {
    // Every matching row is read once with its score, and only the best are sorted.
    std::vector<Ranked>& ranked = *scored;
    std::size_t sorted = 0;
    const auto order = [](const Ranked& a, const Ranked& b) { return better(a, b); };
    while (hits.size() < bound && sorted < ranked.size()) {
      std::size_t next = std::min(ranked.size(), std::max<std::size_t>(bound, sorted * 4));
      // The next best rows picked out (linear), then only they sorted.
      const auto from = ranked.begin() + static_cast<std::ptrdiff_t>(sorted);
      const auto to = ranked.begin() + static_cast<std::ptrdiff_t>(next);
      if (to != ranked.end()) std::nth_element(from, to, ranked.end(), order);
      std::sort(from, to, order);
      VYR_TRY(live(ranked, sorted, next, hits));
      sorted = next;
    }
    return hits;
  }
  // In a transaction that may have written to the store, FTS5's own bm25 ranks (the lengths the
  // store keeps belong to committed states).
  const bool writing = sqlite3_txn_state(conn.handle(), "main") == SQLITE_TXN_WRITE;
  const bool own_rank = !writing && prepare_fts_rank(conn);
  const std::string sql = "SELECT rowid, " + (own_rank ? std::string(kFtsRankFunction) : std::string("bm25")) +
                          "(fts, " + fts_column_weights_sql() +
                          ") AS score FROM fts WHERE fts MATCH ?1 ORDER BY score, rowid LIMIT ?2";
  std::int64_t ranked_count = bound;
  std::size_t done = 0;
  for (;;) {
    std::vector<Ranked> ranked;
    VYR_TRY_ASSIGN(ranked, query_all<Ranked>(conn, sql, {query, ranked_count}, [](const Row& r) -> MailResult<Ranked> {
                     Ranked k;
                     VYR_TRY_ASSIGN(k.rowid, r.i64(0));
                     VYR_TRY_ASSIGN(k.score, r.real(1));
                     return k;
                   }));
    VYR_TRY(live(ranked, done, ranked.size(), hits));
    done = ranked.size();
    if (hits.size() >= bound || static_cast<std::int64_t>(ranked.size()) < ranked_count) return hits;
    ranked_count *= 4;
  }
}

}  // namespace

MailResult<std::vector<FtsHit>> fts_search(Connection& conn, std::string_view query, std::uint32_t limit) {
  // One read snapshot for the ranking and the checks of each hit (and one lock of the file instead
  // of one per statement).
  auto read = begin_read_snapshot(conn);
  if (!read) return std::unexpected(read.error());
  auto hits = search_in_snapshot(conn, query, limit);
  if (hits) VYR_TRY(finish_read_snapshot(*read));
  return hits;
}

MailResult<std::int64_t> next_fts_rowid(Connection& conn) {
  std::int64_t from_index = 0;
  VYR_TRY_ASSIGN(from_index, query_one<std::int64_t>(conn, "SELECT COALESCE(MAX(fts_rowid),0)+1 FROM fts_index", {},
                                                     [](const Row& r) { return r.i64(0); }));
  // Tokens left behind by an older version (a cascade that removed only the map row) must never
  // be merged into a new message's row.
  std::optional<std::int64_t> top;
  VYR_TRY_ASSIGN(top, query_optional<std::int64_t>(conn, "SELECT rowid FROM fts ORDER BY rowid DESC LIMIT 1", {},
                                                   [](const Row& r) { return r.i64(0); }));
  return top && *top + 1 > from_index ? *top + 1 : from_index;
}

namespace {

MailResult<void> insert_fts_entry(Connection& conn, std::string_view message_id, std::int64_t rowid,
                                  const FtsColumns& indexed) {
  auto sp = Savepoint::begin(conn);
  if (!sp) return std::unexpected(sp.error());
  VYR_TRY(execute(conn, "INSERT INTO fts_index (message_pk, fts_rowid) VALUES (?1,?2)", {message_id, rowid}));
  VYR_TRY(execute(conn,
                  "INSERT INTO fts (rowid, subject, from_addr, to_addr, body, preview)\n"
                  "                 VALUES (?1,?2,?3,?4,?5,?6)",
                  {rowid, indexed.subject, indexed.from_addr, indexed.to_addr, indexed.body, indexed.preview}));
  note_indexed_row(conn, rowid, {indexed.subject, indexed.from_addr, indexed.to_addr, indexed.body, indexed.preview});
  return sp->commit();
}

FtsColumns indexed_columns(std::string_view subject, std::string_view from_addr, std::string_view to_addr,
                           std::string_view body, std::string_view preview) {
  return {fts_indexed_text(subject), fts_indexed_text(from_addr), fts_indexed_text(to_addr), fts_indexed_text(body),
          fts_indexed_text(preview)};
}

}  // namespace

MailResult<void> add_fts_entry(Connection& conn, std::string_view message_id, std::int64_t rowid,
                               std::string_view subject, std::string_view from_addr, std::string_view to_addr,
                               std::string_view body, std::string_view preview) {
  return insert_fts_entry(conn, message_id, rowid, indexed_columns(subject, from_addr, to_addr, body, preview));
}

MailResult<void> add_fts_entry(Connection& conn, std::string_view message_id, std::int64_t rowid,
                               const FtsColumns& indexed) {
  return insert_fts_entry(conn, message_id, rowid, indexed);
}

MailResult<void> add_fts_entries(Connection& conn, std::span<const FtsEntry> entries) {
  if (entries.empty()) return {};
  auto sp = Savepoint::begin(conn);
  if (!sp) return std::unexpected(sp.error());
  for (const auto& e : entries)
    VYR_TRY(execute(conn, "INSERT INTO fts_index (message_pk, fts_rowid) VALUES (?1,?2)", {e.message_id, e.rowid}));
  for (const auto& e : entries)
    VYR_TRY(execute(conn,
                    "INSERT INTO fts (rowid, subject, from_addr, to_addr, body, preview)\n"
                    "                 VALUES (?1,?2,?3,?4,?5,?6)",
                    {e.rowid, e.indexed.subject, e.indexed.from_addr, e.indexed.to_addr, e.indexed.body,
                     e.indexed.preview}));
  for (const auto& e : entries)
    note_indexed_row(conn, e.rowid,
                     {e.indexed.subject, e.indexed.from_addr, e.indexed.to_addr, e.indexed.body, e.indexed.preview});
  return sp->commit();
}

MailResult<std::optional<std::int64_t>> fts_rowid_of(Connection& conn, std::string_view message_id) {
  return query_optional<std::int64_t>(conn, "SELECT fts_rowid FROM fts_index WHERE message_pk=?1", {message_id},
                                      [](const Row& r) { return r.i64(0); });
}

MailResult<void> remove_fts_entry(Connection& conn, std::string_view message_id, std::int64_t rowid) {
  VYR_TRY(execute(conn, "DELETE FROM fts WHERE rowid=?1", {rowid}));
  VYR_TRY(execute(conn, "DELETE FROM fts_index WHERE message_pk=?1", {message_id}));
  return {};
}

MailResult<void> replace_fts_entry(Connection& conn, std::string_view message_id, const FtsColumns& indexed) {
  auto sp = Savepoint::begin(conn);
  if (!sp) return std::unexpected(sp.error());
  std::optional<std::int64_t> old;
  VYR_TRY_ASSIGN(old, fts_rowid_of(conn, message_id));
  if (old) VYR_TRY(remove_fts_entry(conn, message_id, *old));
  std::int64_t rowid = 0;
  VYR_TRY_ASSIGN(rowid, next_fts_rowid(conn));
  VYR_TRY(insert_fts_entry(conn, message_id, rowid, indexed));
  return sp->commit();
}

MailResult<void> index_message_fts(Connection& conn, std::string_view message_id, std::string_view subject,
                                   std::string_view from_addr, std::string_view to_addr, std::string_view body,
                                   std::string_view preview) {
  return replace_fts_entry(conn, message_id, indexed_columns(subject, from_addr, to_addr, body, preview));
}

}  // namespace vyr::store
