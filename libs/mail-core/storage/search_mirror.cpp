#include "libs/mail-core/storage/search_mirror.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "libs/common/marked_mutex.hpp"
#include "libs/common/utf8.hpp"

namespace vyr::store {
namespace {

constexpr int kColumns = 4;  // subject, preview, from_name, from_addr
constexpr std::uint8_t kAllColumns = 0b1111;
constexpr std::uint8_t kFromColumns = 0b1100;
constexpr std::uint8_t kSubjectPreviewColumns = 0b0011;
constexpr std::uint8_t kSubjectColumn = 0b0001;
constexpr int kSignatureWords = 8;  // 512 bits per message
constexpr std::size_t kMaxMirrors = 4;

using Signature = std::array<std::uint64_t, kSignatureWords>;

// Bits of one message's copy.
constexpr std::uint8_t kHasAttachments = 1;
// Every column is well-formed UTF-8 in shortest form without U+FFFE/U+FFFF: SQLite's LIKE then
// reads each character from exactly its own bytes, so a pattern's literal run can only match
// where its bytes occur.
constexpr std::uint8_t kWellFormed = 2;
constexpr std::uint8_t kNullColumn = 16;  // << column: the column is NULL (LIKE is never true)

struct Entry {
  std::array<std::size_t, kColumns> text{};     // offsets in the arena, each column NUL-terminated
  std::array<std::uint32_t, kColumns> length{};  // bytes before the terminator
  std::int64_t rowid = 0;
  std::int64_t uid = 0;
  std::uint32_t id = 0;       // index in ids
  std::uint32_t account = 0;  // index in Names of accounts
  std::uint32_t folder = 0;   // index in Names of folders
  std::uint8_t marks = 0;
};

// Distinct texts (account and folder ids) held once, by index.
struct Names {
  std::vector<std::string> texts;
  std::unordered_map<std::string, std::uint32_t> index;
  std::uint32_t intern(std::string_view text) {
    auto [it, added] = index.try_emplace(std::string(text), static_cast<std::uint32_t>(texts.size()));
    if (added) texts.emplace_back(text);
    return it->second;
  }
};

// The copy of one store file at one data version.
struct Copy {
  bool built = false;
  bool usable = false;
  // Changes can be applied row by row: every row's order key (uid an integer, folder id a text)
  // compares as the index compares it, and the store logs its changes in search_changes.
  bool incremental = false;
  std::int64_t data_version = -1;
  std::int64_t max_rowid = 0;    // the highest message row id of the snapshot copied
  std::int64_t journal_seq = 0;  // the last search_changes entry taken in
  std::size_t dead = 0;          // ids and arena texts of rows since removed
  std::vector<Entry> rows;          // live messages: by account, then in the statement's order
  std::vector<Signature> signatures;
  std::string arena;                // the four columns of every row, lower-cased (ASCII)
  std::vector<std::string> ids;
  Names account_names;
  Names folder_names;
  std::map<std::string, std::pair<std::size_t, std::size_t>, std::less<>> accounts;  // rows [first, second)
};

struct MirrorState {
  Connection conn;
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t unchanged_since = -1;  // data version seen by the last call that found the copy out of date
  Copy copy;
};

struct Mirror {
  std::string path;
  std::uint64_t last_use = 0;
  MarkedMutex<MirrorState> state;
};

struct Registry {
  std::mutex mu;
  std::uint64_t clock = 0;
  std::vector<std::shared_ptr<Mirror>> mirrors;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::shared_ptr<Mirror> mirror_for(const std::string& path) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  ++r.clock;
  for (auto& m : r.mirrors) {
    if (m->path == path) {
      m->last_use = r.clock;
      return m;
    }
  }
  if (r.mirrors.size() >= kMaxMirrors) {
    auto oldest = std::min_element(r.mirrors.begin(), r.mirrors.end(),
                                   [](const auto& a, const auto& b) { return a->last_use < b->last_use; });
    r.mirrors.erase(oldest);
  }
  auto m = std::make_shared<Mirror>();
  m->path = path;
  m->last_use = r.clock;
  r.mirrors.push_back(m);
  return m;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 character at text[i] that SQLite reads as itself from exactly
// these bytes; 0 otherwise. SQLite reads a lead byte together with every continuation byte after
// it, and U+FFFE, U+FFFF, surrogates and overlong forms as U+FFFD.
std::size_t plain_char(std::string_view text, std::size_t i) {
  std::size_t end = i;
  const auto cp = utf8::next(text, end);
  if (!cp || *cp == 0xFFFE || *cp == 0xFFFF) return 0;
  if (*cp >= 0x80 && end < text.size() && is_continuation(static_cast<unsigned char>(text[end]))) return 0;
  return end - i;
}

bool well_formed(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = plain_char(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void add_trigrams(std::string_view text, Signature& sig) {
  std::uint32_t window = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    window = (window << 8 | static_cast<unsigned char>(text[i])) & 0xFFFFFF;
    if (i < 2) continue;
    const unsigned bit = (window * 0x9E3779B1u) >> 23;  // 9 bits
    sig[bit >> 6] |= std::uint64_t{1} << (bit & 63);
  }
}

// The columns read for each message of the copy.
constexpr std::string_view kCopyColumns =
    "SELECT typeof(account_id), account_id, typeof(id), id, has_attachments = 1, subject, preview, from_name, "
    "from_addr, rowid, typeof(uid), uid, typeof(folder_id), folder_id, deleted = 0 FROM messages";

enum class RowRead { Skipped, Added, Unreadable };

// Appends the message under the statement's cursor to the copy's texts and returns its entry in
// `e`. Skipped: a removed message, or one whose account id is not text (never equal to an
// account id given as text). Unreadable: its id is not text, so its envelope cannot be read by id.
RowRead read_row(sqlite3_stmt* s, Copy& copy, Entry& e, Signature& sig) {
  const auto text_of = [&](int col) {
    const unsigned char* p = sqlite3_column_text(s, col);
    return std::string_view(reinterpret_cast<const char*>(p), p ? static_cast<std::size_t>(sqlite3_column_bytes(s, col)) : 0);
  };
  const auto type_is = [&](int col, std::string_view type) {
    const unsigned char* p = sqlite3_column_text(s, col);
    return p && reinterpret_cast<const char*>(p) == type;
  };
  if (!sqlite3_column_int(s, 14) || !type_is(0, "text")) return RowRead::Skipped;
  if (!type_is(2, "text")) return RowRead::Unreadable;
  e = Entry{};
  e.rowid = sqlite3_column_int64(s, 9);
  if (!type_is(10, "integer") || !type_is(12, "text")) copy.incremental = false;
  e.uid = sqlite3_column_int64(s, 11);
  e.account = copy.account_names.intern(text_of(1));
  e.folder = copy.folder_names.intern(text_of(13));
  e.id = static_cast<std::uint32_t>(copy.ids.size());
  copy.ids.emplace_back(text_of(3));
  if (sqlite3_column_int(s, 4)) e.marks |= kHasAttachments;
  bool formed = true;
  sig = Signature{};
  for (int c = 0; c < kColumns; ++c) {
    const auto k = static_cast<std::size_t>(c);
    e.text[k] = copy.arena.size();
    if (sqlite3_column_type(s, 5 + c) == SQLITE_NULL) {
      e.marks |= static_cast<std::uint8_t>(kNullColumn << c);
      copy.arena.push_back('\0');
      continue;
    }
    std::string_view t = text_of(5 + c);
    t = t.substr(0, std::strlen(t.data()));  // LIKE reads up to the first NUL
    e.length[k] = static_cast<std::uint32_t>(std::min<std::size_t>(t.size(), 0xFFFFFFFFu));
    t = t.substr(0, e.length[k]);
    const std::size_t at = copy.arena.size();
    copy.arena.resize(at + t.size() + 1);
    char* out = copy.arena.data() + at;
    bool ascii = true;
    for (std::size_t i = 0; i < t.size(); ++i) {
      out[i] = ascii_lower(t[i]);
      ascii = ascii && static_cast<unsigned char>(t[i]) < 0x80;
    }
    out[t.size()] = '\0';
    formed = formed && (ascii || well_formed(t));
    add_trigrams(std::string_view(out, t.size()), sig);
  }
  if (formed) {
    e.marks |= kWellFormed;
  } else {
    sig.fill(~std::uint64_t{0});  // no literal run rules it out: LIKE decides
  }
  return RowRead::Added;
}

// The statement's order of live messages: the account's envelope index (account_id, uid,
// deleted, folder_id, id), texts compared bytewise as SQLite's BINARY collation does.
bool before(const Copy& copy, const Entry& a, const Entry& b) {
  if (a.account != b.account) return copy.account_names.texts[a.account] < copy.account_names.texts[b.account];
  if (a.uid != b.uid) return a.uid < b.uid;
  if (a.folder != b.folder) return copy.folder_names.texts[a.folder] < copy.folder_names.texts[b.folder];
  return copy.ids[a.id] < copy.ids[b.id];
}

void index_accounts(Copy& copy) {
  copy.accounts.clear();
  std::pair<std::size_t, std::size_t>* range = nullptr;
  std::uint32_t account = 0;
  for (std::size_t r = 0; r < copy.rows.size(); ++r) {
    if (!range || copy.rows[r].account != account) {
      account = copy.rows[r].account;
      range = &copy.accounts.try_emplace(copy.account_names.texts[account], r, r).first->second;
    }
    range->second = r + 1;
  }
}

bool journal_present(Connection& conn) {
  auto n = query_one<std::int64_t>(conn,
                                   "SELECT count(*) FROM sqlite_schema WHERE type = 'trigger' AND tbl_name = 'messages' "
                                   "AND name IN ('search_changes_on_delete', 'search_changes_on_update')",
                                   {}, [](const Row& r) { return r.i64(0); });
  return n && *n == 2;
}

// The range of search_changes entries held: {min, max}, {0, 0} when empty; nullopt without the table.
std::optional<std::pair<std::int64_t, std::int64_t>> journal_range(Connection& conn) {
  auto range = query_one<std::pair<std::int64_t, std::int64_t>>(
      conn, "SELECT coalesce(min(seq), 0), coalesce(max(seq), 0) FROM search_changes", {},
      [](const Row& r) -> MailResult<std::pair<std::int64_t, std::int64_t>> {
        auto low = r.i64(0);
        auto high = r.i64(1);
        if (!low) return std::unexpected(low.error());
        if (!high) return std::unexpected(high.error());
        return std::pair{*low, *high};
      });
  if (!range) return std::nullopt;
  return *range;
}

// Reads every live message of the store in one pass of the open snapshot, in the order of the
// account's envelope index: (account_id, uid, deleted, folder_id, id) ascending. The statement
// walks that index backwards, so each account's range read from its end is the statement's order,
// equal uids included.
MailResult<void> build(Connection& conn, Copy& copy) {
  copy = Copy{};
  copy.built = true;
  std::optional<std::int64_t> has_index;
  VYR_TRY_ASSIGN(has_index, query_optional<std::int64_t>(
                                conn, "SELECT 1 FROM sqlite_schema WHERE type='index' AND name='idx_messages_envelope_by_account'",
                                {}, [](const Row& r) { return r.i64(0); }));
  if (!has_index) return {};
  copy.incremental = journal_present(conn);
  if (copy.incremental) {
    auto range = journal_range(conn);
    if (range) copy.journal_seq = range->second;
    copy.incremental = range.has_value();
  }
  std::int64_t top = 0;
  VYR_TRY_ASSIGN(top, query_one<std::int64_t>(conn, "SELECT coalesce(max(rowid), 0) FROM messages", {},
                                              [](const Row& r) { return r.i64(0); }));
  copy.max_rowid = top;
  auto st = Statement::prepare(conn, std::string(kCopyColumns) +
                                         " INDEXED BY idx_messages_envelope_by_account WHERE deleted = 0 "
                                         "ORDER BY account_id, uid, deleted, folder_id, id");
  if (!st) return std::unexpected(st.error());
  Entry e;
  Signature sig;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    const RowRead got = read_row(st->handle(), copy, e, sig);
    if (got == RowRead::Unreadable) return {};
    if (got == RowRead::Skipped) continue;
    copy.rows.push_back(e);
    copy.signatures.push_back(sig);
  }
  // Room for the rows that new mail adds later, so that catching up seldom needs a larger array.
  const std::size_t room = copy.rows.size() + copy.rows.size() / 16 + 64;
  if (copy.rows.capacity() < room) copy.rows.reserve(room + copy.rows.size() / 16);
  if (copy.signatures.capacity() < room) copy.signatures.reserve(room + copy.rows.size() / 16);
  index_accounts(copy);
  copy.usable = true;
  return {};
}

// Brings a usable copy up to the open snapshot from the rows logged in search_changes since it
// was made and the rows added above its highest row id. False when that cannot be done exactly
// or would cost about as much as a new copy: the log gone, dropped or cut past what the copy has
// seen, too many changes, a row the copy cannot order or read, or most of the copy's texts dead.
MailResult<bool> catch_up(Connection& conn, Copy& copy) {
  if (!copy.usable || !copy.incremental || copy.dead > copy.rows.size() + 10000) return false;
  if (!journal_present(conn)) return false;
  auto range = journal_range(conn);
  if (!range) return false;
  const auto [low, high] = *range;
  if (high < copy.journal_seq) return false;                          // the log was emptied or replaced
  if (high > copy.journal_seq && low > copy.journal_seq + 1) return false;  // entries were cut unseen
  const std::size_t budget = std::max<std::size_t>(5000, copy.rows.size() / 4);

  std::vector<std::int64_t> changed;
  {
    auto st = Statement::prepare(conn, "SELECT row FROM search_changes WHERE seq > ?1", {copy.journal_seq});
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      changed.push_back(sqlite3_column_int64(st->handle(), 0));
      if (changed.size() > budget) return false;
    }
  }
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());

