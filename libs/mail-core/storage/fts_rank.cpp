#include "libs/mail-core/storage/fts_rank.hpp"

#include <sqlite3.h>

#include "libs/mail-core/storage/fts_pages.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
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
  // the rows a search must add to a phrase's kept rows are matched against these alone. The
  // copy is filled as the rows are written, before their transaction commits, and a search reads
  // it in its own snapshot, which may be older (another connection's search, or one in a read
  // transaction) or never see the write (rolled back). So only rows written at a row id the index
  // never held are kept: such a row id has these columns in every snapshot that holds it. A row id
  // written again (at or below `high`) loses its entry, and a search that needs it reads the
  // index itself.
  std::mutex recent_mu;
  std::map<std::int64_t, std::array<std::string, 5>> recent;
  std::size_t recent_bytes = 0;
  // Rows just inserted at a row id the index never held, by the connection that inserted them,
  // until note_indexed_row keeps their columns (the update hook sees each insert first).
  std::unordered_map<std::int64_t, sqlite3*> fresh;
};

constexpr std::size_t kRecentRows = 2048;
constexpr std::size_t kRecentBytes = 4u << 20;

// The update hook's argument: the file's record and the connection it reports for.
struct Watch {
  std::shared_ptr<FtsWrites> writes;
  sqlite3* db = nullptr;
};

// One record per store file, alive while a connection of the file holds it: the read-write
// connections that report to it (until closed) and the rankings that read it.
std::mutex writes_mu;
std::unordered_map<std::string, std::weak_ptr<FtsWrites>> writes_by_file;
std::unordered_map<sqlite3*, std::unique_ptr<Watch>> watched;

