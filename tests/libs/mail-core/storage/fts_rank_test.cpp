// The store's ranking function against FTS5's own bm25 on a generated index: the same rows in the
// same order with the same scores, also after the index changed under the connection.
#include "libs/mail-core/storage/fts_rank.hpp"

#include <random>

#include "libs/mail-core/storage/fts_search.hpp"
#include "tests/libs/mail-core/storage/store_fixture.hpp"

namespace vyr::store {
namespace {

using testing::exec;

struct Ranked {
  std::int64_t rowid;
  double score;
  bool operator==(const Ranked&) const = default;
};

std::vector<Ranked> ranked(Connection& db, const std::string& function, const std::string& match) {
  auto r = query_all<Ranked>(db,
                             "SELECT rowid, " + function + "(fts, 8.0, 2.0, 1.0, 1.0, 4.0, 3.0) AS s FROM fts"
                             " WHERE fts MATCH ?1 ORDER BY s, rowid LIMIT 200",
                             {match}, [](const Row& row) -> MailResult<Ranked> {
                               Ranked k;
                               VYR_TRY_ASSIGN(k.rowid, row.i64(0));
                               VYR_TRY_ASSIGN(k.score, row.real(1));
                               return k;
                             });
  EXPECT_TRUE(r) << match;
  return r ? *r : std::vector<Ranked>{};
}

class FtsRank : public testing::StoreTest {
 protected:
  // Words drawn with a skewed frequency so that some match most rows and some few; rows of very
  // different lengths so that the length part of the score matters.
  void add_rows(int from, int to, std::uint64_t seed) {
    // Only the index is under test: its rows need no messages.
    exec(db, "PRAGMA foreign_keys=OFF");
    std::mt19937_64 rng(seed);
    const char* words[] = {"alpha", "alphabet", "beta", "betamax", "gamma", "delta", "deltas", "epsilon", "项目", "进度"};
    auto text = [&](int n) {
      std::string s;
      for (int i = 0; i < n; ++i) {
        double u = std::uniform_real_distribution<double>(0, 1)(rng);
        s += std::string(words[static_cast<std::size_t>(u * u * 10)]) + " ";
      }
      return s;
    };
    for (int i = from; i < to; ++i) {
      std::string id = "m" + std::to_string(i);
      ASSERT_TRUE(index_message_fts(db, id, text(1 + static_cast<int>(rng() % 4)), "a@x", "b@y",
                                    text(static_cast<int>(rng() % 120)), text(3)));
    }
  }
};

TEST_F(FtsRank, SameRowsOrderAndScoresAsBm25) {
  add_rows(0, 1500, 1);
  const std::string queries[] = {"alpha", "alph", "delta beta", "gam eps", "项目", "项目 alpha", "alpha beta gamma delta",
                                 "zzz"};
  auto check = [&] {
    ASSERT_TRUE(prepare_fts_rank(db));
    for (const auto& q : queries) {
      auto m = fts_match_query(q);
      ASSERT_TRUE(m);
      auto want = ranked(db, "bm25", *m);
      EXPECT_EQ(ranked(db, std::string(kFtsRankFunction), *m), want) << q;
      if (q != "zzz") {
        EXPECT_FALSE(want.empty()) << q;
      }
    }
  };
  check();
  // Rows replaced (new row ids), removed, and added after the sizes were read.
  for (int i = 0; i < 300; i += 3) ASSERT_TRUE(index_message_fts(db, "m" + std::to_string(i), "alpha alpha", "", "", "", ""));
  for (int i = 1; i < 300; i += 7) {
    auto rowid = fts_rowid_of(db, "m" + std::to_string(i));
    ASSERT_TRUE(rowid && *rowid);
    ASSERT_TRUE(remove_fts_entry(db, "m" + std::to_string(i), **rowid));
  }
  add_rows(1500, 1800, 2);
  check();
}

TEST_F(FtsRank, SearchAnswersTheBestLiveMessagesByBm25) {
  add_rows(0, 1200, 4);
  // Every tenth message is marked deleted; a few index rows have no message at all.
  for (int i = 0; i < 1190; ++i) {
    ASSERT_TRUE(execute(db, "INSERT INTO messages (id, account_id, folder_id, uid, deleted) VALUES (?1,'a','f',?2,?3)",
                        {"m" + std::to_string(i), std::int64_t{i}, std::int64_t{i % 10 == 0}}));
  }
  for (const char* q : {"alpha", "alp", "delt", "项目", "alpha beta", "gam eps del", "zzz"}) {
    auto m = *fts_match_query(q);
    for (std::uint32_t limit : {1u, 7u, 60u, 200u}) {
      auto want = query_all<FtsHit>(db,
                                    "SELECT i.message_pk, bm25(fts, 8.0, 2.0, 1.0, 1.0, 4.0, 3.0) AS s FROM fts"
                                    " JOIN fts_index i ON i.fts_rowid = fts.rowid JOIN messages g ON g.id = i.message_pk"
                                    " WHERE fts MATCH ?1 AND g.deleted = 0 ORDER BY s, fts.rowid LIMIT ?2",
                                    {m, std::int64_t{limit}}, [](const Row& r) -> MailResult<FtsHit> {
                                      FtsHit h;
                                      VYR_TRY_ASSIGN(h.message_id, r.text(0));
                                      VYR_TRY_ASSIGN(h.score, r.real(1));
                                      return h;
                                    });
      ASSERT_TRUE(want);
      auto got = fts_search(db, m, limit);
      ASSERT_TRUE(got) << q;
      EXPECT_EQ(*got, *want) << q << " limit " << limit;
      if (std::string_view(q) != "zzz") {
        EXPECT_FALSE(want->empty()) << q;
      }
    }
  }
}

// The reference answer of fts_search: FTS5's bm25 over index rows that have a live message.
std::vector<FtsHit> reference(Connection& db, const std::string& match, std::uint32_t limit) {
  auto r = query_all<FtsHit>(db,
                             "SELECT i.message_pk, bm25(fts, 8.0, 2.0, 1.0, 1.0, 4.0, 3.0) AS s FROM fts"
                             " JOIN fts_index i ON i.fts_rowid = fts.rowid JOIN messages g ON g.id = i.message_pk"
                             " WHERE fts MATCH ?1 AND g.deleted = 0 ORDER BY s, fts.rowid LIMIT ?2",
                             {match, std::int64_t{limit}}, [](const Row& r) -> MailResult<FtsHit> {
                               FtsHit h;
                               VYR_TRY_ASSIGN(h.message_id, r.text(0));
                               VYR_TRY_ASSIGN(h.score, r.real(1));
                               return h;
                             });
  EXPECT_TRUE(r) << match;
  return r ? *r : std::vector<FtsHit>{};
}

TEST_F(FtsRank, ChangesFromAnotherConnectionAreSeen) {
  add_rows(0, 200, 3);
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(execute(db, "INSERT INTO messages (id, account_id, folder_id, uid) VALUES (?1,'a','f',?2)",
                        {"m" + std::to_string(i), std::int64_t{i}}));
  ASSERT_TRUE(execute(db, "INSERT INTO messages (id, account_id, folder_id, uid) VALUES ('fresh','a','f',999)"));
  // Two rare words (their weight in the score depends on how many rows hold them).
  for (int i = 0; i < 40; ++i) {
    std::string id = "k" + std::to_string(i);
    ASSERT_TRUE(execute(db, "INSERT INTO messages (id, account_id, folder_id, uid) VALUES (?1,'a','f',?2)",
                        {id, std::int64_t{1000 + i}}));
    ASSERT_TRUE(index_message_fts(db, id, i % 2 ? "kiwi lime" : "kiwi", "", "", std::string(i % 7 + 1, 'x') + " lime", ""));
  }
  // A word that never meets "kiwi" in a row: "kiwi plum" has no answer although both have rows.
  for (int i = 0; i < 3; ++i) {
    std::string id = "p" + std::to_string(i);
    ASSERT_TRUE(execute(db, "INSERT INTO messages (id, account_id, folder_id, uid) VALUES (?1,'a','f',?2)",
                        {id, std::int64_t{2000 + i}}));
    ASSERT_TRUE(index_message_fts(db, id, "plum lime", "", "", "", ""));
  }
  for (const char* q : {"kiwi plum", "plum", "kiwi plum", "plum lime"}) {
    auto m = *fts_match_query(q);
    EXPECT_EQ(*fts_search(db, m, 50), reference(db, m, 50)) << q;
  }
  EXPECT_TRUE(fts_search(db, *fts_match_query("kiwi plum"), 50)->empty());
  // Counts of the words are taken and kept by these searches.
  const std::string two = *fts_match_query("kiwi lime");
  EXPECT_EQ(*fts_search(db, *fts_match_query("kiwi"), 50), reference(db, *fts_match_query("kiwi"), 50));
  EXPECT_EQ(*fts_search(db, *fts_match_query("alpha"), 50), reference(db, *fts_match_query("alpha"), 50));
  EXPECT_EQ(*fts_search(db, two, 50), reference(db, two, 50));
  ASSERT_TRUE(prepare_fts_rank(db));
  {
    auto other = Connection::open_read_write(path);
    ASSERT_TRUE(other);
    exec(*other, "PRAGMA foreign_keys=OFF");
    // The highest row removed and its id handed out again with another length.
    auto top = query_one<std::int64_t>(*other, "SELECT max(fts_rowid) FROM fts_index", {}, [](const Row& r) { return r.i64(0); });
    ASSERT_TRUE(top);
    ASSERT_TRUE(execute(*other, "DELETE FROM fts_index WHERE fts_rowid = ?1", {*top}));
    // Fewer rows hold each word: the counts taken above no longer hold.
    ASSERT_TRUE(execute(*other, "DELETE FROM fts_index WHERE message_pk IN ('k0','k1','k2','k3','k4','k5','k6')"));
    std::string longer;
    for (int i = 0; i < 200; ++i) longer += "alpha ";
    ASSERT_TRUE(add_fts_entry(*other, "fresh", *top, "alpha", "", "", longer, ""));
  }
  ASSERT_TRUE(prepare_fts_rank(db));
  auto m = *fts_match_query("alpha");
  EXPECT_EQ(ranked(db, std::string(kFtsRankFunction), m), ranked(db, "bm25", m));
  EXPECT_EQ(*fts_search(db, m, 50), reference(db, m, 50));
  EXPECT_EQ(*fts_search(db, two, 50), reference(db, two, 50));
}

}  // namespace
}  // namespace vyr::store
