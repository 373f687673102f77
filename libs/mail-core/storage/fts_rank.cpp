#include "libs/mail-core/storage/fts_rank.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <cmath>
#include <memory>
#include <optional>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vyr::store {
namespace {

// What this process's connections wrote to the index of one store file, as their update hooks
// see it. The store never rewrites an index row in place: a message indexed again gets a new row
// id. So a row size once read stays right for as long as its row id is not handed out again, which
// happens only when the highest rows were deleted and new rows take their ids. Each such insert
// (a row id at or below the highest one known) is counted here; readers of the sizes then read
// them all again instead of only the rows added since.
struct FtsWrites {
  std::atomic<std::int64_t> high{-1};       // highest row id known to be or have been in the index
  std::atomic<std::uint64_t> reused{0};     // inserts at a row id at or below `high`
  std::atomic<std::uint64_t> deleted{0};    // rows deleted
  // The columns of the rows this process indexed last, as indexed, by row id (a bounded window):
  // the rows a search must add to a phrase's kept rows are matched against these alone.
  std::mutex recent_mu;
  std::map<std::int64_t, std::array<std::string, 5>> recent;
  std::size_t recent_bytes = 0;
};

constexpr std::size_t kRecentRows = 2048;
constexpr std::size_t kRecentBytes = 4u << 20;

// One record per store file, alive while a connection of the file holds it: the read-write
// connections that report to it (until closed) and the rankings that read it.
std::mutex writes_mu;
std::unordered_map<std::string, std::weak_ptr<FtsWrites>> writes_by_file;
std::unordered_map<sqlite3*, std::shared_ptr<FtsWrites>> watched;

// The record of the store file behind `db`; null for a database without a file.
std::shared_ptr<FtsWrites> writes_of(sqlite3* db) {
  const char* file = sqlite3_db_filename(db, "main");
  if (!file || !*file) return nullptr;
  std::lock_guard lock(writes_mu);
  if (auto it = watched.find(db); it != watched.end()) return it->second;
  auto& slot = writes_by_file[file];
  auto w = slot.lock();
  if (!w) {
    w = std::make_shared<FtsWrites>();
    slot = w;
  }
  return w;
}

void raise_high(FtsWrites& w, std::int64_t id) {
  std::int64_t seen = w.high.load();
  while (id > seen && !w.high.compare_exchange_weak(seen, id)) {
  }
}

void on_row_write(void* arg, int op, const char* database, const char* table, sqlite3_int64 rowid) {
  if (std::strcmp(table, "fts_docsize") != 0 || std::strcmp(database, "main") != 0) return;
  auto* w = static_cast<FtsWrites*>(arg);
  if (op == SQLITE_DELETE) {
    w->deleted.fetch_add(1);
    return;
  }
  if (rowid <= w->high.load()) w->reused.fetch_add(1);
  raise_high(*w, rowid);
}

// The rows of one phrase, complete up to row id `upto`.
struct PhraseRows {
  std::shared_ptr<const std::vector<std::int64_t>> rows;  // ascending
  std::int64_t upto = -1;
};

// Row sizes of the index (tokens of all columns of a row), by row id; -1: not known here.
struct RowSizes {
  std::vector<std::int32_t> tokens;
  bool valid = false;     // tokens hold every row up to `hi` as of the last read
  std::int64_t hi = -1;   // highest row id read
  std::string structure;  // the index's structure record when last read (changes with every write)
  // FtsWrites::reused at the last two reads. A reused row id is counted when its row is inserted,
  // before that transaction commits, so a read in between may still see the old row: the sizes
  // are only extended when the count has held over both reads.
  std::uint64_t reused_last = 0;
  std::uint64_t reused_before = 0;
  // FtsWrites::deleted at the last two reads, by the same rule: the phrases' rows are extended
  // by the rows added only when no row was deleted meanwhile.
  std::uint64_t deleted_last = 0;
  std::uint64_t deleted_before = 0;
  // The rows matching one phrase alone (ascending row ids; their number is bm25's document
  // frequency), by phrase, as read since the sizes were read: valid exactly as long as they are.
  std::unordered_map<std::string, PhraseRows> phrase_rows;
  std::size_t kept = 0;  // row ids held in phrase_rows
  std::int64_t changes = -1;       // sqlite3_total_changes64 when read
  std::int64_t data_version = -1;  // PRAGMA data_version when read
};

// What the parts function gathers during one one-phrase query.
struct PartsCollector {
  struct Row {
    std::int64_t rowid;
    std::int64_t length;
  };
  int phrases = 0;
  std::vector<Row> rows;
  std::vector<double> freq;  // `phrases` values per row
  std::int64_t table_rows = 0;
  std::int64_t table_tokens = 0;
};

struct Registration {
  sqlite3* db;
  std::shared_ptr<FtsWrites> writes;  // null without a file: the sizes are read whole after every change
  RowSizes sizes;
  PartsCollector collector;
};

// The registration of each connection the functions are registered on. The first function's
// destructor (run when the connection closes) removes the connection's entry.
std::mutex registry_mu;
std::unordered_map<sqlite3*, Registration*> registry;

void destroy_registration(void* p) {
  auto* r = static_cast<Registration*>(p);
  {
    std::lock_guard lock(registry_mu);
    auto it = registry.find(r->db);
    if (it != registry.end() && it->second == r) registry.erase(it);
  }
  delete r;
}

// An SQLite varint as FTS5 writes them (at most 9 bytes); false past the end.
bool get_varint32(const unsigned char* p, int n, int& at, std::int32_t& out) {
  std::uint64_t v = 0;
  for (int i = 0; i < 9; ++i) {
    if (at >= n) return false;
    unsigned char c = p[at++];
    if (i == 8) {
      v = (v << 8) | c;
      break;
    }
    v = (v << 7) | (c & 0x7F);
    if (!(c & 0x80)) break;
  }
  out = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return true;
}

// The per-query data of the ranking, as FTS5's bm25 keeps it.
struct RankData {
  int phrases = 0;
  double avgdl = 0;
  std::vector<double> idf;
  std::vector<double> freq;
};

int count_cb(const Fts5ExtensionApi*, Fts5Context*, void* user) {
  ++*static_cast<sqlite3_int64*>(user);
  return SQLITE_OK;
}

RankData* rank_data(const Fts5ExtensionApi* api, Fts5Context* fts, int& rc) {
  auto* d = static_cast<RankData*>(api->xGetAuxdata(fts, 0));
  if (d) return d;
  auto* p = new RankData;
  p->phrases = api->xPhraseCount(fts);
  p->idf.assign(static_cast<std::size_t>(p->phrases), 0.0);
  p->freq.assign(static_cast<std::size_t>(p->phrases), 0.0);
  sqlite3_int64 rows = 0, tokens = 0;
  rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc == SQLITE_OK) p->avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
  for (int i = 0; rc == SQLITE_OK && i < p->phrases; ++i) {
    sqlite3_int64 hits = 0;
    rc = api->xQueryPhrase(fts, i, &hits, count_cb);
    if (rc == SQLITE_OK) {
      double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
      if (idf <= 0.0) idf = 1e-6;
      p->idf[static_cast<std::size_t>(i)] = idf;
    }
  }
  if (rc == SQLITE_OK) rc = api->xSetAuxdata(fts, p, [](void* v) { delete static_cast<RankData*>(v); });
  else delete p;
  return rc == SQLITE_OK ? p : nullptr;
}

