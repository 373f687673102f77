/*
 * Tests for full-text search: how text is split into tokens, how raw user input becomes a match
 * expression, and how indexed messages are found. The pure functions `segment_cjk` and
 * `fts_match_query` are checked against tables. The `Fts` fixture indexes messages with
 * `index_message_fts` and runs each query through `fts_match_query` and then `fts_search`. The
 * rest covers ranking, limit clamping, re-indexing, the indexed length cap, rows left behind in
 * the `fts` table, and the error kind for a query that does not parse.
 */
#include "libs/mail-core/storage/fts_search.hpp"

#include <cctype>
#include <fstream>
#include <iterator>

#include "tests/libs/mail-core/storage/store_fixture.hpp"

namespace vyr::store {
namespace {

using testing::exec;
using testing::scalar;

// The cases show that leading and trailing whitespace is trimmed and any run of whitespace,
// including U+3000, becomes one space. A space goes before each CJK character, so "a中b" gives "a
// 中b". U+20000 is left as it is.
TEST(SegmentCjk, Table) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"  你好 world  ", "你 好 world"},
      {"a中b", "a 中b"},
      {"中文", "中 文"},
      {"カタカナ", "カ タ カ ナ"},
      {"a \t\n b", "a b"},
      {"\u3000x\u3000", "x"},
      {"𠀀x", "𠀀x"},  // U+20000 is CJK
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(segment_cjk(c.in), c.out) << c.in;
}

// Each word becomes a quoted phrase with a trailing `*` for prefix matching, and the phrases are
// joined by AND. Operator words such as OR, NOT and NEAR stay quoted as literals. A phrase that
// holds CJK text gets no `*`. Input with no token character gives `std::nullopt`.
TEST(FtsMatchQuery, UserTextNeverBecomesOperators) {
  struct Case { std::string in; std::optional<std::string> out; };
  const std::vector<Case> cases = {
      {"report 42 项目进度", R"("report"* AND "42"* AND "项 目 进 度")"},
      {"(foo) -bar", R"("foo"* AND "bar"*)"},
      {"** ::", std::nullopt},
      {"", std::nullopt},
      {"subject:hello", R"("subject hello"*)"},
      {"a OR b NOT c", R"("a"* AND "OR"* AND "b"* AND "NOT"* AND "c"*)"},
      {"NEAR(a b)", R"("NEAR a"* AND "b"*)"},
      {"café", R"("café"*)"},
      {"o'neil", R"("o neil"*)"},
      {"hello — & ...", R"("hello"*)"},  // words without a token character give no term
      {"中", R"("中")"},
      // Punctuation inside a word separates the tokens the index holds; they stay one phrase.
      {"INV-2024-0117", R"("INV 2024 0117"*)"},
      {"ann@x.com 2024/01/17", R"("ann x com"* AND "2024 01 17"*)"},
      {"a\"b\"\"c", R"("a b c"*)"},
      {"--x--", R"("x"*)"},
      {"发票INV-2024", R"("发 票INV 2024")"},
      // Control characters are dropped; the rest of the word stays.
      {std::string("rep\0ort\x01 \x1b[31m", 14), R"("report"* AND "31m"*)"},
      {std::string("\0\x7f\xc2\x80", 4), std::nullopt},
      {"\u0301 a\u0301", "\"a\u0301\"*"},  // a lone combining mark is no word
  };
  for (const auto& c : cases) EXPECT_EQ(fts_match_query(c.in), c.out) << c.in;
  // Twenty words w0 to w19 check the cap on how many terms a query keeps.
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "w" + std::to_string(i) + " ";
  auto q = fts_match_query(twenty);
  ASSERT_TRUE(q);
  // Terms start at 1 because n terms have n-1 " AND " separators; `pos += 5` steps past the
  // separator's length. Fifteen separators give 16 terms.
  std::size_t terms = 1, pos = 0;
  while ((pos = q->find(" AND ", pos)) != std::string::npos) ++terms, pos += 5;
  EXPECT_EQ(terms, 16u);
  // `"w15"*` is six characters, so finding it at `size() - 6` shows that w15 is the last term
  // kept.
  EXPECT_EQ(q->rfind("\"w15\"*"), q->size() - 6);
}

