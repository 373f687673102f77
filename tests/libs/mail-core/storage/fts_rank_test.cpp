// The store's ranking function against FTS5's own bm25 on a generated index: the same rows in the
// same order with the same scores, also after the index changed under the connection.
#include "libs/mail-core/storage/fts_rank.hpp"

#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <random>

#include "libs/mail-core/storage/fts_pages.hpp"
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

std::vector<Ranked> ranked(Connection& db, const std::string& function, const std::string& match,
                           std::int64_t limit = 200) {
  auto r = query_all<Ranked>(db,
                             "SELECT rowid, " + function + "(fts, 8.0, 2.0, 1.0, 1.0, 4.0, 3.0) AS s FROM fts"
                             " WHERE fts MATCH ?1 ORDER BY s, rowid LIMIT ?2",
                             {match, limit}, [](const Row& row) -> MailResult<Ranked> {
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

// Words written with punctuation are phrases of several tokens (the last one a prefix): the
// ranking of their rows gives the scores FTS5's bm25 gives them.
TEST_F(FtsRank, PunctuatedWordsRankAsBm25) {
  add_rows(0, 1200, 5);
  ASSERT_TRUE(prepare_fts_rank(db));
  for (const char* q : {"alpha-beta", "beta-alph", "delta/gamma.eps", "项目-进度", "alpha-beta gamma", "(beta)-delta,"}) {
    auto m = fts_match_query(q);
    ASSERT_TRUE(m) << q;
    auto want = ranked(db, "bm25", *m);
    EXPECT_FALSE(want.empty()) << q;
    EXPECT_EQ(ranked(db, std::string(kFtsRankFunction), *m), want) << q;
    std::vector<std::string> phrases;
    for (std::size_t at = 0;;) {
      std::size_t next = m->find(" AND ", at);
      phrases.push_back(m->substr(at, next == std::string::npos ? std::string::npos : next - at));
      if (next == std::string::npos) break;
      at = next + 5;
    }
    auto rows = rank_phrases(db, phrases);
    ASSERT_TRUE(rows && *rows) << q;
    std::vector<Ranked> got;
    for (const auto& r : **rows) got.push_back({r.rowid, r.score});
    std::sort(got.begin(), got.end(), [](const Ranked& a, const Ranked& b) {
      return a.score != b.score ? a.score < b.score : a.rowid < b.rowid;
    });
    ASSERT_GE(got.size(), want.size()) << q;
    got.resize(want.size());
    EXPECT_EQ(got, want) << q;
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

// Searches after rows were added, as a sync pass adds them (here from another connection, as the
// sync's own connection does), keep answering as FTS5's bm25: the sizes are extended by the new
// rows only, a store change that leaves the index alone keeps everything, and deletions are seen.
TEST_F(FtsRank, NewRowsFromAnotherConnectionAreRankedByTheirOwnLength) {
  add_rows(0, 300, 5);
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(execute(db, "INSERT INTO messages (id, account_id, folder_id, uid) VALUES (?1,'a','f',?2)",
                        {"m" + std::to_string(i), std::int64_t{i}}));
  // The new rows bring two words of their own: how many rows hold them weighs in every score.
  const std::vector<std::string> queries = {*fts_match_query("alpha"), *fts_match_query("alpha beta"),
                                            *fts_match_query("delt"), *fts_match_query("kiwi"),
                                            *fts_match_query("kiwi lime")};
  auto check = [&](const char* when) {
    for (const auto& m : queries) EXPECT_EQ(*fts_search(db, m, 60), reference(db, m, 60)) << when << ": " << m;
  };
  check("first");
  auto other = Connection::open_read_write(path);
  ASSERT_TRUE(other);
  exec(*other, "PRAGMA foreign_keys=OFF");
  for (int round = 0; round < 3; ++round) {
    // Rows of very different lengths, each with the searched words.
    for (int i = 0; i < 20; ++i) {
      std::string id = "n" + std::to_string(round) + "_" + std::to_string(i);
      ASSERT_TRUE(execute(*other, "INSERT INTO messages (id, account_id, folder_id, uid) VALUES (?1,'a','f',?2)",
                          {id, std::int64_t{1000 + round * 100 + i}}));
      std::string body;
      for (int k = 0; k < i * 7; ++k) body += k % 3 ? "gamma " : "beta ";
      ASSERT_TRUE(index_message_fts(*other, id, i % 2 ? "alpha delta kiwi" : "kiwi lime", "", "", body, ""));
    }
    check("after new rows");
    if (round == 1) {
      // A row written by plain SQL (as another program would): its words are read from the index.
      exec(*other, "INSERT INTO messages (id, account_id, folder_id, uid) VALUES ('sql','a','f',5000)");
      exec(*other, "INSERT INTO fts_index (message_pk, fts_rowid) VALUES ('sql', 9000)");
      exec(*other, "INSERT INTO fts (rowid, subject, from_addr, to_addr, body, preview)"
                   " VALUES (9000, 'kiwi lime alpha', '', '', 'beta', '')");
      check("after a row written by SQL");
    }
    // A change elsewhere in the store: the index is the same.
    exec(*other, "UPDATE messages SET seen=1 WHERE id='m1'");
    check("after a flag change");
    // Messages deleted: fewer rows hold each word.
    exec(*other, "DELETE FROM fts_index WHERE message_pk IN (SELECT message_pk FROM fts_index ORDER BY fts_rowid"
                 " LIMIT 15 OFFSET " + std::to_string(round * 40) + ") OR message_pk LIKE 'n" +
                     std::to_string(round) + "_1%'");
    check("after deletions");
  }
}

// A row id handed out again is counted when its row is inserted, before that transaction commits.
// A search in between still sees the old row; the search after the commit must read its new
// length, not extend the sizes it read in between.
TEST_F(FtsRank, ARowIdReusedWhileASearchReadsIsReadAgainAfterTheCommit) {
  add_rows(0, 200, 6);
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(execute(db, "INSERT INTO messages (id, account_id, folder_id, uid) VALUES (?1,'a','f',?2)",
                        {"m" + std::to_string(i), std::int64_t{i}}));
  ASSERT_TRUE(execute(db, "INSERT INTO messages (id, account_id, folder_id, uid) VALUES ('fresh','a','f',999)"));
  const std::string m = *fts_match_query("alpha");
  ASSERT_EQ(*fts_search(db, m, 200), reference(db, m, 200));
  auto other = Connection::open_read_write(path);
  ASSERT_TRUE(other);
  exec(*other, "PRAGMA foreign_keys=OFF");
  // A commit this connection has not seen yet, so its next search reads again.
  ASSERT_TRUE(add_fts_entry(*other, "x1", 5000, "alpha", "", "", "", ""));
  exec(*other, "BEGIN IMMEDIATE");
  auto top = query_one<std::int64_t>(*other, "SELECT max(fts_rowid) FROM fts_index WHERE fts_rowid < 5000", {},
                                     [](const Row& r) { return r.i64(0); });
  ASSERT_TRUE(top);
  // The row of `top` goes, and so does everything above it: its id is the next one handed out.
  ASSERT_TRUE(execute(*other, "DELETE FROM fts_index WHERE fts_rowid >= ?1", {*top}));
  std::string longer;
  for (int i = 0; i < 300; ++i) longer += "alpha epsilon ";
  ASSERT_TRUE(add_fts_entry(*other, "fresh", *top, "alpha", "", "", longer, ""));
  EXPECT_EQ(*fts_search(db, m, 200), reference(db, m, 200)) << "while the reuse is not committed";
  exec(*other, "COMMIT");
  EXPECT_EQ(*fts_search(db, m, 200), reference(db, m, 200)) << "after the commit";
  EXPECT_EQ(*fts_search(db, m, 200), reference(db, m, 200)) << "again";
}

// A query refined word by word reuses the rows its words' searches kept; those rows are extended
// by rows far beyond the last one they held (after many rows without the words), and each new
// row's own count of the words must be the one its score uses.
TEST_F(FtsRank, KeptWordsServeRefinedQueriesAndRowsFarBeyondThem) {
  add_rows(0, 400, 7);
  for (int i = 0; i < 400; ++i)
    ASSERT_TRUE(execute(db, "INSERT INTO messages (id, account_id, folder_id, uid) VALUES (?1,'a','f',?2)",
                        {"m" + std::to_string(i), std::int64_t{i}}));
  // Queries of more than three words first read their words' rows alone and count them only when
  // the query has rows.
  const std::vector<std::string> typed = {"alpha", "alpha be", "alpha beta", "alpha beta gam", "beta gam",
                                          "gamma", "项目 alpha", "delt eps", "alp bet ga de", "alpha beta gamma delt",
                                          "alpha beta gamma delta epsilon 项目 进度 omega"};
  auto check = [&](const char* when) {
    for (const auto& q : typed) {
      auto m = *fts_match_query(q);
      EXPECT_EQ(*fts_search(db, m, 60), reference(db, m, 60)) << when << ": " << q;
      // The rows and scores come from what the words' searches kept, not from a ranking in SQL.
      std::vector<std::string> phrases;
      for (std::size_t at = 0;;) {
        std::size_t next = m.find(" AND ", at);
        phrases.push_back(m.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) break;
        at = next + 5;
      }
      auto rows = rank_phrases(db, phrases);
      ASSERT_TRUE(rows && *rows) << when << ": " << q;
      std::vector<Ranked> got;
      for (const auto& r : **rows) got.push_back({r.rowid, r.score});
      std::sort(got.begin(), got.end(), [](const Ranked& a, const Ranked& b) {
        return a.score != b.score ? a.score < b.score : a.rowid < b.rowid;
      });
      auto want = ranked(db, "bm25", m);
      ASSERT_GE(got.size(), want.size()) << when << ": " << q;
      got.resize(want.size());
      EXPECT_EQ(got, want) << when << ": " << q;
    }
  };
  check("first");
  check("again");
  auto other = Connection::open_read_write(path);
  ASSERT_TRUE(other);
  exec(*other, "PRAGMA foreign_keys=OFF");
  auto add = [&](const std::string& id, int uid, const std::string& subject, const std::string& body) {
    ASSERT_TRUE(execute(*other, "INSERT INTO messages (id, account_id, folder_id, uid) VALUES (?1,'a','f',?2)",
                        {id, std::int64_t{uid}}));
    ASSERT_TRUE(index_message_fts(*other, id, subject, "", "", body, ""));
  };
  for (int i = 0; i < 300; ++i) add("gap" + std::to_string(i), 1000 + i, "omega", "omega omega");
  check("after rows without the words");
  for (int i = 0; i < 12; ++i) {
    std::string body;
    for (int k = 0; k < i * 5; ++k) body += k % 2 ? "alpha " : "beta gamma ";
    add("far" + std::to_string(i), 2000 + i, i % 3 ? "alpha beta" : "gamma alpha alpha", body);
  }
  check("after rows far beyond");
  check("again after");
}

// The index's segments as its structure record lists them.
std::vector<fts_pages::Segment> segments(Connection& db) {
  auto blob = query_one<Bytes>(db, "SELECT block FROM fts_data WHERE id = 10", {},
                               [](const Row& r) { return r.bytes(0); });
  EXPECT_TRUE(blob);
  if (!blob) return {};
  auto parsed = fts_pages::parse_structure(std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
  EXPECT_TRUE(parsed);
  return parsed ? *parsed : std::vector<fts_pages::Segment>{};
}

// The phrases of a MATCH text as fts_match_query writes it.
std::vector<std::string> phrases_of(const std::string& m) {
  std::vector<std::string> phrases;
  for (std::size_t at = 0;;) {
    std::size_t next = m.find(" AND ", at);
    phrases.push_back(m.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) return phrases;
    at = next + 5;
  }
}

// The ranking reads a word's rows from the index's own pages. Its answer must be FTS5's for any
// shape the index takes: doclists and position lists running over many pages (tiny pages here),
// many segments with the same words, rows deleted (tombstones in their segments), row ids handed
// out again (the newest segment's entry counts), a merge left half done (segments that begin
// past their first page), and one merged segment.
TEST_F(FtsRank, RowsReadFromTheIndexPagesAreFts5sOwn) {
  exec(db, "PRAGMA foreign_keys=OFF");
  exec(db, "INSERT INTO fts(fts, rank) VALUES('pgsz', 64);"
           "INSERT INTO fts(fts, rank) VALUES('automerge', 0);"
           "INSERT INTO fts(fts, rank) VALUES('crisismerge', 100);");
  std::mt19937_64 rng(11);
  // Words sharing prefixes, with skewed frequencies, and many rare ones so that a prefix runs
  // over many terms and pages.
  std::vector<std::string> words = {"alpha", "alphabet", "alphanumeric", "alps", "beta", "betamax", "gamma",
                                    "Ångström", "angstrom", "delta", "deltas", "epsilon", "项", "目", "进", "度"};
  for (int i = 0; i < 200; ++i) words.push_back("al" + std::to_string(i * 7919 % 1000));
  auto text = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      const double u = std::uniform_real_distribution<double>(0, 1)(rng);
      out += words[static_cast<std::size_t>(u * u * u * static_cast<double>(words.size()))] + " ";
    }
    return out;
  };
  int next_id = 0;
  auto add = [&](int count, bool long_rows) {
    std::vector<FtsEntry> entries;
    auto rowid = next_fts_rowid(db);
    ASSERT_TRUE(rowid);
    for (int i = 0; i < count; ++i) {
      FtsEntry e{"m" + std::to_string(next_id++), *rowid + i, {}};
      // Columns as given, not cut: a long one's position list runs over many pages.
      e.indexed = {text(1 + static_cast<int>(rng() % 5)), text(1), text(1),
                   text(long_rows && i % 3 == 0 ? 600 : static_cast<int>(rng() % 40)), text(3)};
      // Some phrases for sure, at various places.
      if (i % 7 == 3) e.indexed.body += " 项 目 进 度 alpha beta gamma " + text(2) + " gamma alpha";
      entries.push_back(std::move(e));
    }
    ASSERT_TRUE(add_fts_entries(db, entries));
  };
  // One segment per commit.
  for (int round = 0; round < 24; ++round) add(20 + static_cast<int>(rng() % 30), round % 4 == 1);
  const std::vector<std::string> typed = {"alpha", "alp", "al", "a", "al1", "al9", "ALPHA", "alphab", "beta",
                                          "delt", "ångström", "angs", "gamma", "epsilon al", "al alpha beta",
                                          "al1 al2 al3 al4 al5", "zzz", "alq"};
  // Phrases of several tokens (a CJK word is one; the last token may be a prefix).
  std::vector<std::vector<std::string>> queries;
  for (const auto& q : typed) queries.push_back(phrases_of(*fts_match_query(q)));
  for (const auto& q : {"项目", "项目进度", "目 alpha"}) queries.push_back(phrases_of(*fts_match_query(q)));
  queries.push_back({"\"alpha beta\""});
  queries.push_back({"\"alpha al\"*"});
  queries.push_back({"\"gamma al\"*", "\"beta\""});
  queries.push_back({"\"目 进 度 alpha be\"*"});
  auto check = [&](const char* when) {
    for (const auto& phrases : queries) {
      std::string m;
      for (const auto& p : phrases) m += (m.empty() ? "" : " AND ") + p;
      const std::string& q = m;
      // Nothing kept: every word is read again.
      forget_fts_rank_state(db);
      const FtsRankStats before = fts_rank_stats(db);
      auto rows = rank_phrases(db, phrases);
      ASSERT_TRUE(rows && *rows) << when << ": " << q;
      EXPECT_EQ(fts_rank_stats(db).from_pages - before.from_pages, phrases.size()) << when << ": " << q;
      std::vector<Ranked> got;
      for (const auto& r : **rows) got.push_back({r.rowid, r.score});
      std::sort(got.begin(), got.end(), [](const Ranked& a, const Ranked& b) {
        return a.score != b.score ? a.score < b.score : a.rowid < b.rowid;
      });
      EXPECT_EQ(got, ranked(db, "bm25", m, -1)) << when << ": " << q;
      if (q.find("zz") == std::string::npos && q.find("alq") == std::string::npos) {
        EXPECT_FALSE(got.empty()) << when << ": " << q;
      }
    }
  };
  EXPECT_GE(segments(db).size(), 20u);
  check("many segments");
  // Rows deleted from many segments, then the highest ids handed out again.
  auto ids = query_all<std::string>(db, "SELECT message_pk FROM fts_index ORDER BY fts_rowid", {},
                                    [](const Row& r) { return r.text(0); });
  ASSERT_TRUE(ids);
  for (std::size_t i = 0; i < ids->size(); i += 3) {
    auto rowid = fts_rowid_of(db, (*ids)[i]);
    ASSERT_TRUE(rowid && *rowid);
    ASSERT_TRUE(remove_fts_entry(db, (*ids)[i], **rowid));
  }
  for (std::size_t i = ids->size() - 40; i < ids->size(); ++i) {
    auto rowid = fts_rowid_of(db, (*ids)[i]);
    ASSERT_TRUE(rowid);
    if (*rowid) {
      ASSERT_TRUE(remove_fts_entry(db, (*ids)[i], **rowid));
    }
  }
  add(30, true);
  {
    auto segs = segments(db);
    EXPECT_TRUE(std::any_of(segs.begin(), segs.end(), [](const auto& s) { return s.tombstone_pages > 1; }));
  }
  check("after deletions and reused row ids");
  // A merge left half done: its input segments now begin past their first page.
  exec(db, "INSERT INTO fts(fts, rank) VALUES('usermerge', 4); INSERT INTO fts(fts, rank) VALUES('merge', 3);");
  {
    auto segs = segments(db);
    EXPECT_TRUE(std::any_of(segs.begin(), segs.end(), [](const auto& s) { return s.first_page > 1; }));
  }
  check("during a merge");
  exec(db, "INSERT INTO fts(fts) VALUES('optimize')");
  EXPECT_EQ(segments(db).size(), 1u);
  check("one segment");
}

// Every row rank_phrases gives for a MATCH text, best first, next to FTS5's own bm25 of every row.
void expect_ranked_as_bm25(Connection& db, const std::string& m, const std::string& when) {
  auto rows = rank_phrases(db, phrases_of(m));
  ASSERT_TRUE(rows && *rows) << when << ": " << m;
  std::vector<Ranked> got;
  for (const auto& r : **rows) got.push_back({r.rowid, r.score});
  std::sort(got.begin(), got.end(), [](const Ranked& a, const Ranked& b) {
    return a.score != b.score ? a.score < b.score : a.rowid < b.rowid;
  });
  auto want = ranked(db, "bm25", m, -1);
  EXPECT_FALSE(want.empty()) << when << ": " << m;
  EXPECT_EQ(got, want) << when << ": " << m;
}

// A query of many words keeps its words' rows with the counts of only the rows the words before
// them left. Later queries of those words (in another order, fewer of them, with other words, one
// alone) lack some counts: they must read them and still answer as FTS5's bm25.
TEST_F(FtsRank, WordsKeptWithSomeCountsServeLaterQueries) {
  add_rows(0, 1500, 9);
  const std::vector<std::string> typed = {"alpha beta gamma delta", "delta gamma beta alpha", "beta gamma delta epsilon",
                                          "epsilon alpha beta gamma", "alpha", "gamma delta",
                                          "alpha beta gamma delta epsilon"};
  for (int round = 0; round < 2; ++round)
    for (const auto& q : typed) expect_ranked_as_bm25(db, *fts_match_query(q), "round " + std::to_string(round));
  // New rows: the kept sets are extended, their counts of the new rows with them.
  exec(db, "PRAGMA foreign_keys=OFF");
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(index_message_fts(db, "n" + std::to_string(i), "alpha beta", "", "", "gamma delta epsilon beta", ""));
  for (const auto& q : typed) expect_ranked_as_bm25(db, *fts_match_query(q), "after new rows");
}

// An index made without contentless_delete (as older stores had it) records a deleted row with a
// marker entry in a newer segment, which hides the row's entries in older ones; a row id given
// again has live entries in two segments, the newer one deciding. The pages must be read by the
// same rule.
TEST_F(FtsRank, DeleteMarkersOfAnIndexWithoutTombstonesHideOlderEntries) {
  exec(db, "PRAGMA foreign_keys=OFF; DROP TRIGGER IF EXISTS fts_index_delete_fts; DROP TABLE fts;"
           "CREATE VIRTUAL TABLE fts USING fts5(subject, from_addr, to_addr, body, preview,"
           " tokenize='unicode61 remove_diacritics 2', content='');"
           "INSERT INTO fts(fts, rank) VALUES('automerge', 0);");
  std::mt19937_64 rng(5);
  const char* words[] = {"alpha", "alphabet", "beta", "gamma", "delta", "epsilon"};
  auto text = [&](int n) {
    std::string t;
    for (int i = 0; i < n; ++i) t += std::string(words[rng() % 6]) + " ";
    return t;
  };
  std::map<std::int64_t, std::array<std::string, 5>> rows;
  auto insert = [&](std::int64_t id) {
    std::array<std::string, 5> c = {text(3), text(1), text(1), text(1 + static_cast<int>(rng() % 30)), text(2)};
    ASSERT_TRUE(execute(db, "INSERT INTO fts(rowid, subject, from_addr, to_addr, body, preview) VALUES (?1,?2,?3,?4,?5,?6)",
                        {id, c[0], c[1], c[2], c[3], c[4]}));
    rows[id] = c;
  };
  for (int commit = 0; commit < 6; ++commit) {
    exec(db, "BEGIN");
    for (int i = 0; i < 50; ++i) insert(commit * 50 + i + 1);
    exec(db, "COMMIT");
  }
  // Deleted with their own values (the only way without tombstones), then some given again.
  exec(db, "BEGIN");
  for (std::int64_t id = 5; id <= 300; id += 6) {
    const auto& c = rows[id];
    ASSERT_TRUE(execute(db, "INSERT INTO fts(fts, rowid, subject, from_addr, to_addr, body, preview)"
                            " VALUES ('delete', ?1, ?2, ?3, ?4, ?5, ?6)",
                        {id, c[0], c[1], c[2], c[3], c[4]}));
  }
  exec(db, "COMMIT");
  exec(db, "BEGIN");
  for (std::int64_t id = 5; id <= 300; id += 12) insert(id);
  exec(db, "COMMIT");
  for (const char* q : {"alpha", "alp", "beta gamma", "delta alph eps", "gamma"}) {
    const std::string m = *fts_match_query(q);
    forget_fts_rank_state(db);
    const FtsRankStats before = fts_rank_stats(db);
    expect_ranked_as_bm25(db, m, "markers");
    EXPECT_EQ(fts_rank_stats(db).from_pages - before.from_pages, phrases_of(m).size()) << q;
  }
}

// Hits as "message score" (the score's every digit), so that a failure shows what differs.
std::vector<std::string> shown(const std::vector<FtsHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) {
    char score[40];
    std::snprintf(score, sizeof score, " %.17g", h.score);
    out.push_back(h.message_id + score);
  }
  return out;
}

// Runs `action` once, when the connection next starts the statement `sql` (a search then holds its
// read snapshot open, between two of its reads).
class AtStatement {
 public:
  AtStatement(Connection& db, std::string sql, std::function<void()> action)
      : db_(db), sql_(std::move(sql)), action_(std::move(action)) {
    sqlite3_trace_v2(db_.handle(), SQLITE_TRACE_STMT, &AtStatement::on_statement, this);
  }
  ~AtStatement() { sqlite3_trace_v2(db_.handle(), 0, nullptr, nullptr); }
  AtStatement(const AtStatement&) = delete;
  AtStatement& operator=(const AtStatement&) = delete;
  bool fired() const { return fired_; }

 private:
  static int on_statement(unsigned, void* self, void* stmt, void*) {
    auto* me = static_cast<AtStatement*>(self);
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (!me->fired_ && sql && me->sql_ == sql) {
      me->fired_ = true;
      me->action_();
    }
    return 0;
  }
  Connection& db_;
  std::string sql_;
  std::function<void()> action_;
  bool fired_ = false;
};

// A store whose newest message is indexed again while searches run (the sync pass re-stores a
// message it already had: its old row goes, and the row id it had is handed out again). The
// word "alpha" is in well over a thousand rows, so that a search extends what it kept of the
// word by the rows added since (matching them against the columns this process noted as it
// wrote them) instead of reading the word's rows again.
class FtsNewestReindexed : public testing::StoreTest {
 protected:
  void SetUp() override {
    testing::StoreTest::SetUp();
    exec(db, "PRAGMA foreign_keys=OFF");
    std::mt19937_64 rng(31);
    const char* words[] = {"beta", "gamma", "delta", "epsilon", "zeta"};
    std::vector<FtsEntry> entries;
    auto rowid = next_fts_rowid(db);
    ASSERT_TRUE(rowid);
    for (int i = 0; i < 1300; ++i) {
      std::string body;
      for (int k = 0; k < 3 + static_cast<int>(rng() % 40); ++k) body += std::string(words[rng() % 5]) + " ";
      entries.push_back({"m" + std::to_string(i), *rowid + i, {"report " + std::string(words[rng() % 5]), "a@x", "b@y",
                                                               "alpha " + body, "alpha"}});
      ASSERT_TRUE(execute(db, "INSERT INTO messages (id, account_id, folder_id, uid) VALUES (?1,'a','f',?2)",
                          {entries.back().message_id, std::int64_t{i}}));
    }
    ASSERT_TRUE(add_fts_entries(db, entries));
    ASSERT_TRUE(execute(db, "INSERT INTO messages (id, account_id, folder_id, uid) VALUES ('newest','a','f',9999)"));
    alpha = *fts_match_query("alpha");
    // What the searches keep of "alpha".
    ASSERT_EQ(shown(*fts_search(db, alpha, 200)), shown(reference(db, alpha, 200)));
  }

  // The newest message as first stored: "alpha" in its short subject (it ranks first) ...
  static FtsColumns first() { return {"alpha alpha", "", "", "alpha", ""}; }
  // ... and as stored again: without the word.
  static FtsColumns again() { return {"omega", "", "", "omega omega", ""}; }

  std::string alpha;
};

// A row written at a row id the index never held, by this connection or another one of the
// process, is matched against the columns noted as it was written (the index is not read for
// the word again), and ranks as FTS5 ranks it.
TEST_F(FtsNewestReindexed, ARowAtANewRowIdIsMatchedFromItsNotedColumns) {
  auto other = Connection::open_read_write(path);
  ASSERT_TRUE(other);
  exec(*other, "PRAGMA foreign_keys=OFF");
  ASSERT_TRUE(replace_fts_entry(*other, "newest", first()));
  FtsRankStats before = fts_rank_stats(db);
  EXPECT_EQ(shown(*fts_search(db, alpha, 200)), shown(reference(db, alpha, 200)));
  EXPECT_EQ(fts_rank_stats(db).from_recent, before.from_recent + 1);
  EXPECT_EQ(fts_rank_stats(db).from_pages, before.from_pages);
  ASSERT_TRUE(execute(db, "INSERT INTO messages (id, account_id, folder_id, uid) VALUES ('newer','a','f',10000)"));
  ASSERT_TRUE(replace_fts_entry(db, "newer", {"alpha", "", "", "alpha beta", ""}));
  before = fts_rank_stats(db);
  EXPECT_EQ(shown(*fts_search(db, alpha, 200)), shown(reference(db, alpha, 200)));
  EXPECT_EQ(fts_rank_stats(db).from_recent, before.from_recent + 1);
  EXPECT_EQ(fts_rank_stats(db).from_pages, before.from_pages);
}

// How the other connection's writing stands when this connection searches.
enum class Writer { kCommitsDuringTheSearch, kNotCommitted, kRolledBack, kCommittedWhileAReadIsOpen };

const char* name_of(Writer w) {
  switch (w) {
    case Writer::kCommitsDuringTheSearch: return "CommitsDuringTheSearch";
    case Writer::kNotCommitted: return "NotCommitted";
    case Writer::kRolledBack: return "RolledBack";
    case Writer::kCommittedWhileAReadIsOpen: return "CommittedWhileAReadIsOpen";
  }
  return "";
}
std::ostream& operator<<(std::ostream& os, Writer w) { return os << name_of(w); }

class FtsNewestReindexedElsewhere : public FtsNewestReindexed, public ::testing::WithParamInterface<Writer> {};

// The search answers the state of its own snapshot, as FTS5 does: never the newest row's columns
// as another connection wrote them when that write is not (or not yet, for this snapshot)
// committed.
TEST_P(FtsNewestReindexedElsewhere, ASearchAnswersItsOwnSnapshot) {
  const Writer when = GetParam();
  auto other = Connection::open_read_write(path);
  ASSERT_TRUE(other);
  exec(*other, "PRAGMA foreign_keys=OFF");
  ASSERT_TRUE(replace_fts_entry(*other, "newest", first()));
  const auto newest = fts_rowid_of(*other, "newest");
  ASSERT_TRUE(newest && *newest);
  const auto committed = reference(db, alpha, 200);
  ASSERT_FALSE(committed.empty());
  EXPECT_EQ(committed.front().message_id, "newest");
  // This connection sees the new row (its row sizes reach it) but has not matched "alpha" in it.
  const std::string beta = *fts_match_query("beta");
  if (when != Writer::kCommitsDuringTheSearch) {
    ASSERT_EQ(shown(*fts_search(db, beta, 60)), shown(reference(db, beta, 60)));
  }
  auto store_again = [&] { ASSERT_TRUE(replace_fts_entry(*other, "newest", again())); };
  switch (when) {
    case Writer::kCommitsDuringTheSearch: {
      // Committed between the search's read of the index's structure and its reads of the rows.
      AtStatement at(db, "SELECT block FROM fts_data WHERE id=10", store_again);
      EXPECT_EQ(shown(*fts_search(db, alpha, 200)), shown(committed));
      ASSERT_TRUE(at.fired());
      break;
    }
    case Writer::kNotCommitted:
    case Writer::kRolledBack:
      exec(*other, "BEGIN IMMEDIATE");
      store_again();
      ASSERT_EQ(fts_rowid_of(*other, "newest").value(), *newest) << "the row id is handed out again";
      EXPECT_EQ(shown(*fts_search(db, alpha, 200)), shown(committed));
      exec(*other, when == Writer::kRolledBack ? "ROLLBACK" : "COMMIT");
      break;
    case Writer::kCommittedWhileAReadIsOpen:
      exec(db, "BEGIN");
      ASSERT_EQ(testing::scalar(db, "SELECT count(*) FROM fts_index"), 1301);
      store_again();
      EXPECT_EQ(shown(*fts_search(db, alpha, 200)), shown(committed));
      exec(db, "COMMIT");
      break;
  }
  // And afterwards, the state as it now is.
  const auto now = reference(db, alpha, 200);
  EXPECT_EQ(now == committed, when == Writer::kRolledBack);
  EXPECT_EQ(shown(*fts_search(db, alpha, 200)), shown(now));
  EXPECT_EQ(shown(*fts_search(db, alpha, 200)), shown(now));
}

INSTANTIATE_TEST_SUITE_P(Writers, FtsNewestReindexedElsewhere,
                         ::testing::Values(Writer::kCommitsDuringTheSearch, Writer::kNotCommitted, Writer::kRolledBack,
                                           Writer::kCommittedWhileAReadIsOpen),
                         [](const auto& info) { return std::string(name_of(info.param)); });

// A search inside a transaction that re-stored the newest message (its row id handed out again,
// with another length) answers that transaction's state; once the transaction rolls back, the
// searches answer the committed state again, the row's committed length included.
TEST_F(FtsNewestReindexed, ASearchInATransactionThatRollsBackLeavesNothingBehind) {
  ASSERT_TRUE(replace_fts_entry(db, "newest", first()));
  const auto committed = reference(db, alpha, 200);
  ASSERT_EQ(shown(*fts_search(db, alpha, 200)), shown(committed));
  const auto newest = fts_rowid_of(db, "newest");
  ASSERT_TRUE(newest && *newest);
  exec(db, "BEGIN");
  std::string longer;
  for (int i = 0; i < 60; ++i) longer += "omega ";
  ASSERT_TRUE(replace_fts_entry(db, "newest", {"alpha", "", "", "alpha " + longer, ""}));
  ASSERT_EQ(fts_rowid_of(db, "newest").value(), *newest);
  const auto inside = reference(db, alpha, 200);
  EXPECT_NE(shown(inside), shown(committed));
  EXPECT_EQ(shown(*fts_search(db, alpha, 200)), shown(inside));
  exec(db, "ROLLBACK");
  EXPECT_EQ(shown(reference(db, alpha, 200)), shown(committed));
  EXPECT_EQ(shown(*fts_search(db, alpha, 200)), shown(committed));
  const std::string two = *fts_match_query("alpha beta");
  EXPECT_EQ(shown(*fts_search(db, two, 200)), shown(reference(db, two, 200)));
  EXPECT_EQ(shown(*fts_search(db, alpha, 200)), shown(committed));
}

}  // namespace
}  // namespace vyr::store
