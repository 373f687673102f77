#include "libs/mail-core/storage/schema.hpp"

#include <algorithm>
#include <array>

namespace vyr::store {
namespace {

constexpr std::string_view kStep0 = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  id TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  email TEXT NOT NULL,
  imap_host TEXT NOT NULL,
  imap_port INTEGER NOT NULL,
  imap_tls TEXT NOT NULL,
  smtp_host TEXT NOT NULL,
  smtp_port INTEGER NOT NULL,
  smtp_tls TEXT NOT NULL,
  auth_method TEXT NOT NULL,
  color_index INTEGER NOT NULL DEFAULT 0,
  signature TEXT,
  disabled INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS folders (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  path TEXT NOT NULL,
  special_use TEXT,
  uid_validity INTEGER NOT NULL DEFAULT 0,
  last_seen_uid INTEGER NOT NULL DEFAULT 0,
  unread_count INTEGER NOT NULL DEFAULT 0,
  total_count INTEGER NOT NULL DEFAULT 0,
  subscribed INTEGER NOT NULL DEFAULT 1,
  UNIQUE(account_id, path)
);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  folder_id TEXT NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  uid INTEGER NOT NULL,
  message_id TEXT,
  subject TEXT NOT NULL DEFAULT '',
  from_name TEXT NOT NULL DEFAULT '',
  from_addr TEXT NOT NULL DEFAULT '',
  date TEXT,
  seen INTEGER NOT NULL DEFAULT 0,
  flagged INTEGER NOT NULL DEFAULT 0,
  deleted INTEGER NOT NULL DEFAULT 0,
  draft INTEGER NOT NULL DEFAULT 0,
  size INTEGER NOT NULL DEFAULT 0,
  has_attachments INTEGER NOT NULL DEFAULT 0,
  preview TEXT NOT NULL DEFAULT '',
  raw BLOB,
  UNIQUE(account_id, folder_id, uid)
);
CREATE TABLE IF NOT EXISTS message_bodies (
  message_pk TEXT PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  text_body TEXT,
  html_body TEXT,
  truncated INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS attachments (
  id TEXT PRIMARY KEY,
  message_pk TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  filename TEXT NOT NULL,
  mime TEXT NOT NULL,
  size INTEGER NOT NULL DEFAULT 0,
  cid TEXT,
  path TEXT,
  dangerous INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS pending_ops (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  uid INTEGER NOT NULL,
  folder_id TEXT NOT NULL,
  payload TEXT,
  retries INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE VIRTUAL TABLE IF NOT EXISTS fts USING fts5(
  subject, from_addr, to_addr, body, preview,
  content=''
);
)sql";

constexpr std::string_view kStep1 = "ALTER TABLE accounts ADD COLUMN oauth_client_id TEXT;";

constexpr std::string_view kStep2 = R"sql(
CREATE TABLE IF NOT EXISTS message_labels (
  message_pk TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  label TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'user',
  at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (message_pk, label)
);
CREATE TABLE IF NOT EXISTS label_rules (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL DEFAULT '',
  match_kind TEXT NOT NULL,
  match_value TEXT NOT NULL,
  label TEXT NOT NULL,
  builtin INTEGER NOT NULL DEFAULT 0,
  hits INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL DEFAULT 0,
  UNIQUE (account_id, match_kind, match_value)
);
CREATE TABLE IF NOT EXISTS label_corrections (
  message_pk TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  from_addr TEXT NOT NULL,
  old_label TEXT NOT NULL DEFAULT '',
  new_label TEXT NOT NULL,
  at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (message_pk, new_label)
);
CREATE TABLE IF NOT EXISTS unsubscribe_headers (
  message_pk TEXT PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  mailto TEXT NOT NULL DEFAULT '',
  http TEXT NOT NULL DEFAULT '',
  one_click INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_message_labels_label ON message_labels(label);
CREATE INDEX IF NOT EXISTS idx_label_corrections_from ON label_corrections(from_addr);
)sql";

constexpr std::string_view kStep3 = R"sql(
CREATE TABLE IF NOT EXISTS ai_events (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  start_at INTEGER NOT NULL,
  end_at INTEGER,
  all_day INTEGER NOT NULL DEFAULT 0,
  location TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  rrule TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT 'ics',
  source_message TEXT NOT NULL DEFAULT '',
  confidence INTEGER NOT NULL DEFAULT 100,
  confirmed INTEGER NOT NULL DEFAULT 0,
  remind_minutes INTEGER NOT NULL DEFAULT 15,
  muted INTEGER NOT NULL DEFAULT 0,
  approximate INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_ai_events_start ON ai_events(start_at);
CREATE INDEX IF NOT EXISTS idx_ai_events_src ON ai_events(source_message);
)sql";

constexpr std::string_view kStep4Alter = "ALTER TABLE messages ADD COLUMN to_addr TEXT;";
constexpr std::string_view kStep4 = R"sql(
CREATE TABLE IF NOT EXISTS ai_commitments (
  id TEXT PRIMARY KEY,
  contact_addr TEXT NOT NULL DEFAULT '',
  message_id TEXT NOT NULL DEFAULT '',
  who TEXT NOT NULL DEFAULT 'them',
  what TEXT NOT NULL DEFAULT '',
  due_hint TEXT NOT NULL DEFAULT '',
  confidence INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'pending',
  derived_event_id TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_ai_commitments_contact ON ai_commitments(contact_addr);
)sql";

constexpr std::string_view kStep5 = R"sql(
DROP TABLE IF EXISTS fts;
CREATE VIRTUAL TABLE IF NOT EXISTS fts USING fts5(
  subject, from_addr, to_addr, body, preview,
  tokenize='unicode61 remove_diacritics 2',
  content='',
  contentless_delete=1
);
CREATE TABLE IF NOT EXISTS fts_index (
  message_pk TEXT PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  fts_rowid INTEGER NOT NULL UNIQUE
);
CREATE INDEX IF NOT EXISTS idx_fts_index_rowid ON fts_index(fts_rowid);
CREATE TABLE IF NOT EXISTS ai_vectors (
  message_pk TEXT PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  model TEXT NOT NULL,
  dim INTEGER NOT NULL DEFAULT 0,
  vec BLOB NOT NULL,
  updated_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_ai_vectors_model ON ai_vectors(model);
)sql";

constexpr std::string_view kStep6 = R"sql(
CREATE TABLE IF NOT EXISTS ai_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at INTEGER NOT NULL DEFAULT 0
);
)sql";

constexpr std::string_view kStep7 = R"sql(
CREATE TABLE IF NOT EXISTS local_drafts (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  to_addr TEXT NOT NULL DEFAULT '',
  cc TEXT NOT NULL DEFAULT '',
  bcc TEXT NOT NULL DEFAULT '',
  subject TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL DEFAULT '',
  html INTEGER NOT NULL DEFAULT 0,
  in_reply_to TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);
CREATE INDEX IF NOT EXISTS idx_local_drafts_account ON local_drafts(account_id, updated_at);
)sql";

