// The store access layer: connections to the SQLite store, one-statement execution with bound
// parameters, column conversions, row collections and transactions.
//
// Every store operation is a free function taking a borrowed `Connection&` first and returning
// `MailResult<T>`. Statements are prepared per call (no cache); the number of bound parameters must
// equal the statement's highest ?N; every SQLite failure becomes MailError::Storage via storage_error.
// Operations take no lock: the caller serialises the use of its connection.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/common/json.hpp"
#include "libs/common/try.hpp"
#include "libs/mail-core/error/mail_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vyr::store {

using Bytes = std::vector<std::uint8_t>;

// Any failure of the SQLite layer as MailError::Storage with its display text.
MailError storage_error(std::string_view text);
// A JSON failure as MailError::Storage: "<message> at line L column C", or the message alone.
MailError json_error(const json::Error& error);
MailError json_error(std::string_view message, std::size_t line = 0, std::size_t column = 0);

// One owned SQLite connection.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* handle() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

  // The store's read-write connection: creates the file, URI names, no per-connection mutex
  // (the caller serialises), busy time-out 5000 ms, then journal_mode=WAL and foreign_keys=ON.
  static MailResult<Connection> open_read_write(const std::string& path);
  // A further connection for one call: read-only, file must exist, default threading mode,
  // busy time-out 5000 ms, no pragma.
  static MailResult<Connection> open_read_only(const std::string& path);

 private:
  sqlite3* db_ = nullptr;
};

// A bound parameter value.
struct Null {};
class Param {
 public:
  enum class Kind : std::uint8_t { Null, Text, Int, Blob };
  Param(Null) {}
  Param(std::nullopt_t) {}
  Param(const char* s) : kind_(Kind::Text), text_(s) {}
  Param(std::string_view s) : kind_(Kind::Text), text_(s) {}
  Param(const std::string& s) : kind_(Kind::Text), text_(s) {}
  Param(const std::optional<std::string>& s) {
    if (s) { kind_ = Kind::Text; text_ = *s; }
  }
  Param(const std::optional<std::string_view>& s) {
    if (s) { kind_ = Kind::Text; text_ = *s; }
  }
  Param(bool b) : kind_(Kind::Int), int_(b ? 1 : 0) {}
  Param(int v) : kind_(Kind::Int), int_(v) {}
  Param(long v) : kind_(Kind::Int), int_(v) {}
  Param(long long v) : kind_(Kind::Int), int_(v) {}
  Param(unsigned v) : kind_(Kind::Int), int_(v) {}
  Param(unsigned long v) : kind_(Kind::Int), int_(static_cast<std::int64_t>(v)) {}
  Param(unsigned long long v) : kind_(Kind::Int), int_(static_cast<std::int64_t>(v)) {}
  Param(std::optional<std::int64_t> v) {
    if (v) { kind_ = Kind::Int; int_ = *v; }
  }
  Param(std::span<const std::uint8_t> b) : kind_(Kind::Blob), blob_(b) {}
  Param(const Bytes& b) : kind_(Kind::Blob), blob_(b) {}

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  std::int64_t integer() const { return int_; }
  std::span<const std::uint8_t> blob() const { return blob_; }

 private:
  Kind kind_ = Kind::Null;
  std::string_view text_;
  std::int64_t int_ = 0;
  std::span<const std::uint8_t> blob_;
};
using Params = std::initializer_list<Param>;

// A row of a running statement, read by column position with the store's conversions.
class Row {
 public:
  explicit Row(sqlite3_stmt* st) : st_(st) {}
  int column_count() const;
  bool is_null(int i) const;
  MailResult<std::string> text(int i) const;                    // TEXT, valid UTF-8
  MailResult<std::optional<std::string>> opt_text(int i) const; // NULL or TEXT
  MailResult<std::uint32_t> u32(int i) const;                   // INTEGER in 0..4294967295
  MailResult<std::int64_t> i64(int i) const;                    // INTEGER
  MailResult<std::optional<std::int64_t>> opt_i64(int i) const; // NULL or INTEGER
  MailResult<bool> boolean(int i) const;                        // INTEGER, non-zero true
  MailResult<Bytes> bytes(int i) const;                         // BLOB
  MailResult<std::optional<Bytes>> opt_bytes(int i) const;      // NULL or BLOB
  MailResult<double> real(int i) const;                         // REAL or INTEGER

 private:
  MailResult<void> check(int i, int want_type, bool allow_null) const;
  sqlite3_stmt* st_;
};

// A prepared statement (RAII: reset and finalised on every path).
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept : st_(std::exchange(o.st_, nullptr)), db_(o.db_) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Prepares exactly one statement and binds the parameters (count checked against the highest ?N).
  static MailResult<Statement> prepare(Connection& conn, std::string_view sql, Params params = {});
  static MailResult<Statement> prepare(Connection& conn, std::string_view sql, std::span<const Param> params);

  // Runs the statement again from the start with other parameters (the same count), without
  // preparing it again.
  MailResult<void> rebind(Params params);

  // Steps once: true with a row available, false when done.
  MailResult<bool> step();
  Row row() const { return Row(st_); }
  // The SQLite statement, for scans that read many rows' columns without the row conversions.
  sqlite3_stmt* handle() const { return st_; }

 private:
  MailResult<void> bind(std::span<const Param> params);

  sqlite3_stmt* st_ = nullptr;
  sqlite3* db_ = nullptr;
};