  std::int64_t top = 0;
  VYR_TRY_ASSIGN(top, query_one<std::int64_t>(conn, "SELECT coalesce(max(rowid), 0) FROM messages", {},
                                              [](const Row& r) { return r.i64(0); }));
  // Texts of the rows read are appended to the copy; on any refusal below the copy is made anew.
  std::vector<std::pair<Entry, Signature>> added;
  Entry e;
  Signature sig;
  auto take = [&](Statement& st) -> MailResult<bool> {
    for (;;) {
      auto more = st.step();
      if (!more) return std::unexpected(more.error());
      if (!*more) return true;
      const RowRead got = read_row(st.handle(), copy, e, sig);
      if (got == RowRead::Unreadable || !copy.incremental) return false;
      if (got == RowRead::Added) added.emplace_back(e, sig);
      if (added.size() > budget) return false;
    }
  };
  {
    auto st = Statement::prepare(conn, std::string(kCopyColumns) + " WHERE rowid > ?1", {copy.max_rowid});
    if (!st) return std::unexpected(st.error());
    bool ok = false;
    VYR_TRY_ASSIGN(ok, take(*st));
    if (!ok) return false;
  }
  {
    std::optional<Statement> st;
    for (std::int64_t row : changed) {
      if (row > copy.max_rowid) continue;  // read above with the added rows
      if (!st) {
        auto prepared = Statement::prepare(conn, std::string(kCopyColumns) + " WHERE rowid = ?1", {row});
        if (!prepared) return std::unexpected(prepared.error());
        st.emplace(std::move(*prepared));
      } else if (auto r = st->rebind({row}); !r) {
        return std::unexpected(r.error());
      }
      bool ok = false;
      VYR_TRY_ASSIGN(ok, take(*st));
      if (!ok) return false;
    }
  }