constexpr std::string_view kStep8 = R"sql(
ALTER TABLE local_drafts ADD COLUMN attachments_json TEXT NOT NULL DEFAULT '[]';
CREATE TABLE outgoing_attachments (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  filename TEXT NOT NULL,
  mime TEXT NOT NULL,
  content BLOB NOT NULL
);
)sql";

constexpr std::string_view kStep9 = R"sql(
CREATE TABLE IF NOT EXISTS sent_archives (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  raw TEXT NOT NULL,
  folder_path TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql";

constexpr std::string_view kStep10 = R"sql(
CREATE TABLE IF NOT EXISTS confirmed_message_moves (
  message_pk TEXT PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  uid_validity INTEGER NOT NULL,
  confirmed_at INTEGER NOT NULL
);
)sql";

constexpr std::string_view kStep11Alter = "ALTER TABLE local_drafts ADD COLUMN origin_message_id TEXT;";
constexpr std::string_view kStep12Alter =
    "ALTER TABLE accounts ADD COLUMN smtp_route TEXT NOT NULL DEFAULT 'system' CHECK (smtp_route IN ('system', "
    "'gmailDirect'));";
constexpr std::string_view kStep13Alter =
    "ALTER TABLE accounts ADD COLUMN use_proxy INTEGER NOT NULL DEFAULT 0 CHECK (use_proxy IN (0, 1));";

// Tables made at every open, like the query indexes below, so that a store of version 14 written
// before them gains them without a version of their own (an older build opening the file again
// simply does not use them).
// - sent_archive_bodies holds the message of a send recorded while it streams (a composed message
//   with attachments), in place of sent_archives.raw, which such a row leaves empty. The message is
//   the table's last column so that SQLite can insert it as a zero-filled value without building
//   it in memory (a value stays virtual only when no column after it holds data); its bytes are
//   then written in pieces. The row goes with its sent_archives row.
constexpr std::string_view kOnOpenTables = R"sql(
CREATE TABLE IF NOT EXISTS sent_archive_bodies (
  id TEXT PRIMARY KEY REFERENCES sent_archives(id) ON DELETE CASCADE,
  raw BLOB NOT NULL
);
)sql";

