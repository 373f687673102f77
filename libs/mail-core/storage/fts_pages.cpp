#include "libs/mail-core/storage/fts_pages.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace vyr::store::fts_pages {
namespace {

// Every page is read into a buffer with this many zero bytes after it, so that a varint at the
// page's end never reads past the buffer (a varint is at most 9 bytes; a damaged page can make
// the reader read a second one, just past the first, before it checks where it is).
constexpr std::size_t kPadding = 32;
// FTS5 cuts a query token to this many bytes.
constexpr std::size_t kMaxTokenBytes = 32768;
// The key of a term of the main index: this byte, then the token.
constexpr char kMainIndex = '0';

// An SQLite varint (big-endian groups of 7 bits, the 9th byte whole), as FTS5 writes them.
inline int get_varint(const std::uint8_t* p, std::uint64_t& v) {
  std::uint64_t x = 0;
  for (int i = 0; i < 8; ++i) {
    const std::uint8_t c = p[i];
    x = (x << 7) | (c & 0x7F);
    if (!(c & 0x80)) {
      v = x;
      return i + 1;
    }
  }
  v = (x << 8) | p[8];
  return 9;
}

// FTS5's 32-bit reading of a varint: values of more than three bytes keep their low 31 bits.
inline int get_varint32(const std::uint8_t* p, std::uint32_t& v) {
  if (!(p[0] & 0x80)) {
    v = p[0];
    return 1;
  }
  std::uint64_t x = 0;
  const int n = get_varint(p, x);
  v = n <= 3 ? static_cast<std::uint32_t>(x) : static_cast<std::uint32_t>(x) & 0x7FFFFFFF;
  return n;
}

// A doclist entry's header after the first: the row id step and the position list's size field
// (bytes * 2, plus the delete flag). Both of one byte (the usual case) are read at once; else one
// after the other. Answers the header's length.
inline int get_entry_header(const std::uint8_t* e, std::uint64_t& delta, std::uint32_t& bytes) {
  delta = e[0];
  bytes = e[1];
  if (!((delta | bytes) & 0x80)) return 2;
  int used = 1;
  if (delta & 0x80) used = get_varint(e, delta);
  bytes = e[used];
  if (bytes & 0x80) return used + get_varint32(e + used, bytes);
  return used + 1;
}

std::uint32_t get_u16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t get_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint64_t get_u64(const std::uint8_t* p) { return (std::uint64_t{get_u32(p)} << 32) | get_u32(p + 4); }

// Row ids of the pages in fts_data: segment id, doclist-index flag, height, page number.
std::int64_t leaf_rowid(int segment, int page) { return (static_cast<std::int64_t>(segment) << 37) + page; }
std::int64_t tombstone_rowid(int segment, int page) {
  return (static_cast<std::int64_t>(segment + (1 << 16)) << 37) + page;
}

bool table_is_readable(sqlite3* db);

// One page as read: `nn` bytes and the padding. A leaf begins with the offset of its first row id
// (0: none before its first term) and the offset of its footer, the list of its terms' offsets.
struct Page {
  std::vector<std::uint8_t> p;
  int nn = 0;
  int leaf_size = 0;  // where the footer begins
  bool termless() const { return leaf_size >= nn; }
  int first_rowid_off() const { return static_cast<int>(get_u16(p.data())); }
  int first_term_off() const {
    std::uint32_t v = 0;
    get_varint32(p.data() + leaf_size, v);
    return static_cast<int>(v);
  }
};

// Counts the instances in a position list given in pieces (a list may run over several pages),
// each weighted by its column: a list is varints, each a position (value 2 or more) or a column
// change (value 1, then the column's number). A column the table does not have marks the list
// damaged (FTS5 reports such a list as corrupt).
struct InstanceCounter {
  std::uint32_t total = 0;
  bool bad = false;
  std::uint32_t weight = kColumnWeights[0];
  std::uint64_t column = 0;
  int bytes = 0;            // bytes of the varint being read so far
  bool column_next = false; // the varint being read is a column number
  void feed(const std::uint8_t* p, int n) {
    for (int i = 0; i < n; ++i) {
      const std::uint8_t c = p[i];
      if (bytes == 0 && !column_next && c == 0x01) {
        column_next = true;
        column = 0;
        continue;
      }
      ++bytes;
      if (column_next) column = (column << 7) | (c & 0x7F);
      if ((c & 0x80) && bytes < 9) continue;
      bytes = 0;
      if (column_next) {
        column_next = false;
        bad |= column >= kColumnWeights.size();
        weight = column < kColumnWeights.size() ? kColumnWeights[column] : 1;
      } else {
        total += weight;
      }
    }
  }
};

// The number of bits set (std::popcount becomes a library call on the baseline x86-64 this builds for).
inline std::size_t bit_count(std::uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<std::size_t>((x * 0x0101010101010101ULL) >> 56);
}

// The weighted instance count of a position list that lies whole on one page; `bad` set when it
// names a column the table does not have.
inline std::uint32_t count_instances(const std::uint8_t* p, int n, bool& bad) {
  const std::uint8_t* end = p + n;
  std::uint32_t total = 0, weight = kColumnWeights[0];
  while (p < end) {
    if (*p == 0x01) {
      std::uint64_t column = 0;
      p += 1 + get_varint(p + 1, column);
      if (column >= kColumnWeights.size()) {
        bad = true;
        column = 0;
      }
      weight = kColumnWeights[column];
      continue;
    }
    // A position: one varint (the page's zero padding ends a cut one).
    while (*p++ & 0x80) {
    }
    total += weight;
  }
  return total;
}

}  // namespace

