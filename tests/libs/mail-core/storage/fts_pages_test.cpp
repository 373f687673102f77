// The ranking that reads the full-text index's own pages, against FTS5's own MATCH ... ORDER BY
// bm25() on generated stores: many random queries over the shapes an index takes over time, and
// an index whose pages were damaged.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <map>
#include <random>

#include "libs/mail-core/storage/fts_pages.hpp"
#include "libs/mail-core/storage/fts_rank.hpp"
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

std::ostream& operator<<(std::ostream& os, const Ranked& r) { return os << r.rowid << ":" << r.score; }

// FTS5's answer: every row of the MATCH text with its bm25, best first (equal scores by row id);
// none when FTS5 cannot answer (a damaged index).
std::optional<std::vector<Ranked>> fts5_ranked(Connection& db, const std::string& match) {
  auto r = query_all<Ranked>(db,
                             "SELECT rowid, bm25(fts, 8.0, 2.0, 1.0, 1.0, 4.0, 3.0) AS s FROM fts"
                             " WHERE fts MATCH ?1 ORDER BY s, rowid",
                             {match}, [](const Row& row) -> MailResult<Ranked> {
                               Ranked k;
                               VYR_TRY_ASSIGN(k.rowid, row.i64(0));
                               VYR_TRY_ASSIGN(k.score, row.real(1));
                               return k;
                             });
  if (!r) return std::nullopt;
  return *r;
}

std::vector<std::string> phrases_of(const std::string& m) {
  std::vector<std::string> phrases;
  for (std::size_t at = 0;;) {
    std::size_t next = m.find(" AND ", at);
    phrases.push_back(m.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) return phrases;
    at = next + 5;
  }
}

// The rows rank_phrases answers, best first; none when it leaves the query to SQL or fails.
std::optional<std::vector<Ranked>> our_ranked(Connection& db, const std::vector<std::string>& phrases) {
  auto rows = rank_phrases(db, phrases);
  if (!rows || !*rows) return std::nullopt;
  std::vector<Ranked> got;
  for (const auto& r : **rows) got.push_back({r.rowid, r.score});
  std::sort(got.begin(), got.end(), [](const Ranked& a, const Ranked& b) {
    return a.score != b.score ? a.score < b.score : a.rowid < b.rowid;
  });
  return got;
}

// Generated mail text: a vocabulary of words built from shared syllables (so that prefixes
// expand to many words), a few with diacritics, and CJK characters; drawn with a skewed
// frequency, so that some words are in most rows and most in few.
class Corpus {
 public:
  explicit Corpus(std::uint64_t seed) : rng_(seed) {
    const char* syllables[] = {"ka", "ri", "to", "mon", "sel", "ba", "tra", "ne", "lu", "vor", "pe", "chi", "s", "ex"};
    std::mt19937_64 g(seed ^ 0x5eed);
    std::map<std::string, bool> seen;
    while (words_.size() < 500) {
      std::string w;
      const int n = 1 + static_cast<int>(g() % 4);
      for (int i = 0; i < n; ++i) w += syllables[g() % std::size(syllables)];
      if (w.size() > 1 && !seen[w]) {
        seen[w] = true;
        words_.push_back(w);
      }
    }
    for (const char* w : {"Ångström", "angstrom", "café", "CAFE", "naïve", "über", "Straße", "x2024", "42"})
      words_.push_back(w);
    std::shuffle(words_.begin() + 20, words_.end(), g);
  }

  const std::vector<std::string>& words() const { return words_; }
  std::mt19937_64& rng() { return rng_; }

  double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
  const std::string& word() { return words_[static_cast<std::size_t>(std::pow(uniform(), 3) * static_cast<double>(words_.size()))]; }
  std::string cjk() { return kCjk[static_cast<std::size_t>(uniform() * uniform() * static_cast<double>(std::size(kCjk)))]; }

  // `n` words; about one in eight a run of CJK characters.
  std::string text(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (rng_() % 8 == 0) {
        const int k = 1 + static_cast<int>(rng_() % 4);
        for (int j = 0; j < k; ++j) s += cjk();
        s += " ";
      } else {
        s += word() + " ";
      }
    }
    return s;
  }

  // Columns as the store indexes them (CJK characters segmented), not cut: a long body's
  // position lists run over pages.
  FtsColumns columns() {
    const int body = rng_() % 17 == 0 ? 400 + static_cast<int>(rng_() % 800) : static_cast<int>(rng_() % 90);
    return {segment_cjk(text(1 + static_cast<int>(rng_() % 6))), segment_cjk(text(1)), segment_cjk(text(2)),
            segment_cjk(text(body)), segment_cjk(text(4))};
  }

  // What a user types: prefixes of words of any length, whole words, CJK words, punctuated words,
  // words of no row, one to sixteen of them.
  std::string query() {
    const std::size_t n = rng_() % 4 == 0 ? 4 + rng_() % 13 : 1 + rng_() % 3;
    std::string q;
    for (std::size_t i = 0; i < n; ++i) {
      if (i) q += " ";
      const int kind = static_cast<int>(rng_() % 10);
      const std::string& w = word();
      if (kind < 5) {
        q += w.substr(0, 1 + rng_() % w.size());
      } else if (kind == 5) {
        const int k = 1 + static_cast<int>(rng_() % 3);
        for (int j = 0; j < k; ++j) q += cjk();
      } else if (kind == 6) {
        q += w + "-" + word().substr(0, 2);
      } else if (kind == 7) {
        q += "zq" + std::to_string(rng_() % 100);
      } else {
        std::string upper = w;
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        q += kind == 8 ? upper : w;
      }
    }
    return q;
  }

 private:
  static constexpr const char* kCjk[] = {"项", "目", "进", "度", "会", "议", "报", "告", "周", "五", "日", "本", "の", "カ", "한"};
  std::mt19937_64 rng_;
  std::vector<std::string> words_;
};

