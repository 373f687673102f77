// Storing downloaded messages: rows, recipients, attachments and the full-text row.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/sync/ingest.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/flags.hpp"
#include "libs/mail-core/storage/folders.hpp"
#include "libs/mail-core/storage/fts_search.hpp"
#include "libs/mail-core/storage/schema.hpp"

namespace vyr::sync {
namespace {

using store::Row;

class IngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vyr-ingest-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto c = store::open_store((dir_ / "store.db").string());
    ASSERT_TRUE(c.has_value()) << c.error().to_string();
    conn_ = std::move(*c);
    AccountConfig acc;
    acc.id = "a";
    acc.email = "a@example.test";
    acc.imap_host = acc.smtp_host = "127.0.0.1";
    auto u = store::upsert_account(conn_, acc);
    ASSERT_TRUE(u.has_value()) << u.error().to_string();
    ASSERT_TRUE(store::upsert_folder(conn_, "a:INBOX", "a", "INBOX", "INBOX", store::SpecialUse::Inbox, 1, true).has_value());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  IngestOutcome ingest(std::uint32_t uid, std::string raw, MessageFlags flags = {}) {
    imap::FetchedMessage m{uid, flags, std::move(raw)};
    auto r = ingest_fetched_message(conn_, "a", "a:INBOX", m);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? *r : IngestOutcome{};
  }
  std::optional<std::string> text(const std::string& sql, const std::string& id) {
    auto r = store::query_one<std::optional<std::string>>(conn_, sql, {id}, [](const Row& row) { return row.opt_text(0); });
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? *r : std::nullopt;
  }
  std::int64_t count(const std::string& sql) {
    auto r = store::query_one<std::int64_t>(conn_, sql, {}, [](const Row& row) { return row.i64(0); });
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? *r : -1;
  }
  std::int64_t fts_hits(const std::string& query) {
    auto r = store::query_one<std::int64_t>(conn_, "SELECT COUNT(*) FROM fts WHERE fts MATCH ?1", {query},
                                            [](const Row& row) { return row.i64(0); });
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? *r : -1;
  }

  std::filesystem::path dir_;
  store::Connection conn_;
};

TEST_F(IngestTest, HeadersWithoutMessageIdOrDateAndRecipientText) {
  auto o = ingest(7, "From: Ann <ann@example.test>\r\nTo:  bob@example.test \r\nSubject: hello\r\n\r\nplain body\r\n");
  EXPECT_TRUE(o.inserted);
  EXPECT_EQ(o.message_id, "a:a:INBOX:7");
  EXPECT_EQ(text("SELECT message_id FROM messages WHERE id=?1", o.message_id), std::optional<std::string>(""));
  EXPECT_EQ(text("SELECT date FROM messages WHERE id=?1", o.message_id), std::nullopt);
  EXPECT_EQ(text("SELECT to_addr FROM messages WHERE id=?1", o.message_id), std::optional<std::string>("bob@example.test"));
  EXPECT_EQ(fts_hits("body:plain"), 1);
  EXPECT_EQ(fts_hits("to_addr:bob"), 1);

  // No To header: the column stays NULL. A refresh without one keeps the recipients the row had,
  // in the row and in the index.
  auto bare = ingest(8, "From: Ann <ann@example.test>\r\nSubject: bare\r\n\r\nx\r\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id='a:a:INBOX:8' AND to_addr IS NULL"), 1);
  auto again = ingest(7, "From: Ann <ann@example.test>\r\nSubject: hello again\r\n\r\nplain body\r\n");
  EXPECT_FALSE(again.inserted);
  EXPECT_EQ(text("SELECT to_addr FROM messages WHERE id=?1", o.message_id), std::optional<std::string>("bob@example.test"));
  EXPECT_EQ(fts_hits("to_addr:bob"), 1);
  EXPECT_TRUE(bare.inserted);
}