std::optional<std::vector<Segment>> parse_structure(std::string_view record) {
  std::vector<std::uint8_t> buf(record.begin(), record.end());
  const std::size_t n = buf.size();
  buf.resize(n + kPadding, 0);
  const std::uint8_t* p = buf.data();
  if (n < 4) return std::nullopt;
  std::size_t i = 4;
  const bool v2 = n >= 8 && std::memcmp(p + 4, "\xFF\x00\x00\x01", 4) == 0;
  if (v2) i += 4;
  auto next = [&](std::uint64_t& v) {
    if (i >= n) return false;
    i += static_cast<std::size_t>(get_varint(p + i, v));
    return i <= n;
  };
  std::uint64_t levels = 0, count = 0, ignored = 0;
  if (!next(levels) || !next(count) || !next(ignored)) return std::nullopt;
  if (levels > 64 || count > 4096) return std::nullopt;
  std::vector<std::vector<Segment>> by_level(levels);
  std::uint64_t total = 0;
  for (std::uint64_t l = 0; l < levels; ++l) {
    std::uint64_t merging = 0, segs = 0;
    if (!next(merging) || !next(segs) || segs > count) return std::nullopt;
    total += segs;
    for (std::uint64_t s = 0; s < segs; ++s) {
      std::uint64_t id = 0, first = 0, last = 0, tomb = 0;
      if (!next(id) || !next(first) || !next(last)) return std::nullopt;
      if (v2 && (!next(ignored) || !next(ignored) || !next(tomb) || !next(ignored) || !next(ignored)))
        return std::nullopt;
      if (id == 0 || id > 0xFFFF || last < first || last > 0x7FFFFFFF || tomb > 0x7FFFFFFF) return std::nullopt;
      by_level[l].push_back({static_cast<int>(id), static_cast<int>(first), static_cast<int>(last), static_cast<int>(tomb)});
    }
  }
  if (total != count) return std::nullopt;
  // Newest first: level 0 holds the newest segments, and each level lists its own oldest first.
  std::vector<Segment> out;
  for (auto& level : by_level)
    for (auto it = level.rbegin(); it != level.rend(); ++it) out.push_back(*it);
  return out;
}

bool RowCounts::grow(std::int64_t high) {
  if (high > kMaxRowid) return false;
  const auto rows_wanted = static_cast<std::size_t>(std::max<std::int64_t>(high, 0)) + 1;
  if (count.size() < rows_wanted) {
    count.resize(rows_wanted);
    decided.resize(rows_wanted, 0);
    bits.resize((rows_wanted + 63) / 64, 0);
  }
  return true;
}

bool RowCounts::reset(std::int64_t high) {
  if (high > kMaxRowid) return false;
  // Room far beyond what is asked for (kept from before the highest rows were deleted) is given
  // back; some slack spares the allocations when the room made for a search is a little wider.
  const auto rows_wanted = static_cast<std::size_t>(std::max<std::int64_t>(high, 0)) + 1;
  if (count.capacity() > 2 * rows_wanted + 4096 || scratch_slot.capacity() > 2 * rows_wanted + 4096) release();
  if (!grow(high)) return false;
  std::fill(bits.begin(), bits.end(), 0);
  rows = 0;
  return true;
}

void RowCounts::release() {
  // Swapped with empty ones: clear() and assigning {} keep the memory.
  std::vector<std::uint64_t>().swap(bits);
  std::vector<std::uint32_t>().swap(count);
  std::vector<std::uint32_t>().swap(decided);
  serial = 0;
  rows = 0;
  std::vector<std::uint64_t>().swap(scratch_bits);
  std::vector<std::uint32_t>().swap(scratch_slot);
  std::vector<std::vector<std::uint32_t>>().swap(scratch_starts);
  std::vector<std::vector<std::uint64_t>>().swap(scratch_flat);
}

std::size_t RowCounts::bytes() const {
  std::size_t n = bits.capacity() * 8 + count.capacity() * 4 + decided.capacity() * 4 + scratch_bits.capacity() * 8 +
                  scratch_slot.capacity() * 4;
  for (const auto& v : scratch_starts) n += v.capacity() * 4;
  for (const auto& v : scratch_flat) n += v.capacity() * 8;
  return n;
}

void RowCounts::take(std::vector<std::int64_t>& ids, std::vector<double>& freq) {
  ids.clear();
  freq.clear();
  ids.reserve(rows);
  freq.reserve(rows);
  for (std::size_t w = 0; w < bits.size(); ++w) {
    for (std::uint64_t m = bits[w]; m; m &= m - 1) {
      const std::size_t id = w * 64 + static_cast<std::size_t>(std::countr_zero(m));
      ids.push_back(static_cast<std::int64_t>(id));
      freq.push_back(static_cast<double>(count[id]));
    }
    bits[w] = 0;
  }
  rows = 0;
}

struct Index::Impl {
  sqlite3* db = nullptr;
  sqlite3_stmt* find_page = nullptr;
  sqlite3_stmt* leaves = nullptr;
  std::optional<bool> readable;
  // The table's tokenizer, made once.
  fts5_tokenizer tokenizer{};
  Fts5Tokenizer* tokenizer_instance = nullptr;
  bool tokenizer_failed = false;
  // Page buffers, reused by every search (only one segment is walked at a time).
  Page leaf, next, scratch;

  void close() {
    sqlite3_finalize(find_page);
    sqlite3_finalize(leaves);
    find_page = nullptr;
    leaves = nullptr;
    if (tokenizer_instance) tokenizer.xDelete(tokenizer_instance);
    tokenizer_instance = nullptr;
  }
};

struct Reader::Impl {
  Index::Impl& index;
  sqlite3* db;
  std::vector<Segment> segments;
  sqlite3_blob* blob = nullptr;
  bool failed = false;

