/*
 * These tests cover the storage access layer: parameter count checks, single-statement texts,
 * typed column reads, required and optional single-row queries, all-or-nothing versus row-skipping
 * collection, blob binding, transaction rollback on drop and on a failed commit, and json_error
 * text. Each AccessLayer test runs on StoreTest's connection db with an empty scratch table t. The
 * JsonError test needs no database.
 */
#include "tests/libs/mail-core/storage/store_fixture.hpp"

namespace vyr::store {
namespace {

using testing::exec;
using testing::read_file_bytes;
using testing::scalar;
using testing::StoreTest;

class AccessLayer : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The columns have no declared type, so SQLite keeps each inserted value's own storage class,
    // which the conversion checks below depend on.
    exec(db, "CREATE TABLE t (a, b)");
  }
};

// The statement's highest index is ?2, so zero, one or three bound values must all be refused, and
// the count check shows nothing was inserted.
TEST_F(AccessLayer, ParameterCountMustMatchHighestIndex) {
  for (std::size_t n : {0u, 1u, 3u}) {
    std::vector<Param> ps(n, Param(std::int64_t{5}));
    auto r = execute(db, "INSERT INTO t (a, b) VALUES (?1, ?2)", std::span<const Param>(ps));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().kind(), MailErrorKind::Storage);
  }
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM t"), 0);
  // A parameter used twice counts once.
  ASSERT_TRUE(execute(db, "INSERT INTO t (a, b) VALUES (?1, ?1)", {std::int64_t{2}}));
  // Both columns got the single bound value 2.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM t WHERE a=2 AND b=2"), 1);
}