// An index page size of FTS5's default, and a tiny one (every doclist and many position lists
// then run over several pages).
class FtsPagesEquivalence : public testing::StoreTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    testing::StoreTest::SetUp();
    exec(db, "PRAGMA foreign_keys=OFF");
    if (GetParam() > 0) exec(db, "INSERT INTO fts(fts, rank) VALUES('pgsz', " + std::to_string(GetParam()) + ")");
  }

  // `count` rows as one commit (one segment), `per` at a time.
  void add(Corpus& c, int count, int per) {
    for (int done = 0; done < count; done += per) {
      auto rowid = next_fts_rowid(db);
      ASSERT_TRUE(rowid);
      std::vector<FtsEntry> entries;
      for (int i = 0; i < std::min(per, count - done); ++i)
        entries.push_back({"m" + std::to_string(next_++), *rowid + i, c.columns()});
      ASSERT_TRUE(add_fts_entries(db, entries));
    }
  }

  // Random queries, each the same rows, order and scores as FTS5's bm25; about half asked with
  // what earlier searches kept of their words, half as never asked. Every one read from the
  // pages, none left to FTS5's query.
  void check(Corpus& c, int queries, const std::string& when) {
    const FtsRankStats before = fts_rank_stats(db);
    int with_rows = 0;
    for (int k = 0; k < queries; ++k) {
      const std::string typed = c.query();
      auto m = fts_match_query(typed);
      if (!m) continue;
      auto phrases = phrases_of(*m);
      if (c.rng()() % 2) forget_fts_phrases(db, phrases);
      auto want = fts5_ranked(db, *m);
      ASSERT_TRUE(want) << *m;
      auto got = our_ranked(db, phrases);
      ASSERT_TRUE(got) << when << ": " << typed << " -> " << *m;
      ASSERT_EQ(*got, *want) << when << ": " << typed << " -> " << *m;
      with_rows += !want->empty();
    }
    const FtsRankStats after = fts_rank_stats(db);
    EXPECT_EQ(after.from_query, before.from_query) << when;
    EXPECT_GT(after.from_pages, before.from_pages) << when;
    // Most queries have rows (the test would tell little otherwise).
    EXPECT_GT(with_rows, queries / 3) << when;
  }

  int next_ = 0;
};

TEST_P(FtsPagesEquivalence, RandomQueriesRankAsFts5sBm25) {
  Corpus c(static_cast<std::uint64_t>(GetParam()) + 17);
  // Many commits of a few rows each: FTS5 merges them into segments of several levels.
  for (int i = 0; i < 60; ++i) add(c, 10 + static_cast<int>(c.rng()() % 80), 1000);
  {
    auto record = query_one<Bytes>(db, "SELECT block FROM fts_data WHERE id = 10", {}, [](const Row& r) { return r.bytes(0); });
    ASSERT_TRUE(record);
    auto segments = fts_pages::parse_structure(std::string_view(reinterpret_cast<const char*>(record->data()), record->size()));
    ASSERT_TRUE(segments);
    EXPECT_GE(segments->size(), 3u);
  }
  ASSERT_TRUE(prepare_fts_rank(db));
  check(c, 150, "segments of many levels");

  // Rows deleted (tombstones), indexed again under new row ids, and the highest rows deleted so
  // that their ids are handed out again.
  auto ids = query_all<std::pair<std::string, std::int64_t>>(
      db, "SELECT message_pk, fts_rowid FROM fts_index ORDER BY fts_rowid", {},
      [](const Row& r) -> MailResult<std::pair<std::string, std::int64_t>> {
        std::pair<std::string, std::int64_t> p;
        VYR_TRY_ASSIGN(p.first, r.text(0));
        VYR_TRY_ASSIGN(p.second, r.i64(1));
        return p;
      });
  ASSERT_TRUE(ids);
  exec(db, "BEGIN");
  for (std::size_t i = 0; i < ids->size(); ++i) {
    const auto& [id, rowid] = (*ids)[i];
    if (i + 40 >= ids->size() || c.rng()() % 5 == 0) {
      ASSERT_TRUE(remove_fts_entry(db, id, rowid));
    } else if (c.rng()() % 11 == 0) {
      ASSERT_TRUE(replace_fts_entry(db, id, c.columns()));
    }
  }
  exec(db, "COMMIT");
  add(c, 120, 30);
  check(c, 150, "after deletions and row ids handed out again");

  exec(db, "INSERT INTO fts(fts) VALUES('optimize')");
  check(c, 100, "one merged segment");

  // New segments over the merged one, and deletions in both.
  add(c, 200, 50);
  exec(db, "BEGIN");
  for (std::size_t i = 0; i < ids->size(); i += 9) {
    auto rowid = fts_rowid_of(db, (*ids)[i].first);
    ASSERT_TRUE(rowid);
    if (*rowid) {
      ASSERT_TRUE(remove_fts_entry(db, (*ids)[i].first, **rowid));
    }
  }
  exec(db, "COMMIT");
  check(c, 150, "segments over a merged one");
}