void rank_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n_val,
                   sqlite3_value** values) {
  const double k1 = 1.2, b = 0.75;
  int rc = SQLITE_OK;
  RankData* d = rank_data(api, fts, rc);
  int inst = 0;
  if (rc == SQLITE_OK) {
    std::fill(d->freq.begin(), d->freq.end(), 0.0);
    rc = api->xInstCount(fts, &inst);
  }
  for (int i = 0; rc == SQLITE_OK && i < inst; ++i) {
    int ip = 0, ic = 0, io = 0;
    rc = api->xInst(fts, i, &ip, &ic, &io);
    if (rc == SQLITE_OK) d->freq[static_cast<std::size_t>(ip)] += n_val > ic ? sqlite3_value_double(values[ic]) : 1.0;
  }
  double dl = 0.0;
  if (rc == SQLITE_OK) {
    const auto* sizes = static_cast<const Registration*>(api->xUserData(fts));
    sqlite3_int64 rowid = api->xRowid(fts);
    const auto& t = sizes->sizes.tokens;
    if (rowid >= 0 && static_cast<std::uint64_t>(rowid) < t.size() && t[static_cast<std::size_t>(rowid)] >= 0) {
      dl = static_cast<double>(t[static_cast<std::size_t>(rowid)]);
    } else {
      int tok = 0;
      rc = api->xColumnSize(fts, -1, &tok);
      dl = static_cast<double>(tok);
    }
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  double score = 0.0;
  for (int i = 0; i < d->phrases; ++i) {
    double f = d->freq[static_cast<std::size_t>(i)];
    score += d->idf[static_cast<std::size_t>(i)] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * dl / d->avgdl)));
  }
  sqlite3_result_double(ctx, -1.0 * score);
}

