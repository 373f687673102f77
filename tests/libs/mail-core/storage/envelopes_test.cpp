/*
 * These tests cover envelope reads: per-id lookup, folder listings ordered newest uid first, deep
 * paging checked against a plain LIMIT/OFFSET query, unread_page, raw body reads, and
 * sent-recipient and sender-id queries. Every Envelopes test starts with account a1, an INBOX
 * folder f1 and a Sent folder "sent". fill(n) adds read messages m1..mn with uids 1..n to f1 in
 * one transaction. sqlite3.h is included only to ask the connection whether a transaction is still
 * open.
 */
#include <sqlite3.h>

#include <algorithm>
#include <random>

#include "libs/mail-core/storage/envelopes.hpp"
#include "tests/libs/mail-core/storage/store_fixture.hpp"

namespace vyr::store {
namespace {

using testing::exec;
using testing::make_message;
using testing::scalar;

class Envelopes : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_account("a1");
    add_folder("f1", "a1", "INBOX", SpecialUse::Inbox);
    add_folder("sent", "a1", "Sent", SpecialUse::Sent);
  }
  // uids 1..n in f1, all read.
  void fill(std::uint32_t n) {
    exec(db, "BEGIN");
    for (std::uint32_t uid = 1; uid <= n; ++uid) {
      auto m = make_message("m" + std::to_string(uid), "a1", "f1", uid);
      m.seen = true;
      add_message(m);
    }
    exec(db, "COMMIT");
  }
  // This keeps list order, so comparing vectors checks the ordering as well as which uids came
  // back.
  static std::vector<std::uint32_t> uids(const std::vector<MessageEnvelope>& list) {
    std::vector<std::uint32_t> out;
    for (const auto& e : list) out.push_back(e.uid);
    return out;
  }
};

TEST_F(Envelopes, RowConvertsEveryColumn) {
  // uid 4294967295 is the largest u32 and 12345678901 needs more than 32 bits, so both ends of
  // each conversion are covered.
  NewMessage m = make_message("m1", "a1", "f1", 4294967295u);
  m.message_id = "<x@y>";
  m.flagged = true;
  m.draft = true;
  m.has_attachments = true;
  m.size = 12345678901;
  add_message(m);
  ASSERT_TRUE(set_message_to_addr(db, "m1", "you@example.com"));
  auto list = get_envelopes(db, {"m1"});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // flags are {seen, flagged, deleted, draft}, in the same order as the JSON keys below. seen
  // stays false because this message keeps make_message's value.
  MessageEnvelope expected{"m1", "a1", "f1", 4294967295u, "<x@y>", "Subject m1", "Sender", "sender@example.com",
                           "you@example.com", "2024-05-01T08:00:00Z", {false, true, false, true}, 12345678901u, true,
                           "preview m1", false};
  EXPECT_EQ((*list)[0], expected);
  // Keys are camelCase, the recipient is written as "to", and uid and size are plain JSON numbers.
  EXPECT_EQ(to_json(expected).dump(),
            R"({"id":"m1","accountId":"a1","folderId":"f1","uid":4294967295,"messageId":"<x@y>",)"
            R"("subject":"Subject m1","fromName":"Sender","fromAddr":"sender@example.com","to":"you@example.com",)"
            R"("date":"2024-05-01T08:00:00Z","flags":{"seen":false,"flagged":true,"deleted":false,"draft":true},)"
            R"("size":12345678901,"hasAttachments":true,"preview":"preview m1","oversized":false})");
}