// An index written in secure-delete mode: each delete removes the row's entries from the pages
// themselves (FTS5 then records the index as of format 5), which can leave pages without any term
// or row id, doclists cut in their middle, and terms gone from a page. The table here keeps its
// text (a delete then reaches the pages; the store's own table deletes through tombstones, even
// in this mode, and stays at format 4).
TEST_P(FtsPagesEquivalence, AnIndexWrittenInSecureDeleteModeRanksAsFts5sBm25) {
  exec(db, "DROP TABLE fts; CREATE VIRTUAL TABLE fts USING fts5(subject, from_addr, to_addr, body, preview,"
           " tokenize='unicode61 remove_diacritics 2');"
           "INSERT INTO fts(fts, rank) VALUES('secure-delete', 1);");
  if (GetParam() > 0) exec(db, "INSERT INTO fts(fts, rank) VALUES('pgsz', " + std::to_string(GetParam()) + ")");
  Corpus c(static_cast<std::uint64_t>(GetParam()) + 29);
  for (int i = 0; i < 40; ++i) add(c, 10 + static_cast<int>(c.rng()() % 80), 1000);
  ASSERT_TRUE(prepare_fts_rank(db));
  check(c, 60, "secure-delete mode, before any delete");
  auto ids = query_all<std::pair<std::string, std::int64_t>>(
      db, "SELECT message_pk, fts_rowid FROM fts_index ORDER BY fts_rowid", {},
      [](const Row& r) -> MailResult<std::pair<std::string, std::int64_t>> {
        std::pair<std::string, std::int64_t> p;
        VYR_TRY_ASSIGN(p.first, r.text(0));
        VYR_TRY_ASSIGN(p.second, r.i64(1));
        return p;
      });
  ASSERT_TRUE(ids);
  // Rows deleted in runs (whole pages emptied), one by one, the highest ones (their ids handed
  // out again) and some indexed again under new row ids.
  exec(db, "BEGIN");
  for (std::size_t i = 0; i < ids->size(); ++i) {
    const auto& [id, rowid] = (*ids)[i];
    if (i % 97 < 30 || i + 40 >= ids->size() || c.rng()() % 5 == 0) {
      ASSERT_TRUE(remove_fts_entry(db, id, rowid));
    } else if (c.rng()() % 11 == 0) {
      ASSERT_TRUE(replace_fts_entry(db, id, c.columns()));
    }
  }
  exec(db, "COMMIT");
  EXPECT_EQ(testing::scalar(db, "SELECT v FROM fts_config WHERE k = 'version'"), 5);
  check(c, 120, "secure-delete mode, after deletions");
  add(c, 120, 30);
  for (std::size_t i = 1; i < ids->size(); i += 7) {
    auto rowid = fts_rowid_of(db, (*ids)[i].first);
    ASSERT_TRUE(rowid);
    if (*rowid) {
      ASSERT_TRUE(remove_fts_entry(db, (*ids)[i].first, **rowid));
    }
  }
  check(c, 120, "secure-delete mode, deletions one commit each");
  exec(db, "INSERT INTO fts(fts) VALUES('optimize')");
  check(c, 60, "secure-delete mode, one merged segment");
}

INSTANTIATE_TEST_SUITE_P(PageSizes, FtsPagesEquivalence, ::testing::Values(0, 96),
                         [](const auto& info) { return info.param ? "Tiny" : "Default"; });