// Collects the parts of each row's score that do not need the whole match: the weighted count of
// the first phrase's instances (bm25's "f" of a one-phrase query) and the row's length; the
// table's row and token counts once. Answers 1 per row.
void parts_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n_val,
                    sqlite3_value** values) {
  auto* reg = static_cast<Registration*>(api->xUserData(fts));
  PartsCollector& out = reg->collector;
  if (out.rows.empty()) out.phrases = api->xPhraseCount(fts);
  int rc = SQLITE_OK, inst = 0;
  const std::size_t base = out.freq.size();
  out.freq.resize(base + static_cast<std::size_t>(out.phrases), 0.0);
  rc = api->xInstCount(fts, &inst);
  for (int i = 0; rc == SQLITE_OK && i < inst; ++i) {
    int ip = 0, ic = 0, io = 0;
    rc = api->xInst(fts, i, &ip, &ic, &io);
    if (rc == SQLITE_OK && ip >= 0 && ip < out.phrases)
      out.freq[base + static_cast<std::size_t>(ip)] += n_val > ic ? sqlite3_value_double(values[ic]) : 1.0;
  }
  std::int64_t dl = 0;
  sqlite3_int64 rowid = api->xRowid(fts);
  if (rc == SQLITE_OK) {
    const auto& t = reg->sizes.tokens;
    if (rowid >= 0 && static_cast<std::uint64_t>(rowid) < t.size() && t[static_cast<std::size_t>(rowid)] >= 0) {
      dl = t[static_cast<std::size_t>(rowid)];
    } else {
      int tok = 0;
      rc = api->xColumnSize(fts, -1, &tok);
      dl = tok;
    }
  }
  if (rc == SQLITE_OK && out.rows.empty()) {
    sqlite3_int64 rows = 0, tokens = 0;
    rc = api->xRowCount(fts, &rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
    out.table_rows = rows;
    out.table_tokens = tokens;
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  out.rows.push_back({rowid, dl});
  sqlite3_result_int(ctx, 1);
}

// bm25 of each collected row, from each phrase's count of matching rows: the same operations, in
// the same order, as FTS5's own bm25.
std::vector<std::pair<std::int64_t, double>> score_rows(const PartsCollector& rows, const std::vector<std::int64_t>& hits) {
  const double k1 = 1.2, b = 0.75;
  std::vector<double> idf(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    idf[i] = std::log((rows.table_rows - hits[i] + 0.5) / (hits[i] + 0.5));
    if (idf[i] <= 0.0) idf[i] = 1e-6;
  }
  const double avgdl = static_cast<double>(rows.table_tokens) / static_cast<double>(rows.table_rows);
  const std::size_t k = hits.size();
  std::vector<std::pair<std::int64_t, double>> out;
  out.reserve(rows.rows.size());
  for (std::size_t r = 0; r < rows.rows.size(); ++r) {
    const double dl = static_cast<double>(rows.rows[r].length);
    double score = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
      const double f = rows.freq[r * k + i];
      score += idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * dl / avgdl)));
    }
    out.emplace_back(rows.rows[r].rowid, -1.0 * score);
  }
  return out;
}