// The record of the store file behind `db`; null for a database without a file.
std::shared_ptr<FtsWrites> writes_of(sqlite3* db) {
  const char* file = sqlite3_db_filename(db, "main");
  if (!file || !*file) return nullptr;
  std::lock_guard lock(writes_mu);
  if (auto it = watched.find(db); it != watched.end()) return it->second->writes;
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

// Drops the kept columns of row `rowid` (recent_mu held).
void drop_recent(FtsWrites& w, std::int64_t rowid) {
  auto it = w.recent.find(rowid);
  if (it == w.recent.end()) return;
  for (const auto& c : it->second) w.recent_bytes -= c.size();
  w.recent.erase(it);
}

void on_row_write(void* arg, int op, const char* database, const char* table, sqlite3_int64 rowid) {
  if (std::strcmp(table, "fts_docsize") != 0 || std::strcmp(database, "main") != 0) return;
  auto* watch = static_cast<Watch*>(arg);
  FtsWrites* w = watch->writes.get();
  if (op == SQLITE_DELETE) {
    w->deleted.fetch_add(1);
    return;
  }
  const bool reuse = rowid <= w->high.load();
  if (reuse) w->reused.fetch_add(1);
  raise_high(*w, rowid);
  std::lock_guard lock(w->recent_mu);
  if (reuse) {
    // Snapshots differ on this row id from now on: its columns are no longer kept.
    drop_recent(*w, rowid);
    w->fresh.erase(rowid);
    return;
  }
  // Rows inserted without their columns noted (plain SQL) stay here: past a bound all are
  // forgotten, and their columns are then not kept either.
  if (w->fresh.size() >= 4 * kRecentRows) w->fresh.clear();
  w->fresh[rowid] = watch->db;
}

// The number of bits set (std::popcount becomes a library call on the baseline x86-64 this builds for).
inline unsigned bit_count(std::uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<unsigned>((x * 0x0101010101010101ULL) >> 56);
}

// The first position at or after `from` whose row id is not below `id` (rows ascending): a galloping
// search, as the ids asked for only grow.
std::size_t seek(const std::vector<std::int64_t>& rows, std::size_t from, std::int64_t id) {
  std::size_t step = 1, lo = from, hi = from;
  while (hi < rows.size() && rows[hi] < id) {
    lo = hi + 1;
    hi += step;
    step *= 2;
  }
  return static_cast<std::size_t>(
      std::lower_bound(rows.begin() + static_cast<std::ptrdiff_t>(lo),
                       rows.begin() + static_cast<std::ptrdiff_t>(std::min(hi, rows.size())), id) -
      rows.begin());
}

// The rows of one phrase alone, each with the weighted count of the phrase's instances in it (bm25's
// "f" for that phrase, the same in any AND query the phrase is part of; a whole number, as the
// column weights are). A set holding at least one row in 64 of its range is kept as a bitmap, with
// the number of rows before each of its words to find a row's count; a sparser one as row ids.
// A set read for a query of many words may hold the counts of some of its rows only (the rows the
// query's other words left; the rest would cost reading their positions for nothing).
class PhraseData {
 public:
  // A set of rows without their counts: enough for a query's rows and its document frequency.
  static PhraseData rows_only() {
    PhraseData d;
    d.counted_ = false;
    return d;
  }
  // Adds rows above every row held (ascending) with their counts (none for a set of rows only;
  // a set holding some counts keeps these too). False when a row is out of order or a count is
  // not a whole number below 65536: such a set is not used.
  bool append(const std::vector<std::int64_t>& ids, const std::vector<double>& freq) {
    if (ids.size() != freq.size() && counted_) return false;
    const bool with_counts = ids.size() == freq.size();
    std::int64_t prev = last_;
    for (std::size_t k = 0; k < ids.size(); ++k) {
      if (ids[k] <= prev) return false;
      if (with_counts && !(freq[k] >= 0.0 && freq[k] <= 65535.0 && freq[k] == std::floor(freq[k]))) return false;
      prev = ids[k];
    }
    if (ids.empty()) return true;
    if (counted_) {
      for (double f : freq) freq_.push_back(static_cast<std::uint16_t>(f));
    } else if (with_counts) {
      some_ids_.insert(some_ids_.end(), ids.begin(), ids.end());
      for (double f : freq) some_freq_.push_back(static_cast<std::uint16_t>(f));
    }
    const std::size_t first_word = static_cast<std::size_t>(ids.front() >> 6);
    if (dense()) {
      set_bits(ids);
    } else {
      ids_.insert(ids_.end(), ids.begin(), ids.end());
    }
    count_ += ids.size();
    last_ = ids.back();
    const bool want_dense = last_ < (std::int64_t{1} << 26) && static_cast<std::int64_t>(count_) * 64 >= last_ + 1;
    if (want_dense && !dense()) {
      set_bits(ids_);
      ids_ = {};
      count_before(0);
    } else if (!want_dense && dense()) {
      std::vector<std::int64_t> all;
      all.reserve(count_);
      for_each([&](std::int64_t id) { all.push_back(id); });
      ids_ = std::move(all);
      bits_ = {};
      before_ = {};
    } else if (dense()) {
      count_before(std::min(first_word, before_.size()));
    }
    return true;
  }
  // The set of the rows whose bits are set, each with its count from `counts` (by row id): all of
  // them, or (with `wanted`) only the counts of the rows also set there. None when a count is
  // 65536 or more (such a set is not used).
  static std::optional<PhraseData> from_rows(const std::vector<std::uint64_t>& bits,
                                             const std::vector<std::uint32_t>& counts, std::size_t rows,
                                             const std::vector<std::uint64_t>* wanted) {
    PhraseData d;
    d.counted_ = !wanted;
    std::size_t words = bits.size();
    while (words > 0 && bits[words - 1] == 0) --words;
    if (words == 0 || rows == 0) return d;
    d.count_ = rows;
    d.last_ = static_cast<std::int64_t>((words - 1) * 64 + 63 - static_cast<std::size_t>(std::countl_zero(bits[words - 1])));
    const bool dense = d.last_ < (std::int64_t{1} << 26) && static_cast<std::int64_t>(rows) * 64 >= d.last_ + 1;
    if (!wanted) d.freq_.reserve(rows);
    if (dense) d.bits_.assign(bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(words));
    else d.ids_.reserve(rows);
    for (std::size_t w = 0; w < words; ++w) {
      if (!dense) {
        for (std::uint64_t m = bits[w]; m; m &= m - 1)
          d.ids_.push_back(static_cast<std::int64_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(m))));
      }
      const std::uint64_t counted = wanted ? bits[w] & (w < wanted->size() ? (*wanted)[w] : 0) : bits[w];
      for (std::uint64_t m = counted; m; m &= m - 1) {
        const std::size_t id = w * 64 + static_cast<std::size_t>(std::countr_zero(m));
        if (counts[id] > 65535) return std::nullopt;
        if (wanted) {
          d.some_ids_.push_back(static_cast<std::int64_t>(id));
          d.some_freq_.push_back(static_cast<std::uint16_t>(counts[id]));
        } else {
          d.freq_.push_back(static_cast<std::uint16_t>(counts[id]));
        }
      }
    }
    if (dense) d.count_before(0);
    return d;
  }
  // Whether the set holds the counts of these rows (ascending, all in the set).
  bool counts_for(const std::vector<std::int64_t>& rows) const {
    if (counted_) return true;
    std::size_t at = 0;
    for (std::int64_t id : rows) {
      at = seek(some_ids_, at, id);
      if (at >= some_ids_.size() || some_ids_[at] != id) return false;
    }
    return true;
  }
  std::size_t size() const { return count_; }
  std::int64_t last() const { return last_; }
  bool counted() const { return counted_; }
  std::size_t bytes() const {
    return ids_.size() * 8 + bits_.size() * 8 + before_.size() * 4 + freq_.size() * 2 + some_ids_.size() * 10;
  }
  bool dense() const { return !bits_.empty(); }
  const std::vector<std::uint64_t>& bits() const { return bits_; }
  // Whether `id` is in the set; `at` carries a sparse set's position from one call to the next
  // (ids asked for ascending).
  bool has(std::int64_t id, std::size_t& at) const {
    if (dense()) {
      const auto w = static_cast<std::uint64_t>(id) >> 6;
      return id >= 0 && w < bits_.size() && (bits_[w] >> (id & 63) & 1);
    }
    at = seek(ids_, at, id);
    return at < ids_.size() && ids_[at] == id;
  }
  // The count of a row in the set (ids asked for ascending, as for `has`); a row whose count the
  // set holds only.
  double freq_of(std::int64_t id, std::size_t& at) const {
    if (!counted_) {
      at = seek(some_ids_, at, id);
      return some_freq_[at];
    }
    if (dense()) {
      const auto w = static_cast<std::size_t>(id >> 6);
      const std::uint64_t below = bits_[w] & ((std::uint64_t{1} << (id & 63)) - 1);
      return freq_[before_[w] + static_cast<std::size_t>(bit_count(below))];
    }
    at = seek(ids_, at, id);
    return freq_[at];
  }
  template <class F>
  void for_each(F&& f) const {
    if (!dense()) {
      for (std::int64_t id : ids_) f(id);
      return;
    }
    for (std::size_t w = 0; w < bits_.size(); ++w) {
      for (std::uint64_t m = bits_[w]; m; m &= m - 1)
        f(static_cast<std::int64_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(m))));
    }
  }

 private:
  void set_bits(const std::vector<std::int64_t>& ids) {
    if (!ids.empty() && static_cast<std::size_t>(ids.back() >> 6) >= bits_.size())
      bits_.resize(static_cast<std::size_t>(ids.back() >> 6) + 1, 0);
    for (std::int64_t id : ids) bits_[static_cast<std::size_t>(id >> 6)] |= std::uint64_t{1} << (id & 63);
  }
  // Recounts the rows before each word from word `from` on.
  void count_before(std::size_t from) {
    before_.resize(bits_.size());
    for (std::size_t w = from; w < bits_.size(); ++w)
      before_[w] = w == 0 ? 0 : before_[w - 1] + static_cast<std::uint32_t>(bit_count(bits_[w - 1]));
  }

  bool counted_ = true;
  std::size_t count_ = 0;
  std::int64_t last_ = -1;
  std::vector<std::int64_t> ids_;
  std::vector<std::uint64_t> bits_;
  std::vector<std::uint32_t> before_;
  std::vector<std::uint16_t> freq_;
  // A set read without all its counts: the rows whose counts it holds, ascending, and theirs.
  std::vector<std::int64_t> some_ids_;
  std::vector<std::uint16_t> some_freq_;
};