  // Reads one record of fts_data; false when it is missing or cannot be read.
  bool read(std::int64_t rowid, Page& out) {
    int rc = blob ? sqlite3_blob_reopen(blob, rowid)
                  : sqlite3_blob_open(db, "main", "fts_data", "block", rowid, 0, &blob);
    if (rc != SQLITE_OK) {
      if (blob) sqlite3_blob_close(blob);
      blob = nullptr;
      return false;
    }
    const int n = sqlite3_blob_bytes(blob);
    if (out.p.size() < static_cast<std::size_t>(n) + kPadding) out.p.resize(static_cast<std::size_t>(n) + kPadding);
    if (n > 0 && sqlite3_blob_read(blob, out.p.data(), n, 0) != SQLITE_OK) return false;
    std::memset(out.p.data() + n, 0, kPadding);
    out.nn = n;
    return true;
  }
  // A segment's leaves are read in order: through one statement stepping from leaf to leaf (a
  // step to the next row is much cheaper than finding each row from the table's root).
  std::int64_t leaf_next = -1;  // the row the statement gives next; -1: not stepping
  bool read_leaf_record(std::int64_t rowid, std::int64_t last, Page& out) {
    sqlite3_stmt*& st = index.leaves;
    if (!st && sqlite3_prepare_v3(db, "SELECT id, block FROM main.fts_data WHERE id BETWEEN ?1 AND ?2", -1,
                                  SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
      st = nullptr;
      return false;
    }
    if (rowid != leaf_next) {
      sqlite3_reset(st);
      sqlite3_bind_int64(st, 1, rowid);
      sqlite3_bind_int64(st, 2, last);
    }
    leaf_next = -1;
    if (sqlite3_step(st) != SQLITE_ROW || sqlite3_column_int64(st, 0) != rowid) {
      sqlite3_reset(st);
      return false;
    }
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 1));
    const int n = sqlite3_column_bytes(st, 1);
    if (out.p.size() < static_cast<std::size_t>(n) + kPadding) out.p.resize(static_cast<std::size_t>(n) + kPadding);
    if (n > 0) std::memcpy(out.p.data(), data, static_cast<std::size_t>(n));
    std::memset(out.p.data() + n, 0, kPadding);
    out.nn = n;
    leaf_next = rowid + 1;
    return true;
  }
  // Ends the stepping (the statement holds no cursor between searches).
  void end_leaves() {
    if (index.leaves) sqlite3_reset(index.leaves);
    leaf_next = -1;
  }

  // A leaf page of segment `s`: at least its header, and its footer within it.
  bool read_leaf(const Segment& s, int page, Page& out) {
    if (!read_leaf_record(leaf_rowid(s.id, page), leaf_rowid(s.id, s.last_page), out)) return false;
    if (out.nn < 4) return false;
    out.leaf_size = static_cast<int>(get_u16(out.p.data() + 2));
    return out.leaf_size <= out.nn;
  }

  // The page of segment `s` on which the first term not below `key` may be (FTS5's own b-tree of
  // first terms); 0 when the lookup fails.
  int start_page(const Segment& s, const std::string& key) {
    sqlite3_stmt*& st = index.find_page;
    if (!st &&
        sqlite3_prepare_v3(db, "SELECT pgno FROM main.fts_idx WHERE segid=?1 AND term<=?2 ORDER BY term DESC LIMIT 1",
                           -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
      st = nullptr;
      return 0;
    }
    sqlite3_bind_int(st, 1, s.id);
    sqlite3_bind_blob(st, 2, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    int page = 1;
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) page = sqlite3_column_int(st, 0) >> 1;
    const bool ok = (rc == SQLITE_ROW || rc == SQLITE_DONE) && sqlite3_reset(st) == SQLITE_OK;
    sqlite3_clear_bindings(st);
    if (!ok) return 0;
    return std::max(page, s.first_page);
  }

  struct Tombstones {
    bool read = false;
    std::vector<std::uint64_t> rows;  // ascending
    bool has(std::uint64_t id) const {
      return !rows.empty() && id >= rows.front() && id <= rows.back() && std::binary_search(rows.begin(), rows.end(), id);
    }
  };
  std::vector<Tombstones> dead;

  // Segment `k`'s tombstones (FTS5's hash of the rows deleted from it, read whole when the segment
  // is first asked about); null when a page of the hash cannot be read.
  const Tombstones* tombstones_of(std::size_t k) {
    if (dead.empty()) dead.resize(segments.size());
    Tombstones& t = dead[k];
    if (!t.read && !read_tombstones(k, t)) return nullptr;
    return &t;
  }

  // Every row of segment `k`'s tombstone hash: each page's slots hold row ids (4 or 8 bytes, big
  // endian; 0 is an empty slot), a row on page `row % pages` (as FTS5 looks it up), row 0 as a
  // flag on the first page.
  bool read_tombstones(std::size_t k, Tombstones& t) {
    const Segment& s = segments[k];
    const auto hashes = static_cast<std::uint64_t>(s.tombstone_pages);
    Page& h = index.scratch;
    for (int pg = 0; pg < s.tombstone_pages; ++pg) {
      if (!read(tombstone_rowid(s.id, pg), h) || h.nn < 8) return false;
      const std::uint8_t* p = h.p.data();
      if (pg == 0 && p[1] != 0) t.rows.push_back(0);
      const std::uint64_t key_size = p[0] == 4 ? 4 : 8;
      const std::uint64_t slots = h.nn > 16 ? (static_cast<std::uint64_t>(h.nn) - 8) / key_size : 1;
      if (8 + slots * key_size > h.p.size()) return false;
      for (std::uint64_t slot = 0; slot < slots; ++slot) {
        const std::uint8_t* at = p + 8 + slot * key_size;
        const std::uint64_t v = key_size == 4 ? get_u32(at) : get_u64(at);
        if (v != 0 && v % hashes == static_cast<std::uint64_t>(pg)) t.rows.push_back(v);
      }
    }
    std::sort(t.rows.begin(), t.rows.end());
    t.read = true;
    return true;
  }
};

namespace {

// One segment's entries from a term on, in order of term then row id: FTS5's forward segment
// iterator for full position lists.
class SegmentIter {
 public:
  SegmentIter(Reader::Impl& r, const Segment& s) : r_(r), s_(s), leaf_(r.index.leaf), next_(r.index.next) {}

  bool ok = true;         // false: a page did not parse or could not be read
  bool at_entry = false;  // false: past the last entry
  std::string term;       // with its index byte in front
  std::int64_t rowid = 0;
  int npos = 0;           // bytes of the entry's position list

  // Positions at the first entry of `key` (`at_least`: of the first term not below it).
  void seek(const std::string& key, bool at_least) {
    const int page = r_.start_page(s_, key);
    if (page <= 0) {
      ok = false;
      return;
    }
    page_no_ = page - 1;
    next_page();
    if (at_entry) leaf_seek(key, at_least);
  }

  // Calls f(row id, position list, its bytes) for the entries of the current term on this page,
  // from the current one on, while f answers true; a position list that runs over to the next page
  // is given as null (that entry is then the iterator's current one: read_positions reads it).
  // The iterator is left at the last entry f saw.
  template <class F>
  void each_on_page(F&& f) {
    const std::uint8_t* a = leaf_.p.data();
    const int size = leaf_.leaf_size;
    const int limit = std::min(size, end_of_doclist_);
    int off = leaf_off_;
    std::int64_t id = rowid;
    int n = npos;
    for (;;) {
      const bool whole = off + n <= size;
      if (!whole) {
        leaf_off_ = off;
        rowid = id;
        npos = n;
      }
      if (!f(id, whole ? a + off : nullptr, n)) break;
      const int next = off + n;
      if (next >= limit) break;
      std::uint64_t delta;
      std::uint32_t bytes;
      const int used = get_entry_header(a + next, delta, bytes);
      id += static_cast<std::int64_t>(delta);
      off = next + used;
      n = static_cast<int>(bytes >> 1);
    }
    leaf_off_ = off;
    rowid = id;
    npos = n;
  }

