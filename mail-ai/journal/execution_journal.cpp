/*
 * Keeps a durable SQLite journal of dispatched requests and their outcomes, one fact per
 * principal, resource and reference. It also holds an installation identifier. Every public method
 * takes the connection lock first and fails, or returns none, when the lock comes back marked.
 * Each write runs inside one BEGIN IMMEDIATE transaction: the stored fact is read, checked_write
 * compares it with the incoming record, and the result is upserted. A dispatch is refused when its
 * fact already exists, unless it is a permitted retry, and an outcome is refused before its
 * dispatch. Dispatches commit with full sync and outcomes with normal sync.
 */
#include "mail-ai/journal/execution_journal.hpp"

#include <sqlite3.h>

#include "libs/common/uuid.hpp"
#include "mail-ai/journal/private_database.hpp"

namespace vyr::ai {

// Runs on every open, and each CREATE uses IF NOT EXISTS, so reopening an existing journal keeps
// its rows. The facts table's primary key is the same triple that get_fact and kUpsert key on.
const std::string_view kJournalSchema =
    "PRAGMA journal_mode=WAL;\n"
    "          CREATE TABLE IF NOT EXISTS ai_execution_facts (\n"
    "           principal TEXT NOT NULL, resource TEXT NOT NULL, reference TEXT NOT NULL, record TEXT NOT NULL,\n"
    "           PRIMARY KEY(principal,resource,reference));\n"
    "          CREATE TABLE IF NOT EXISTS ai_execution_meta (key TEXT PRIMARY KEY,value TEXT NOT NULL);\n"
    "          CREATE TABLE IF NOT EXISTS ai_pending_drafts (id TEXT PRIMARY KEY, principal TEXT NOT NULL, record TEXT NOT NULL);";

namespace {

// A new key inserts a row. An existing key replaces only the record text, so the row keeps its
// rowid and with it its place in list's ordering.
constexpr std::string_view kUpsert =
    "INSERT INTO ai_execution_facts VALUES (?1,?2,?3,?4)\n"
    "          ON CONFLICT(principal,resource,reference) DO UPDATE SET record=excluded.record";

std::string err(const MailError& e) { return storage_text(e); }

// The stored fact under its key: absent, the record, or a failure (SQLite's or the reader's text).
std::expected<std::optional<FactRecord>, std::string> get_fact(store::Connection& conn, std::string_view principal,
                                                               std::string_view resource, std::string_view reference) {
  auto st = store::Statement::prepare(
      conn, "SELECT record FROM ai_execution_facts WHERE principal=?1 AND resource=?2 AND reference=?3",
      {principal, resource, reference});
  if (!st) return std::unexpected(err(st.error()));
  auto more = st->step();
  if (!more) return std::unexpected(err(more.error()));
  // No row gives an empty optional, which callers can tell apart from a failure.
  if (!*more) return std::optional<FactRecord>();
  auto text = st->row().text(0);
  if (!text) return std::unexpected(err(text.error()));
  // A stored record that fails to parse is reported as a failure, so a corrupt row is never
  // mistaken for an absent one.
  auto f = FactRecord::from_stored(*text);
  if (!f) return std::unexpected(std::move(f.error()));
  return std::optional<FactRecord>(std::move(*f));
}

// Runs a write under an open transaction; everything not committed is rolled back.
class WriteTransaction {
 public:
  explicit WriteTransaction(store::Connection& conn) : conn_(conn) {}
  // Rolls back only when begin succeeded, commit did not, and SQLite still has a transaction open.
  // So any early return between begin and commit discards the partial write.
  ~WriteTransaction() {
    if (open_ && !sqlite3_get_autocommit(conn_.handle())) sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  std::expected<void, std::string> begin() {
    // IMMEDIATE: the file's write lock is taken here, waiting up to the busy time-out, so the read
    // that follows can never be outdated by the other connection's commit (which would fail the
    // write at once in write-ahead-log mode).
    if (auto r = store::execute_batch(conn_, "BEGIN IMMEDIATE"); !r) return std::unexpected(err(r.error()));
    open_ = true;
    return {};
  }
  std::expected<void, std::string> commit() {
    if (auto r = store::execute_batch(conn_, "COMMIT"); !r) return std::unexpected(err(r.error()));
    // Cleared after commit so the destructor leaves the connection alone.
    open_ = false;
    return {};
  }

 private:
  store::Connection& conn_;
  bool open_ = false;
};

// Stores the record's to_stored_json text under its principal, resource and request_ref. The
// caller's transaction keeps this write atomic with the check that preceded it.
std::expected<void, std::string> write_fact(store::Connection& conn, const FactRecord& f) {
  std::string text = f.to_stored_json();
  if (auto r = store::execute(conn, kUpsert, {f.principal, f.resource, f.request_ref, text}); !r) {
    return std::unexpected(err(r.error()));
  }
  return {};
}

}  // namespace

std::expected<std::shared_ptr<ExecutionJournal>, std::string> ExecutionJournal::open(const std::filesystem::path& path,
                                                                                    Entropy& entropy) {
  auto conn = open_private_database(path);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // The busy time-out is set before the schema runs, so a lock held by another connection is
  // waited for rather than failing at once.
  if (sqlite3_busy_timeout(conn->handle(), kPrivateBusyTimeoutMs) != SQLITE_OK) {
    return std::unexpected(std::string(sqlite3_errmsg(conn->handle())));
  }
  if (auto r = store::execute_batch(*conn, kJournalSchema); !r) return std::unexpected(err(r.error()));
  return std::make_shared<ExecutionJournal>(std::move(*conn), entropy);
}

std::expected<std::shared_ptr<ExecutionJournal>, std::string> ExecutionJournal::open(
    const std::filesystem::path& directory, std::string_view name, Entropy& entropy) {
  // Convenience form that opens directory/name.
  return open(directory / std::string(name), entropy);
}

// Draws a fresh UUID on every call, but INSERT OR IGNORE keeps only the first one stored, and the
// select then reads that one. Every call therefore returns the same identifier. Still, an entropy
// failure fails the call even when an identifier already exists.
std::expected<std::string, std::string> ExecutionJournal::installation_id() {
  auto [conn, marked] = conn_.lock();
  if (marked) return std::unexpected(std::string("journal lock"));
  auto fresh = new_uuid_v4(*entropy_);
  if (!fresh) return std::unexpected(fresh.error().message());
  if (auto r = store::execute(*conn, "INSERT OR IGNORE INTO ai_execution_meta VALUES ('installation_id',?1)", {*fresh}); !r) {
    return std::unexpected(err(r.error()));
  }
  auto id = store::query_one<std::string>(*conn, "SELECT value FROM ai_execution_meta WHERE key='installation_id'", {},
                                          [](const store::Row& row) { return row.text(0); });
  if (!id) return std::unexpected(err(id.error()));
  return *id;
}

namespace {

// The record a dispatch or an outcome writes, checked against the stored fact; otherwise why it is
// refused (nothing is written for it), or a read failure (`failed` set).
std::expected<FactRecord, std::string> checked_write(store::Connection& conn, FactRecord record, bool dispatch,
                                                     bool& failed) {
  auto existing = get_fact(conn, record.principal, record.resource, record.request_ref);
  if (!existing) {
    failed = true;
    return std::unexpected(std::move(existing.error()));
  }
  FactRecord to_write;
  if (dispatch) {
    // Checked on every dispatch, retries included. Reference, principal and resource must be
    // nonempty, and the epoch must be nonzero.
    if (record.request_ref.empty() || record.principal.empty() || record.resource.empty() || record.epoch == 0) {
      return std::unexpected(std::string("invalid dispatch identity"));
    }
    if (!*existing) {
      to_write = std::move(record);
    } else {
      const FactRecord& old = **existing;
      // The UINT64_MAX guard keeps old.attempt + 1 from wrapping to 0. For example, a stored
      // attempt 2 admits only attempt 3.
      const bool next_attempt = old.attempt != UINT64_MAX && record.attempt == old.attempt + 1;
      // A local send the mail server refused before taking the message may go out again as its
      // next attempt, also with edited text (nothing of the first one was delivered).
      const bool failed_local_send =
          next_attempt && old.kind == "smtp" && record.kind == "smtp" && old.state == FactState::Failed;
      // Session and environment must always match the stored dispatch. The request hash may differ
      // only for a failed local send's next attempt.
      if (old.session_id != record.session_id || (old.request_hash != record.request_hash && !failed_local_send) ||
          old.environment != record.environment) {
        return std::unexpected(std::string("request ownership or content mismatch"));
      }
      // The permitted later dispatches: the next attempt of a model request refused with 401, the
      // next claim of background work whose earlier claim was booked failed, and that of a failed
      // local send.
      bool retry = next_attempt && ((old.kind == "model" && old.state == FactState::ResponseReceived &&
                                     old.http_status == 401) ||
                                    (old.kind == "background" && record.kind == "background" &&
                                     old.state == FactState::Failed) ||
                                    failed_local_send);
      // Any other repeat, including the same attempt sent again, is refused.
      if (!retry) return std::unexpected(std::string("request already dispatched; query its facts, do not replay"));
      to_write = std::move(record);
    }
  } else {
    // An outcome needs a stored dispatch; otherwise it is refused.
    if (!*existing) return std::unexpected(std::string("cannot record outcome before durable dispatch"));
    const FactRecord& old = **existing;
    // Every identity field must equal the stored dispatch; only the attempt number may differ.
    if (old.principal != record.principal || old.resource != record.resource || old.environment != record.environment ||
        old.epoch != record.epoch || old.kind != record.kind || old.operation != record.operation ||
        old.session_id != record.session_id || old.request_hash != record.request_hash ||
        old.request_ref != record.request_ref) {
      return std::unexpected(std::string("immutable dispatch ownership changed"));
    }
    // Equal or later attempts are accepted. With a stored attempt 3, outcomes for attempt 3 or 4
    // merge, and attempt 2 is refused.
    if (record.attempt < old.attempt) return std::unexpected(std::string("stale dispatch attempt"));
    to_write = FactRecord::merge_outcome(old, std::move(record));
  }
  return to_write;
}

// A dispatch reaches the disk before its request may leave the machine. An outcome need not: lost to
// a power failure, its fact stays "dispatched", which never lets the effect happen twice, and the
// next dispatch's sync writes it out with its own.
void set_write_durability(store::Connection& conn, bool dispatch) {
  (void)store::execute_batch(conn, dispatch ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
}

}  // namespace

std::expected<void, std::string> ExecutionJournal::upsert_fact(FactRecord record, bool dispatch) {
  auto [conn, marked] = conn_.lock();
  if (marked) return std::unexpected(std::string("journal lock"));
  // Set on each call because dispatches and outcomes share one connection; the commit below syncs
  // according to this mode.
  set_write_durability(*conn, dispatch);
  WriteTransaction tx(*conn);
  if (auto r = tx.begin(); !r) return r;
  bool failed = false;
  auto to_write = checked_write(*conn, std::move(record), dispatch, failed);
  // On a refusal or read failure, the transaction's destructor rolls back, leaving nothing
  // written.
  if (!to_write) return std::unexpected(std::move(to_write.error()));
  if (auto r = write_fact(*conn, *to_write); !r) return r;
  return tx.commit();
}

// Checks and writes each record inside one transaction and returns one result per input, in order.
// A refused record gets its reason and the rest go on. A failure to begin, read, write or commit
// turns every result into that error, and the batch is rolled back.
std::vector<std::expected<void, std::string>> ExecutionJournal::upsert_facts(std::vector<FactRecord> records,
                                                                             bool dispatch) {
  // Moving records out of the vector leaves its size unchanged, so all() still yields one result
  // per input.
  auto all = [&](std::string text) {
    return std::vector<std::expected<void, std::string>>(records.size(), std::unexpected(text));
  };
  auto [conn, marked] = conn_.lock();
  if (marked) return all("journal lock");
  set_write_durability(*conn, dispatch);
  WriteTransaction tx(*conn);
  if (auto r = tx.begin(); !r) return all(r.error());
  std::vector<std::expected<void, std::string>> out;
  for (auto& record : records) {
    bool failed = false;
    // Each record reads the writes of earlier records in the same transaction. So the second of
    // two dispatches with the same key in one batch is refused.
    auto to_write = checked_write(*conn, std::move(record), dispatch, failed);
    // failed marks a storage error rather than a refusal, and a storage error fails the whole
    // batch.
    if (failed) return all(to_write.error());
    if (!to_write) {
      out.push_back(std::unexpected(std::move(to_write.error())));
      continue;
    }
    if (auto r = write_fact(*conn, *to_write); !r) return all(r.error());
    out.emplace_back();
  }
  if (auto r = tx.commit(); !r) return all(r.error());
  return out;
}

std::vector<std::expected<void, std::string>> ExecutionJournal::begin_dispatches(std::vector<FactRecord> records) {
  return upsert_facts(std::move(records), true);
}

std::vector<std::expected<void, std::string>> ExecutionJournal::record_outcomes(std::vector<FactRecord> records) {
  return upsert_facts(std::move(records), false);
}

std::expected<void, std::string> ExecutionJournal::begin_dispatch(FactRecord record) {
  return upsert_fact(std::move(record), true);
}

std::expected<void, std::string> ExecutionJournal::record_outcome(FactRecord record) {
  return upsert_fact(std::move(record), false);
}

// A marked lock, a read failure and a missing fact all come back as none. find tells these cases
// apart.
std::optional<FactRecord> ExecutionJournal::get(std::string_view principal, std::string_view resource,
                                                std::string_view reference) {
  auto [conn, marked] = conn_.lock();
  if (marked) return std::nullopt;
  auto f = get_fact(*conn, principal, resource, reference);
  if (!f) return std::nullopt;
  return std::move(*f);
}

std::expected<std::optional<FactRecord>, std::string> ExecutionJournal::find(std::string_view principal,
                                                                             std::string_view resource,
                                                                             std::string_view reference) {
  auto [conn, marked] = conn_.lock();
  if (marked) return std::unexpected(std::string("journal lock"));
  return get_fact(*conn, principal, resource, reference);
}

std::expected<std::vector<FactRecord>, std::string> ExecutionJournal::list(std::string_view principal,
                                                                           std::string_view resource) {
  auto [conn, marked] = conn_.lock();
  if (marked) return std::unexpected(std::string("journal lock"));
  // An empty resource matches every resource of the principal. Rows come back in rowid order, and
  // a single unparsable row fails the whole list.
  auto st = store::Statement::prepare(
      *conn, "SELECT record FROM ai_execution_facts WHERE principal=?1 AND (?2='' OR resource=?2) ORDER BY rowid",
      {principal, resource});
  if (!st) return std::unexpected(err(st.error()));
  std::vector<FactRecord> out;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(err(more.error()));
    if (!*more) return out;
    auto text = st->row().text(0);
    if (!text) return std::unexpected(err(text.error()));
    auto f = FactRecord::from_stored(*text);
    if (!f) return std::unexpected(std::move(f.error()));
    out.push_back(std::move(*f));
  }
}

// Replaces only the fact's reconciliation, without the dispatch or outcome checks and without
// setting durability, and requires the fact to exist. The read and the write share one immediate
// transaction, so no other commit can land between them.
std::expected<void, std::string> ExecutionJournal::record_reconciliation(std::string_view principal,
                                                                         std::string_view resource,
                                                                         std::string_view reference,
                                                                         json::Value reconciliation) {
  auto [conn, marked] = conn_.lock();
  if (marked) return std::unexpected(std::string("journal lock"));
  WriteTransaction tx(*conn);
  if (auto r = tx.begin(); !r) return r;
  auto existing = get_fact(*conn, principal, resource, reference);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (!*existing) return std::unexpected(std::string("cannot record outcome before durable dispatch"));
  FactRecord f = std::move(**existing);
  f.reconciliation = std::move(reconciliation);
  if (auto r = write_fact(*conn, f); !r) return r;
  return tx.commit();
}

}  // namespace vyr::ai