// A text with two statements is refused as a whole, so neither the INSERT nor the DELETE runs. A
// trailing comment after a lone statement still counts as one statement.
TEST_F(AccessLayer, OneStatementPerText) {
  auto r = execute(db, "INSERT INTO t VALUES (1,1); DELETE FROM t", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM t"), 0);
  EXPECT_TRUE(execute(db, "INSERT INTO t VALUES (1,1); -- trailing comment\n", {}));
}

TEST_F(AccessLayer, ConversionsFollowStorageClass) {
  // By rowid the rows are 1: (-1, 2^32 = 4294967296), 2: (4294967295, 'txt'), 3: (NULL, two-byte
  // blob) and 4: (2.5, 0). Each check below selects one row and one column.
  exec(db, "INSERT INTO t VALUES (-1, 4294967296), (4294967295, 'txt'), (NULL, x'00ff'), (2.5, 0)");
  // This runs query_all with the given row mapper, and the callers only look at whether it
  // succeeded.
  auto rows = [&](const std::string& where, auto fn) {
    return query_all<int>(db, "SELECT a, b FROM t WHERE " + where, {}, fn);
  };
  // u32 range: -1 and 2^32 fail, 2^32-1 reads.
  EXPECT_FALSE(rows("rowid=1", [](const Row& r) -> MailResult<int> { auto v = r.u32(0); if (!v) return std::unexpected(v.error()); return 0; }));
  EXPECT_FALSE(rows("rowid=1", [](const Row& r) -> MailResult<int> { auto v = r.u32(1); if (!v) return std::unexpected(v.error()); return 0; }));
  // 4294967295 is 2^32-1, the largest value u32 accepts.
  auto max = query_one<std::uint32_t>(db, "SELECT a FROM t WHERE rowid=2", {}, [](const Row& r) { return r.u32(0); });
  ASSERT_TRUE(max);
  EXPECT_EQ(*max, 4294967295u);
  // Text into integer and integer into text fail; NULL into a non-optional fails; optional reads NULL.
  EXPECT_FALSE((query_one<std::int64_t>(db, "SELECT b FROM t WHERE rowid=2", {}, [](const Row& r) { return r.i64(0); })));
  EXPECT_FALSE((query_one<std::string>(db, "SELECT a FROM t WHERE rowid=2", {}, [](const Row& r) { return r.text(0); })));
  EXPECT_FALSE((query_one<std::string>(db, "SELECT a FROM t WHERE rowid=3", {}, [](const Row& r) { return r.text(0); })));
  auto opt = query_one<std::optional<std::string>>(db, "SELECT a FROM t WHERE rowid=3", {}, [](const Row& r) { return r.opt_text(0); });
  ASSERT_TRUE(opt);
  EXPECT_FALSE(opt->has_value());
  auto blob = query_one<Bytes>(db, "SELECT b FROM t WHERE rowid=3", {}, [](const Row& r) { return r.bytes(0); });
  ASSERT_TRUE(blob);
  EXPECT_EQ(*blob, (Bytes{0x00, 0xff}));
  // Real accepts REAL and INTEGER.
  EXPECT_EQ(*query_one<double>(db, "SELECT a FROM t WHERE rowid=4", {}, [](const Row& r) { return r.real(0); }), 2.5);
  EXPECT_EQ(*query_one<double>(db, "SELECT b FROM t WHERE rowid=4", {}, [](const Row& r) { return r.real(0); }), 0.0);
  // Boolean: any non-zero is true.
  EXPECT_TRUE(*query_one<bool>(db, "SELECT a FROM t WHERE rowid=1", {}, [](const Row& r) { return r.boolean(0); }));
  // A column index beyond the result fails.
  EXPECT_FALSE((query_one<std::string>(db, "SELECT a FROM t WHERE rowid=2", {}, [](const Row& r) { return r.text(5); })));
}

// The column holds a TEXT value cast from raw bytes, and text() must fail on it rather than return
// it.
TEST_F(AccessLayer, InvalidUtf8TextFailsTheRead) {
  exec(db, "INSERT INTO t VALUES (CAST(x'61ff62' AS TEXT), 0)");
  EXPECT_FALSE((query_one<std::string>(db, "SELECT a FROM t", {}, [](const Row& r) { return r.text(0); })));
}

// query_one turns an empty result into this exact error text. query_optional succeeds with an
// empty optional instead.
TEST_F(AccessLayer, RequiredRowMissingHasFixedText) {
  auto r = query_one<std::int64_t>(db, "SELECT a FROM t", {}, [](const Row& row) { return row.i64(0); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "storage error: Query returned no rows");
  auto o = query_optional<std::int64_t>(db, "SELECT a FROM t", {}, [](const Row& row) { return row.i64(0); });
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->has_value());
}

// Row 2 holds text 'bad', which i64 rejects. query_all then fails outright, while collect_skipping
// drops only that row and keeps 1 and 3 in rowid order.
TEST_F(AccessLayer, AllOrNothingAndSkippingCollections) {
  exec(db, "INSERT INTO t VALUES (1,0), ('bad',0), (3,0)");
  auto read = [](const Row& r) { return r.i64(0); };
  auto all = query_all<std::int64_t>(db, "SELECT a FROM t ORDER BY rowid", {}, read);
  EXPECT_FALSE(all);
  auto st = Statement::prepare(db, "SELECT a FROM t ORDER BY rowid");
  ASSERT_TRUE(st);
  std::vector<std::int64_t> out;
  collect_skipping(*st, read, out);
  EXPECT_EQ(out, (std::vector<std::int64_t>{1, 3}));
}

TEST_F(AccessLayer, EmptyBlobBindsAsBlob) {
  // The check looks at typeof and length, so the empty Bytes must land as a zero-length blob, not
  // as NULL or text.
  ASSERT_TRUE(execute(db, "INSERT INTO t VALUES (?1, 0)", {Bytes{}}));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM t WHERE typeof(a)='blob' AND length(a)=0"), 1);
}

// A Transaction that goes out of scope without commit_tx rolls its insert back. The second block
// shows that commit_tx makes the insert stay.
TEST_F(AccessLayer, DroppedTransactionRollsBack) {
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(execute(db, "INSERT INTO t VALUES (1,1)"));
  }
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM t"), 0);
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(execute(db, "INSERT INTO t VALUES (1,1)"));
    ASSERT_TRUE(commit_tx(*tx));
  }
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM t"), 1);
}

TEST_F(AccessLayer, FailingCommitRollsBack) {
  // The deferred foreign key is checked only at COMMIT, so inserting a child with no parent passes
  // at first and makes commit_tx fail.
  exec(db, "CREATE TABLE p (id TEXT PRIMARY KEY); CREATE TABLE c (p TEXT REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)");
  auto tx = Transaction::begin(db);
  ASSERT_TRUE(execute(db, "INSERT INTO c VALUES ('nobody')"));
  auto r = commit_tx(*tx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), MailErrorKind::Storage);
  { auto drop = std::move(*tx); }
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM c"), 0);
}

TEST(JsonError, WithAndWithoutPosition) {
  EXPECT_EQ(json_error(json::Error{"expected value", 3, 2, 5}).to_string(),
            "storage error: expected value at line 2 column 5");
  EXPECT_EQ(json_error(json::Error{"invalid type: null", 0, 0, 0}).to_string(), "storage error: invalid type: null");
}

}  // namespace
}  // namespace vyr::store