  enum class Scan { kPageEnd, kRunsOver, kBad };
  // The fast form of each_on_page for a walk that marks nothing: on_row(row id, position list,
  // its bytes) for each entry of the current term on this page, from the current one on, whose
  // row is above `after` and has positions and no tombstone in `dead`. Stops at an entry whose
  // list runs over to the next page (kRunsOver: the iterator is left at it, unvisited) or whose
  // row is negative or, live, not below `capacity` (kBad); else leaves the iterator at the page's
  // last entry.
  template <class OnRow>
  Scan scan(std::int64_t after, std::size_t capacity, const Reader::Impl::Tombstones* dead, OnRow&& on_row) {
    const std::uint8_t* a = leaf_.p.data();
    const int size = leaf_.leaf_size;
    const int limit = std::min(size, end_of_doclist_);
    int off = leaf_off_;
    std::int64_t id = rowid;
    int n = npos;
    Scan result = Scan::kPageEnd;
    for (;;) {
      if (off + n > size) {
        result = Scan::kRunsOver;
        break;
      }
      if (id > after) {
        if (static_cast<std::uint64_t>(id) >= capacity) [[unlikely]] {
          // Past the room: a dead entry is passed over (see Reader::add_term), a live one stops.
          if (id < 0 || (n > 0 && !(dead && dead->has(static_cast<std::uint64_t>(id))))) {
            result = Scan::kBad;
            break;
          }
        } else if (n > 0 && !(dead && dead->has(static_cast<std::uint64_t>(id)))) {
          on_row(static_cast<std::size_t>(id), a + off, n);
        }
      } else if (id < 0) {
        result = Scan::kBad;  // a row id the arrays cannot hold, even below `after`
        break;
      }
      const int next = off + n;
      if (next >= limit) break;
      std::uint64_t delta;
      std::uint32_t bytes;
      const int used = get_entry_header(a + next, delta, bytes);
      id += static_cast<std::int64_t>(delta);
      off = next + used;
      n = static_cast<int>(bytes >> 1);
    }
    leaf_off_ = off;
    rowid = id;
    npos = n;
    return result;
  }

  // The next entry; `new_term` tells whether it starts another term.
  void next(bool& new_term) {
    new_term = false;
    std::uint32_t keep = 0;
    const std::uint8_t* a = leaf_.p.data();
    const int n = leaf_.leaf_size;
    int off = leaf_off_ + npos;
    if (off < n) {
      if (off >= end_of_doclist_) {
        new_term = true;
        if (off != leaf_.first_term_off()) off += get_varint32(a + off, keep);
      } else {
        std::uint64_t delta = 0;
        off += get_varint(a + off, delta);
        rowid += static_cast<std::int64_t>(delta);
      }
      leaf_off_ = off;
    } else {
      off = 0;
      while (off == 0) {
        next_page();
        if (!at_entry) break;
        const std::uint8_t* p = leaf_.p.data();
        off = leaf_.first_rowid_off();
        if (off && off < leaf_.leaf_size) {
          std::uint64_t id = 0;
          off += get_varint(p + off, id);
          rowid = static_cast<std::int64_t>(id);
          leaf_off_ = off;
          if (leaf_.nn > leaf_.leaf_size) {
            std::uint32_t end = 0;
            pgidx_off_ = leaf_.leaf_size + get_varint32(p + leaf_.leaf_size, end);
            end_of_doclist_ = static_cast<int>(end);
          }
        } else if (leaf_.nn > leaf_.leaf_size) {
          std::uint32_t first = 0;
          pgidx_off_ = leaf_.leaf_size + get_varint32(p + leaf_.leaf_size, first);
          off = static_cast<int>(first);
          leaf_off_ = off;
          end_of_doclist_ = off;
          new_term = true;
        } else if (off != 0) {
          fail();  // a row id offset past the page's data
          return;
        }
        if (off > leaf_.leaf_size) {
          fail();
          return;
        }
      }
    }
    if (!at_entry) return;
    if (new_term) {
      load_term(keep);
      if (at_entry) load_npos();
    } else {
      load_npos();
    }
  }

  // Feeds the entry's position list to `sink`, piece by piece over the pages it runs on.
  template <class Sink>
  void read_positions(Sink& counter) {
    int left = npos;
    int chunk = std::min(left, leaf_.leaf_size - leaf_off_);
    if (chunk < 0) {
      fail();
      return;
    }
    counter.feed(leaf_.p.data() + leaf_off_, chunk);
    left -= chunk;
    for (int page = page_no_ + 1; left > 0; ++page) {
      // The page right after is kept for the iterator's next step; pages further on are read again.
      Page* next = &r_.index.scratch;
      if (page == page_no_ + 1) {
        next = &next_;
        if (!has_next_) {
          if (page > s_.last_page || !r_.read_leaf(s_, page, next_)) {
            fail();
            return;
          }
          has_next_ = true;
        }
      } else if (page > s_.last_page || !r_.read_leaf(s_, page, r_.index.scratch)) {
        fail();
        return;
      }
      chunk = std::min(left, next->leaf_size - 4);
      if (chunk < 0) {
        fail();
        return;
      }
      counter.feed(next->p.data() + 4, chunk);
      left -= chunk;
    }
  }

 private:
  void fail() {
    ok = false;
    at_entry = false;
  }

  void next_page() {
    ++page_no_;
    if (has_next_) {
      std::swap(leaf_, next_);
      has_next_ = false;
      at_entry = true;
    } else if (page_no_ <= s_.last_page) {
      at_entry = r_.read_leaf(s_, page_no_, leaf_);
      if (!at_entry) {
        fail();
        return;
      }
    } else {
      at_entry = false;
      return;
    }
    pgidx_off_ = leaf_.leaf_size;
    if (leaf_.termless()) {
      end_of_doclist_ = leaf_.nn + 1;
    } else {
      std::uint32_t first = 0;
      pgidx_off_ += get_varint32(leaf_.p.data() + pgidx_off_, first);
      end_of_doclist_ = static_cast<int>(first);
    }
  }