// With uids 9 and 5 deleted, a page of 4 from offset 0 is 10, 8, 7, 6. Offset 4 then resumes at 4,
// so offsets count live rows only.
TEST_F(Envelopes, ListingIsNewestFirstWithoutDeleted) {
  fill(10);
  exec(db, "UPDATE messages SET deleted=1 WHERE uid IN (9, 5)");
  auto page = list_folder_envelopes(db, "f1", 4, 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(uids(*page), (std::vector<std::uint32_t>{10, 8, 7, 6}));
  auto next = list_folder_envelopes(db, "f1", 4, 4);
  EXPECT_EQ(uids(*next), (std::vector<std::uint32_t>{4, 3, 2, 1}));
}

// Pages of a generated folder (uids with gaps, inserted out of order, a tenth deleted, a second folder
// of the same account interleaved) equal the plain LIMIT/OFFSET query's answers, row for row, at
// every kind of offset and size: first, inside, across the end, past the end, negative, unlimited.
TEST_F(Envelopes, DeepPagesEqualTheOffsetQuery) {
  // Messages whose uid is divisible by 4 go to f2 in the same account, interleaving with f1 by
  // uid.
  add_folder("f2", "a1", "Other");
  std::mt19937 rng(5);
  std::vector<std::uint32_t> order;
  // uid = 3i plus 0..2 falls in [3i, 3i+2], and these ranges never overlap, so the uids are
  // distinct with gaps (i=1 gives 3..5, i=2 gives 6..8). The shuffle makes insertion order differ
  // from uid order.
  for (std::uint32_t i = 1; i <= 3000; ++i) order.push_back(i * 3 + rng() % 3);
  std::shuffle(order.begin(), order.end(), rng);
  exec(db, "BEGIN");
  for (std::uint32_t uid : order) {
    auto m = make_message("m" + std::to_string(uid), "a1", uid % 4 == 0 ? "f2" : "f1", uid);
    m.deleted = rng() % 10 == 0;
    m.seen = rng() % 2 == 0;
    add_message(m);
  }
  exec(db, "COMMIT");
  const auto live = scalar(db, "SELECT COUNT(*) FROM messages WHERE folder_id='f1' AND deleted=0");
  // Over 2000 live rows leave room for the deep and near-end offsets below.
  ASSERT_GT(live, 2000);
  // This plain query defines the expected page for every limit and offset.
  std::string old_sql(ENVELOPE_COLUMNS);
  old_sql += " WHERE folder_id=?1 AND deleted=0 ORDER BY uid DESC LIMIT ?2 OFFSET ?3";
  // The cases cover the start, the middle, around and past the end, limit 0, limit -1 (SQLite
  // treats it as no bound) and offset -5. The expected rows are whatever the plain query returns
  // for each.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {100, 0},   {100, 1},        {1, 99},         {100, live / 2}, {100, live - 100}, {100, live - 37},
      {100, live - 1}, {100, live}, {100, live + 5}, {0, 10},        {-1, live - 250},  {100, -5},
      {7, 1234},
  };
  for (const auto& [limit, offset] : cases) {
    auto st = Statement::prepare(db, old_sql, {std::string_view("f1"), limit, offset});
    ASSERT_TRUE(st);
    auto expected = collect_envelopes(*st);
    ASSERT_TRUE(expected);
    auto got = list_folder_envelopes(db, "f1", limit, offset);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, *expected) << "limit " << limit << " offset " << offset;
  }
  // Each call compares 40 random offsets in [0, live+50). live is counted once before the later
  // changes, so some offsets fall past the end.
  auto same_as_offset_query = [&](Connection& c, const std::string& when) {
    for (int i = 0; i < 40; ++i) {
      const std::int64_t offset = static_cast<std::int64_t>(rng() % static_cast<std::uint32_t>(live + 50));
      auto st = Statement::prepare(c, old_sql, {std::string_view("f1"), std::int64_t{100}, offset});
      ASSERT_TRUE(st);
      auto got = list_folder_envelopes(c, "f1", 100, offset);
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, *collect_envelopes(*st)) << when << ", offset " << offset;
    }
  };
  same_as_offset_query(db, "first listing");
  // The same check runs again on unchanged data, covering a second listing after the first, as its
  // label says.
  same_as_offset_query(db, "second listing (remembered positions)");
  // Remembered positions must not outlive a change: by this connection, inside a transaction that
  // is then rolled back, and by another connection to the file.
  exec(db, "UPDATE messages SET deleted=1 WHERE folder_id='f1' AND uid % 7 = 0");
  same_as_offset_query(db, "after this connection removed rows");
  exec(db, "BEGIN");
  exec(db, "UPDATE messages SET deleted=0 WHERE folder_id='f1'");
  // Inside the open transaction every f1 row is undeleted, and the listing must see those
  // uncommitted rows.
  same_as_offset_query(db, "inside a transaction");
  exec(db, "ROLLBACK");
  // After the rollback, the rows deleted by the uid % 7 update count as deleted again.
  same_as_offset_query(db, "after the rollback");
  {
    // The second connection opens the same file, and its deletions and 300 new uids are written
    // before it goes out of scope.
    auto other = open_store(path);
    ASSERT_TRUE(other);
    exec(*other, "UPDATE messages SET deleted=1 WHERE folder_id='f1' AND uid % 5 = 0");
    for (std::uint32_t uid = 20000; uid < 20300; ++uid) ASSERT_TRUE(insert_message(*other, make_message("n" + std::to_string(uid), "a1", "f1", uid)));
  }
  same_as_offset_query(db, "after another connection changed the folder");
  same_as_offset_query(db, "again");
}