TEST_F(IngestTest, HtmlOnlyBodyIsIndexedAsTextAndCjkIsSearchable) {
  ingest(1,
         "From: a@example.test\r\nSubject: =?UTF-8?B?5Lya6K6u6YCa55+l?=\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/html; charset=utf-8\r\n\r\n<p>quarterly <b>numbers</b></p>\r\n");
  EXPECT_EQ(fts_hits("body:numbers"), 1);
  EXPECT_EQ(fts_hits("subject:会"), 1);
}

TEST_F(IngestTest, UnparsableMessageIsStoredRawButNotIndexed) {
  auto o = ingest(3, "   \r\n");
  EXPECT_TRUE(o.inserted);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id='a:a:INBOX:3' AND subject='' AND size=5"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fts_index"), 0);
}

TEST_F(IngestTest, ReingestKeepsRowAndFlagsButReplacesAttachmentsAndIndexRow) {
  const std::string with_att =
      "From: a@example.test\r\nSubject: first\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n"
      "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=run.exe\r\n\r\nMZ\r\n"
      "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=notes.txt\r\n\r\nn\r\n--b--\r\n";
  ingest(1, "From: x@example.test\r\nSubject: other\r\n\r\nx\r\n");
  auto o = ingest(2, with_att, MessageFlags{.seen = false, .flagged = true});
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments WHERE message_pk='a:a:INBOX:2'"), 2);
  EXPECT_EQ(count("SELECT dangerous FROM attachments WHERE id='a:a:INBOX:2#0'"), 1);
  EXPECT_EQ(count("SELECT dangerous FROM attachments WHERE id='a:a:INBOX:2#1'"), 0);

  auto again = ingest(2, "From: a@example.test\r\nSubject: renamed\r\n\r\nnew text\r\n", MessageFlags{.seen = true});
  EXPECT_FALSE(again.inserted);
  EXPECT_EQ(again.message_id, o.message_id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2);
  EXPECT_EQ(count("SELECT flagged*100 + has_attachments*10 + seen FROM messages WHERE id='a:a:INBOX:2'"), 111);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments WHERE message_pk='a:a:INBOX:2'"), 0);
  EXPECT_EQ(fts_hits("subject:first"), 0);
  EXPECT_EQ(fts_hits("subject:renamed"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fts_index"), 2);
}

// The counters a download writes group by group must equal the counts of the folder's rows after
// every group, whatever the counters held before, and with other writers changing rows between
// groups the way the mail commands do.
TEST_F(IngestTest, FolderCountersMatchTheRowsAfterEveryGroup) {
  auto stored_counts = [&] {
    return std::pair{count("SELECT unread_count FROM folders WHERE id='a:INBOX'"),
                     count("SELECT total_count FROM folders WHERE id='a:INBOX'")};
  };
  auto row_counts = [&] {
    return std::pair{count("SELECT COUNT(*) FROM messages WHERE folder_id='a:INBOX' AND deleted=0 AND seen=0"),
                     count("SELECT COUNT(*) FROM messages WHERE folder_id='a:INBOX' AND deleted=0")};
  };
  // Rows stored before the download, and counters that do not match them.
  ingest(1, "From: x@example.test\r\nSubject: old\r\n\r\nx\r\n", MessageFlags{.seen = false});
  ingest(2, "From: x@example.test\r\nSubject: old\r\n\r\nx\r\n", MessageFlags{.seen = true});
  ASSERT_TRUE(store::set_folder_counts(conn_, "a:INBOX", 40, 7).has_value());

  struct Step {
    std::vector<std::pair<std::uint32_t, MessageFlags>> group;
    bool mark_read_between = false;  // a mail command marks uid 1 read before the group
  };
  const std::vector<Step> steps = {
      {{{3, {.seen = false}}, {4, {.seen = true}}, {5, {.seen = false, .deleted = true}}}},
      {{{6, {.seen = false}}, {7, {.seen = true, .deleted = true}}}, true},
      {{{8, {.seen = false}}, {2, {.seen = false}}}},  // uid 2 is refreshed: it becomes unread
      {{{9, {.seen = false}}}},
  };
  FolderCounter counter;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].mark_read_between) {
      ASSERT_TRUE(store::set_message_flags(conn_, "a:a:INBOX:1", MessageFlags{.seen = true}).has_value());
    }
    for (const auto& [uid, flags] : steps[i].group) {
      auto o = ingest(uid, "From: y@example.test\r\nSubject: new\r\n\r\ny\r\n", flags);
      counter.stored(flags, o.inserted);
    }
    auto w = counter.write(conn_, "a:INBOX");
    ASSERT_TRUE(w.has_value()) << w.error().to_string();
    EXPECT_EQ(stored_counts(), row_counts()) << "after group " << i;
  }
  EXPECT_EQ(row_counts(), (std::pair<std::int64_t, std::int64_t>{5, 7}));
}