  void load_npos() {
    if (leaf_off_ > leaf_.nn) {
      fail();
      return;
    }
    std::uint32_t size = 0;
    leaf_off_ += get_varint32(leaf_.p.data() + leaf_off_, size);
    npos = static_cast<int>(size >> 1);
  }

  void load_rowid() {
    while (leaf_off_ >= leaf_.leaf_size) {
      next_page();
      if (!at_entry) {
        fail();
        return;
      }
      leaf_off_ = 4;
    }
    std::uint64_t id = 0;
    leaf_off_ += get_varint(leaf_.p.data() + leaf_off_, id);
    rowid = static_cast<std::int64_t>(id);
  }

  void load_term(std::uint32_t keep) {
    const std::uint8_t* a = leaf_.p.data();
    std::uint32_t fresh = 0;
    leaf_off_ += get_varint32(a + leaf_off_, fresh);
    if (static_cast<std::int64_t>(leaf_off_) + fresh > leaf_.leaf_size || keep > term.size() || fresh == 0) {
      fail();
      return;
    }
    term.resize(keep);
    term.append(reinterpret_cast<const char*>(a + leaf_off_), fresh);
    leaf_off_ += static_cast<int>(fresh);
    if (pgidx_off_ >= leaf_.nn) {
      end_of_doclist_ = leaf_.nn + 1;
    } else {
      std::uint32_t extra = 0;
      pgidx_off_ += get_varint32(a + pgidx_off_, extra);
      end_of_doclist_ += static_cast<int>(extra);
    }
    load_rowid();
  }

  // FTS5's search of a leaf for `key`: its entry, or (`at_least`) the first term above it, on
  // this page or a following one.
  void leaf_seek(const std::string& key, bool at_least) {
    const auto* a = leaf_.p.data();
    auto n = static_cast<std::uint32_t>(leaf_.nn);
    const auto* k = reinterpret_cast<const std::uint8_t*>(key.data());
    const auto nk = static_cast<std::uint32_t>(key.size());
    std::uint32_t match = 0, keep = 0, fresh = 0, term_off = 0;
    std::uint32_t pgidx = static_cast<std::uint32_t>(leaf_.leaf_size);
    pgidx += static_cast<std::uint32_t>(get_varint32(a + pgidx, term_off));
    std::uint32_t off = term_off;
    bool end_of_page = false;
    if (off > n) return fail();
    for (;;) {
      off += static_cast<std::uint32_t>(get_varint32(a + off, fresh));
      if (keep < match) goto failed;
      if (static_cast<std::uint64_t>(off) + fresh > n) return fail();
      if (keep == match) {
        const std::uint32_t cmp = std::min(fresh, nk - match);
        std::uint32_t i = 0;
        for (; i < cmp; ++i)
          if (a[off + i] != k[match + i]) break;
        match += i;
        if (nk == match) {
          if (i == fresh) goto found;
          goto failed;
        }
        if (i < fresh && a[off + i] > k[match]) goto failed;
      }
      if (pgidx >= n) {
        end_of_page = true;
        break;
      }
      pgidx += static_cast<std::uint32_t>(get_varint32(a + pgidx, keep));
      term_off += keep;
      off = term_off;
      if (off >= n) return fail();
      off += static_cast<std::uint32_t>(get_varint32(a + off, keep));
    }
  failed:
    if (!at_least) {
      at_entry = false;
      return;
    }
    if (end_of_page) {
      for (;;) {
        next_page();
        if (!at_entry) return;
        a = leaf_.p.data();
        if (!leaf_.termless()) {
          pgidx = static_cast<std::uint32_t>(leaf_.leaf_size);
          pgidx += static_cast<std::uint32_t>(get_varint32(a + pgidx, off));
          if (off < 4 || off >= static_cast<std::uint32_t>(leaf_.leaf_size)) return fail();
          keep = 0;
          term_off = off;
          n = static_cast<std::uint32_t>(leaf_.nn);
          off += static_cast<std::uint32_t>(get_varint32(a + off, fresh));
          break;
        }
      }
    }
  found:
    if (static_cast<std::uint64_t>(off) + fresh > n || fresh < 1 || keep > key.size()) return fail();
    leaf_off_ = static_cast<int>(off + fresh);
    term.assign(key, 0, keep);
    term.append(reinterpret_cast<const char*>(a + off), fresh);
    if (pgidx >= n) {
      end_of_doclist_ = leaf_.nn + 1;
    } else {
      std::uint32_t extra = 0;
      pgidx += static_cast<std::uint32_t>(get_varint32(a + pgidx, extra));
      end_of_doclist_ = static_cast<int>(term_off + extra);
    }
    pgidx_off_ = static_cast<int>(pgidx);
    load_rowid();
    if (at_entry) load_npos();
  }

  Reader::Impl& r_;
  const Segment& s_;
  Page& leaf_;
  Page& next_;
  bool has_next_ = false;
  int page_no_ = 0;
  int leaf_off_ = 0;
  int pgidx_off_ = 0;
  int end_of_doclist_ = 0;
};

}  // namespace

Index::Index(sqlite3* db) : impl_(new Impl) { impl_->db = db; }

Index::~Index() {
  impl_->close();
  delete impl_;
}

void Index::close() { impl_->close(); }

void Index::forget_schema() { impl_->readable.reset(); }

Reader::Reader(Index& index, std::vector<Segment> segments)
    : impl_(new Impl{*index.impl_, index.impl_->db, std::move(segments), nullptr, false, -1, {}}) {}

Reader::~Reader() {
  impl_->end_leaves();
  if (impl_->blob) sqlite3_blob_close(impl_->blob);
  delete impl_;
}