// A negative stored size reads as 0 in the unsigned size field rather than failing the read.
TEST_F(Envelopes, NegativeSizeReadsAsZero) {
  fill(1);
  exec(db, "UPDATE messages SET size=-5");
  EXPECT_EQ((*list_folder_envelopes(db, "f1", 10, 0))[0].size, 0u);
}

// uid -1 cannot be read as u32, so the whole listing fails. get_envelopes instead returns the
// requested order, skips the bad and unknown ids, keeps the repeated m3, and returns an empty list
// for no ids.
TEST_F(Envelopes, BadRowFailsListingButIsSkippedByGetEnvelopes) {
  fill(3);
  exec(db, "UPDATE messages SET uid=-1 WHERE id='m2'");
  auto list = list_folder_envelopes(db, "f1", 10, 0);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().kind(), MailErrorKind::Storage);
  auto some = get_envelopes(db, {"m3", "m2", "missing", "m1", "m3"});
  ASSERT_TRUE(some);
  std::vector<std::string> ids;
  for (const auto& e : *some) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"m3", "m1", "m3"}));
  EXPECT_TRUE(get_envelopes(db, {})->empty());
}

// Inside a caller's transaction the lookups run in it: they see its own writes and leave it open.
TEST_F(Envelopes, GetEnvelopesInsideATransactionSeesItsWritesAndLeavesItOpen) {
  fill(2);
  exec(db, "BEGIN");
  exec(db, "UPDATE messages SET subject='changed' WHERE id='m2'");
  auto some = get_envelopes(db, {"m1", "m2"});
  ASSERT_TRUE(some);
  ASSERT_EQ(some->size(), 2u);
  EXPECT_EQ((*some)[1].subject, "changed");
  // A zero autocommit flag means the caller's BEGIN is still open after the lookup.
  EXPECT_EQ(sqlite3_get_autocommit(db.handle()), 0);
  exec(db, "ROLLBACK");
  EXPECT_NE((*get_envelopes(db, {"m2"}))[0].subject, "changed");
}

TEST_F(Envelopes, UnreadPageFindsTheBlockOfTheNewestUnread) {
  fill(400);
  // Newest unread at uid 150: 250 messages above it -> offset 200, page holds uids 200..101.
  exec(db, "UPDATE messages SET seen=0 WHERE uid IN (150, 20)");
  // Pages here are 100 rows: offset 200 is the start of the third page, which holds the
  // 150th-newest unread message.
  auto page = unread_page(db, "f1");
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_EQ(page->offset, 200u);
  EXPECT_EQ(page->target_id, "m150");
  ASSERT_EQ(page->messages.size(), 100u);
  EXPECT_EQ(page->messages.front().uid, 200u);
  EXPECT_EQ(page->messages.back().uid, 101u);
}