// Two accounts with one INBOX each: f1 belongs to a1 and g1 belongs to a2.
class Fts : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_account("a1");
    add_account("a2");
    add_folder("f1", "a1", "INBOX", SpecialUse::Inbox);
    add_folder("g1", "a2", "INBOX", SpecialUse::Inbox);
  }
  void index(const std::string& id, const std::string& folder, std::uint32_t uid, const std::string& subject,
             const std::string& body, const std::string& from = "x@example.com") {
    // Any folder other than "f1" is filed under account a2.
    add_message(id, folder == "f1" ? "a1" : "a2", folder, uid);
    // Every message gets the same sender by default, which is why "x@example" matches all four
    // messages in the next test.
    auto r = index_message_fts(db, id, subject, from, "to@example.com", body, "");
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // A query that builds no expression returns no ids without touching the database.
  std::vector<std::string> search(const std::string& text, std::uint32_t limit = 50) {
    std::vector<std::string> ids;
    auto q = fts_match_query(text);
    if (!q) return ids;
    auto hits = fts_search(db, *q, limit);
    EXPECT_TRUE(hits) << hits.error().to_string();
    if (hits) for (const auto& h : *hits) ids.push_back(h.message_id);
    return ids;
  }
};

TEST_F(Fts, LatinAccentedAndCjkQueries) {
  index("m1", "f1", 1, "Quarterly report", "Numbers for Q3 attached");
  index("m2", "f1", 2, "Café meeting", "Rendez-vous à la crème brûlée");
  index("m3", "f1", 3, "项目进度更新", "本周项目进度良好");
  index("m4", "f1", 4, "日本語のメール", "会議は明日です");
  struct Case { std::string query; std::vector<std::string> ids; };
  const Case cases[] = {
      {"report", {"m1"}},
      {"repo", {"m1"}},              // prefix
      {"REPORT q3", {"m1"}},         // case-insensitive, all terms required
      {"report brûlée", {}},
      {"cafe", {"m2"}},              // diacritics removed
      {"creme brulee", {"m2"}},
      {"项目进度", {"m3"}},          // CJK phrase
      {"进度项目", {}},              // characters must follow one another
      {"会議", {"m4"}},
      {"x@example", {"m1", "m2", "m3", "m4"}},
      {"nothing-here", {}},
      {"rendez-vous", {"m2"}},
      {"brûlée,", {"m2"}},
      {std::string("Quar\0terly", 10), {"m1"}},
  };
  // Sorting compares only which messages are found, not their rank. The "Quar\0terly" case is 10
  // bytes; its NUL is dropped, so it searches for "Quarterly".
  for (const auto& c : cases) {
    auto ids = search(c.query);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids) << c.query;
  }
}

// A number written with its punctuation finds what the same words written apart find.
TEST_F(Fts, PunctuatedWordsMatchTheirTokensInOrder) {
  index("inv", "f1", 1, "Invoice INV-2024-0117", "Amount due by 2024/02/01, ref. A.B-7");
  index("near", "f1", 2, "INV 2024", "0117 listed apart: 2024 INV 0117");
  index("addr", "f1", 3, "hello", "write to billing@acme-corp.example");
  struct Case { const char* query; std::vector<std::string> ids; };
  const Case cases[] = {
      {"INV-2024-0117", {"inv"}},
      {"inv 2024 0117", {"inv", "near"}},  // three words, anywhere
      {"INV-2024-01", {"inv"}},            // the last token is a prefix
      {"INV-2024", {"inv", "near"}},
      {"INV-0117-2024", {}},               // the order of the tokens counts
      {"2024/02/01", {"inv"}},
      {"2024-02-01", {"inv"}},
      {"a.b-7", {"inv"}},
      {"(INV-2024-0117)", {"inv"}},
      {"billing@acme-corp.example", {"addr"}},
      {"acme-corp", {"addr"}},
  };
  // Results are sorted, so each case checks only which rows are found.
  for (const auto& c : cases) {
    auto ids = search(c.query);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids) << c.query;
  }
}

// The body holds the word twice, yet the message with the word in its subject must come first.
TEST_F(Fts, SubjectOutranksBody) {
  index("body", "f1", 1, "misc", "invoice invoice");
  index("subj", "f1", 2, "invoice", "misc");
  auto ids = search("invoice");
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], "subj");
}

// With 210 matching rows, a limit of 0 returns 1, a limit of 500 returns 200, and a limit of 7
// returns 7. The limit is held within 1 to 200.
TEST_F(Fts, LimitIsClamped) {
  // One transaction around the 210 inserts.
  exec(db, "BEGIN");
  for (std::uint32_t uid = 1; uid <= 210; ++uid) index("m" + std::to_string(uid), "f1", uid, "common", "");
  exec(db, "COMMIT");
  EXPECT_EQ(search("common", 0).size(), 1u);
  EXPECT_EQ(search("common", 500).size(), 200u);
  EXPECT_EQ(search("common", 7).size(), 7u);
}