namespace {

enum class Walk { kDone, kFailed, kOverlap };

// Visits the entry that decides each row above `after` for the term `key` (or, with `prefix`,
// each term starting with it), in every segment: on_row(row id, position list, its bytes) for
// each live one whose list lies on one page, on_spanning(iterator, row id) for one whose list
// runs over to the next (read_positions reads it).
//
// FTS5's rule: a row's entry of a term in a newer segment hides the same row's entries of that
// term in older ones, and a deciding entry without positions or with a tombstone in its segment
// leaves the row out. With `exact` (a walk of one term), each row the term decided is marked, as
// that rule asks. Without, every entry counts: the segments' row ranges met here are checked
// afterwards, and when two overlap (a row could be in both) the answer is kOverlap and the caller
// walks again, term by term, exactly. The store's segments hold rows of disjoint ranges (row ids
// grow with time; a row id handed out again leaves its old entries with a tombstone), so this is
// rare. kFailed: the index could not be read this way (also a live entry of a row above the row
// counts' room, then named in `rows.beyond`, or a negative row, whether or not it is live: such an
// index is left to FTS5). A dead entry above the room is passed over.
template <class OnRow, class OnSpanning>
Walk walk(Reader::Impl& r, const std::string& key, bool prefix, std::int64_t after, RowCounts& rows, bool exact,
          std::vector<std::string>* terms, OnRow&& on_row, OnSpanning&& on_spanning) {
  std::uint32_t serial = 0;  // the term's mark of a row it decided
  if (exact) {
    if (++rows.serial == 0) {
      std::fill(rows.decided.begin(), rows.decided.end(), 0);
      rows.serial = 1;
    }
    serial = rows.serial;
  }
  const std::size_t capacity = rows.count.size();
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;  // each segment's rows met here
  for (std::size_t k = 0; k < r.segments.size(); ++k) {
    const Segment& s = r.segments[k];
    if (s.first_page == 0) continue;  // merged away
    const Reader::Impl::Tombstones* dead = nullptr;
    if (s.tombstone_pages > 0 && !(dead = r.tombstones_of(k))) return Walk::kFailed;
    SegmentIter it(r, s);
    it.seek(key, prefix);
    bool new_term = true;
    std::int64_t low = std::numeric_limits<std::int64_t>::max(), high = std::numeric_limits<std::int64_t>::min();
    // The entry the iterator is at, through the slow path.
    auto one = [&](std::int64_t rowid, const std::uint8_t* positions, int bytes) {
      if (rowid < 0) return false;
      if (rowid <= after) return true;
      const bool live = bytes > 0 && !(dead && dead->has(static_cast<std::uint64_t>(rowid)));
      if (static_cast<std::uint64_t>(rowid) >= capacity) {
        // Past the room: a dead entry is passed over (see Reader::add_term), a live one stops.
        if (!live) return true;
        rows.beyond = rowid;
        return false;
      }
      const auto id = static_cast<std::size_t>(rowid);
      if (exact) {
        std::uint32_t& mark = rows.decided[id];
        if (mark == serial) return true;
        mark = serial;
      }
      if (live) {
        if (positions) on_row(id, positions, bytes);
        else on_spanning(it, id);
      }
      return it.ok;
    };
    while (it.at_entry) {
      if (new_term) {
        if (it.term.compare(0, key.size(), key) != 0) break;  // past the prefix
        if (terms) terms->push_back(it.term);
        new_term = false;
        low = std::min(low, it.rowid);
      }
      if (exact) {
        bool failed = false;
        it.each_on_page([&](std::int64_t rowid, const std::uint8_t* positions, int bytes) {
          failed = !one(rowid, positions, bytes);
          return !failed;
        });
        if (failed) return Walk::kFailed;
      } else {
        const auto st = it.scan(after, capacity, dead, on_row);
        if (st == SegmentIter::Scan::kBad) {
          if (it.rowid >= 0) rows.beyond = it.rowid;  // past the room (not a negative row id)
          return Walk::kFailed;
        }
        if (st == SegmentIter::Scan::kRunsOver && !one(it.rowid, nullptr, it.npos)) return Walk::kFailed;
      }
      high = std::max(high, it.rowid);
      it.next(new_term);
      if (new_term && !prefix) break;
    }
    if (!it.ok) return Walk::kFailed;
    if (low <= high) ranges.push_back({low, high});
  }
  if (!exact) {
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i)
      if (ranges[i].first <= ranges[i - 1].second) return Walk::kOverlap;
  }
  return Walk::kDone;
}

// walk() without marks, and when two segments' rows met overlap, again term by term with them;
// `reset` clears what the first walk gathered.
template <class OnRow, class OnSpanning, class Reset>
bool walk_rows(Reader::Impl& r, const std::string& key, bool prefix, std::int64_t after, RowCounts& rows,
               OnRow&& on_row, OnSpanning&& on_spanning, Reset&& reset) {
  std::vector<std::string> terms;
  Walk w = walk(r, key, prefix, after, rows, false, &terms, on_row, on_spanning);
  if (w != Walk::kOverlap) return w == Walk::kDone;
  reset();
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  for (const auto& term : terms)
    if (walk(r, term, false, after, rows, true, nullptr, on_row, on_spanning) != Walk::kDone) return false;
  return true;
}

[[gnu::always_inline]] inline void set_row(RowCounts& out, std::size_t id, std::uint32_t count) {
  std::uint64_t& word = out.bits[id >> 6];
  const std::uint64_t bit = std::uint64_t{1} << (id & 63);
  if (!(word & bit)) {
    word |= bit;
    out.count[id] = 0;
    ++out.rows;
  }
  out.count[id] += count;
}

// The positions of a position list given in pieces, each as column << 32 | offset; `bad` set for
// a column the table does not have.
struct PositionReader {
  std::vector<std::uint64_t>* out;
  bool bad = false;
  std::uint64_t value = 0;
  std::uint64_t column = 0;
  std::uint64_t offset = 0;
  int bytes = 0;
  bool column_next = false;
  void feed(const std::uint8_t* p, int n) {
    for (int i = 0; i < n; ++i) {
      const std::uint8_t c = p[i];
      if (bytes == 0 && !column_next && c == 0x01) {
        column_next = true;
        continue;
      }
      value = bytes == 8 ? (value << 8) | c : (value << 7) | (c & 0x7F);
      ++bytes;
      if ((c & 0x80) && bytes < 9) continue;
      if (column_next) {
        column = value & 0x7FFFFFFF;
        bad |= column >= kColumnWeights.size();
        offset = 0;
        column_next = false;
      } else if (value >= 2) {
        offset = (offset + (value - 2)) & 0x7FFFFFFF;
        out->push_back(column << 32 | offset);
      }
      value = 0;
      bytes = 0;
    }
  }
};

}  // namespace