  std::sort(added.begin(), added.end(), [&](const auto& a, const auto& b) { return before(copy, a.first, b.first); });
  // In place, without a second copy of the arrays: fresh pages for a hundred thousand rows cost
  // far more than moving them. Changed rows leave first, then the added ones are merged in from
  // the end.
  auto& rows = copy.rows;
  auto& signatures = copy.signatures;
  std::size_t kept = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (std::binary_search(changed.begin(), changed.end(), rows[r].rowid)) {
      ++copy.dead;
      continue;
    }
    if (kept != r) {
      rows[kept] = rows[r];
      signatures[kept] = signatures[r];
    }
    ++kept;
  }
  rows.resize(kept + added.size());
  signatures.resize(kept + added.size());
  std::size_t old_left = kept;
  std::size_t new_left = added.size();
  for (std::size_t w = kept + added.size(); new_left > 0;) {
    --w;
    if (old_left > 0 && before(copy, added[new_left - 1].first, rows[old_left - 1])) {
      --old_left;
      rows[w] = rows[old_left];
      signatures[w] = signatures[old_left];
    } else {
      --new_left;
      rows[w] = added[new_left].first;
      signatures[w] = added[new_left].second;
    }
  }
  index_accounts(copy);
  copy.max_rowid = top;
  copy.journal_seq = high;
  return true;
}