// A damaged index: the page reader must neither crash nor answer other rows than FTS5's. Where it
// meets a page it cannot read, it leaves the phrase to FTS5 (whose answer, or error, is the
// search's).
class FtsPagesDamaged : public testing::StoreTest {
 protected:
  void SetUp() override {
    testing::StoreTest::SetUp();
    exec(db, "PRAGMA foreign_keys=OFF; INSERT INTO fts(fts, rank) VALUES('pgsz', 200)");
    Corpus c(3);
    for (int round = 0; round < 6; ++round) {
      auto rowid = next_fts_rowid(db);
      ASSERT_TRUE(rowid);
      std::vector<FtsEntry> entries;
      for (int i = 0; i < 120; ++i) entries.push_back({"m" + std::to_string(round * 1000 + i), *rowid + i, c.columns()});
      ASSERT_TRUE(add_fts_entries(db, entries));
    }
    // A few deletions: tombstone pages.
    for (int i = 0; i < 6000; i += 13) {
      auto rowid = fts_rowid_of(db, "m" + std::to_string(i));
      ASSERT_TRUE(rowid);
      if (*rowid) {
        ASSERT_TRUE(remove_fts_entry(db, "m" + std::to_string(i), **rowid));
      }
    }
    for (int k = 0; k < 8; ++k) queries.push_back(*fts_match_query(c.query()));
    for (const char* q : {"ka", "k", "ri", "项目", "to mon", "s"}) queries.push_back(*fts_match_query(q));
  }

  // Every page of the index but its structure and averages records.
  std::vector<std::int64_t> pages() {
    auto ids = query_all<std::int64_t>(db, "SELECT id FROM fts_data WHERE id > 10 ORDER BY id", {},
                                       [](const Row& r) { return r.i64(0); });
    EXPECT_TRUE(ids);
    return ids ? *ids : std::vector<std::int64_t>{};
  }
  Bytes block(std::int64_t id) {
    auto b = query_one<Bytes>(db, "SELECT block FROM fts_data WHERE id = ?1", {id}, [](const Row& r) { return r.bytes(0); });
    EXPECT_TRUE(b);
    return b ? *b : Bytes{};
  }
  void put(std::int64_t id, const Bytes& b) {
    ASSERT_TRUE(execute(db, "UPDATE fts_data SET block = ?1 WHERE id = ?2", {b, id}));
  }

  // Each query, read anew: when FTS5 answers, ours is the same or left to FTS5 (`fell_back`
  // counts those); when FTS5 reports the index damaged, ours does not answer from the pages.
  void check(const std::string& when, int& fell_back) {
    for (const auto& m : queries) {
      forget_fts_rank_state(db);
      const FtsRankStats before = fts_rank_stats(db);
      auto got = our_ranked(db, phrases_of(m));
      const bool declined = fts_rank_stats(db).from_query > before.from_query;
      fell_back += declined;
      auto want = fts5_ranked(db, m);
      if (want && got) {
        EXPECT_EQ(*got, *want) << when << ": " << m;
      }
      if (!want) {
        EXPECT_TRUE(!got || declined) << when << ": " << m << " answered from a page FTS5 finds damaged";
      }
    }
  }

  std::vector<std::string> queries;
};

// Pages cut short, emptied, missing, or with offsets in their header beyond their end: each
// leaves the phrases that meet it to FTS5.
TEST_F(FtsPagesDamaged, ABrokenPageIsLeftToFts5) {
  ASSERT_TRUE(prepare_fts_rank(db));
  int fell_back = 0;
  check("intact", fell_back);
  EXPECT_EQ(fell_back, 0);
  const auto all = pages();
  ASSERT_GT(all.size(), 40u);
  std::mt19937_64 rng(8);
  for (int trial = 0; trial < 60; ++trial) {
    const std::int64_t id = all[rng() % all.size()];
    const Bytes original = block(id);
    Bytes damaged = original;
    const int kind = trial % 5;
    if (kind == 0) {
      damaged.resize(original.size() / 2);
    } else if (kind == 1) {
      damaged.clear();
    } else if (kind == 2 && damaged.size() >= 4) {
      damaged[2] = 0xFF;  // the footer's offset past the page's end
      damaged[3] = 0xF0;
    } else if (kind == 3 && damaged.size() >= 4) {
      damaged[0] = 0xFF;  // the first row id's offset past the page's end
      damaged[1] = 0xF0;
    }
    if (kind == 4) {
      ASSERT_TRUE(execute(db, "DELETE FROM fts_data WHERE id = ?1", {id}));
    } else {
      put(id, damaged);
    }
    check("page " + std::to_string(id) + " damaged (" + std::to_string(kind) + ")", fell_back);
    if (kind == 4) {
      ASSERT_TRUE(execute(db, "INSERT INTO fts_data (id, block) VALUES (?1, ?2)", {id, original}));
    } else {
      put(id, original);
    }
  }
  // Some damage met the queries' pages.
  EXPECT_GT(fell_back, 0);
  fell_back = 0;
  check("mended", fell_back);
  EXPECT_EQ(fell_back, 0);
}