// Query indexes: not part of the stored meaning, so they carry no version of their own.
// - Folder listings must never walk each row's raw message (to_addr lies after raw in the table,
//   so reading it from the row follows the whole overflow chain of raw). A covering index ordered
//   by (folder_id, uid) holds the envelope columns; it also serves the aggregate scans over
//   senders and contacts. A second one ordered by (account_id, uid) serves the filter search of
//   one account (newest uid first, stopping at the limit) and the whole-store aggregate scans.
//   A third one keyed by id serves envelopes by id (search hits); the planner would otherwise
//   take the primary key and read the row, so get_envelopes names it with INDEXED BY.
// - Folder counters count (folder_id, deleted, seen) entries only.
// - A page deep in a folder listing finds its first uid by stepping over (folder_id, deleted, uid)
//   entries, a tenth of the envelope index's width; the page itself is then a seek. (On a store
//   made before this index, it is built on the first open: one pass over the table.)
// - The contact statistics read every live message's correspondents: a narrow covering index holds
//   just those columns (a third of the envelope index to read).
// - The smart inbox takes a folder's newest unlabelled messages: (folder_id, deleted, date) lets it
//   walk the folder newest first and stop at its limit instead of sorting the whole folder.
// - Attachment rows are found by message (filter search, attachment rewrite, cascades).
// - Queued flag changes are found by message (replaced on every mark, checked by the flag refresh).
// - Removing an fts_index row (directly or by a cascade from messages) removes its full-text
//   row, so that full-text row ids are never reused with stale tokens.
// - Every message row removed, or changed in a column the in-memory filter search copies, is
//   written to search_changes (the newest 100,000 are kept): the copy catches up by reading just
//   those rows and the rows added after its highest row id, instead of reading the whole table.
//   Rows added never write to it, so the cost falls on deletions, moves and edits only.
constexpr std::string_view kQueryIndexes = R"sql(
DROP INDEX IF EXISTS idx_messages_folder_uid;
CREATE INDEX IF NOT EXISTS idx_messages_envelope_by_folder ON messages(
  folder_id, uid, deleted, seen, id, account_id, message_id, subject, from_name, from_addr, to_addr, date,
  flagged, draft, size, has_attachments, preview);
CREATE INDEX IF NOT EXISTS idx_messages_envelope_by_account ON messages(
  account_id, uid, deleted, folder_id, id, message_id, subject, from_name, from_addr, to_addr, date, seen,
  flagged, draft, size, has_attachments, preview);
CREATE INDEX IF NOT EXISTS idx_messages_envelope_by_id ON messages(
  id, account_id, folder_id, uid, message_id, subject, from_name, from_addr, to_addr, date, seen, flagged,
  deleted, draft, size, has_attachments, preview);
CREATE INDEX IF NOT EXISTS idx_messages_folder_flags ON messages(folder_id, deleted, seen);
CREATE INDEX IF NOT EXISTS idx_messages_folder_live_uid ON messages(folder_id, deleted, uid);
CREATE INDEX IF NOT EXISTS idx_messages_folder_live_date ON messages(folder_id, deleted, date);
CREATE INDEX IF NOT EXISTS idx_messages_contacts ON messages(
  deleted, from_addr, to_addr, date, from_name, has_attachments, subject);
CREATE INDEX IF NOT EXISTS idx_attachments_message ON attachments(message_pk);
CREATE INDEX IF NOT EXISTS idx_pending_ops_message ON pending_ops(account_id, folder_id, uid, kind);
CREATE TRIGGER IF NOT EXISTS fts_index_delete_fts AFTER DELETE ON fts_index
BEGIN
  DELETE FROM fts WHERE rowid = old.fts_rowid;
END;
CREATE TABLE IF NOT EXISTS search_changes (seq INTEGER PRIMARY KEY, row INTEGER NOT NULL);
CREATE TRIGGER IF NOT EXISTS search_changes_on_delete AFTER DELETE ON messages
BEGIN
  INSERT INTO search_changes(row) VALUES (old.rowid);
  DELETE FROM search_changes WHERE seq <= (SELECT max(seq) FROM search_changes) - 100000;
END;
CREATE TRIGGER IF NOT EXISTS search_changes_on_update AFTER UPDATE ON messages
WHEN old.rowid IS NOT new.rowid OR old.id IS NOT new.id OR old.account_id IS NOT new.account_id
  OR old.folder_id IS NOT new.folder_id OR old.uid IS NOT new.uid OR old.deleted IS NOT new.deleted
  OR old.has_attachments IS NOT new.has_attachments OR old.subject IS NOT new.subject
  OR old.preview IS NOT new.preview OR old.from_name IS NOT new.from_name OR old.from_addr IS NOT new.from_addr