// One phrase's rows, complete up to row id `upto`.
struct PhraseRows {
  std::shared_ptr<const PhraseData> data;
  std::int64_t upto = -1;
};

// Row sizes of the index (tokens of all columns of a row), by row id; -1: not known here.
struct RowSizes {
  std::vector<std::int32_t> tokens;
  bool valid = false;     // tokens hold every row up to `hi` as of the last read
  std::int64_t hi = -1;   // highest row id in the index when last read (-1 when it is empty)
  std::int64_t lo = 0;    // lowest row id in the index when last read (0 when it is empty)
  // The index's count of rows when last read, and the highest row id read with arrays by row id:
  // fts_pages::row_id_limit of that count. An index whose `hi` is above it is left to FTS5 and
  // nothing is kept by row id (`valid` is false then).
  std::int64_t rows = 0;
  std::int64_t limit = fts_pages::kRowIdFloor;
  bool sparse = false;  // the index was left to FTS5 by that rule when last read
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
  // The rows matching one phrase alone (their number is bm25's document frequency), by phrase, as
  // read since the sizes were read: valid exactly as long as they are.
  std::unordered_map<std::string, PhraseRows> phrase_rows;
  std::size_t kept = 0;  // bytes held in phrase_rows
  std::int64_t changes = -1;       // sqlite3_total_changes64 when read
  std::int64_t data_version = -1;  // PRAGMA data_version when read
};

// What the parts function gathers during one one-phrase query: each matching row with the weighted
// count of the phrase's instances in it.
struct PartsCollector {
  int phrases = 0;
  std::vector<std::int64_t> rows;
  std::vector<double> freq;
};

// A statement prepared once for the connection and kept between searches; it is finalized
// before the connection closes (see unwatch_fts_writes). Reset after each use, so that it holds no
// read transaction open.
struct KeptStatement {
  const char* sql;
  sqlite3_stmt* st = nullptr;
  sqlite3_stmt* get(sqlite3* db) {
    if (!st && sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) st = nullptr;
    return st;
  }
  void finalize() {
    sqlite3_finalize(st);
    st = nullptr;
  }
};

// Resets a kept statement when the scope ends.
struct ResetAfter {
  sqlite3_stmt* st;
  ~ResetAfter() {
    if (st) sqlite3_reset(st);
  }
};

struct Registration {
  sqlite3* db = nullptr;
  std::shared_ptr<FtsWrites> writes;  // null without a file: the sizes are read whole after every change
  RowSizes sizes;
  PartsCollector collector;
  // A search's rows and their scores, kept between searches for their memory.
  std::vector<std::int64_t> rows;
  std::vector<RankedRow> scored;
  // The rows a search's sets read so far have in common, and room for another set's rows.
  std::vector<std::uint64_t> left, scratch;
  // The index's pages as the ranking reads them (its statement, tokenizer and buffers).
  std::unique_ptr<fts_pages::Index> pages;
  KeptStatement version_stmt{"PRAGMA data_version"};
  KeptStatement totals_stmt{"SELECT block FROM fts_data WHERE id=1"};
  KeptStatement structure_stmt{"SELECT block FROM fts_data WHERE id=10"};
  KeptStatement extent_stmt{"SELECT (SELECT min(id) FROM fts_docsize), (SELECT max(id) FROM fts_docsize)"};
  KeptStatement count_stmt{"SELECT count(*) FROM fts_docsize"};
  // False while the connection is in a transaction that may have written to the store: the row
  // sizes kept are not brought to that state, and vyr_bm25 asks FTS5 for each row's length.
  bool sizes_usable = true;
  // Finalizes what is kept prepared (before the connection closes).
  void release() {
    version_stmt.finalize();
    totals_stmt.finalize();
    structure_stmt.finalize();
    extent_stmt.finalize();
    count_stmt.finalize();
    if (pages) pages->close();
  }
  // How the phrases read since the connection opened were read (tests check the pages are used).
  FtsRankStats stats;
  // The bytes held in arrays by row id and in the rows kept between searches, and the most held
  // at once since the connection opened (tests bound it by the index's rows).
  std::size_t held() const {
    return sizes.tokens.capacity() * sizeof(std::int32_t) + (pages ? pages->rows.bytes() : 0) +
           (left.capacity() + scratch.capacity()) * sizeof(std::uint64_t) + rows.capacity() * sizeof(std::int64_t) +
           scored.capacity() * sizeof(RankedRow) + sizes.kept;
  }
  std::size_t peak = 0;
  void note_held() { peak = std::max(peak, held()); }
  // Gives back what is kept by row id (the index is left to FTS5 for now).
  void release_rows() {
    std::vector<std::int32_t>().swap(sizes.tokens);
    if (pages) pages->rows.release();
    std::vector<std::uint64_t>().swap(left);
    std::vector<std::uint64_t>().swap(scratch);
  }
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
bool get_varint64(const unsigned char* p, int n, int& at, std::uint64_t& out) {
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
  out = v;
  return true;
}

bool get_varint32(const unsigned char* p, int n, int& at, std::int32_t& out) {
  std::uint64_t v = 0;
  if (!get_varint64(p, n, at, v)) return false;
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
    if (sizes->sizes_usable && rowid >= 0 && static_cast<std::uint64_t>(rowid) < t.size() &&
        t[static_cast<std::size_t>(rowid)] >= 0) {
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

// Collects each matching row of a one-phrase query with the weighted count of the phrase's
// instances in it (its part of the row's bm25 score). Answers 1 per row.
void parts_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n_val,
                    sqlite3_value** values) {
  auto* reg = static_cast<Registration*>(api->xUserData(fts));
  PartsCollector& out = reg->collector;
  if (out.rows.empty()) out.phrases = api->xPhraseCount(fts);
  double f = 0.0;
  int rc = SQLITE_OK;
  if (out.phrases == 1) {
    Fts5PhraseIter it;
    int column = 0, offset = 0;
    for (rc = api->xPhraseFirst(fts, 0, &it, &column, &offset); rc == SQLITE_OK && column >= 0;
         api->xPhraseNext(fts, &it, &column, &offset))
      f += n_val > column ? sqlite3_value_double(values[column]) : 1.0;
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  out.rows.push_back(api->xRowid(fts));
  out.freq.push_back(f);
  sqlite3_result_int(ctx, 1);
}

// Keeps a phrase's rows (within a bound on the memory all kept rows take: past it, everything kept
// is dropped).
std::shared_ptr<const PhraseData> keep_phrase_rows(RowSizes& sizes, const std::string& phrase, PhraseData rows,
                                                   std::int64_t upto) {
  constexpr std::size_t kMaxKeptBytes = 32u << 20;
  auto set = std::make_shared<const PhraseData>(std::move(rows));
  if (set->bytes() > kMaxKeptBytes) return set;
  if (sizes.kept + set->bytes() > kMaxKeptBytes) {
    sizes.phrase_rows.clear();
    sizes.kept = 0;
  }
  auto& kept = sizes.phrase_rows[phrase];
  sizes.kept = sizes.kept - (kept.data ? kept.data->bytes() : 0) + set->bytes();
  kept = {set, upto};
  return set;
}

// The index's row count and token count over all columns, as FTS5 keeps them in its averages
// record (row 1 of its data table: the row count, then each column's token count, as varints).
// None when the record cannot be read (or, unless `empty_too`, when the index has no row).
std::optional<std::pair<std::int64_t, std::int64_t>> read_totals(Registration& r, bool empty_too = false) {
  std::optional<std::pair<std::int64_t, std::int64_t>> out;
  sqlite3_stmt* st = r.totals_stmt.get(r.db);
  if (!st) return out;
  ResetAfter reset{st};
  if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) == SQLITE_BLOB) {
    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, 0));
    const int n = sqlite3_column_bytes(st, 0);
    int at = 0;
    std::uint64_t rows = 0, total = 0, v = 0;
    bool ok = get_varint64(p, n, at, rows);
    while (ok && at < n && (ok = get_varint64(p, n, at, v))) total += v;
    if (ok && (rows > 0 || empty_too) && rows < (std::uint64_t{1} << 62) && total < (std::uint64_t{1} << 62))
      out.emplace(static_cast<std::int64_t>(rows), static_cast<std::int64_t>(total));
  }
  return out;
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

