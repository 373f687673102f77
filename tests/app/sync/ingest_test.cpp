// Storing downloaded messages: rows, recipients, attachments and the full-text row.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/sync/ingest.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/folders.hpp"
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