// Keeps a phrase's rows (within a bound on all kept row ids: past it, everything kept is dropped).
std::shared_ptr<const std::vector<std::int64_t>> keep_phrase_rows(RowSizes& sizes, const std::string& phrase,
                                                                  std::vector<std::int64_t> ids, std::int64_t upto) {
  constexpr std::size_t kMaxKept = 2'000'000;  // 16 MB of row ids
  auto set = std::make_shared<const std::vector<std::int64_t>>(std::move(ids));
  if (set->size() > kMaxKept) return set;
  if (sizes.kept + set->size() > kMaxKept) {
    sizes.phrase_rows.clear();
    sizes.kept = 0;
  }
  auto& kept = sizes.phrase_rows[phrase];
  sizes.kept = sizes.kept - (kept.rows ? kept.rows->size() : 0) + set->size();
  kept = {set, upto};
  return set;
}

// Whether some row id is in every set (each ascending): the smallest set is walked, the others
// searched from where the last search stopped.
bool have_common_row(const std::vector<std::shared_ptr<const std::vector<std::int64_t>>>& sets) {
  std::vector<const std::vector<std::int64_t>*> by_size;
  for (const auto& s : sets) by_size.push_back(s.get());
  std::sort(by_size.begin(), by_size.end(), [](auto* a, auto* b) { return a->size() < b->size(); });
  std::vector<std::vector<std::int64_t>::const_iterator> at;
  for (auto* s : by_size) at.push_back(s->begin());
  for (std::int64_t id : *by_size[0]) {
    bool everywhere = true;
    for (std::size_t k = 1; k < by_size.size() && everywhere; ++k) {
      at[k] = std::lower_bound(at[k], by_size[k]->end(), id);
      if (at[k] == by_size[k]->end()) return false;
      everywhere = *at[k] == id;
    }
    if (everywhere) return true;
  }
  return false;
}

fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  return api;
}

std::int64_t data_version(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  std::int64_t v = -2;
  if (sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &st, nullptr) != SQLITE_OK) return v;
  if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return v;
}

// The index's structure record (its list of segments); empty when it cannot be read.
std::string read_structure(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, "SELECT block FROM fts_data WHERE id=10", -1, &st, nullptr) != SQLITE_OK) return out;
  if (sqlite3_step(st) == SQLITE_ROW) {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(st, 0));
    if (p) out.assign(p, static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
  }
  sqlite3_finalize(st);
  return out;
}

// Reads the row sizes of the index above row id `after` (all of them for -1); the columns of one
// row are summed as FTS5 sums them. False when the sizes could not be read.
bool read_sizes(sqlite3* db, RowSizes& s, std::int64_t after) {
  if (after < 0) s.tokens.clear();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT id, sz FROM fts_docsize WHERE id > ?1", -1, &st, nullptr) != SQLITE_OK)
    return false;
  sqlite3_bind_int64(st, 1, after);
  int columns = 0;
  {
    sqlite3_stmt* c = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM pragma_table_info('fts')", -1, &c, nullptr) == SQLITE_OK &&
        sqlite3_step(c) == SQLITE_ROW)
      columns = sqlite3_column_int(c, 0);
    sqlite3_finalize(c);
  }
  int rc = SQLITE_ROW;
  while (columns > 0 && (rc = sqlite3_step(st)) == SQLITE_ROW) {
    sqlite3_int64 id = sqlite3_column_int64(st, 0);
    s.hi = std::max<std::int64_t>(s.hi, id);
    // Row ids far beyond the table's size would make the array huge: such rows are looked up.
    if (id < 0 || id > 64 * 1024 * 1024) continue;
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(st, 1));
    int n = sqlite3_column_bytes(st, 1);
    std::int32_t total = 0;
    int at = 0;
    bool ok = true;
    for (int i = 0; i < columns && ok; ++i) {
      std::int32_t v = 0;
      ok = get_varint32(blob, n, at, v);
      total += v;
    }
    if (!ok || at != n) continue;  // FTS5 itself reports such a record as corrupt
    if (static_cast<std::size_t>(id) >= s.tokens.size()) s.tokens.resize(static_cast<std::size_t>(id) + 1, -1);
    s.tokens[static_cast<std::size_t>(id)] = total;
  }
  sqlite3_finalize(st);
  return columns > 0 && rc == SQLITE_DONE;
}

}  // namespace