std::int64_t data_version(Registration& r) {
  std::int64_t v = -2;
  sqlite3_stmt* st = r.version_stmt.get(r.db);
  if (!st) return v;
  ResetAfter reset{st};
  if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
  return v;
}

// The index's structure record (its list of segments); empty when it cannot be read.
std::string read_structure(Registration& r) {
  std::string out;
  sqlite3_stmt* st = r.structure_stmt.get(r.db);
  if (!st) return out;
  ResetAfter reset{st};
  if (sqlite3_step(st) == SQLITE_ROW) {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(st, 0));
    if (p) out.assign(p, static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
  }
  return out;
}

// The index's lowest and highest row id (0 and -1 when it is empty), and the count of rows in
// FTS5's totals record: the rows it holds, or more (a table with contentless_delete does not count
// its deletions there).
struct Extent {
  std::int64_t lo = 0;
  std::int64_t hi = -1;
  std::int64_t at_most = 0;
};
// None when they cannot be read.
std::optional<Extent> read_extent(Registration& r) {
  sqlite3_stmt* st = r.extent_stmt.get(r.db);
  if (!st) return std::nullopt;
  Extent e;
  {
    ResetAfter reset{st};
    if (sqlite3_step(st) != SQLITE_ROW) return std::nullopt;
    if (sqlite3_column_type(st, 0) == SQLITE_INTEGER) e.lo = sqlite3_column_int64(st, 0);
    if (sqlite3_column_type(st, 1) == SQLITE_INTEGER) e.hi = sqlite3_column_int64(st, 1);
  }
  if (e.hi < 0 && e.lo == 0) return e;  // empty (or only negative row ids, left to FTS5 anyway)
  const auto totals = read_totals(r, true);
  if (!totals) return std::nullopt;
  e.at_most = totals->first;
  return e;
}

// The index's count of rows; -1 when it cannot be read.
std::int64_t count_rows(Registration& r) {
  sqlite3_stmt* st = r.count_stmt.get(r.db);
  if (!st) return -1;
  ResetAfter reset{st};
  return sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
}