// One LIKE condition of the search over some of the four columns.
struct Term {
  std::string pattern;  // "%" word "%", lower-cased, up to its first NUL
  std::uint8_t columns = 0;
  std::string needle;  // the longest literal run of the pattern
};

// The pattern's literal runs (characters other than "%" and "_" that SQLite reads from exactly
// their own bytes): their trigrams go into the mask, the longest one becomes the needle.
void literal_runs(Term& t, Signature& mask) {
  std::string_view p = t.pattern;
  std::size_t start = 0;
  auto close = [&](std::size_t end) {
    if (end > start) {
      std::string_view run = p.substr(start, end - start);
      add_trigrams(run, mask);
      if (run.size() > t.needle.size()) t.needle = std::string(run);
    }
  };
  for (std::size_t i = 0; i < p.size();) {
    std::size_t n = plain_char(p, i);
    if (n == 0 || p[i] == '%' || p[i] == '_') {
      close(i);
      // An unreadable byte ends the run with every continuation byte SQLite reads along with it.
      i += n ? n : 1;
      while (n == 0 && i < p.size() && is_continuation(static_cast<unsigned char>(p[i]))) ++i;
      start = i;
      continue;
    }
    i += n;
  }
  close(p.size());
}

bool contains(const char* text, std::size_t length, const std::string& needle) {
  return ::memmem(text, length, needle.data(), needle.size()) != nullptr;
}