namespace {

// The connection's registration, made on first use; null when the functions cannot be registered.
Registration* registration(Connection& conn) {
  sqlite3* db = conn.handle();
  if (!db) return nullptr;
  {
    std::lock_guard lock(registry_mu);
    if (auto it = registry.find(db); it != registry.end()) return it->second;
  }
  fts5_api* api = fts5_of(db);
  if (!api) return nullptr;
  auto* r = new Registration{db, writes_of(db), {}, {}};
  if (api->xCreateFunction(api, std::string(kFtsRankFunction).c_str(), r, rank_function, destroy_registration) !=
      SQLITE_OK) {
    delete r;
    return nullptr;
  }
  // The registration is freed with the first function; the second only borrows it.
  if (api->xCreateFunction(api, std::string(kFtsPartsFunction).c_str(), r, parts_function, nullptr) != SQLITE_OK)
    return nullptr;
  std::lock_guard lock(registry_mu);
  registry[db] = r;
  return r;
}

// Brings the row sizes up to date after a change of the store; `changes` and `version` were read
// before (so a change landing meanwhile is seen by the next check). When the index itself did not
// change (its structure record is the same), everything kept stays. When it did, the rows added
// since the last read are read, or every row when a row id may have been handed out again; the
// phrases' rows are dropped either way.
void refresh(Registration& r, sqlite3* db, std::int64_t changes, std::int64_t version) {
  RowSizes& s = r.sizes;
  const std::uint64_t reused = r.writes ? r.writes->reused.load() : 0;
  const std::uint64_t deleted = r.writes ? r.writes->deleted.load() : 0;
  const bool steady = r.writes && s.valid && reused == s.reused_last && reused == s.reused_before;
  const bool none_deleted = deleted == s.deleted_last && deleted == s.deleted_before;
  std::string structure = read_structure(db);
  if (!steady || structure.empty() || structure != s.structure) {
    if (!steady) s.hi = -1;
    s.valid = read_sizes(db, s, steady ? s.hi : -1);
    if (!s.valid || !steady || !none_deleted) {
      s.phrase_rows.clear();
      s.kept = 0;
    }
  }
  s.structure = std::move(structure);
  s.reused_before = s.reused_last;
  s.reused_last = reused;
  s.deleted_before = s.deleted_last;
  s.deleted_last = deleted;
  if (r.writes) raise_high(*r.writes, s.hi);
  s.changes = changes;
  s.data_version = version;
}

}  // namespace

namespace {

// Fills temp.fts_recent (same columns and tokenizer as the store's index) with the index's rows
// above `after`, from the columns this process kept of them. False when some row is not kept
// (indexed by another process, or out of the window): the caller then asks the index itself.
// The connection's change count moves with these writes; they change nothing a search reads, so
// the count the row sizes were read at moves with it.
MailResult<bool> load_recent_rows(Connection& conn, Registration& reg, std::int64_t after) {
  if (!reg.writes) return false;
  sqlite3* db = conn.handle();
  std::vector<std::int64_t> ids;
  {
    auto st = Statement::prepare(conn, "SELECT id FROM fts_docsize WHERE id > ?1", {after});
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      ids.push_back(sqlite3_column_int64(st->handle(), 0));
      if (ids.size() > kRecentRows) return false;
    }
  }
  std::vector<std::array<std::string, 5>> rows;
  {
    std::lock_guard lock(reg.writes->recent_mu);
    for (std::int64_t id : ids) {
      auto it = reg.writes->recent.find(id);
      if (it == reg.writes->recent.end()) return false;
      rows.push_back(it->second);
    }
  }
  const bool counted = sqlite3_total_changes64(db) == reg.sizes.changes;
  // The store's index: tokenize='unicode61 remove_diacritics 2' over these five columns.
  VYR_TRY(execute_batch(conn,
                        "CREATE VIRTUAL TABLE IF NOT EXISTS temp.fts_recent USING fts5(subject, from_addr, to_addr,"
                        " body, preview, tokenize='unicode61 remove_diacritics 2');"
                        "DELETE FROM temp.fts_recent;"));
  for (std::size_t k = 0; k < ids.size(); ++k) {
    const auto& c = rows[k];
    VYR_TRY(execute(conn,
                    "INSERT INTO temp.fts_recent(rowid, subject, from_addr, to_addr, body, preview)"
                    " VALUES (?1,?2,?3,?4,?5,?6)",
                    {ids[k], c[0], c[1], c[2], c[3], c[4]}));
  }
  if (counted) reg.sizes.changes = sqlite3_total_changes64(db);
  return true;
}

}  // namespace