// Runs a statement to its end; returns the number of rows it changed.
MailResult<std::int64_t> execute(Connection& conn, std::string_view sql, Params params = {});
MailResult<std::int64_t> execute(Connection& conn, std::string_view sql, std::span<const Param> params);
// Runs a batch of statements (no parameters), e.g. schema text.
MailResult<void> execute_batch(Connection& conn, std::string_view sql);

template <class T>
using RowReader = std::function<MailResult<T>(const Row&)>;

// All-or-nothing collection: the first row that fails to convert fails the call.
template <class T, class F>
MailResult<std::vector<T>> collect_all(Statement& st, F&& read) {
  std::vector<T> out;
  for (;;) {
    auto more = st.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto v = read(st.row());
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

template <class T, class F>
MailResult<std::vector<T>> query_all(Connection& conn, std::string_view sql, Params params, F&& read) {
  auto st = Statement::prepare(conn, sql, params);
  if (!st) return std::unexpected(st.error());
  return collect_all<T>(*st, std::forward<F>(read));
}

// Skipping collection: rows that fail to convert are left out; a failing step ends the rows.
template <class T, class F>
void collect_skipping(Statement& st, F&& read, std::vector<T>& out) {
  for (;;) {
    auto more = st.step();
    if (!more || !*more) return;
    auto v = read(st.row());
    if (v) out.push_back(std::move(*v));
  }
}

// Optional single row: no row gives nullopt.
template <class T, class F>
MailResult<std::optional<T>> query_optional(Connection& conn, std::string_view sql, Params params, F&& read) {
  auto st = Statement::prepare(conn, sql, params);
  if (!st) return std::unexpected(st.error());
  auto more = st->step();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::optional<T>{};
  auto v = read(st->row());
  if (!v) return std::unexpected(v.error());
  return std::optional<T>(std::move(*v));
}

// Required single row: no row fails with "Query returned no rows".
template <class T, class F>
MailResult<T> query_one(Connection& conn, std::string_view sql, Params params, F&& read) {
  auto r = query_optional<T>(conn, sql, params, std::forward<F>(read));
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::unexpected(storage_error("Query returned no rows"));
  return std::move(**r);
}

// Transaction guard: BEGIN (DEFERRED by default) on creation, ROLLBACK when dropped uncommitted.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate, Exclusive };
  static MailResult<Transaction> begin(Connection& conn, Mode mode = Mode::Deferred);
  Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Connection& connection() const { return *conn_; }

 private:
  friend MailResult<void> commit_tx(Transaction& tx);
  explicit Transaction(Connection* c) : conn_(c) {}
  Connection* conn_ = nullptr;
};

// Savepoint guard: nests inside an open transaction, or acts as a deferred transaction outside
// one. RELEASE on commit(); ROLLBACK TO + RELEASE when dropped uncommitted.
class Savepoint {
 public:
  static MailResult<Savepoint> begin(Connection& conn);
  Savepoint(Savepoint&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Savepoint& operator=(Savepoint&&) = delete;
  ~Savepoint();
  MailResult<void> commit();

 private:
  explicit Savepoint(Connection* c) : conn_(c) {}
  Connection* conn_ = nullptr;
};

// One read snapshot for several statements: a savepoint when the connection is outside any
// transaction, none inside one (its statements already share a snapshot there, and a savepoint
// would have FTS5 write out its pending terms). Finish with finish_read_snapshot.
MailResult<std::optional<Savepoint>> begin_read_snapshot(Connection& conn);
MailResult<void> finish_read_snapshot(std::optional<Savepoint>& snapshot);

// Executes COMMIT and releases the guard; a failing COMMIT gives Storage and the guard rolls back.
MailResult<void> commit_tx(Transaction& tx);

// The file of the connection's main database; empty for an in-memory or temporary store.
std::string database_path(Connection& conn);
// Sets the WAL size in pages at which a commit checkpoints by itself (0: never); false when
// SQLite refuses.
bool set_wal_autocheckpoint(Connection& conn, int pages);
// SQLite's own automatic checkpoint threshold in pages.
inline constexpr int kDefaultWalAutocheckpoint = 1000;
// Sets the connection's page cache to `kib` KiB; pages beyond it are released at once. False when
// SQLite refuses.
bool set_page_cache_kib(Connection& conn, int kib);
// The store connection's page cache (see open_store), and the smaller one it keeps while a bulk
// download writes mostly new pages that are not read again soon.
inline constexpr int kStorePageCacheKib = 65536;
inline constexpr int kBulkWritePageCacheKib = 16384;
// Copies committed WAL pages of the store at `path` into the database from a connection of its
// own, so that the store's connection is not held for it. Passive: waits for no reader or
// writer. Failures are left to a later checkpoint.
void checkpoint_wal_passive(const std::string& path);

}  // namespace vyr::store