// Equal uids come out of the copy in the order of the account's envelope index walked backwards:
// true when the statement is planned as that walk (no sort of its own).
bool walks_account_index(Connection& conn, const BuiltSearch& built) {
  std::vector<Param> params(built.params.begin(), built.params.end());
  auto st = Statement::prepare(conn, "EXPLAIN QUERY PLAN " + built.sql, std::span<const Param>(params));
  if (!st) return false;
  bool walk = false;
  for (;;) {
    auto more = st->step();
    if (!more || !*more) return more && walk;
    const unsigned char* detail = sqlite3_column_text(st->handle(), 3);
    std::string_view d = detail ? reinterpret_cast<const char*>(detail) : "";
    if (d.find("TEMP B-TREE") != std::string_view::npos) return false;
    if (d.find("COVERING INDEX idx_messages_envelope_by_account ") != std::string_view::npos) walk = true;
  }
}

// The copy's own connection. It only ever reads, but is opened for writing where the file allows
// it: the last connection to close a WAL store folds the log back into the file and removes it,
// and a connection kept open until the process ends may be that last one.
std::optional<Connection> open_copy_connection(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    return Connection(db);
  }
  sqlite3_close(db);
  auto read_only = Connection::open_read_only(path);
  if (!read_only) return std::nullopt;
  return std::move(*read_only);
}

}  // namespace

namespace {
std::atomic<std::int64_t>& min_rows() {
  static std::atomic<std::int64_t> rows{kSearchMirrorMinRows};
  return rows;
}
}  // namespace