// Reads the row sizes of the index above row id `after` (all of them for -1, into an array sized
// for `hi`); the columns of one row are summed as FTS5 sums them. Rows above `limit` are not held.
// `highest`: the highest row id met; `count`: the rows read are added to it. False when the sizes
// could not be read.
bool read_sizes(sqlite3* db, RowSizes& s, std::int64_t after, std::int64_t hi, std::int64_t limit,
                std::int64_t& highest, std::int64_t& count) {
  if (after < 0) {
    const auto room = static_cast<std::size_t>(std::clamp<std::int64_t>(hi, -1, limit) + 1);
    s.tokens = std::vector<std::int32_t>(room, -1);
  }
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
    highest = std::max<std::int64_t>(highest, id);
    ++count;
    // Row ids far beyond the table's size would make the array huge: such rows are looked up (and
    // a search of an index holding one is left to FTS5, see rank_phrases).
    if (id < 0 || id > limit) continue;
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
  auto* r = new Registration;
  r->db = db;
  r->writes = writes_of(db);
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
// since the last read are read, and the phrases' rows are kept to be extended by theirs. After a
// deletion the phrases' rows are dropped; after a row id may have been handed out again, every
// size is read as well.
void refresh(Registration& r, sqlite3* db, std::int64_t changes, std::int64_t version) {
  RowSizes& s = r.sizes;
  const std::uint64_t reused = r.writes ? r.writes->reused.load() : 0;
  const std::uint64_t deleted = r.writes ? r.writes->deleted.load() : 0;
  const bool steady = r.writes && s.valid && reused == s.reused_last && reused == s.reused_before;
  const bool none_deleted = deleted == s.deleted_last && deleted == s.deleted_before;
  std::string structure = read_structure(r);
  if (!steady || structure.empty() || structure != s.structure) {
    if (r.pages) r.pages->forget_schema();
    // Read before the sizes: a row added meanwhile is still read below.
    const std::optional<Extent> extent = read_extent(r);
    // The most row ids the index's rows can allow: its highest above it needs no count.
    const std::int64_t at_most = extent ? fts_pages::row_id_limit(extent->at_most) : -1;
    bool held = extent && extent->lo >= 0 && extent->hi <= at_most;
    // The rows are counted as every size is read; else the rows read are added to the count, or
    // after a deletion the rows are counted again. An index left to FTS5 has its rows counted
    // before any size is read: none is read while it stays so.
    const bool count_first = held && (steady ? !none_deleted : s.sparse);
    const std::int64_t counted = count_first ? count_rows(r) : 0;
    if (!steady && count_first && counted >= 0 && extent->hi > fts_pages::row_id_limit(counted)) held = false;
    bool failed = !extent || counted < 0;
    if (held) {
      s.lo = extent->lo;
      // Rows deleted from the top of the index take the highest row id down with them: only rows
      // above it can have been added since (a row id at or below the highest this process saw is
      // a reuse, and every size is read again then).
      std::int64_t highest = extent->hi, read = 0;
      s.valid = counted >= 0 &&
                read_sizes(db, s, steady ? std::min(s.hi, extent->hi) : -1, extent->hi, at_most, highest, read);
      s.rows = !steady ? read : none_deleted ? s.rows + read : counted;
      s.hi = highest;
      s.limit = fts_pages::row_id_limit(s.rows);
      held = s.valid && s.hi <= s.limit;
      failed = !s.valid;
    }
    s.sparse = !held && !failed;
    if (!held) {
      // Row ids far sparser than the rows (or below 0): the index is left to FTS5, and nothing is
      // kept by row id; once the rows fill their range again, every size is read again.
      s.valid = false;
      s.hi = extent ? extent->hi : -1;
      s.lo = extent ? extent->lo : 0;
      r.release_rows();
    } else {
      // The sizes of rows deleted from the top are dropped, and the room they took given back.
      const auto room = static_cast<std::size_t>(s.hi + 1);
      if (s.tokens.size() > room) s.tokens.resize(room);
      if (s.tokens.capacity() > 2 * s.tokens.size() + 4096) s.tokens.shrink_to_fit();
    }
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
  r.note_held();
}

}  // namespace

namespace {

// Fills temp.fts_recent (same columns and tokenizer as the store's index) with the index's rows
// above `after`, from the columns this process kept of them. False when some row is not kept
// (indexed by another process, out of the window, or written at a row id the index held before):
// the caller then asks the index itself.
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

// Reads the rows of `phrase` above row id `after`, ascending, from the store's index or (`recent`)
// from temp.fts_recent; with the weighted count of the phrase's instances in each when `counted`
// (which reads each row's positions, about twice the work). False when the rows did not come as
// one phrase's.
MailResult<bool> scan_phrase(Connection& conn, Registration& reg, const std::string& phrase, std::int64_t after,
                             bool recent, bool counted, std::vector<std::int64_t>& ids, std::vector<double>& freq) {
  const std::string table = recent ? "fts_recent" : "fts";
  const std::string from = " FROM " + std::string(recent ? "temp." : "") + table + " WHERE " + table +
                           " MATCH ?1 AND rowid > ?2";
  ids.clear();
  freq.clear();
  if (!counted) {
    auto st = Statement::prepare(conn, "SELECT rowid" + from, {phrase, after});
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      ids.push_back(sqlite3_column_int64(st->handle(), 0));  // an integer row id by definition
    }
    if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
    return true;
  }
  const std::string sql = "SELECT count(*)" + from + " AND " + std::string(kFtsPartsFunction) + "(" + table + ", " +
                          fts_column_weights_sql() + ") = 1";
  reg.collector = PartsCollector{};
  auto n = query_one<std::int64_t>(conn, sql, {phrase, after}, [](const Row& r) { return r.i64(0); });
  PartsCollector rows = std::exchange(reg.collector, PartsCollector{});
  if (!n) return std::unexpected(n.error());
  if (rows.rows.empty()) return true;
  if (rows.phrases != 1 || rows.freq.size() != rows.rows.size()) return false;
  ids = std::move(rows.rows);
  freq = std::move(rows.freq);
  if (!std::is_sorted(ids.begin(), ids.end())) {
    std::vector<std::size_t> order(ids.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return ids[x] < ids[y]; });
    std::vector<std::int64_t> sorted_ids(ids.size());
    std::vector<double> sorted_freq(ids.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
      sorted_ids[k] = ids[order[k]];
      sorted_freq[k] = freq[order[k]];
    }
    ids = std::move(sorted_ids);
    freq = std::move(sorted_freq);
  }
  return true;
}

