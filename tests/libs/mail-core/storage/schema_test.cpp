#include <map>
#include <optional>
#include <vector>

#include "libs/mail-core/storage/sent_archives.hpp"
#include "tests/libs/mail-core/storage/store_fixture.hpp"

namespace vyr::store {
namespace {

using testing::exec;
using testing::make_account;
using testing::make_message;
using testing::read_file_bytes;
using testing::scalar;
using testing::TempDir;

struct Col {
  std::string name;
  std::string type;
  bool notnull;
  // nullopt when the column has no default, otherwise the default's SQL text as SQLite keeps it.
  std::optional<std::string> dflt;
  // Position in the primary key counted from 1, or 0 when the column is not part of it; a
  // two-column key shows as 1 and 2.
  int pk;
  bool operator==(const Col&) const = default;
};

// Printed form gtest shows when column lists differ, with - standing for no default.
std::ostream& operator<<(std::ostream& os, const Col& c) {
  return os << c.name << " " << c.type << (c.notnull ? " NOT NULL" : "") << " DEFAULT " << c.dflt.value_or("-")
            << " pk=" << c.pk;
}

std::vector<Col> table_info(Connection& c, const std::string& table) {
  auto r = query_all<Col>(c, "PRAGMA table_info(" + table + ")", {}, [](const Row& row) -> MailResult<Col> {
    // table_info columns are cid, name, type, notnull, dflt_value, pk; cid is skipped because the
    // vector order already gives each column's position.
    Col col{*row.text(1), *row.text(2), *row.i64(3) != 0, *row.opt_text(4), static_cast<int>(*row.i64(5))};
    return col;
  });
  EXPECT_TRUE(r);
  // On failure an empty list is returned, so the comparison against the expected columns fails
  // instead of the test crashing.
  return r ? *r : std::vector<Col>{};
}

// Short alias that keeps the table below readable.
const std::nullopt_t none = std::nullopt;

// The declaration tables of the final schema, column order included.
const std::map<std::string, std::vector<Col>>& expected_schema() {
  // Built once on first call; std::map walks tables in name order, so mismatches are reported
  // alphabetically, while the order inside each vector must match the file's column order exactly.
  static const std::map<std::string, std::vector<Col>> s = {
      {"accounts",
       {{"id", "TEXT", false, none, 1}, {"display_name", "TEXT", true, none, 0}, {"email", "TEXT", true, none, 0},
        {"imap_host", "TEXT", true, none, 0}, {"imap_port", "INTEGER", true, none, 0},
        {"imap_tls", "TEXT", true, none, 0}, {"smtp_host", "TEXT", true, none, 0},
        {"smtp_port", "INTEGER", true, none, 0}, {"smtp_tls", "TEXT", true, none, 0},
        {"auth_method", "TEXT", true, none, 0}, {"color_index", "INTEGER", true, "0", 0},
        {"signature", "TEXT", false, none, 0}, {"disabled", "INTEGER", true, "0", 0},
        {"oauth_client_id", "TEXT", false, none, 0}, {"smtp_route", "TEXT", true, "'system'", 0},
        {"use_proxy", "INTEGER", true, "0", 0}}},
      {"folders",
       {{"id", "TEXT", false, none, 1}, {"account_id", "TEXT", true, none, 0}, {"name", "TEXT", true, none, 0},
        {"path", "TEXT", true, none, 0}, {"special_use", "TEXT", false, none, 0},
        {"uid_validity", "INTEGER", true, "0", 0}, {"last_seen_uid", "INTEGER", true, "0", 0},
        {"unread_count", "INTEGER", true, "0", 0}, {"total_count", "INTEGER", true, "0", 0},
        {"subscribed", "INTEGER", true, "1", 0}}},
      {"messages",
       {{"id", "TEXT", false, none, 1}, {"account_id", "TEXT", true, none, 0}, {"folder_id", "TEXT", true, none, 0},
        {"uid", "INTEGER", true, none, 0}, {"message_id", "TEXT", false, none, 0},
        {"subject", "TEXT", true, "''", 0}, {"from_name", "TEXT", true, "''", 0},
        {"from_addr", "TEXT", true, "''", 0}, {"date", "TEXT", false, none, 0}, {"seen", "INTEGER", true, "0", 0},
        {"flagged", "INTEGER", true, "0", 0}, {"deleted", "INTEGER", true, "0", 0},
        {"draft", "INTEGER", true, "0", 0}, {"size", "INTEGER", true, "0", 0},
        {"has_attachments", "INTEGER", true, "0", 0}, {"preview", "TEXT", true, "''", 0},
        {"raw", "BLOB", false, none, 0}, {"to_addr", "TEXT", false, none, 0}}},
      {"message_bodies",
       {{"message_pk", "TEXT", false, none, 1}, {"text_body", "TEXT", false, none, 0},
        {"html_body", "TEXT", false, none, 0}, {"truncated", "INTEGER", true, "0", 0}}},
      {"attachments",
       {{"id", "TEXT", false, none, 1}, {"message_pk", "TEXT", true, none, 0}, {"filename", "TEXT", true, none, 0},
        {"mime", "TEXT", true, none, 0}, {"size", "INTEGER", true, "0", 0}, {"cid", "TEXT", false, none, 0},
        {"path", "TEXT", false, none, 0}, {"dangerous", "INTEGER", true, "0", 0}}},
      {"pending_ops",
       {{"id", "TEXT", false, none, 1}, {"account_id", "TEXT", true, none, 0}, {"kind", "TEXT", true, none, 0},
        {"uid", "INTEGER", true, none, 0}, {"folder_id", "TEXT", true, none, 0}, {"payload", "TEXT", false, none, 0},
        {"retries", "INTEGER", true, "0", 0}, {"created_at", "TEXT", true, "datetime('now')", 0}}},
      {"message_labels",
       {{"message_pk", "TEXT", true, none, 1}, {"label", "TEXT", true, none, 2},
        {"source", "TEXT", true, "'user'", 0}, {"at", "INTEGER", true, "0", 0}}},
      {"label_rules",
       {{"id", "TEXT", false, none, 1}, {"account_id", "TEXT", true, "''", 0}, {"match_kind", "TEXT", true, none, 0},
        {"match_value", "TEXT", true, none, 0}, {"label", "TEXT", true, none, 0},
        {"builtin", "INTEGER", true, "0", 0}, {"hits", "INTEGER", true, "0", 0},
        {"created_at", "INTEGER", true, "0", 0}}},
      {"label_corrections",
       {{"message_pk", "TEXT", true, none, 1}, {"from_addr", "TEXT", true, none, 0},
        {"old_label", "TEXT", true, "''", 0}, {"new_label", "TEXT", true, none, 2}, {"at", "INTEGER", true, "0", 0}}},
      {"unsubscribe_headers",
       {{"message_pk", "TEXT", false, none, 1}, {"mailto", "TEXT", true, "''", 0}, {"http", "TEXT", true, "''", 0},
        {"one_click", "INTEGER", true, "0", 0}}},
      {"ai_events",
       {{"id", "TEXT", false, none, 1}, {"title", "TEXT", true, "''", 0}, {"start_at", "INTEGER", true, none, 0},
        {"end_at", "INTEGER", false, none, 0}, {"all_day", "INTEGER", true, "0", 0},
        {"location", "TEXT", true, "''", 0}, {"description", "TEXT", true, "''", 0},
        {"rrule", "TEXT", true, "''", 0}, {"source", "TEXT", true, "'ics'", 0},
        {"source_message", "TEXT", true, "''", 0}, {"confidence", "INTEGER", true, "100", 0},
        {"confirmed", "INTEGER", true, "0", 0}, {"remind_minutes", "INTEGER", true, "15", 0},
        {"muted", "INTEGER", true, "0", 0}, {"approximate", "INTEGER", true, "0", 0},
        {"created_at", "INTEGER", true, "0", 0}}},
      {"ai_commitments",
       {{"id", "TEXT", false, none, 1}, {"contact_addr", "TEXT", true, "''", 0},
        {"message_id", "TEXT", true, "''", 0}, {"who", "TEXT", true, "'them'", 0}, {"what", "TEXT", true, "''", 0},
        {"due_hint", "TEXT", true, "''", 0}, {"confidence", "INTEGER", true, "0", 0},
        {"status", "TEXT", true, "'pending'", 0}, {"derived_event_id", "TEXT", true, "''", 0},
        {"created_at", "INTEGER", true, "0", 0}}},
      {"fts_index", {{"message_pk", "TEXT", false, none, 1}, {"fts_rowid", "INTEGER", true, none, 0}}},
      {"ai_vectors",
       {{"message_pk", "TEXT", false, none, 1}, {"model", "TEXT", true, none, 0}, {"dim", "INTEGER", true, "0", 0},
        {"vec", "BLOB", true, none, 0}, {"updated_at", "INTEGER", true, "0", 0}}},
      {"ai_settings",
       {{"key", "TEXT", false, none, 1}, {"value", "TEXT", true, none, 0}, {"updated_at", "INTEGER", true, "0", 0}}},
      {"local_drafts",
       {{"id", "TEXT", false, none, 1}, {"account_id", "TEXT", true, none, 0}, {"to_addr", "TEXT", true, "''", 0},
        {"cc", "TEXT", true, "''", 0}, {"bcc", "TEXT", true, "''", 0}, {"subject", "TEXT", true, "''", 0},
        {"body", "TEXT", true, "''", 0}, {"html", "INTEGER", true, "0", 0}, {"in_reply_to", "TEXT", true, "''", 0},
        {"updated_at", "TEXT", true, "strftime('%Y-%m-%dT%H:%M:%SZ','now')", 0},
        {"attachments_json", "TEXT", true, "'[]'", 0}, {"origin_message_id", "TEXT", false, none, 0}}},
      {"outgoing_attachments",
       {{"id", "TEXT", false, none, 1}, {"account_id", "TEXT", true, none, 0}, {"filename", "TEXT", true, none, 0},
        {"mime", "TEXT", true, none, 0}, {"content", "BLOB", true, none, 0}}},
      {"sent_archives",
       {{"id", "TEXT", false, none, 1}, {"account_id", "TEXT", true, none, 0}, {"raw", "TEXT", true, none, 0},
        {"folder_path", "TEXT", true, "''", 0}, {"state", "TEXT", true, none, 0},
        {"updated_at", "INTEGER", true, none, 0}}},
      {"sent_archive_bodies", {{"id", "TEXT", false, none, 1}, {"raw", "BLOB", true, none, 0}}},
      {"confirmed_message_moves",
       {{"message_pk", "TEXT", false, none, 1}, {"uid_validity", "INTEGER", true, none, 0},
        {"confirmed_at", "INTEGER", true, none, 0}}},
  };
  return s;
}

// Strips the parentheses SQLite keeps around an expression default.
std::vector<Col> normalised(std::vector<Col> cols) {
  for (auto& c : cols) {
    // Example: a stored default of (datetime('now')) becomes datetime('now'), as written in the
    // table above; a quoted default such as 'system' starts with a quote and is left alone. Only
    // one outer pair is removed.
    if (c.dflt && c.dflt->size() >= 2 && c.dflt->front() == '(' && c.dflt->back() == ')')
      c.dflt = c.dflt->substr(1, c.dflt->size() - 2);
  }
  return cols;
}

std::string master_sql(Connection& c, const std::string& name) {
  // Looks up any schema object by name, so tables, indexes and virtual tables are all found this
  // way.
  auto r = query_optional<std::string>(c, "SELECT sql FROM sqlite_master WHERE name=?1", {name},
                                       [](const Row& row) { return row.text(0); });
  // An empty string stands for no such object, a NULL sql column or a failed query; callers test
  // it with empty().
  return r && *r ? **r : std::string();
}

void expect_final_schema(Connection& c) {
  // Every open must end at version 14, including files that claimed a higher one.
  EXPECT_EQ(scalar(c, "PRAGMA user_version"), 14);
  for (const auto& [table, cols] : expected_schema()) {
    // The file's columns are normalised first, so expression defaults read as they do in
    // expected_schema.
    EXPECT_EQ(normalised(table_info(c, table)), cols) << table;
  }
  // The full-text table's options exist only in its CREATE text, so they are matched as
  // substrings.
  std::string fts = master_sql(c, "fts");
  EXPECT_NE(fts.find("tokenize='unicode61 remove_diacritics 2'"), std::string::npos) << fts;
  EXPECT_NE(fts.find("contentless_delete=1"), std::string::npos) << fts;
  for (const char* idx : {"idx_message_labels_label", "idx_label_corrections_from", "idx_ai_events_start",
                          "idx_ai_events_src", "idx_ai_commitments_contact", "idx_fts_index_rowid",
                          "idx_ai_vectors_model", "idx_local_drafts_account"}) {
    EXPECT_FALSE(master_sql(c, idx).empty()) << idx;
  }
}

// A file left at the given version by the ladder itself (later steps not yet run).
Connection file_at_version(const std::string& path, int version) {
  // For version 0 no migration runs and the file is left as the read-write open made it.
  auto c = Connection::open_read_write(path);
  EXPECT_TRUE(c);
  if (version > 0) {
    // The hook is called for each step; failing it when step equals version makes migrate_store
    // stop with the file at that version, as checked below, since the failed step keeps none of
    // its own work.
    auto r = migrate_store(*c, [version](Connection&, int step) -> MailResult<void> {
      if (step == version) return std::unexpected(MailError::Internal("stop"));
      return {};
    });
    // The stop is reported as a failure, which is what a stopped ladder must return here.
    EXPECT_FALSE(r);
  }
  EXPECT_EQ(scalar(*c, "PRAGMA user_version"), version);
  // The connection is handed back still open, so the caller can seed rows into the partly migrated
  // file.
  return std::move(*c);
}

TEST(Schema, NewFileReachesVersion14WithDeclaredTables) {
  TempDir dir;
  auto c = open_store(dir.file("new.db"));
  ASSERT_TRUE(c) << c.error().to_string();
  expect_final_schema(*c);
  // open_store also turns on foreign keys and write-ahead logging for the connection.
  EXPECT_EQ(scalar(*c, "PRAGMA foreign_keys"), 1);
  auto mode = query_one<std::string>(*c, "PRAGMA journal_mode", {}, [](const Row& r) { return r.text(0); });
  EXPECT_EQ(*mode, "wal");
  // The query indexes exist and the version stays 14.
  for (const char* idx : {"idx_messages_envelope_by_folder", "idx_messages_envelope_by_account",
                          "idx_messages_envelope_by_id", "idx_messages_folder_flags", "idx_messages_folder_live_uid",
                          "idx_attachments_message", "fts_index_delete_fts"}) {
    EXPECT_FALSE(master_sql(*c, idx).empty()) << idx;
  }
}

TEST(Schema, ReopeningChangesNothing) {
  TempDir dir;
  { auto c = open_store(dir.file("a.db")); ASSERT_TRUE(c); }
  auto c = open_store(dir.file("a.db"));
  ASSERT_TRUE(c) << c.error().to_string();
  expect_final_schema(*c);
}

// A version-14 store written before the folder page index existed opens at version 14 with its rows
// intact and gains the index.
TEST(Schema, AStoreWithoutTheFolderPageIndexGainsItOnOpen) {
  TempDir dir;
  {
    auto c = open_store(dir.file("old.db"));
    ASSERT_TRUE(c);
    ASSERT_TRUE(upsert_account(*c, make_account("a1")));
    ASSERT_TRUE(upsert_folder(*c, "f1", "a1", "INBOX", "INBOX", SpecialUse::Inbox, 1, true));
    for (std::uint32_t uid = 1; uid <= 5; ++uid)
      ASSERT_TRUE(insert_message(*c, make_message("m" + std::to_string(uid), "a1", "f1", uid)));
    // Dropping the index by hand leaves a version-14 file without it; the version itself is not
    // touched.
    exec(*c, "DROP INDEX idx_messages_folder_live_uid");
  }
  auto c = open_store(dir.file("old.db"));
  ASSERT_TRUE(c) << c.error().to_string();
  // The index is recreated without a version change, and all five inserted messages remain.
  EXPECT_EQ(scalar(*c, "PRAGMA user_version"), 14);
  EXPECT_FALSE(master_sql(*c, "idx_messages_folder_live_uid").empty());
  EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM messages"), 5);
}

// A version-14 store written before sent_archive_bodies existed gains the table on open, stays at
// version 14, and its recorded sends (messages in sent_archives.raw) still read.
TEST(Schema, AStoreWithoutTheSentMessageTableGainsItOnOpen) {
  TempDir dir;
  {
    auto c = open_store(dir.file("old.db"));
    ASSERT_TRUE(c);
    ASSERT_TRUE(upsert_account(*c, make_account("a1")));
    // The recorded send holds its message in sent_archives.raw, with no row in the body table.
    exec(*c, "DROP TABLE sent_archive_bodies");
    exec(*c, "INSERT INTO sent_archives(id,account_id,raw,state,updated_at) VALUES('s1','a1','From: me\r\n\r\nx','pending',1)");
  }
  auto c = open_store(dir.file("old.db"));
  ASSERT_TRUE(c) << c.error().to_string();
  expect_final_schema(*c);
  // The recreated table starts empty, yet the send still reads back from sent_archives.raw.
  EXPECT_EQ(scalar(*c, "SELECT count(*) FROM sent_archive_bodies"), 0);
  EXPECT_EQ(**sent_archive_raw(*c, "s1"), "From: me\r\n\r\nx");
  // Its foreign key is checked like the others: a message needs its row.
  EXPECT_FALSE(execute(*c, "INSERT INTO sent_archive_bodies(id,raw) VALUES('nobody',x'00')"));
}

TEST(Schema, VersionsAboveAndBelowTheLadder) {
  // 20 lies above the ladder's 14 and -3 below its 0; both must come back as the final schema at
  // version 14.
  for (int v : {20, -3}) {
    TempDir dir;
    {
      auto c = Connection::open_read_write(dir.file("v.db"));
      ASSERT_TRUE(c);
      // Only the too-new case gets full tables first; the negative case is an empty file with just
      // its version set.
      if (v > 14) { ASSERT_TRUE(migrate_store(*c)); }  // a full schema claiming a newer version
      exec(*c, "PRAGMA user_version = " + std::to_string(v));
    }
    auto c = open_store(dir.file("v.db"));
    ASSERT_TRUE(c) << v << ": " << c.error().to_string();
    expect_final_schema(*c);
  }
}

TEST(Schema, OlderFilesMigrateKeepingRows) {
  // Versions sampled along the ladder, each a file the ladder itself stopped at.
  for (int v : {0, 3, 5, 8, 10, 12, 13}) {
    SCOPED_TRACE(v);
    TempDir dir;
    std::string path = dir.file("old.db");
    {
      Connection c = file_at_version(path, v);
      // accounts exists from version 1 and local_drafts from version 8, so rows are seeded only
      // where their table already exists.
      if (v >= 1) {
        exec(c, "INSERT INTO accounts (id, display_name, email, imap_host, imap_port, imap_tls, smtp_host, "
                "smtp_port, smtp_tls, auth_method) VALUES ('a1','A','a@x','h',993,'ssl','h',465,'ssl','password')");
      }
      if (v >= 8) exec(c, "INSERT INTO local_drafts (id, account_id) VALUES ('d1','a1')");
    }
    auto c = open_store(path);
    ASSERT_TRUE(c) << c.error().to_string();
    expect_final_schema(*c);
    if (v >= 1) {
      // Columns added by later steps fill their declared defaults on an existing row: smtp_route
      // 'system' and use_proxy 0.
      EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM accounts WHERE id='a1' AND smtp_route='system' AND use_proxy=0"), 1);
    }
    // The draft written before attachments_json existed takes its default '[]'.
    if (v >= 8) { EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM local_drafts WHERE attachments_json='[]'"), 1); }
  }
}

TEST(Schema, ColumnsAlreadyPresentAreNotAddedAgain) {
  // version is where the file stops; pre adds by hand a column that a later step would add.
  struct Case { int version; const char* pre; };
  // Each column lands at the end of its table, where the final schema also expects it, so the
  // later step must see it and skip its own ALTER, which would fail on a duplicate column;
  // versions 10 and 11 pre-add the same column at two stopping points.
  const Case cases[] = {
      {3, "ALTER TABLE messages ADD COLUMN to_addr TEXT;"},
      {10, "ALTER TABLE local_drafts ADD COLUMN origin_message_id TEXT;"},
      {11, "ALTER TABLE local_drafts ADD COLUMN origin_message_id TEXT;"},
      {12, "ALTER TABLE accounts ADD COLUMN smtp_route TEXT NOT NULL DEFAULT 'system' CHECK (smtp_route IN "
           "('system', 'gmailDirect'));"},
      {13, "ALTER TABLE accounts ADD COLUMN use_proxy INTEGER NOT NULL DEFAULT 0 CHECK (use_proxy IN (0, 1));"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.version);
    TempDir dir;
    std::string path = dir.file("p.db");
    {
      Connection c = file_at_version(path, cs.version);
      exec(c, cs.pre);
    }
    auto c = open_store(path);
    ASSERT_TRUE(c) << c.error().to_string();
    // Success with an identical schema shows the column was neither added twice nor moved.
    expect_final_schema(*c);
  }
}

TEST(Schema, Version5LosesFullTextRowsAndGetsEmptyIndexTable) {
  TempDir dir;
  std::string path = dir.file("v5.db");
  {
    Connection c = file_at_version(path, 5);
    // The version-5 full-text table accepts a row and finds it by MATCH before migration.
    exec(c, "INSERT INTO fts(rowid, subject, from_addr, to_addr, body, preview) VALUES (1,'hello','a','b','c','d')");
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM fts WHERE fts MATCH 'hello'"), 1);
  }
  auto c = open_store(path);
  ASSERT_TRUE(c);
  // After migration the old full-text row no longer matches and fts_index starts empty.
  EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM fts WHERE fts MATCH 'hello'"), 0);
  EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM fts_index"), 0);
  // contentless_delete lets single rows be removed.
  exec(*c, "INSERT INTO fts(rowid, subject, from_addr, to_addr, body, preview) VALUES (7,'x','a','b','c','d')");
  // Deleting one row by rowid from the new table is the operation that needs contentless_delete.
  exec(*c, "DELETE FROM fts WHERE rowid=7");
}

TEST(Schema, FailingStepLeavesPreviousVersionAndResumes) {
  TempDir dir;
  std::string path = dir.file("f.db");
  {
    // A file stopped at version 5 with one account, which must outlive both the failed and the
    // resumed migration.
    Connection c = file_at_version(path, 5);
    exec(c, "INSERT INTO accounts (id, display_name, email, imap_host, imap_port, imap_tls, smtp_host, smtp_port, "
            "smtp_tls, auth_method) VALUES ('a1','A','a@x','h',993,'ssl','h',465,'ssl','password')");
  }
  // Step 8 fails after its statements ran: nothing of it stays, earlier steps are kept.
  {
    auto c = Connection::open_read_write(path);
    ASSERT_TRUE(c);
    // Steps before 8 pass; the hook rejects step 8 after its statements have run, so what is
    // tested is that step's rollback.
    auto r = migrate_store(*c, [](Connection&, int step) -> MailResult<void> {
      if (step == 8) return std::unexpected(MailError::Storage("disk I/O error"));
      return {};
    });
    ASSERT_FALSE(r);
    // The step's error comes through unchanged, formatted with the storage prefix.
    EXPECT_EQ(r.error().to_string(), "storage error: disk I/O error");
    // The file sits at version 8 with the contentless full-text table and local_drafts kept, while
    // outgoing_attachments and the attachments_json column are absent.
    EXPECT_EQ(scalar(*c, "PRAGMA user_version"), 8);
    EXPECT_NE(master_sql(*c, "fts").find("contentless_delete=1"), std::string::npos);
    EXPECT_FALSE(master_sql(*c, "local_drafts").empty());
    EXPECT_TRUE(master_sql(*c, "outgoing_attachments").empty());
    auto cols = table_columns(*c, "local_drafts");
    EXPECT_EQ(std::count(cols->begin(), cols->end(), "attachments_json"), 0);
  }
  // The next start resumes at step 8 (its non-idempotent ALTER and CREATE run once).
  auto c = open_store(path);
  ASSERT_TRUE(c) << c.error().to_string();
  // The resumed step runs once on the rolled-back file; an ALTER over a column already present
  // would fail this open.
  expect_final_schema(*c);
  // The account seeded at version 5 survives both runs.
  EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM accounts"), 1);
}

TEST(Schema, NotADatabaseIsRefusedAndLeftUnchanged) {
  TempDir dir;
  std::string path = dir.file("junk.db");
  {
    std::ofstream out(path, std::ios::binary);
    // Plain text written where a database file is expected.
    out << "This is plainly not an SQLite file, but some text of enough length to fill a header page.\n";
  }
  std::string before = read_file_bytes(path);
  auto c = open_store(path);
  ASSERT_FALSE(c);
  // The open fails with SQLite's message under the storage prefix.
  EXPECT_EQ(c.error().to_string(), "storage error: file is not a database");
  // The refused file keeps its exact bytes and gains no -wal file beside it.
  EXPECT_EQ(read_file_bytes(path), before);
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}

TEST(Schema, ReadOnlyConnectionNeverWrites) {
  TempDir dir;
  // A read-only open of a missing file fails instead of creating it.
  EXPECT_FALSE(Connection::open_read_only(dir.file("missing.db")));
  { auto c = open_store(dir.file("s.db")); ASSERT_TRUE(c); }
  auto ro = Connection::open_read_only(dir.file("s.db"));
  ASSERT_TRUE(ro);
  EXPECT_EQ(scalar(*ro, "SELECT COUNT(*) FROM accounts"), 0);
  // A write through the read-only connection fails and is reported as a storage error.
  auto w = execute(*ro, "INSERT INTO ai_settings (key, value) VALUES ('k','v')");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), MailErrorKind::Storage);
}

}  // namespace
}  // namespace vyr::store