// A group is looked up once before it is written: a message stored before the group, and a uid
// that comes twice in the group, must still be refreshed (not inserted twice), and every stored
// message must keep its own row, uid and full-text row.
TEST_F(IngestTest, GroupRefreshesStoredAndRepeatedUidsAndIndexesEachMessageOnce) {
  ingest(5, "From: a@example.test\r\nSubject: alpha\r\n\r\nold\r\n");
  // A full-text row id left above the map by an older version is never handed out again.
  ASSERT_TRUE(store::execute(conn_, "INSERT INTO fts (rowid, subject) VALUES (40, 'stale')").has_value());

  auto message = [](std::uint32_t uid, const std::string& subject) {
    return prepare_message(imap::FetchedMessage{uid, {}, "From: b@example.test\r\nSubject: " + subject + "\r\n\r\nb\r\n"});
  };
  std::vector<PreparedMessage> group;
  group.push_back(message(6, "bravo"));
  group.push_back(message(5, "charlie"));
  group.push_back(message(6, "delta"));
  group.push_back(prepare_message(imap::FetchedMessage{7, {}, "   \r\n"}));  // unparsable: raw only
  group.push_back(message(8, "echo"));
  auto r = store_prepared_group(conn_, "a", "a:INBOX", group);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();

  const std::vector<std::pair<std::string, bool>> expected = {
      {"a:a:INBOX:6", true}, {"a:a:INBOX:5", false}, {"a:a:INBOX:6", false}, {"a:a:INBOX:7", true}, {"a:a:INBOX:8", true}};
  ASSERT_EQ(r->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*r)[i].message_id, expected[i].first) << i;
    EXPECT_EQ((*r)[i].inserted, expected[i].second) << i;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id = account_id || ':' || folder_id || ':' || uid"), 4);
  EXPECT_EQ(text("SELECT subject FROM messages WHERE id=?1", "a:a:INBOX:6"), std::optional<std::string>("delta"));

  // Each indexed message has one full-text row, found by its own words only.
  EXPECT_EQ(count("SELECT COUNT(*) FROM fts_index"), 3);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT fts_rowid) FROM fts_index"), 3);
  // The row ids one message at a time would take: 41 for uid 6, then 42 and 43 for the two
  // refreshes, 44 for uid 8.
  for (const auto& [id, rowid] : std::vector<std::pair<std::string, std::int64_t>>{
           {"a:a:INBOX:5", 42}, {"a:a:INBOX:6", 43}, {"a:a:INBOX:8", 44}}) {
    EXPECT_EQ(count("SELECT fts_rowid FROM fts_index WHERE message_pk='" + id + "'"), rowid) << id;
  }
  for (const auto& [word, id] : std::vector<std::pair<std::string, std::string>>{
           {"charlie", "a:a:INBOX:5"}, {"delta", "a:a:INBOX:6"}, {"echo", "a:a:INBOX:8"}}) {
    auto hits = store::fts_search(conn_, word, 10);
    ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
    ASSERT_EQ(hits->size(), 1u) << word;
    EXPECT_EQ(hits->front().message_id, id) << word;
  }
  for (const std::string word : {"alpha", "bravo"}) {
    EXPECT_EQ(fts_hits("subject:" + word), 0) << word;
  }

  auto none = store_prepared_group(conn_, "a", "a:INBOX", {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// A group's full-text rows reach the index as one segment (FTS5 row ids carry the segment id
// above bit 37; ids up to 10 are the index's own records): a segment per message made the index
// merge them all again. The group's transaction is the sync pass's: the folder's last seen uid and
// counters are written after the messages. Every message is still found by its own word.
TEST_F(IngestTest, GroupIndexesItsMessagesAsOneSegment) {
  const std::vector<std::string> words = {"kilo", "lima", "mike", "november", "oscar", "papa", "quebec", "romeo"};
  std::vector<PreparedMessage> group;
  for (std::size_t i = 0; i < words.size(); ++i)
    group.push_back(prepare_message(imap::FetchedMessage{
        static_cast<std::uint32_t>(20 + i), {}, "From: c@example.test\r\nSubject: " + words[i] + "\r\n\r\nbody\r\n"}));
  {
    auto tx = store::Transaction::begin(conn_);
    ASSERT_TRUE(tx.has_value()) << tx.error().to_string();
    auto r = store_prepared_group(conn_, "a", "a:INBOX", group);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    FolderCounter counter;
    for (std::size_t i = 0; i < group.size(); ++i) counter.stored(group[i].fetched.flags, (*r)[i].inserted);
    ASSERT_TRUE(store::set_last_seen_uid(conn_, "a:INBOX", group.back().fetched.uid).has_value());
    ASSERT_TRUE(counter.write(conn_, "a:INBOX").has_value());
    ASSERT_TRUE(store::commit_tx(*tx).has_value());
  }
  EXPECT_EQ(count("SELECT COUNT(DISTINCT id >> 37) FROM fts_data WHERE id > 10"), 1);
  EXPECT_EQ(count("SELECT total_count FROM folders WHERE id='a:INBOX'"), static_cast<std::int64_t>(words.size()));
  for (std::size_t i = 0; i < words.size(); ++i) {
    auto hits = store::fts_search(conn_, words[i], 10);
    ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
    ASSERT_EQ(hits->size(), 1u) << words[i];
    EXPECT_EQ(hits->front().message_id, "a:a:INBOX:" + std::to_string(20 + i)) << words[i];
  }
}

TEST_F(IngestTest, PendingFlagChangeKeepsStoredSeenOnReingest) {
  ingest(4, "From: a@example.test\r\nSubject: s\r\n\r\nb\r\n", MessageFlags{.seen = false});
  ASSERT_TRUE(store::execute(conn_,
                             "INSERT INTO pending_ops (id, account_id, folder_id, uid, kind, payload, created_at) "
                             "VALUES ('op','a','a:INBOX',4,'set_flags_v1','{}',0)")
                  .has_value());
  ingest(4, "From: a@example.test\r\nSubject: s\r\n\r\nb\r\n", MessageFlags{.seen = true});
  EXPECT_EQ(count("SELECT seen FROM messages WHERE id='a:a:INBOX:4'"), 0);
}

TEST_F(IngestTest, LongSubjectStoredWholeButIndexedToLimit) {
  std::string subject(1200, 'q');
  subject.replace(1100, 4, " zzz");
  ingest(5, "From: a@example.test\r\nSubject: " + subject + "\r\n\r\nb\r\n");
  EXPECT_EQ(count("SELECT length(subject) FROM messages WHERE id='a:a:INBOX:5'"), 1200);
  EXPECT_EQ(fts_hits("subject:zzz"), 0);
}

}  // namespace
}  // namespace vyr::sync