// The index's pages for one search, opened when a phrase is first read from them (in the
// search's read snapshot) and closed before the snapshot ends.
struct PageSource {
  Registration* reg = nullptr;
  bool tried = false;
  std::unique_ptr<fts_pages::Reader> reader;
  fts_pages::Reader* get() {
    if (!tried) {
      tried = true;
      if (!reg->pages) reg->pages = std::make_unique<fts_pages::Index>(reg->db);
      if (reg->pages->readable())
        if (auto segments = fts_pages::parse_structure(read_structure(*reg)))
          reader = std::make_unique<fts_pages::Reader>(*reg->pages, std::move(*segments));
    }
    return reader.get();
  }
  void close() { reader.reset(); }
};

// Reads the rows of a phrase above `after` with their counts (with `count_only`, those of these
// rows only) from the index's pages, into the page index's row counts. False when they cannot be
// read there (an index or a page the reader does not know): the caller then asks FTS5.
bool read_from_pages(Registration& reg, PageSource& pages, const std::string& phrase, std::int64_t after,
                     const std::vector<std::uint64_t>* count_only) {
  fts_pages::Reader* reader = pages.get();
  if (!reader) return false;
  auto tokens = reg.pages->tokenize(phrase);
  if (!tokens) return false;
  fts_pages::RowCounts& counts = reg.pages->rows;
  if (reg.sizes.hi > reg.sizes.limit || !counts.reset(reg.sizes.hi)) return false;
  counts.wanted = count_only;
  bool ok = reader->add_phrase(tokens->tokens, tokens->prefix, after, counts);
  // Rows deleted from the top of the index keep their entries in the pages until a merge, above
  // the highest live row. Those with a tombstone are passed over; an index without tombstones
  // records a deletion with a marker in a newer segment, and the row's older entries look live:
  // the room grows past the row met (at least doubling, up to the index's limit) and the phrase is
  // read again, those entries then decided as FTS5 decides them. Room far beyond the highest row
  // is given back by a later search.
  std::int64_t room = reg.sizes.hi;
  for (int more = 0; !ok && counts.beyond > room && counts.beyond <= reg.sizes.limit && more < 8; ++more) {
    room = std::min(reg.sizes.limit, std::max(counts.beyond, 2 * std::max<std::int64_t>(room, 0) + 1));
    if (!counts.reset(room)) break;
    ok = reader->add_phrase(tokens->tokens, tokens->prefix, after, counts);
  }
  counts.wanted = nullptr;
  reg.note_held();
  return ok;
}

// What a search needs of a phrase's rows: the rows alone (with, when `wanted` is given, the counts
// of those rows if they are read now), the counts of every row, or those of the `wanted` rows.
enum class Need { kRows, kAllCounts, kCountsOfWanted };

// The rows of one phrase as of the connection's snapshot, with the counts `need` asks for
// (`wanted`: by row id, `wanted_rows`: the same rows ascending): kept ones as they are, kept ones
// from before the last rows were added extended by the phrase's rows among those (row ids are
// never handed out again while they are kept, see refresh), others read. Null when they cannot be
// had.
MailResult<std::shared_ptr<const PhraseData>> phrase_data(Connection& conn, Registration& reg, PageSource& pages,
                                                          const std::string& phrase, Need need,
                                                          const std::vector<std::uint64_t>* wanted,
                                                          const std::vector<std::int64_t>* wanted_rows,
                                                          std::optional<std::int64_t>& recent_from) {
  // Below this many rows the phrase's new rows are looked up in the index itself: its doclists are
  // short, and filling the small index of new rows would cost more.
  constexpr std::size_t kFewRows = 1000;
  RowSizes& sizes = reg.sizes;
  const PhraseRows* known = nullptr;
  if (auto k = sizes.phrase_rows.find(phrase); k != sizes.phrase_rows.end()) {
    const PhraseData& d = *k->second.data;
    const bool enough = need == Need::kRows || d.counted() ||
                        (need == Need::kCountsOfWanted && wanted_rows && d.counts_for(*wanted_rows));
    if (enough) known = &k->second;
    if (known && known->upto >= sizes.hi) return known->data;
  }
  const std::int64_t after = known ? known->upto : -1;
  // A prefix phrase is expanded over the whole index even for a few rows: the rows added are
  // matched in a small index of their own when this process indexed all of them.
  const bool many = known && known->data->size() >= kFewRows;
  if (many && (!recent_from || *recent_from > after)) {
    auto loaded = load_recent_rows(conn, reg, after);
    if (!loaded) return std::unexpected(loaded.error());
    if (*loaded) recent_from = after;
  }
  const bool from_recent = many && recent_from && *recent_from <= after;
  PhraseData data = known ? *known->data : need == Need::kRows ? PhraseData::rows_only() : PhraseData{};
  std::vector<std::int64_t> ids;
  std::vector<double> freq;
  // The counts of the rows read now: all of them (a kept set is extended by a few rows, each with
  // its count), or those of the wanted rows.
  const std::vector<std::uint64_t>* count_only = known || need == Need::kAllCounts ? nullptr : wanted;
  if (!from_recent && read_from_pages(reg, pages, phrase, after, count_only)) {
    ++reg.stats.from_pages;
    fts_pages::RowCounts& counts = reg.pages->rows;
    if (!known) {
      auto fresh = PhraseData::from_rows(counts.bits, counts.count, counts.rows, count_only);
      if (!fresh) return std::shared_ptr<const PhraseData>();
      return keep_phrase_rows(sizes, phrase, std::move(*fresh), sizes.hi);
    }
    counts.take(ids, freq);
  } else {
    ++(from_recent ? reg.stats.from_recent : reg.stats.from_query);
    // Through FTS5: with every row's count unless only the rows are needed.
    const bool counted = need != Need::kRows || known;
    auto ok = scan_phrase(conn, reg, phrase, after, from_recent, counted, ids, freq);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return std::shared_ptr<const PhraseData>();
  }
  // A row already held (read after a later commit) is not added twice.
  std::size_t skip = 0;
  while (skip < ids.size() && ids[skip] <= data.last()) ++skip;
  if (skip) {
    ids.erase(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(skip));
    if (!freq.empty()) freq.erase(freq.begin(), freq.begin() + static_cast<std::ptrdiff_t>(skip));
  }
  if (!data.append(ids, freq)) return std::shared_ptr<const PhraseData>();
  return keep_phrase_rows(sizes, phrase, std::move(data), sizes.hi);
}