TEST_F(Envelopes, UnreadPageIgnoresDeletedRows) {
  fill(300);
  exec(db, "UPDATE messages SET seen=0 WHERE uid=150");
  // 60 deleted messages above the unread one: 90 live remain above it, so it sits on the first page.
  exec(db, "UPDATE messages SET deleted=1 WHERE uid > 240");
  // uid 299 is unread but deleted, so it must not count as the newest unread.
  exec(db, "UPDATE messages SET deleted=1, seen=0 WHERE uid = 299");
  auto page = unread_page(db, "f1");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->offset, 0u);
  EXPECT_EQ(page->target_id, "m150");
  for (const auto& e : page->messages) EXPECT_FALSE(e.flags.deleted);
  // uids 241..300 are deleted, so the first live row is 240.
  EXPECT_EQ(page->messages.front().uid, 240u);
  // Same numbering as the folder listing: the page equals list_folder_envelopes at that offset.
  EXPECT_EQ(page->messages, *list_folder_envelopes(db, "f1", 100, page->offset));
}

// Without unread rows, offset is 0, target_id is empty and the page is the newest 100 (150 down to
// 51). targetId is written as JSON null.
TEST_F(Envelopes, UnreadPageWithoutUnread) {
  fill(150);
  auto page = unread_page(db, "f1");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->offset, 0u);
  EXPECT_FALSE(page->target_id);
  EXPECT_EQ(page->messages.size(), 100u);
  EXPECT_EQ(page->messages.front().uid, 150u);
  EXPECT_EQ(to_json(*page)["targetId"], nullptr);
}

// NULL raw and an unknown id both give an empty optional from each reader. A text value in raw
// makes get_message_raw fail instead.
TEST_F(Envelopes, RawReads) {
  auto m = make_message("m1", "a1", "f1", 1);
  m.raw = {'R', 'A', 'W'};
  add_message(m);
  add_message("m2", "a1", "f1", 2);
  exec(db, "UPDATE messages SET raw=NULL WHERE id='m2'");
  EXPECT_EQ(**get_message_raw(db, "m1"), (Bytes{'R', 'A', 'W'}));
  EXPECT_FALSE(get_message_raw(db, "m2")->has_value());
  EXPECT_FALSE(get_message_raw(db, "nope")->has_value());
  auto ar = get_message_account_raw(db, "m1");
  ASSERT_TRUE(ar && ar->has_value());
  EXPECT_EQ((*ar)->first, "a1");
  EXPECT_FALSE(get_message_account_raw(db, "m2")->has_value());
  exec(db, "UPDATE messages SET raw='text' WHERE id='m2'");
  EXPECT_FALSE(get_message_raw(db, "m2"));
}

TEST_F(Envelopes, SentRecipientsAndSenderIds) {
  auto s1 = make_message("s1", "a1", "sent", 1);
  auto s2 = make_message("s2", "a1", "sent", 2);
  s2.deleted = true;
  add_message(s1);
  add_message(s2);
  add_message("s3", "a1", "sent", 3);  // no recipients
  ASSERT_TRUE(set_message_to_addr(db, "s1", "x@y"));
  ASSERT_TRUE(set_message_to_addr(db, "s2", "gone@y"));
  add_message("i1", "a1", "f1", 1);
  ASSERT_TRUE(set_message_to_addr(db, "i1", "inbox@y"));
  EXPECT_EQ(*sent_recipient_addresses(db, "a1"), (std::vector<std::string>{"x@y"}));

  auto upper = make_message("i2", "a1", "f1", 2);
  upper.from_addr = "Sender@example.com";
  add_message(upper);
  auto ids = message_ids_from_sender(db, "f1", "sender@example.com");
  EXPECT_EQ(*ids, (std::vector<std::string>{"i1"}));
}

}  // namespace
}  // namespace vyr::store
