// The store needs features Debian's own SQLite (3.40) lacks: contentless_delete FTS5 tables,
// unixepoch() and the JSON functions. This proves the pinned amalgamation is what we link.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace {
// Owns an in-memory database for one test and closes it when the test ends.
struct Db {
  sqlite3* db = nullptr;
  Db() { sqlite3_open(":memory:", &db); }
  ~Db() { sqlite3_close(db); }
  // Returns the result code of sqlite3_exec; SQLite allocates the error text, so it is copied into
  // err when asked for and then released with sqlite3_free.
  int exec(const char* sql, std::string* err = nullptr) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
    if (msg) {
      if (err) *err = msg;
      sqlite3_free(msg);
    }
    return rc;
  }
};
}  // namespace

// SQLite encodes its version as major times 1000000 plus minor times 1000 plus patch, so this
// requires at least 3.43.0.
TEST(SqliteBuild, VersionIsRecentEnough) { EXPECT_GE(sqlite3_libversion_number(), 3043000); }

TEST(SqliteBuild, ContentlessDeleteFts5Works) {
  Db d;
  std::string err;
  ASSERT_EQ(d.exec("CREATE VIRTUAL TABLE fts USING fts5(subject, body, content='', contentless_delete=1, "
                   "tokenize='unicode61 remove_diacritics 2')",
                   &err),
            SQLITE_OK)
      << err;
  ASSERT_EQ(d.exec("INSERT INTO fts(rowid, subject, body) VALUES (1, 'hello', 'world')"), SQLITE_OK);
  ASSERT_EQ(d.exec("DELETE FROM fts WHERE rowid = 1", &err), SQLITE_OK) << err;
  sqlite3_stmt* st = nullptr;
  // After the delete by rowid, the match count must drop to zero.
  ASSERT_EQ(sqlite3_prepare_v2(d.db, "SELECT count(*) FROM fts WHERE fts MATCH 'world'", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 0);
  sqlite3_finalize(st);
}

TEST(SqliteBuild, UnixepochAndJsonAndThreadsafe) {
  Db d;
  EXPECT_EQ(d.exec("SELECT unixepoch(), json_extract('{\"a\":1}', '$.a'), (SELECT count(*) FROM json_each('[1,2]'))"),
            SQLITE_OK);
  // A value of 1 means the library was built in serialized threading mode.
  EXPECT_EQ(sqlite3_threadsafe(), 1);
  std::string err;
  // Creating these tables fails unless the rtree, FTS4 and dbstat modules are compiled in.
  EXPECT_EQ(d.exec("CREATE VIRTUAL TABLE r USING rtree(id, a, b)", &err), SQLITE_OK) << err;
  EXPECT_EQ(d.exec("CREATE VIRTUAL TABLE f4 USING fts4(x)", &err), SQLITE_OK) << err;
  EXPECT_EQ(d.exec("SELECT count(*) FROM dbstat", &err), SQLITE_OK) << err;
}