BEGIN
  INSERT INTO search_changes(row) SELECT old.rowid WHERE old.rowid IS NOT new.rowid;
  INSERT INTO search_changes(row) VALUES (new.rowid);
  DELETE FROM search_changes WHERE seq <= (SELECT max(seq) FROM search_changes) - 100000;
END;
)sql";

MailResult<bool> has_column(Connection& conn, std::string_view table, std::string_view column) {
  auto cols = table_columns(conn, table);
  if (!cols) return std::unexpected(cols.error());
  return std::find(cols->begin(), cols->end(), column) != cols->end();
}

MailResult<void> add_column_if_missing(Connection& conn, std::string_view table, std::string_view column,
                                       std::string_view alter) {
  auto has = has_column(conn, table, column);
  if (!has) return std::unexpected(has.error());
  if (*has) return {};
  return execute_batch(conn, alter);
}

MailResult<void> run_step(Connection& conn, int step) {
  switch (step) {
    case 0: return execute_batch(conn, kStep0);
    case 1: return execute_batch(conn, kStep1);
    case 2: return execute_batch(conn, kStep2);
    case 3: return execute_batch(conn, kStep3);
    case 4:
      if (auto r = add_column_if_missing(conn, "messages", "to_addr", kStep4Alter); !r) return r;
      return execute_batch(conn, kStep4);
    case 5: return execute_batch(conn, kStep5);
    case 6: return execute_batch(conn, kStep6);
    case 7: return execute_batch(conn, kStep7);
    case 8: return execute_batch(conn, kStep8);
    case 9: return execute_batch(conn, kStep9);
    case 10: return execute_batch(conn, kStep10);
    case 11: return add_column_if_missing(conn, "local_drafts", "origin_message_id", kStep11Alter);
    case 12: return add_column_if_missing(conn, "accounts", "smtp_route", kStep12Alter);
    case 13: return add_column_if_missing(conn, "accounts", "use_proxy", kStep13Alter);
    default: return {};
  }
}

MailResult<void> set_version(Connection& conn, std::int64_t v) {
  return execute_batch(conn, "PRAGMA user_version = " + std::to_string(v) + ";");
}

}  // namespace

MailResult<std::vector<std::string>> table_columns(Connection& conn, std::string_view table) {
  std::string sql = "PRAGMA table_info(" + std::string(table) + ")";
  return query_all<std::string>(conn, sql, {}, [](const Row& r) { return r.text(1); });
}

MailResult<std::int64_t> schema_version(Connection& conn) {
  return query_one<std::int64_t>(conn, "PRAGMA user_version", {}, [](const Row& r) { return r.i64(0); });
}

MailResult<void> migrate_store(Connection& conn, const MigrationStepHook& hook) {
  auto v = schema_version(conn);
  if (!v) return std::unexpected(v.error());
  // Step n runs when the version is at most n (step 0: below 1); a negative version acts as 0.
  int first = *v <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(*v, kSchemaVersion));
  for (int step = first; step < kSchemaVersion; ++step) {
    // Invariant: the step's statements and its version bump commit together or not at all.
    auto tx = Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = run_step(conn, step); !r) return r;
    if (hook) {
      if (auto r = hook(conn, step); !r) return r;
    }
    if (auto r = set_version(conn, step + 1); !r) return r;
    if (auto r = commit_tx(*tx); !r) return r;
  }
  // A file reporting a higher version is set back to 14.
  if (*v != kSchemaVersion || first < kSchemaVersion) {
    if (auto r = set_version(conn, kSchemaVersion); !r) return r;
  }
  return ensure_store_indexes(conn);
}

MailResult<void> ensure_store_indexes(Connection& conn) {
  if (auto r = execute_batch(conn, kOnOpenTables); !r) return r;
  return execute_batch(conn, kQueryIndexes);
}

MailResult<Connection> open_store(const std::string& path) {
  auto conn = Connection::open_read_write(path);
  if (!conn) return conn;
  // The store is the application's one long-lived connection and its file runs to gigabytes: a
  // 64 MiB page cache (the default is 2 MiB) keeps the search index's and the lists' hot pages
  // in memory instead of reading them again through the system on every query.
  if (!set_page_cache_kib(*conn, kStorePageCacheKib)) return std::unexpected(MailError::Storage("cannot set the page cache"));
  if (auto r = migrate_store(*conn); !r) return std::unexpected(r.error());
  return conn;
}

}  // namespace vyr::store