MailResult<std::optional<std::vector<std::pair<std::int64_t, double>>>> rank_phrases(
    Connection& conn, std::string_view query, const std::vector<std::string>& phrases) {
  using Scored = std::vector<std::pair<std::int64_t, double>>;
  Registration* reg = registration(conn);
  if (!reg || phrases.empty()) return std::optional<Scored>();
  sqlite3* db = conn.handle();
  RowSizes& sizes = reg->sizes;
  if (phrases.size() > 1 && !prepare_fts_rank(conn)) return std::optional<Scored>();
  std::vector<std::shared_ptr<const std::vector<std::int64_t>>> sets(phrases.size());
  std::optional<std::int64_t> recent_from;  // the rows above it are in temp.fts_recent
  if (phrases.size() > 1) {
    // Each phrase's own rows, read once (FTS5's bm25 counts them for every query that matches)
    // and then kept until the index changes. When they have no row in common the query matches
    // nothing, and the match itself is never run.
    for (std::size_t i = 0; i < phrases.size(); ++i) {
      // Rows kept from before the last rows were added are extended by the phrase's rows among
      // those (row ids are never handed out again while they are kept, see refresh). A row already
      // held (read after a later commit) is not added twice.
      const PhraseRows* known = nullptr;
      if (auto k = sizes.phrase_rows.find(phrases[i]); k != sizes.phrase_rows.end()) {
        known = &k->second;
        if (known->upto >= sizes.hi) {
          sets[i] = known->rows;
          continue;
        }
      }
      std::vector<std::int64_t> ids;
      if (known) ids = *known->rows;
      const std::int64_t after = known ? known->upto : -1;
      // A prefix phrase is expanded over the whole index even for a few rows: the rows added are
      // matched in a small index of their own when this process indexed all of them.
      if (known && (!recent_from || *recent_from > after)) {
        auto loaded = load_recent_rows(conn, *reg, after);
        if (!loaded) return std::unexpected(loaded.error());
        if (*loaded) recent_from = after;
      }
      const bool from_recent = known && recent_from && *recent_from <= after;
      auto st = Statement::prepare(conn,
                                   from_recent ? "SELECT rowid FROM temp.fts_recent WHERE fts_recent MATCH ?1 AND rowid > ?2"
                                               : "SELECT rowid FROM fts WHERE fts MATCH ?1 AND rowid > ?2",
                                   {phrases[i], after});
      if (!st) return std::unexpected(st.error());
      for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        const std::int64_t id = sqlite3_column_int64(st->handle(), 0);  // an integer row id by definition
        if (known && !ids.empty() && id <= ids.back()) continue;
        ids.push_back(id);
      }
      if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
      sets[i] = keep_phrase_rows(sizes, phrases[i], std::move(ids), sizes.hi);
    }
    if (!have_common_row(sets)) return std::optional<Scored>(Scored{});
  }
  // The match, with the file's data version read in the same transaction: the row sizes used
  // are right when it is the version they were read at (and this connection changed nothing
  // since). Otherwise they are read again and the match runs again.
  const std::string sql = "SELECT count(*), (SELECT data_version FROM pragma_data_version) FROM fts"
                          " WHERE fts MATCH ?1 AND " +
                          std::string(kFtsPartsFunction) + "(fts, 8.0, 2.0, 1.0, 1.0, 4.0, 3.0) = 1";
  // An auxiliary function cannot feed an aggregate, but it can be a condition: it runs once per
  // matching row.
  PartsCollector rows;
  bool current = false;
  for (int attempt = 0; attempt < 3 && !current; ++attempt) {
    const std::int64_t changes = sqlite3_total_changes64(db);
    if (changes != sizes.changes) refresh(*reg, db, changes, data_version(db));
    PartsCollector& c = reg->collector;
    c = PartsCollector{};
    auto version = query_one<std::int64_t>(conn, sql, {query}, [](const Row& r) { return r.i64(1); });
    rows = std::exchange(c, PartsCollector{});
    if (!version) return std::unexpected(version.error());
    current = *version == sizes.data_version;
    if (!current) refresh(*reg, db, changes, *version);
    // Without a row nothing was scored: the answer stands whatever the sizes were.
    if (rows.rows.empty()) return std::optional<Scored>(Scored{});
    // Several phrases' rows were read before the match: after a change they may not be the
    // match's, so those are ranked in SQL.
    if (!current && phrases.size() > 1) return std::optional<Scored>();
  }
  if (!current) return std::optional<Scored>();
  if (rows.phrases != static_cast<int>(phrases.size())) return std::optional<Scored>();
  std::vector<std::int64_t> hits(phrases.size());
  if (phrases.size() == 1) {
    // One phrase: its rows are the query's rows.
    hits[0] = static_cast<std::int64_t>(rows.rows.size());
    std::vector<std::int64_t> ids;
    ids.reserve(rows.rows.size());
    for (const auto& r : rows.rows) ids.push_back(r.rowid);
    if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
    keep_phrase_rows(sizes, phrases[0], std::move(ids), sizes.hi);
  } else {
    for (std::size_t i = 0; i < phrases.size(); ++i) hits[i] = static_cast<std::int64_t>(sets[i]->size());
  }
  return std::optional<Scored>(score_rows(rows, hits));
}