TEST_F(Fts, ReindexingKeepsOneRow) {
  index("m1", "f1", 1, "alpha", "");
  // A second indexing of the same id replaces its terms instead of adding a row.
  ASSERT_TRUE(index_message_fts(db, "m1", "beta", "", "", "", ""));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM fts_index"), 1);
  EXPECT_EQ(search("alpha").size(), 0u);
  EXPECT_EQ(search("beta").size(), 1u);
}

// 999 two-byte characters plus "X" make exactly 1000 characters, so " tailword" lies past the
// indexed part.
TEST_F(Fts, OnlyTheFirstThousandCharactersAreIndexed) {
  std::string body;
  for (int i = 0; i < 999; ++i) body += "é";  // 999 characters, 1998 bytes
  index("m1", "f1", 1, "s", body + "X" + " tailword");
  EXPECT_EQ(search("tailword").size(), 0u);
  // The cut counts characters, not bytes: 1000 characters here are 1998 + 1 bytes, and "Y" is
  // dropped.
  EXPECT_EQ(fts_indexed_text(body + "XY").size(), 1998u + 1u);
}

// The README tells users how much of each field the search covers; it must say what the index holds.
TEST(FtsIndexedText, ReadmeStatesTheIndexedLength) {
  // `VYR_SOURCE_DIR` must be defined at build time for the README path to resolve.
  std::ifstream in(std::string(VYR_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(in);
  std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string lead = "full-text search covers the first ";
  const auto at = readme.find(lead);
  ASSERT_NE(at, std::string::npos) << "the README does not state how much of a message is searchable";
  std::size_t stated = 0;
  // Reads the digits after the lead and skips commas, so a stated "1,000" would read as 1000.
  for (std::size_t i = at + lead.size(); i < readme.size() && (std::isdigit(static_cast<unsigned char>(readme[i])) || readme[i] == ','); ++i)
    if (readme[i] != ',') stated = stated * 10 + static_cast<std::size_t>(readme[i] - '0');
  ASSERT_GT(stated, 0u);
  std::string text;
  // Ten characters more than the stated count make sure the cut actually happens.
  for (std::size_t i = 0; i < stated + 10; ++i) text += "é";
  EXPECT_EQ(fts_indexed_text(text).size(), 2 * stated);  // "é" is two bytes
}

TEST_F(Fts, DeletedAccountLeavesNoTokensForNewRows) {
  index("old1", "f1", 1, "secretword", "");
  index("old2", "f1", 2, "other", "");
  // Deleting the account must remove its index rows. Later rows must not find tokens that were
  // stored under the old row ids.
  ASSERT_TRUE(delete_account(db, "a1"));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM fts_index"), 0);
  index("new1", "g1", 1, "fresh", "");
  index("new2", "g1", 2, "fresh2", "");
  EXPECT_TRUE(search("secretword").empty());
  EXPECT_TRUE(search("other").empty());
  EXPECT_EQ(search("fresh2"), (std::vector<std::string>{"new2"}));
}

TEST_F(Fts, OrphanTokensFromOlderVersionsAreNotReused) {
  // Tokens under row id 5 without a map row, as a cascade of an older version left them.
  exec(db, "INSERT INTO fts(rowid, subject, from_addr, to_addr, body, preview) VALUES (5,'ghostword','','','','')");
  EXPECT_EQ(*next_fts_rowid(db), 6);
  index("m1", "f1", 1, "real", "");
  EXPECT_TRUE(search("ghostword").empty());
}

// Index rows without a message that outrank the real ones must not shorten or reorder the answer.
TEST_F(Fts, OrphanRowsDoNotTakeTheLimit) {
  // Three rows with no message hold "ranked" three times each, so they outrank every real message.
  for (int r = 1; r <= 3; ++r)
    exec(db, "INSERT INTO fts(rowid, subject, from_addr, to_addr, body, preview) VALUES (" + std::to_string(r) +
                 ",'ranked ranked ranked','','','','')");
  index("m1", "f1", 1, "misc", "ranked");
  index("m2", "f1", 2, "ranked", "misc");
  index("m3", "f1", 3, "misc", "ranked and more words here");
  // With limit 2 the two real messages still fill the answer: m2, whose subject matches, comes
  // before m1, whose short body matches.
  EXPECT_EQ(search("ranked", 2), (std::vector<std::string>{"m2", "m1"}));
  EXPECT_EQ(search("ranked", 50), (std::vector<std::string>{"m2", "m1", "m3"}));
}

TEST_F(Fts, UnparsableQueryIsStorageError) {
  // The raw string goes straight to `fts_search`, skipping `fts_match_query`, so the unbalanced
  // quote reaches the query parser.
  auto r = fts_search(db, "\"unterminated", 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), MailErrorKind::Storage);
}

}  // namespace
}  // namespace vyr::store