// A position list naming a column the table does not have: FTS5's bm25 reports such an index
// damaged, and its phrase iterator reads the column as the last one. The reader used to count it
// with a weight of 1 and answer; it leaves the phrase to FTS5 instead.
TEST_F(FtsPagesDamaged, APositionInAColumnTheTableLacksIsLeftToFts5) {
  // One row holding one word, in its last column only: its position list is 01 04 02 (column 4,
  // position 0).
  exec(db, "DELETE FROM fts_index; INSERT INTO fts(fts) VALUES('delete-all');");
  ASSERT_TRUE(add_fts_entry(db, "one", 1, "", "", "", "", "zeta"));
  const std::vector<std::string> phrases = {"\"zeta\"*"};
  forget_fts_rank_state(db);
  const FtsRankStats intact = fts_rank_stats(db);
  ASSERT_TRUE(our_ranked(db, phrases));
  EXPECT_EQ(fts_rank_stats(db).from_pages, intact.from_pages + 1);
  auto ids = query_all<std::int64_t>(db, "SELECT id FROM fts_data WHERE id > 10", {}, [](const Row& r) { return r.i64(0); });
  ASSERT_TRUE(ids);
  int changed = 0;
  for (std::int64_t id : *ids) {
    Bytes b = block(id);
    for (std::size_t k = 0; k + 2 < b.size(); ++k) {
      if (b[k] == 0x01 && b[k + 1] == 0x04 && b[k + 2] == 0x02) {
        b[k + 1] = 0x07;
        ++changed;
      }
    }
    put(id, b);
  }
  ASSERT_EQ(changed, 1);
  ASSERT_FALSE(fts5_ranked(db, "\"zeta\"*"));
  forget_fts_rank_state(db);
  const FtsRankStats before = fts_rank_stats(db);
  (void)rank_phrases(db, phrases);
  EXPECT_EQ(fts_rank_stats(db).from_pages, before.from_pages);
  EXPECT_EQ(fts_rank_stats(db).from_query, before.from_query + 1);
}

// An index whose recorded file format is not one the reader knows (a later FTS5 may lay its pages
// out otherwise) is never read from its pages: FTS5 answers, here with its own error.
TEST_F(FtsPagesDamaged, AnIndexOfAnotherFormatIsLeftToFts5) {
  ASSERT_TRUE(prepare_fts_rank(db));
  const std::vector<std::string> phrases = {"\"ka\"*"};
  ASSERT_TRUE(our_ranked(db, phrases));
  exec(db, "UPDATE fts_config SET v = 6 WHERE k = 'version'");
  auto other = Connection::open_read_write(path);
  ASSERT_TRUE(other);
  const FtsRankStats before = fts_rank_stats(*other);
  auto rows = rank_phrases(*other, phrases);
  EXPECT_TRUE(!rows || !*rows);
  EXPECT_EQ(fts_rank_stats(*other).from_pages, before.from_pages);
  EXPECT_FALSE(fts_search(*other, "\"ka\"*", 10));
}