void forget_fts_rank_state(Connection& conn) {
  std::lock_guard lock(registry_mu);
  if (auto it = registry.find(conn.handle()); it != registry.end()) {
    it->second->sizes.changes = -1;
    it->second->sizes.data_version = -1;
    it->second->sizes.valid = false;
  }
}

void note_indexed_row(Connection& conn, std::int64_t rowid, const std::array<std::string_view, 5>& columns) {
  std::shared_ptr<FtsWrites> w = conn.handle() ? writes_of(conn.handle()) : nullptr;
  if (!w) return;
  std::lock_guard lock(w->recent_mu);
  auto& slot = w->recent[rowid];
  for (std::size_t i = 0; i < 5; ++i) {
    w->recent_bytes -= slot[i].size();
    slot[i].assign(columns[i]);
    w->recent_bytes += slot[i].size();
  }
  while (!w->recent.empty() && (w->recent.size() > kRecentRows || w->recent_bytes > kRecentBytes)) {
    for (const auto& c : w->recent.begin()->second) w->recent_bytes -= c.size();
    w->recent.erase(w->recent.begin());
  }
}

void unwatch_fts_writes(sqlite3* db) {
  std::shared_ptr<FtsWrites> last;
  std::lock_guard lock(writes_mu);
  auto it = watched.find(db);
  if (it == watched.end()) return;
  sqlite3_update_hook(db, nullptr, nullptr);
  last = std::move(it->second);
  watched.erase(it);
  if (last.use_count() == 1) {
    // Nothing else holds the record: forget the file (its entry expires with `last`).
    const char* file = sqlite3_db_filename(db, "main");
    if (file) writes_by_file.erase(file);
  }
}

void watch_fts_writes(Connection& conn) {
  sqlite3* db = conn.handle();
  std::shared_ptr<FtsWrites> w = db ? writes_of(db) : nullptr;
  if (!w) return;
  {
    std::lock_guard lock(writes_mu);
    watched[db] = w;
  }
  sqlite3_update_hook(db, on_row_write, w.get());
  // The highest row id now in the file: an insert at or below it from here on is a reuse.
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT max(id) FROM fts_docsize", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) == SQLITE_INTEGER)
    raise_high(*w, sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
}

bool prepare_fts_rank(Connection& conn) {
  Registration* r = registration(conn);
  if (!r) return false;
  sqlite3* db = conn.handle();
  // Both read before the sizes: a change that lands meanwhile makes the next check read again.
  std::int64_t changes = sqlite3_total_changes64(db);
  std::int64_t version = data_version(db);
  if (changes != r->sizes.changes || version != r->sizes.data_version) refresh(*r, db, changes, version);
  return true;
}

}  // namespace vyr::store