bool Reader::add_term(std::string_view token, bool prefix, std::int64_t after, RowCounts& out) {
  Impl& r = *impl_;
  if (r.failed || token.empty()) return false;
  out.beyond = -1;
  std::string key(1, kMainIndex);
  key.append(token.substr(0, kMaxTokenBytes));
  const std::uint64_t* wanted = out.wanted ? out.wanted->data() : nullptr;
  const std::size_t wanted_words = out.wanted ? out.wanted->size() : 0;
  std::uint64_t* bits = out.bits.data();
  std::uint32_t* count = out.count.data();
  // A row's count is added to what other words of the prefix gave it; a row whose count is not
  // wanted only has its bit (its count is never read).
  auto add = [bits, count](std::size_t id, std::uint32_t n) {
    std::uint64_t& word = bits[id >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (id & 63);
    if (!(word & bit)) {
      word |= bit;
      count[id] = n;
    } else {
      count[id] += n;
    }
  };
  auto is_wanted = [wanted, wanted_words](std::size_t id) {
    return !wanted || (id >> 6 < wanted_words && (wanted[id >> 6] >> (id & 63) & 1));
  };
  bool bad = false;  // a position list names a column the table does not have
  const bool ok = walk_rows(
      r, key, prefix, after, out,
      [&](std::size_t id, const std::uint8_t* positions, int bytes) {
        if (is_wanted(id)) add(id, count_instances(positions, bytes, bad));
        else bits[id >> 6] |= std::uint64_t{1} << (id & 63);
      },
      [&](SegmentIter& it, std::size_t id) {
        InstanceCounter c;
        if (is_wanted(id)) it.read_positions(c);
        bad |= c.bad;
        add(id, c.total);
      },
      [&] { std::fill(out.bits.begin(), out.bits.end(), 0); }) && !bad;
  out.rows = 0;
  for (std::uint64_t w : out.bits) out.rows += bit_count(w);
  // A row past the room leaves the reader usable: the caller may make room and ask again.
  if (!ok && out.beyond < 0) r.failed = true;
  return ok;
}

bool Reader::add_phrase(const std::vector<std::string>& tokens, bool prefix, std::int64_t after, RowCounts& out) {
  Impl& r = *impl_;
  if (r.failed || tokens.empty()) return false;
  if (tokens.size() == 1) return add_term(tokens[0], prefix, after, out);
  out.beyond = -1;
  std::vector<std::string> keys;
  for (const auto& t : tokens) {
    if (t.empty()) return false;
    keys.push_back(std::string(1, kMainIndex) + t.substr(0, kMaxTokenBytes));
  }
  const std::size_t n = keys.size();
  auto last_prefix = [&](std::size_t k) { return prefix && k + 1 == n; };
  // The rows holding every token (each token's rows alone, without their positions)...
  std::vector<std::uint64_t>& both = out.scratch_bits;
  bool ok = true;
  for (std::size_t k = 0; k < n && ok; ++k) {
    std::uint64_t* bits = out.bits.data();
    ok = walk_rows(
        r, keys[k], last_prefix(k), after, out,
        [bits](std::size_t id, const std::uint8_t*, int) { bits[id >> 6] |= std::uint64_t{1} << (id & 63); },
        [bits](SegmentIter&, std::size_t id) { bits[id >> 6] |= std::uint64_t{1} << (id & 63); },
        [&] { std::fill(out.bits.begin(), out.bits.end(), 0); });
    if (!ok) break;
    if (k == 0) {
      both = out.bits;
    } else {
      both.resize(std::max(both.size(), out.bits.size()), 0);
      for (std::size_t w = 0; w < both.size(); ++w) both[w] &= w < out.bits.size() ? out.bits[w] : 0;
    }
    std::fill(out.bits.begin(), out.bits.end(), 0);
  }
  if (!ok) {
    if (out.beyond < 0) r.failed = true;
    return false;
  }
  // ...then each token's positions in those rows, grouped by row (a row's entries of one word come
  // from one segment, in order; a prefix's words each bring their own)...
  std::vector<std::int64_t> rows_with_all;
  for (std::size_t w = 0; w < both.size(); ++w)
    for (std::uint64_t m = both[w]; m; m &= m - 1)
      rows_with_all.push_back(static_cast<std::int64_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(m))));
  if (rows_with_all.empty()) return true;
  std::vector<std::uint32_t>& slot = out.scratch_slot;
  if (slot.size() < out.count.size()) slot.resize(out.count.size());
  for (std::size_t i = 0; i < rows_with_all.size(); ++i) slot[static_cast<std::size_t>(rows_with_all[i])] = static_cast<std::uint32_t>(i);
  const std::size_t nrows = rows_with_all.size();
  auto& starts = out.scratch_starts;
  auto& flat = out.scratch_flat;
  starts.resize(n);
  flat.resize(n);
  std::vector<std::pair<std::uint32_t, std::uint64_t>> found;
  std::vector<std::uint64_t> positions;
  bool bad = false;  // a position list names a column the table does not have
  for (std::size_t k = 0; k < n && ok; ++k) {
    found.clear();
    auto in_both = [&](std::size_t id) { return id < both.size() * 64 && (both[id >> 6] >> (id & 63) & 1); };
    auto take = [&](std::size_t id) {
      for (std::uint64_t p : positions) found.push_back({slot[id], p});
    };
    ok = walk_rows(
        r, keys[k], last_prefix(k), after, out,
        [&](std::size_t id, const std::uint8_t* list, int bytes) {
          if (!in_both(id)) return;
          positions.clear();
          PositionReader pr{&positions};
          pr.feed(list, bytes);
          bad |= pr.bad;
          take(id);
        },
        [&](SegmentIter& it, std::size_t id) {
          if (!in_both(id)) return;
          positions.clear();
          PositionReader pr{&positions};
          it.read_positions(pr);
          bad |= pr.bad;
          take(id);
        },
        [&] { found.clear(); });
    // Grouped by row: counted, then placed.
    std::vector<std::uint32_t>& st = starts[k];
    st.assign(nrows + 1, 0);
    for (const auto& f : found) ++st[f.first + 1];
    for (std::size_t i = 0; i < nrows; ++i) st[i + 1] += st[i];
    flat[k].resize(found.size());
    std::vector<std::uint32_t> fill(st.begin(), st.end() - 1);
    for (const auto& f : found) flat[k][fill[f.first]++] = f.second;
    for (std::size_t i = 0; i < nrows; ++i) {
      auto b = flat[k].begin() + st[i], e = flat[k].begin() + st[i + 1];
      if (!std::is_sorted(b, e)) std::sort(b, e);
    }
  }
  if (!ok || bad) {
    if (ok || out.beyond < 0) r.failed = true;
    return false;
  }
  // ...and each place where token k is at the first token's position + k in the same column is
  // an instance of the phrase (weighted by its column).
  std::vector<std::uint32_t> at(n);
  for (std::size_t i = 0; i < nrows; ++i) {
    std::uint32_t total = 0;
    for (std::size_t k = 0; k < n; ++k) at[k] = starts[k][i];
    for (std::uint32_t j = starts[0][i]; j < starts[0][i + 1]; ++j) {
      const std::uint64_t p = flat[0][j];
      bool all = true;
      for (std::size_t k = 1; k < n && all; ++k) {
        const std::uint32_t end_k = starts[k][i + 1];
        while (at[k] < end_k && flat[k][at[k]] < p + k) ++at[k];
        all = at[k] < end_k && flat[k][at[k]] == p + k;
      }
      if (!all) continue;
      const std::uint64_t column = p >> 32;
      total += column < kColumnWeights.size() ? kColumnWeights[column] : 1;
    }
    // A row holds the phrase when it has an instance of it.
    if (total > 0) set_row(out, static_cast<std::size_t>(rows_with_all[i]), total);
  }
  return true;
}