std::optional<MailResult<std::vector<MessageEnvelope>>> search_messages_mirrored(Connection& conn,
                                                                               const std::string& account_id,
                                                                               const MessageSearchFilter& filter,
                                                                               std::uint32_t limit) {
  sqlite3* db = conn.handle();
  // Inside a transaction its own uncommitted rows are not in the copy, and a statement still
  // stepping holds the connection at an older snapshot than the copy's.
  if (!db || !sqlite3_get_autocommit(db)) return std::nullopt;
  for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st; st = sqlite3_next_stmt(db, st)) {
    if (sqlite3_stmt_busy(st)) return std::nullopt;
  }
  if (!filter.attachment_kinds.empty() || !filter.filename_terms.empty()) return std::nullopt;
  const std::string file = database_path(conn);
  if (file.empty()) return std::nullopt;

  std::vector<Term> terms;
  const int pattern_limit = sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
  auto add_terms = [&](const std::vector<std::string>& words, std::uint8_t columns) {
    for (const auto& w : words) {
      Term t;
      t.pattern = "%" + w + "%";
      if (t.pattern.size() > static_cast<std::size_t>(pattern_limit)) return false;
      t.pattern.resize(std::strlen(t.pattern.c_str()));
      for (char& ch : t.pattern) ch = ascii_lower(ch);
      t.columns = columns;
      terms.push_back(std::move(t));
    }
    return true;
  };
  if (!add_terms(filter.text_terms, kAllColumns) || !add_terms(filter.from_terms, kFromColumns) ||
      !add_terms(filter.subject_preview_terms, kSubjectPreviewColumns) || !add_terms(filter.subject_terms, kSubjectColumn)) {
    return std::nullopt;
  }
  // Without a LIKE word the statement walks the account's newest messages and stops at its limit.
  if (terms.empty()) return std::nullopt;
  // A small store is read by the statement in a few milliseconds: no copy is kept for it.
  auto top = query_one<std::int64_t>(conn, "SELECT coalesce(max(rowid), 0) FROM messages", {},
                                     [](const Row& r) { return r.i64(0); });
  if (!top || *top < min_rows().load(std::memory_order_relaxed)) return std::nullopt;
  Signature mask{};
  for (auto& t : terms) literal_runs(t, mask);
  const std::size_t wanted = limit == 0 ? 1 : limit >= 200 ? 200 : limit;

  struct stat info{};
  if (::stat(file.c_str(), &info) != 0) return std::nullopt;
  auto mirror = mirror_for(file);
  auto [state, marked] = mirror->state.lock();
  if (marked) return std::nullopt;
  if (!state->conn || state->device != info.st_dev || state->inode != info.st_ino) {
    state->copy = Copy{};
    state->unchanged_since = -1;
    state->conn = Connection();
    auto opened = open_copy_connection(file);
    if (!opened) return std::nullopt;
    state->conn = std::move(*opened);
    state->device = info.st_dev;
    state->inode = info.st_ino;
  }
  // One read snapshot for the version check, the copy and the envelopes.
  auto sp = Savepoint::begin(state->conn);
  if (!sp) return std::nullopt;
  auto version = query_one<std::int64_t>(state->conn, "PRAGMA data_version", {}, [](const Row& r) { return r.i64(0); });
  if (!version) return std::nullopt;
  Copy& copy = state->copy;
  if (!copy.built || copy.data_version != *version) {
    // A copy that can follow the store's change log takes in just the rows changed since.
    bool caught_up = false;
    if (copy.built) {
      auto done = catch_up(state->conn, copy);
      if (!done) {
        copy = Copy{};
        return std::nullopt;
      }
      caught_up = *done;
    }
    if (caught_up) {
      copy.data_version = *version;
    } else if (state->unchanged_since != *version) {
      // Otherwise the copy is made again once the store has stayed unchanged from one call to the
      // next: while writes keep coming each call runs the statement, instead of paying for a copy
      // used once.
      state->unchanged_since = *version;
      copy = Copy{};
      return std::nullopt;
    } else {
      if (auto built = build(state->conn, copy); !built) {
        copy = Copy{};
        return std::nullopt;
      }
      copy.data_version = *version;
    }
  }
  if (!copy.usable || !walks_account_index(state->conn, build_message_search(account_id, filter, limit))) return std::nullopt;

  std::vector<std::string> hits;
  if (auto range = copy.accounts.find(account_id); range != copy.accounts.end()) {
    // Newest first: the account's range from its end.
    for (std::size_t r = range->second.second; r-- > range->second.first && hits.size() < wanted;) {
      const Signature& sig = copy.signatures[r];
      bool covered = true;
      for (int w = 0; w < kSignatureWords; ++w) covered = covered && (sig[w] & mask[w]) == mask[w];
      if (!covered) continue;
      const Entry& e = copy.rows[r];
      if (filter.has_attachment && !(e.marks & kHasAttachments)) continue;
      const bool formed = e.marks & kWellFormed;
      bool all = true;
      for (const Term& t : terms) {
        bool any = false;
        for (int c = 0; c < kColumns && !any; ++c) {
          if (!(t.columns >> c & 1) || (e.marks & (kNullColumn << c))) continue;
          const char* text = copy.arena.data() + e.text[static_cast<std::size_t>(c)];
          if (formed && !t.needle.empty() && !contains(text, e.length[static_cast<std::size_t>(c)], t.needle)) continue;
          any = sqlite3_strlike(t.pattern.c_str(), text, 0) == 0;
        }
        if (!any) {
          all = false;
          break;
        }
      }
      if (all) hits.push_back(copy.ids[e.id]);
    }
  }

  std::vector<MessageEnvelope> out;
  out.reserve(hits.size());
  std::string sql(ENVELOPE_COLUMNS);
  sql += " INDEXED BY idx_messages_envelope_by_id WHERE id = ?1";
  for (const auto& id : hits) {
    auto st = Statement::prepare(state->conn, sql, {id});
    if (!st) return std::nullopt;
    auto found = collect_envelopes(*st);
    if (!found) return MailResult<std::vector<MessageEnvelope>>(std::unexpected(found.error()));
    for (auto& e : *found) out.push_back(std::move(e));
  }
  if (!sp->commit()) return std::nullopt;
  return MailResult<std::vector<MessageEnvelope>>(std::move(out));
}

void set_search_mirror_min_rows(std::int64_t rows) { min_rows().store(rows, std::memory_order_relaxed); }

void drop_search_mirrors() {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  r.mirrors.clear();
}

}  // namespace vyr::store