// Bytes changed at random anywhere on a page (terms, row ids, position lists, footers, tombstone
// hashes, the structure record). There is no right answer on such an index (FTS5 itself answers
// some of these queries with other rows, and fails others): the reader must only stay within the
// pages it read (the sanitizer builds check that) and end each search.
TEST_F(FtsPagesDamaged, RandomBytesOnAPageNeverCrashTheReader) {
  ASSERT_TRUE(prepare_fts_rank(db));
  auto all = pages();
  all.push_back(10);  // the structure record
  std::mt19937_64 rng(21);
  int searches = 0;
  for (int trial = 0; trial < 150; ++trial) {
    const std::int64_t id = all[rng() % all.size()];
    const Bytes original = block(id);
    if (original.empty()) continue;
    Bytes damaged = original;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) damaged[rng() % damaged.size()] = static_cast<std::uint8_t>(rng());
    put(id, damaged);
    for (const auto& m : queries) {
      forget_fts_rank_state(db);
      (void)our_ranked(db, phrases_of(m));
      (void)fts_search(db, m, 60);
      ++searches;
    }
    put(id, original);
  }
  EXPECT_GT(searches, 1000);
  // Mended, the index answers as FTS5 again.
  for (const auto& m : queries) {
    forget_fts_rank_state(db);
    auto want = fts5_ranked(db, m);
    ASSERT_TRUE(want);
    EXPECT_EQ(our_ranked(db, phrases_of(m)), want) << m;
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

// Rows deleted from the top of the index (a folder reset, the newest mail deleted) keep their
// entries in the pages, with tombstones, until a merge: above the highest live row. A connection
// that never saw them live still reads every word from the pages (with room for those rows) and
// answers as FTS5 does; it used to leave every word of such a search to FTS5's query.
TEST(FtsPagesDeletedTop, WordsAreStillReadFromThePages) {
  testing::TempDir dir;
  const std::string path = dir.file("vyr-mail.db");
  {
    auto db = open_store(path);
    ASSERT_TRUE(db);
    exec(*db, "PRAGMA foreign_keys=OFF; INSERT INTO fts(fts, rank) VALUES('automerge', 0);");
    Corpus c(53);
    for (int batch = 0; batch < 4; ++batch) {
      std::vector<FtsEntry> entries;
      for (int i = 0; i < 150; ++i) {
        const int n = batch * 150 + i;
        entries.push_back({"m" + std::to_string(n), n + 1, c.columns()});
      }
      ASSERT_TRUE(add_fts_entries(*db, entries));
    }
    exec(*db, "BEGIN");
    for (int n = 450; n < 600; ++n) ASSERT_TRUE(remove_fts_entry(*db, "m" + std::to_string(n), n + 1));
    exec(*db, "COMMIT");
    EXPECT_EQ(testing::scalar(*db, "SELECT max(id) FROM fts_docsize"), 450);
  }
  auto db = Connection::open_read_write(path);
  ASSERT_TRUE(db);
  Corpus c(53);
  int with_rows = 0;
  for (int k = 0; k < 12; ++k) {
    const std::string typed = k < 4 ? c.words()[static_cast<std::size_t>(k)].substr(0, 2) : c.query();
    auto m = fts_match_query(typed);
    if (!m) continue;
    const FtsRankStats before = fts_rank_stats(*db);
    auto got = our_ranked(*db, phrases_of(*m));
    ASSERT_TRUE(got) << *m;
    EXPECT_EQ(*got, fts5_ranked(*db, *m)) << *m;
    EXPECT_EQ(fts_rank_stats(*db).from_query, before.from_query) << *m;
    with_rows += !got->empty();
  }
  EXPECT_GT(with_rows, 4);
}

// The bm25 calls of the statements a connection runs, each with its count of weights.
class Bm25Calls {
 public:
  explicit Bm25Calls(Connection& db) : db_(db) {
    sqlite3_trace_v2(db_.handle(), SQLITE_TRACE_STMT, &Bm25Calls::on_statement, this);
  }
  ~Bm25Calls() { sqlite3_trace_v2(db_.handle(), 0, nullptr, nullptr); }
  Bm25Calls(const Bm25Calls&) = delete;
  Bm25Calls& operator=(const Bm25Calls&) = delete;
  // Each call as "function: weights".
  std::vector<std::string> calls;

 private:
  static int on_statement(unsigned, void* self, void* stmt, void*) {
    const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (!text) return 0;
    const std::string sql = text;
    for (std::size_t at = sql.find("bm25"); at != std::string::npos; at = sql.find("bm25", at + 4)) {
      const std::size_t open = sql.find('(', at), close = sql.find(')', at);
      if (open == std::string::npos || close == std::string::npos) continue;
      const std::string args = sql.substr(open + 1, close - open - 1);
      const auto weights = std::count(args.begin(), args.end(), ',');
      std::size_t name = at;
      while (name > 0 && (std::isalnum(static_cast<unsigned char>(sql[name - 1])) || sql[name - 1] == '_')) --name;
      static_cast<Bm25Calls*>(self)->calls.push_back(sql.substr(name, open - name) + ": " + std::to_string(weights));
    }
    return 0;
  }
  Connection& db_;
};

// The search's answer as FTS5 gives it: the best 200 messages of the index by its bm25.
std::vector<FtsHit> fts5_hits(Connection& db, const std::string& m) {
  auto r = query_all<FtsHit>(db,
                             "SELECT i.message_pk, bm25(fts, 8.0, 2.0, 1.0, 1.0, 4.0) AS s FROM fts"
                             " JOIN fts_index i ON i.fts_rowid = fts.rowid WHERE fts MATCH ?1"
                             " ORDER BY s, fts.rowid LIMIT 200",
                             {m}, [](const Row& r) -> MailResult<FtsHit> {
                               FtsHit h;
                               VYR_TRY_ASSIGN(h.message_id, r.text(0));
                               VYR_TRY_ASSIGN(h.score, r.real(1));
                               return h;
                             });
  EXPECT_TRUE(r) << m;
  return r ? *r : std::vector<FtsHit>{};
}

// A row id the reader's arrays cannot hold (one below 0, one just past its bound, one far past
// it, which used to make the reader ask for terabytes) or should not (one at the bound, and one
// far above the index's few hundred rows, each of which used to size arrays of 12 bytes or so per
// row id below it, most of a gigabyte at the bound, held as long as the connection): the search is
// FTS5's (same rows, order and scores), before any page is read, and so are the searches after
// that row is gone again (its entries stay in the pages until a merge). After a row above the
// others is gone, the pages answer again, with arrays for the rows left.
class FtsPagesRowIdOutOfRange : public testing::StoreTest, public ::testing::WithParamInterface<std::int64_t> {};

// What the connection's ranking may hold for an index of 301 short rows: the arrays by row id
// for its row ids up to fts_pages::kRowIdFloor (about 1 MiB), not for a stray row id above them.
constexpr std::size_t kSmallIndexBytes = 2u << 20;

TEST_P(FtsPagesRowIdOutOfRange, TheSearchIsFts5s) {
  exec(db, "PRAGMA foreign_keys=OFF");
  Corpus c(41);
  std::vector<FtsEntry> entries;
  for (int i = 0; i < 300; ++i) {
    entries.push_back({"m" + std::to_string(i), i + 1, c.columns()});
    if (i % 3 == 0) entries.back().indexed.subject += " kiwi";
  }
  ASSERT_TRUE(add_fts_entries(db, entries));
  ASSERT_TRUE(add_fts_entry(db, "stray", GetParam(), "kiwi kiwi", "", "", "kiwi " + c.text(5), ""));
  exec(db, "INSERT INTO messages (id, account_id, folder_id, uid) SELECT message_pk, 'a', 'f', fts_rowid FROM fts_index");
  auto reference = [&](const std::string& m) { return fts5_hits(db, m); };
  const std::vector<std::string> queries = {*fts_match_query("kiwi"), *fts_match_query(c.words()[0]),
                                            *fts_match_query(c.words()[1] + " kiwi")};
  for (int round = 0; round < 2; ++round) {
    for (const auto& m : queries) {
      const auto want = reference(m);
      const FtsRankStats before = fts_rank_stats(db);
      std::optional<Bm25Calls> traced(std::in_place, db);
      auto got = fts_search(db, m, 200);
      ASSERT_TRUE(got) << m;
      EXPECT_EQ(shown(*got), shown(want)) << m;
      if (m == queries[0]) {
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(want.front().message_id, "stray");
      }
      EXPECT_EQ(fts_rank_stats(db).from_pages, before.from_pages) << m << ": no page is read";
      // FTS5 ranks in SQL, with one weight per column of the table.
      EXPECT_FALSE(traced->calls.empty()) << m;
      for (const auto& call : traced->calls) EXPECT_EQ(call.substr(call.find(':')), ": 5") << call;
    }
  }
  EXPECT_LE(fts_rank_memory(db).peak, kSmallIndexBytes);
  ASSERT_TRUE(remove_fts_entry(db, "stray", GetParam()));
  for (const auto& m : queries) {
    const FtsRankStats before = fts_rank_stats(db);
    auto got = fts_search(db, m, 200);
    ASSERT_TRUE(got) << m;
    EXPECT_EQ(shown(*got), shown(reference(m))) << "after the row is gone: " << m;
    // The highest row id follows the index down; the stray row's entries, with their tombstone,
    // are passed over. (A negative row id's entries stop the reader until a merge.)
    if (GetParam() > 0) {
      EXPECT_GT(fts_rank_stats(db).from_pages, before.from_pages) << "after the row is gone: " << m;
      EXPECT_EQ(fts_rank_stats(db).from_query, before.from_query) << "after the row is gone: " << m;
    }
  }
  EXPECT_LE(fts_rank_memory(db).peak, kSmallIndexBytes);
}

INSTANTIATE_TEST_SUITE_P(RowIds, FtsPagesRowIdOutOfRange,
                         ::testing::Values(std::int64_t{-5}, std::int64_t{1} << 20, std::int64_t{1} << 26,
                                           (std::int64_t{1} << 26) + 1, std::int64_t{1} << 40),
                         [](const auto& info) -> std::string {
                           if (info.param < 0) return "Negative";
                           if (info.param == std::int64_t{1} << 20) return "FarAboveTheRows";
                           if (info.param == std::int64_t{1} << 26) return "AtTheBound";
                           if (info.param == (std::int64_t{1} << 26) + 1) return "JustPastTheBound";
                           return "TwoToThe40";
                         });

// One connection's searches while the row ids of an index of a few hundred rows grow sparse and
// dense again: a row id within the floor of what is read from the pages, then one far above it
// (the search is FTS5's, and the arrays the pages were read with are given back), then each gone
// again, the second through another connection (the pages answer again, with arrays for the rows
// left). Every answer is FTS5's.
TEST_F(FtsPagesRowIdOutOfRange, ArraysFollowTheHighestRowIdUpAndDown) {
  exec(db, "PRAGMA foreign_keys=OFF");
  Corpus c(43);
  std::vector<FtsEntry> entries;
  for (int i = 0; i < 300; ++i) {
    entries.push_back({"m" + std::to_string(i), i + 1, c.columns()});
    if (i % 3 == 0) entries.back().indexed.subject += " kiwi";
  }
  ASSERT_TRUE(add_fts_entries(db, entries));
  auto other = Connection::open_read_write(path);
  ASSERT_TRUE(other);
  const std::vector<std::string> queries = {*fts_match_query("kiwi"), *fts_match_query(c.words()[0]),
                                            *fts_match_query(c.words()[1] + " kiwi"), *fts_match_query("项目")};
  // Each query as FTS5 answers it, with the rows and scores read from the pages or not.
  auto search = [&](bool pages, const std::string& when) {
    exec(db, "INSERT OR IGNORE INTO messages (id, account_id, folder_id, uid) SELECT message_pk, 'a', 'f', fts_rowid"
             " FROM fts_index");
    for (const auto& m : queries) {
      const FtsRankStats before = fts_rank_stats(db);
      auto got = our_ranked(db, phrases_of(m));
      const FtsRankStats after = fts_rank_stats(db);
      EXPECT_EQ(after.from_query, before.from_query) << when << ": " << m;
      if (pages) {
        ASSERT_TRUE(got) << when << ": " << m;
        EXPECT_EQ(*got, fts5_ranked(db, m)) << when << ": " << m;
        EXPECT_GT(after.from_pages, before.from_pages) << when << ": " << m;
      } else {
        EXPECT_FALSE(got) << when << ": " << m;
        EXPECT_EQ(after.from_pages, before.from_pages) << when << ": " << m;
      }
      auto hits = fts_search(db, m, 200);
      ASSERT_TRUE(hits) << when << ": " << m;
      EXPECT_EQ(shown(*hits), shown(fts5_hits(db, m))) << when << ": " << m;
    }
  };
  const std::int64_t within = fts_pages::kRowIdFloor - 100, far = std::int64_t{1} << 20;
  ASSERT_TRUE(add_fts_entry(db, "within", within, "kiwi kiwi", "", "", "kiwi " + c.text(5), ""));
  search(true, "a row id within the floor");
  const std::size_t dense = fts_rank_memory(db).held;
  ASSERT_TRUE(add_fts_entry(db, "far", far, "kiwi", "", "", c.text(5), ""));
  search(false, "a row id far above the rows");
  EXPECT_LT(fts_rank_memory(db).held, dense / 4) << "the arrays are given back";
  ASSERT_TRUE(remove_fts_entry(db, "far", far));
  search(true, "the far row gone");
  ASSERT_TRUE(remove_fts_entry(*other, "within", within));
  search(true, "both gone");
  EXPECT_LT(fts_rank_memory(db).held, dense / 4) << "the room of the rows gone is given back";
  EXPECT_LE(fts_rank_memory(db).peak, kSmallIndexBytes);
}

// Most rows deleted from below a high one (an old folder emptied): FTS5's count of rows in its
// totals record keeps the deleted ones (a table with contentless_delete does not count deletions
// there), the rows left are counted. Row ids of a few rows each are left to FTS5, and the arrays
// the pages were read with are given back; with rows enough again, the pages answer.
TEST_F(FtsPagesRowIdOutOfRange, RowsDeletedBelowAHighRowLeaveItsRangeToFts5) {
  exec(db, "PRAGMA foreign_keys=OFF");
  Corpus c(47);
  const std::int64_t high = 70000, rows = 9000;  // 9,001 rows allow row ids up to 72,008
  std::vector<FtsEntry> entries;
  for (std::int64_t i = 1; i <= rows; ++i) {
    entries.push_back({"m" + std::to_string(i), i, {i % 3 ? "" : "kiwi", "", "", c.text(3), ""}});
  }
  entries.push_back({"high", high, {"kiwi kiwi", "", "", c.text(3), ""}});
  ASSERT_TRUE(add_fts_entries(db, entries));
  const std::vector<std::string> queries = {*fts_match_query("kiwi"), *fts_match_query(c.words()[0])};
  auto search = [&](bool pages, const std::string& when) {
    for (const auto& m : queries) {
      const FtsRankStats before = fts_rank_stats(db);
      auto got = our_ranked(db, phrases_of(m));
      EXPECT_EQ(fts_rank_stats(db).from_query, before.from_query) << when << ": " << m;
      if (pages) {
        ASSERT_TRUE(got) << when << ": " << m;
        EXPECT_EQ(*got, fts5_ranked(db, m)) << when << ": " << m;
        EXPECT_GT(fts_rank_stats(db).from_pages, before.from_pages) << when << ": " << m;
      } else {
        EXPECT_FALSE(got) << when << ": " << m;
        EXPECT_EQ(fts_rank_stats(db).from_pages, before.from_pages) << when << ": " << m;
      }
    }
  };
  search(true, "9,001 rows");
  const std::size_t dense = fts_rank_memory(db).held;
  exec(db, "BEGIN");
  for (std::int64_t i = 1; i <= 8000; ++i) ASSERT_TRUE(remove_fts_entry(db, "m" + std::to_string(i), i));
  exec(db, "COMMIT");
  search(false, "1,001 rows");
  EXPECT_LT(fts_rank_memory(db).held, dense / 4) << "the arrays are given back";
  std::vector<FtsEntry> more;
  for (std::int64_t i = high + 1; i <= high + 9000; ++i)
    more.push_back({"n" + std::to_string(i), i, {i % 2 ? "kiwi" : "", "", "", c.text(3), ""}});
  ASSERT_TRUE(add_fts_entries(db, more));
  search(true, "10,001 rows up to row id 79,000");
}

}  // namespace
}  // namespace vyr::store