std::optional<PhraseTokens> Index::tokenize(std::string_view phrase) {
  Impl& x = *impl_;
  if (phrase.size() < 2 || phrase.front() != '"') return std::nullopt;
  PhraseTokens out;
  std::string_view body = phrase.substr(1);
  if (body.ends_with("\"*")) {
    out.prefix = true;
    body.remove_suffix(2);
  } else if (body.ends_with('"')) {
    body.remove_suffix(1);
  } else {
    return std::nullopt;
  }
  std::string text;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '"') {
      if (i + 1 >= body.size() || body[i + 1] != '"') return std::nullopt;
      ++i;
    }
    text += body[i];
  }
  if (!x.tokenizer_instance && !x.tokenizer_failed) {
    // The index's tokenizer as its table names it: unicode61 remove_diacritics 2.
    x.tokenizer_failed = true;
    fts5_api* api = nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(x.db, "SELECT fts5(?1)", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
      sqlite3_step(st);
    }
    sqlite3_finalize(st);
    void* user = nullptr;
    const char* args[] = {"remove_diacritics", "2"};
    if (api && api->xFindTokenizer(api, "unicode61", &user, &x.tokenizer) == SQLITE_OK &&
        x.tokenizer.xCreate(user, args, 2, &x.tokenizer_instance) == SQLITE_OK)
      x.tokenizer_failed = false;
    else
      x.tokenizer_instance = nullptr;
  }
  if (!x.tokenizer_instance) return std::nullopt;
  fts5_tokenizer& tok = x.tokenizer;
  Fts5Tokenizer* inst = x.tokenizer_instance;
  struct Ctx {
    std::vector<std::string>* tokens;
    bool colocated = false;
  } ctx{&out.tokens};
  const int rc = tok.xTokenize(
      inst, &ctx, FTS5_TOKENIZE_QUERY | (out.prefix ? FTS5_TOKENIZE_PREFIX : 0), text.data(),
      static_cast<int>(text.size()), [](void* c, int flags, const char* t, int n, int, int) -> int {
        auto* x = static_cast<Ctx*>(c);
        if (flags & FTS5_TOKEN_COLOCATED) x->colocated = true;
        x->tokens->emplace_back(t, std::min<std::size_t>(static_cast<std::size_t>(n), kMaxTokenBytes));
        return SQLITE_OK;
      });
  if (rc != SQLITE_OK || ctx.colocated || out.tokens.empty()) return std::nullopt;
  return out;
}

bool Index::readable() {
  if (!impl_->readable) impl_->readable = table_is_readable(impl_->db);
  return *impl_->readable;
}

namespace {

bool table_is_readable(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  std::string sql;
  if (sqlite3_prepare_v2(db, "SELECT sql FROM main.sqlite_schema WHERE type='table' AND name='fts'", -1, &st,
                         nullptr) != SQLITE_OK)
    return false;
  if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
    sql = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  // The arguments of fts5(...), each with its white space folded.
  const auto open = sql.find("fts5(");
  const auto close = sql.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  std::vector<std::string> args(1);
  bool quoted = false;
  for (std::size_t i = open + 5; i < close; ++i) {
    const char c = sql[i];
    if (c == '\'') quoted = !quoted;
    if (c == ',' && !quoted) {
      args.emplace_back();
      continue;
    }
    std::string& a = args.back();
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      if (!a.empty() && a.back() != ' ') a += ' ';
    } else {
      a += c;
    }
  }
  for (auto& a : args)
    while (!a.empty() && a.back() == ' ') a.pop_back();
  const std::vector<std::string> columns = {"subject", "from_addr", "to_addr", "body", "preview"};
  if (args.size() < columns.size() || !std::equal(columns.begin(), columns.end(), args.begin())) return false;
  bool tokenizer = false;
  for (std::size_t i = columns.size(); i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "tokenize='unicode61 remove_diacritics 2'" || a == "tokenize = 'unicode61 remove_diacritics 2'")
      tokenizer = true;
    else if (a != "content=''" && a != "content = ''" && a != "contentless_delete=1" && a != "contentless_delete = 1")
      return false;
  }
  if (!tokenizer) return false;
  // The index's file format as FTS5 records it: 4 (tombstones included), or 5 once a delete was
  // written in secure-delete mode. Version 5 keeps version 4's page layout; the deletes edit the
  // pages in place, which can leave a page without any term or row id (the walk passes over such
  // a page as FTS5's forward iterator does) and makes the doclist indexes inexact (never read
  // here). Another version (a later FTS5's) may lay its pages out otherwise.
  bool known_format = false;
  if (sqlite3_prepare_v2(db, "SELECT v FROM main.fts_config WHERE k='version'", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) == SQLITE_INTEGER) {
    const sqlite3_int64 version = sqlite3_column_int64(st, 0);
    known_format = version == 4 || version == 5;
  }
  sqlite3_finalize(st);
  return known_format;
}

}  // namespace

}  // namespace vyr::store::fts_pages