// The rows every set has, ascending, into `rows`: the words of the bitmaps ANDed when every set has one, else
// the smallest set walked and each row tested against the others.
void common_rows(const std::vector<std::shared_ptr<const PhraseData>>& sets, std::vector<std::int64_t>& rows) {
  rows.clear();
  if (std::all_of(sets.begin(), sets.end(), [](const auto& s) { return s->dense(); })) {
    std::size_t words = sets[0]->bits().size();
    for (const auto& s : sets) words = std::min(words, s->bits().size());
    for (std::size_t w = 0; w < words; ++w) {
      std::uint64_t m = sets[0]->bits()[w];
      for (std::size_t i = 1; i < sets.size() && m; ++i) m &= sets[i]->bits()[w];
      for (; m; m &= m - 1) rows.push_back(static_cast<std::int64_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(m))));
    }
    return;
  }
  std::vector<std::size_t> by_size(sets.size());
  for (std::size_t i = 0; i < sets.size(); ++i) by_size[i] = i;
  std::sort(by_size.begin(), by_size.end(), [&](std::size_t a, std::size_t b) { return sets[a]->size() < sets[b]->size(); });
  std::vector<std::size_t> at(sets.size(), 0);
  sets[by_size[0]]->for_each([&](std::int64_t id) {
    for (std::size_t k = 1; k < by_size.size(); ++k)
      if (!sets[by_size[k]]->has(id, at[k])) return;
    rows.push_back(id);
  });
}

}  // namespace

MailResult<std::vector<RankedRow>*> rank_phrases(Connection& conn, const std::vector<std::string>& phrases) {
  using Scored = std::vector<RankedRow>;
  Registration* reg = registration(conn);
  if (!reg || phrases.empty()) return nullptr;
  sqlite3* db = conn.handle();
  // In a transaction that wrote to the store, FTS5's totals of the index are ahead of the ones it
  // stored: such a search is ranked in SQL.
  if (sqlite3_txn_state(db, "main") == SQLITE_TXN_WRITE) return nullptr;
  // Everything below is read in one snapshot: the sizes brought up to the data version read first,
  // the phrases' rows and the index's totals.
  auto snapshot = begin_read_snapshot(conn);
  if (!snapshot) return std::unexpected(snapshot.error());
  RowSizes& sizes = reg->sizes;
  const std::int64_t changes = sqlite3_total_changes64(db);
  const std::int64_t version = data_version(*reg);
  if (changes != sizes.changes || version != sizes.data_version) refresh(*reg, db, changes, version);
  reg->sizes_usable = true;
  // Rows are gathered in arrays by row id: an index holding a row id below 0 or above its limit
  // (fts_pages::row_id_limit of its count of rows) is ranked by FTS5 (in SQL), whose rows, order
  // and scores are the answer.
  const bool in_range = sizes.lo >= 0 && sizes.hi <= sizes.limit;
  const auto totals = sizes.valid && in_range ? read_totals(*reg) : std::nullopt;
  if (!totals) {
    VYR_TRY(finish_read_snapshot(*snapshot));
    return nullptr;
  }
  // A query of a few words usually has rows: each phrase is read once, with all its counts. A query
  // of many words often has few rows or none: each phrase's rows are read with the counts of the
  // rows the phrases before it left (the others' positions would be read for nothing), and any
  // count the query's rows still lack is read once they are known.
  constexpr std::size_t kFewPhrases = 3;
  const bool few = phrases.size() <= kFewPhrases;
  std::vector<std::shared_ptr<const PhraseData>> sets(phrases.size());
  std::optional<std::int64_t> recent_from;  // the rows above it are in temp.fts_recent
  std::vector<std::int64_t>& rows = reg->rows;
  rows.clear();
  Scored& out = reg->scored;
  out.clear();
  PageSource pages;
  pages.reg = reg;
  // The rows every set read so far holds, by row id.
  std::vector<std::uint64_t>& left = reg->left;
  bool narrowed = false;
  auto narrow = [&](const PhraseData& d) {
    std::vector<std::uint64_t>& mine = reg->scratch;
    if (d.dense()) {
      mine.assign(d.bits().begin(), d.bits().end());
    } else {
      mine.assign(d.size() ? static_cast<std::size_t>(d.last() >> 6) + 1 : 0, 0);
      d.for_each([&](std::int64_t id) { mine[static_cast<std::size_t>(id >> 6)] |= std::uint64_t{1} << (id & 63); });
    }
    if (!narrowed) {
      left.swap(mine);
    } else {
      if (left.size() > mine.size()) left.resize(mine.size());
      for (std::size_t w = 0; w < left.size(); ++w) left[w] &= mine[w];
    }
    narrowed = true;
  };
  auto read = [&](std::size_t i, Need need, const std::vector<std::uint64_t>* wanted,
                  const std::vector<std::int64_t>* wanted_rows) -> MailResult<bool> {
    VYR_TRY_ASSIGN(sets[i], phrase_data(conn, *reg, pages, phrases[i], need, wanted, wanted_rows, recent_from));
    return sets[i] != nullptr;
  };
  auto stop = [&](MailResult<bool> r) -> MailResult<std::vector<RankedRow>*> {
    pages.close();
    VYR_TRY(finish_read_snapshot(*snapshot));
    if (!r) return std::unexpected(r.error());
    return nullptr;
  };
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    auto ok = few ? read(i, Need::kAllCounts, nullptr, nullptr) : read(i, Need::kRows, narrowed ? &left : nullptr, nullptr);
    if (!ok || !*ok) return stop(ok);
    if (!few) narrow(*sets[i]);
  }
  common_rows(sets, rows);
  if (!rows.empty()) {
    auto lacking = [&](const auto& s) { return !s->counts_for(rows); };
    if (std::any_of(sets.begin(), sets.end(), lacking)) {
      std::vector<std::uint64_t>& wanted = reg->scratch;
      wanted.assign(static_cast<std::size_t>(rows.back() >> 6) + 1, 0);
      for (std::int64_t id : rows) wanted[static_cast<std::size_t>(id >> 6)] |= std::uint64_t{1} << (id & 63);
      for (std::size_t i = 0; i < phrases.size(); ++i) {
        if (!lacking(sets[i])) continue;
        auto ok = read(i, Need::kCountsOfWanted, &wanted, &rows);
        if (!ok || !*ok) return stop(ok);
      }
    }
  }
  pages.close();
  VYR_TRY(finish_read_snapshot(*snapshot));
  reg->note_held();
  if (rows.empty()) return &out;
  // Every set holds the counts of the query's rows by now (a set read through FTS5 has them all).
  if (!std::all_of(sets.begin(), sets.end(), [&](const auto& s) { return s->counts_for(rows); })) return nullptr;

  // bm25 of each row: the same operations, in the same order, as FTS5's own bm25, with each
  // phrase's count of rows as its document frequency.
  const double k1 = 1.2, b = 0.75;
  const auto [table_rows, table_tokens] = *totals;
  std::vector<double> idf(phrases.size());
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    const auto hits = static_cast<std::int64_t>(sets[i]->size());
    idf[i] = std::log((table_rows - hits + 0.5) / (hits + 0.5));
    if (idf[i] <= 0.0) idf[i] = 1e-6;
  }
  const double avgdl = static_cast<double>(table_tokens) / static_cast<double>(table_rows);
  const auto& tokens = sizes.tokens;
  std::vector<std::size_t> at(sets.size(), 0);
  for (std::int64_t id : rows) {
    if (id < 0 || static_cast<std::uint64_t>(id) >= tokens.size() || tokens[static_cast<std::size_t>(id)] < 0)
      return nullptr;  // a length not known here: ranked in SQL
    const double dl = static_cast<double>(tokens[static_cast<std::size_t>(id)]);
    double score = 0.0;
    for (std::size_t i = 0; i < sets.size(); ++i) {
      const double f = sets[i]->freq_of(id, at[i]);
      score += idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * dl / avgdl)));
    }
    out.push_back({id, -1.0 * score});
  }
  reg->note_held();
  return &out;
}

