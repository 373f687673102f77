/*
 * Wraps the SQLite C API for the mail store: opening connections, preparing one statement at a
 * time with bound parameters, reading typed columns with checks, and guards for transactions and
 * savepoints. Connection owns the sqlite3 handle and closes it on destruction or move-assignment.
 * Statement and Row work on that handle, and Row reads columns of the statement it holds. Every
 * failure becomes a storage MailError carrying SQLite's message. Transaction and Savepoint roll
 * back in their destructors unless they were committed first.
 */
#include "libs/mail-core/storage/db.hpp"
#include "libs/mail-core/storage/fts_rank.hpp"

#include <cstring>

#include <sqlite3.h>
#include <unicode/utf8.h>

namespace vyr::store {
namespace {

// How long SQLite retries a locked database before a call fails as busy.
constexpr int kBusyTimeoutMs = 5000;

// sqlite3_open_v2 leaves the handle null when it cannot allocate one, so there is no connection to
// ask for a message.
std::string errmsg(sqlite3* db) {
  return db ? std::string(sqlite3_errmsg(db)) : std::string("out of memory");
}

// Any type other than the four listed, that is SQLITE_NULL, is reported as "Null".
const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// U8_NEXT decodes one code point at i and advances i. A negative result marks an ill-formed or
// truncated sequence, so a lone "\xC3" with n=1 fails. Empty input (n=0) passes.
bool valid_utf8(const unsigned char* p, int n) {
  int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

// True when the rest of a statement text holds only white space and comments.
bool only_trivia(const char* p) {
  while (*p) {
    if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') {
      ++p;
    } else if (p[0] == '-' && p[1] == '-') {
      while (*p && *p != '\n') ++p;
    } else if (p[0] == '/' && p[1] == '*') {
      const char* e = std::strstr(p + 2, "*/");
      // An unterminated block comment is taken as trivia through to the end of the text.
      if (!e) return true;
      p = e + 2;
    } else {
      return false;
    }
  }
  return true;
}

// The Connection is built before rc is checked, so a handle that SQLite returns along with an
// error is still closed by its destructor on every error return.
MailResult<Connection> open_with(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  Connection conn(db);
  if (rc != SQLITE_OK) return std::unexpected(storage_error(errmsg(db)));
  sqlite3_extended_result_codes(db, 1);
  if (sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK) return std::unexpected(storage_error(errmsg(db)));
  return conn;
}

}  // namespace

MailError storage_error(std::string_view text) { return MailError::Storage(std::string(text)); }

MailError json_error(std::string_view message, std::size_t line, std::size_t column) {
  std::string t(message);
  if (line != 0) {
    t += " at line " + std::to_string(line) + " column " + std::to_string(column);
  }
  return MailError::Storage(std::move(t));
}

MailError json_error(const json::Error& error) { return json_error(error.message, error.line, error.column); }

// ---- Connection ----

Connection& Connection::operator=(Connection&& o) noexcept {
  // Without this self-move guard, the handle would be closed and then taken back from itself.
  if (this != &o) {
    if (db_) {
      unwatch_fts_writes(db_);
      sqlite3_close_v2(db_);
    }
    // The source is left null, so its destructor closes nothing.
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (db_) {
    unwatch_fts_writes(db_);
    sqlite3_close_v2(db_);
  }
}

MailResult<Connection> Connection::open_read_write(const std::string& path) {
  // With NOMUTEX, SQLite does not serialize calls, so one connection must not be used by two
  // threads at the same time. URI allows file: paths.
  auto conn = open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) return conn;
  if (auto r = execute_batch(*conn, "PRAGMA journal_mode=WAL;"); !r) return std::unexpected(r.error());
  if (auto r = execute_batch(*conn, "PRAGMA foreign_keys=ON;"); !r) return std::unexpected(r.error());
  // Only read-write connections are watched, but the destructor calls unwatch_fts_writes for every
  // connection.
  watch_fts_writes(*conn);
  return conn;
}

MailResult<Connection> Connection::open_read_only(const std::string& path) {
  return open_with(path, SQLITE_OPEN_READONLY);
}

// ---- Row ----

int Row::column_count() const { return sqlite3_column_count(st_); }

bool Row::is_null(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }

// Checks the index range first, then the stored type. NULL is accepted only when allow_null is
// set. The error names the column.
MailResult<void> Row::check(int i, int want, bool allow_null) const {
  if (i < 0 || i >= sqlite3_column_count(st_)) {
    return std::unexpected(storage_error("Invalid column index: " + std::to_string(i)));
  }
  int t = sqlite3_column_type(st_, i);
  if (t == want || (allow_null && t == SQLITE_NULL)) return {};
  const char* name = sqlite3_column_name(st_, i);
  return std::unexpected(storage_error(std::string("Invalid column type ") + type_name(t) + " at index: " +
                                       std::to_string(i) + ", name: " + (name ? name : "")));
}

// NULL fails the type check here. The bytes are then validated, so text that is not valid UTF-8 is
// rejected rather than passed on.
MailResult<std::string> Row::text(int i) const {
  if (auto c = check(i, SQLITE_TEXT, false); !c) return std::unexpected(c.error());
  const unsigned char* p = sqlite3_column_text(st_, i);
  int n = sqlite3_column_bytes(st_, i);
  if (!valid_utf8(p, n)) return std::unexpected(storage_error("Invalid UTF-8 text at index: " + std::to_string(i)));
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

MailResult<std::optional<std::string>> Row::opt_text(int i) const {
  if (auto c = check(i, SQLITE_TEXT, true); !c) return std::unexpected(c.error());
  if (is_null(i)) return std::optional<std::string>{};
  auto t = text(i);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

MailResult<std::int64_t> Row::i64(int i) const {
  if (auto c = check(i, SQLITE_INTEGER, false); !c) return std::unexpected(c.error());
  return static_cast<std::int64_t>(sqlite3_column_int64(st_, i));
}

MailResult<std::optional<std::int64_t>> Row::opt_i64(int i) const {
  if (auto c = check(i, SQLITE_INTEGER, true); !c) return std::unexpected(c.error());
  if (is_null(i)) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(sqlite3_column_int64(st_, i));
}

// Anything outside 0..4294967295 fails. For example, -1 and 4294967296 are errors.
MailResult<std::uint32_t> Row::u32(int i) const {
  auto v = i64(i);
  if (!v) return std::unexpected(v.error());
  if (*v < 0 || *v > 0xFFFFFFFFLL) {
    return std::unexpected(storage_error("Integer " + std::to_string(*v) + " out of range at index " + std::to_string(i)));
  }
  return static_cast<std::uint32_t>(*v);
}

// Any nonzero integer reads as true. NULL or a non-integer column fails in i64.
MailResult<bool> Row::boolean(int i) const {
  auto v = i64(i);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

MailResult<Bytes> Row::bytes(int i) const {
  if (auto c = check(i, SQLITE_BLOB, false); !c) return std::unexpected(c.error());
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_, i));
  int n = sqlite3_column_bytes(st_, i);
  // SQLite gives a null pointer for a zero-length blob, which becomes empty Bytes.
  return p ? Bytes(p, p + n) : Bytes{};
}

MailResult<std::optional<Bytes>> Row::opt_bytes(int i) const {
  if (auto c = check(i, SQLITE_BLOB, true); !c) return std::unexpected(c.error());
  if (is_null(i)) return std::optional<Bytes>{};
  auto b = bytes(i);
  if (!b) return std::unexpected(b.error());
  return std::optional<Bytes>(std::move(*b));
}

MailResult<double> Row::real(int i) const {
  // An INTEGER column is accepted and widened, so 3 gives 3.0. The range is checked before the
  // type is read. Every other type goes through check.
  if (i >= 0 && i < sqlite3_column_count(st_) && sqlite3_column_type(st_, i) == SQLITE_INTEGER) {
    return static_cast<double>(sqlite3_column_int64(st_, i));
  }
  if (auto c = check(i, SQLITE_FLOAT, false); !c) return std::unexpected(c.error());
  return sqlite3_column_double(st_, i);
}

// ---- Statement ----

Statement::~Statement() {
  if (st_) {
    sqlite3_reset(st_);
    sqlite3_finalize(st_);
  }
}

MailResult<Statement> Statement::prepare(Connection& conn, std::string_view sql, Params params) {
  return prepare(conn, sql, std::span<const Param>(params.begin(), params.size()));
}

// sqlite3_prepare_v2 compiles only the first statement and sets tail after it. "SELECT 1; -- x"
// passes, while "SELECT 1; SELECT 2" fails.
MailResult<Statement> Statement::prepare(Connection& conn, std::string_view sql, std::span<const Param> params) {
  sqlite3* db = conn.handle();
  if (!db) return std::unexpected(storage_error("connection is closed"));
  Statement s;
  s.db_ = db;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s.st_, &tail);
  if (rc != SQLITE_OK) return std::unexpected(storage_error(errmsg(db)));
  // Empty or comment-only SQL returns SQLITE_OK with no statement.
  if (!s.st_) return std::unexpected(storage_error("statement text holds no statement"));
  if (tail && tail < sql.data() + sql.size()) {
    // Copied because the string_view need not be NUL-terminated, and only_trivia reads up to a
    // NUL.
    std::string rest(tail, sql.data() + sql.size());
    if (!only_trivia(rest.c_str())) {
      return std::unexpected(storage_error("Multiple statements provided"));
    }
  }
  if (auto bound = s.bind(params); !bound) return std::unexpected(bound.error());
  return s;
}

MailResult<void> Statement::bind(std::span<const Param> params) {
  // The count must match exactly. Parameters are bound in order starting at SQLite index 1.
  int expected = sqlite3_bind_parameter_count(st_);
  if (static_cast<std::size_t>(expected) != params.size()) {
    return std::unexpected(storage_error("Wrong number of parameters passed to query. Got " +
                                         std::to_string(params.size()) + ", needed " + std::to_string(expected)));
  }
  int idx = 1;
  int rc = SQLITE_OK;
  for (const Param& p : params) {
    switch (p.kind()) {
      case Param::Kind::Null: rc = sqlite3_bind_null(st_, idx); break;
      case Param::Kind::Int: rc = sqlite3_bind_int64(st_, idx, p.integer()); break;
      case Param::Kind::Text:
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the Param need not outlive the
        // statement.
        rc = sqlite3_bind_text64(st_, idx, p.text().data(), p.text().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      case Param::Kind::Blob:
        // An empty blob is bound as zeroblob(0) so that it is stored as a zero-length BLOB. A null
        // data pointer would bind NULL instead.
        if (p.blob().empty()) rc = sqlite3_bind_zeroblob(st_, idx, 0);
        else rc = sqlite3_bind_blob64(st_, idx, p.blob().data(), p.blob().size(), SQLITE_TRANSIENT);
        break;
    }
    if (rc != SQLITE_OK) return std::unexpected(storage_error(errmsg(db_)));
    ++idx;
  }
  return {};
}

MailResult<void> Statement::rebind(Params params) {
  // Resetting lets the statement run again from its first row. The new values overwrite the old
  // bindings.
  sqlite3_reset(st_);
  return bind(std::span<const Param>(params.begin(), params.size()));
}

MailResult<bool> Statement::step() {
  // Codes other than ROW and DONE, such as busy after the timeout, become errors.
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(storage_error(errmsg(db_)));
}

MailResult<std::int64_t> execute(Connection& conn, std::string_view sql, Params params) {
  return execute(conn, sql, std::span<const Param>(params.begin(), params.size()));
}

// Steps until done and discards any rows. sqlite3_changes64 counts rows changed by the
// connection's most recent INSERT, UPDATE or DELETE, so a SELECT reports an earlier statement's
// count.
MailResult<std::int64_t> execute(Connection& conn, std::string_view sql, std::span<const Param> params) {
  auto st = Statement::prepare(conn, sql, params);
  if (!st) return std::unexpected(st.error());
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  return static_cast<std::int64_t>(sqlite3_changes64(conn.handle()));
}

MailResult<void> execute_batch(Connection& conn, std::string_view sql) {
  if (!conn.handle()) return std::unexpected(storage_error("connection is closed"));
  std::string text(sql);
  char* err = nullptr;
  // sqlite3_exec runs every statement in the text and takes no parameters. err is allocated by
  // SQLite and freed below.
  int rc = sqlite3_exec(conn.handle(), text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : errmsg(conn.handle());
    sqlite3_free(err);
    return std::unexpected(storage_error(msg));
  }
  return {};
}

// ---- Transactions ----

MailResult<Transaction> Transaction::begin(Connection& conn, Mode mode) {
  // Any mode other than Immediate or Exclusive starts a deferred transaction.
  const char* sql = mode == Mode::Immediate ? "BEGIN IMMEDIATE" : mode == Mode::Exclusive ? "BEGIN EXCLUSIVE" : "BEGIN DEFERRED";
  if (auto r = execute_batch(conn, sql); !r) return std::unexpected(r.error());
  return Transaction(&conn);
}

Transaction::~Transaction() {
  // Rolls back only while a transaction is still open. A commit that failed keeps conn_ set, so
  // the rollback happens here.
  if (conn_ && conn_->handle() && !sqlite3_get_autocommit(conn_->handle())) {
    sqlite3_exec(conn_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

MailResult<void> commit_tx(Transaction& tx) {
  if (!tx.conn_) return std::unexpected(storage_error("transaction already finished"));
  auto r = execute_batch(*tx.conn_, "COMMIT");
  if (!r) return r;  // the guard rolls back when dropped
  tx.conn_ = nullptr;
  return {};
}

MailResult<Savepoint> Savepoint::begin(Connection& conn) {
  // Every savepoint shares this name, and ROLLBACK TO and RELEASE act on the most recent one with
  // it.
  if (auto r = execute_batch(conn, "SAVEPOINT vyr_sp"); !r) return std::unexpected(r.error());
  return Savepoint(&conn);
}

Savepoint::~Savepoint() {
  if (conn_ && conn_->handle()) {
    // ROLLBACK TO undoes the changes but keeps the savepoint open, and RELEASE then ends it. Both
    // are needed.
    sqlite3_exec(conn_->handle(), "ROLLBACK TO vyr_sp; RELEASE vyr_sp", nullptr, nullptr, nullptr);
  }
}

MailResult<void> Savepoint::commit() {
  if (!conn_) return std::unexpected(storage_error("savepoint already finished"));
  auto r = execute_batch(*conn_, "RELEASE vyr_sp");
  if (!r) return r;
  conn_ = nullptr;
  return {};
}

MailResult<std::optional<Savepoint>> begin_read_snapshot(Connection& conn) {
  // Inside an open transaction, reads already share one snapshot, so nothing is started and an
  // empty optional is returned. A closed connection also gets an empty optional.
  if (!conn.handle() || !sqlite3_get_autocommit(conn.handle())) return std::optional<Savepoint>();
  auto sp = Savepoint::begin(conn);
  if (!sp) return std::unexpected(sp.error());
  return std::optional<Savepoint>(std::move(*sp));
}

MailResult<void> finish_read_snapshot(std::optional<Savepoint>& snapshot) {
  // An empty snapshot has nothing to release.
  if (!snapshot) return {};
  return snapshot->commit();
}

// ---- WAL ----

std::string database_path(Connection& conn) {
  // Returns "" when SQLite gives no file name.
  const char* p = sqlite3_db_filename(conn.handle(), "main");
  return p ? std::string(p) : std::string();
}

bool set_wal_autocheckpoint(Connection& conn, int pages) {
  return sqlite3_wal_autocheckpoint(conn.handle(), pages) == SQLITE_OK;
}

bool set_page_cache_kib(Connection& conn, int kib) {
  const std::string sql = "PRAGMA cache_size=-" + std::to_string(kib) + ";";
  return sqlite3_exec(conn.handle(), sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

void checkpoint_wal_passive(const std::string& path) {
  if (path.empty()) return;
  sqlite3* db = nullptr;
  // Uses its own short-lived connection. A passive checkpoint copies what it can without waiting
  // on readers or writers, and every result is ignored.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    (void)sqlite3_exec(db, "PRAGMA journal_mode", nullptr, nullptr, nullptr);  // opens the file and its WAL
    (void)sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  // Runs even when the open failed, since SQLite may still return a handle. Closing a null handle
  // does nothing.
  sqlite3_close(db);
}

}  // namespace vyr::store