std::string fts_column_weights_sql() {
  std::string out;
  for (std::uint32_t w : fts_pages::kColumnWeights) {
    if (!out.empty()) out += ", ";
    out += std::to_string(w) + ".0";
  }
  return out;
}

FtsRankStats fts_rank_stats(Connection& conn) {
  std::lock_guard lock(registry_mu);
  auto it = registry.find(conn.handle());
  return it == registry.end() ? FtsRankStats{} : it->second->stats;
}

FtsRankMemory fts_rank_memory(Connection& conn) {
  std::lock_guard lock(registry_mu);
  auto it = registry.find(conn.handle());
  if (it == registry.end()) return {};
  return {it->second->held(), it->second->peak};
}

void forget_fts_rank_state(Connection& conn) {
  std::lock_guard lock(registry_mu);
  if (auto it = registry.find(conn.handle()); it != registry.end()) {
    it->second->sizes.changes = -1;
    it->second->sizes.data_version = -1;
    it->second->sizes.valid = false;
  }
}

void forget_fts_phrases(Connection& conn, const std::vector<std::string>& phrases) {
  std::lock_guard lock(registry_mu);
  auto it = registry.find(conn.handle());
  if (it == registry.end()) return;
  RowSizes& s = it->second->sizes;
  for (const auto& phrase : phrases) {
    auto k = s.phrase_rows.find(phrase);
    if (k == s.phrase_rows.end()) continue;
    s.kept -= k->second.data->bytes();
    s.phrase_rows.erase(k);
  }
}

void note_indexed_row(Connection& conn, std::int64_t rowid, const std::array<std::string_view, 5>& columns) {
  std::shared_ptr<FtsWrites> w = conn.handle() ? writes_of(conn.handle()) : nullptr;
  if (!w) return;
  std::lock_guard lock(w->recent_mu);
  // Kept only when this connection's update hook saw the row inserted at a row id the index never
  // held (see FtsWrites).
  auto fresh = w->fresh.find(rowid);
  if (fresh == w->fresh.end() || fresh->second != conn.handle()) {
    drop_recent(*w, rowid);
    return;
  }
  w->fresh.erase(fresh);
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
  {
    // The ranking's kept statements go first: the connection closes only once none is left.
    std::lock_guard lock(registry_mu);
    if (auto it = registry.find(db); it != registry.end()) it->second->release();
  }
  std::shared_ptr<FtsWrites> last;
  std::lock_guard lock(writes_mu);
  auto it = watched.find(db);
  if (it == watched.end()) return;
  sqlite3_update_hook(db, nullptr, nullptr);
  last = std::move(it->second->writes);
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
  Watch* watch = nullptr;
  {
    std::lock_guard lock(writes_mu);
    auto& slot = watched[db];
    slot = std::make_unique<Watch>(Watch{w, db});
    watch = slot.get();
  }
  sqlite3_update_hook(db, on_row_write, watch);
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
  // In a transaction that may have written to the store, the sizes would be read from a state that
  // may never be committed (and a rollback leaves the change count and data version as they are, so
  // the next check would not read them again): they are left as they are, and not used.
  if (sqlite3_txn_state(db, "main") == SQLITE_TXN_WRITE) {
    r->sizes_usable = false;
    return true;
  }
  r->sizes_usable = true;
  // Both read before the sizes: a change that lands meanwhile makes the next check read again.
  std::int64_t changes = sqlite3_total_changes64(db);
  std::int64_t version = data_version(*r);
  if (changes != r->sizes.changes || version != r->sizes.data_version) refresh(*r, db, changes, version);
  return true;
}

}  // namespace vyr::store
