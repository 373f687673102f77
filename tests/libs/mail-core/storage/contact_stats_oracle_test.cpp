// contact_stats gives exactly what the reference statement gives, on a store full of the cases
// that statement's string functions treat specially (case, blanks, missing recipients, the own
// address, deleted rows, ties).
#include <gtest/gtest.h>

#include <random>

#include "libs/mail-core/storage/contact_stats.hpp"
#include "tests/libs/mail-core/storage/store_fixture.hpp"

namespace vyr::store {
namespace {

using testing::exec;

// The statement the contact list is defined by.
constexpr const char* kReference =
    "SELECT addr, SUM(received) AS received, SUM(sent) AS sent, MAX(last_at) AS last_at, "
    "MAX(display_name) AS display_name, SUM(att) AS att, COUNT(DISTINCT subject_key) AS threads FROM ("
    "SELECT LOWER(TRIM(from_addr)) AS addr, 1 AS received, 0 AS sent, COALESCE(date,'') AS last_at, "
    "from_name AS display_name, has_attachments AS att, LOWER(TRIM(subject)) AS subject_key FROM messages "
    "WHERE deleted=0 AND TRIM(from_addr)<>'' AND LOWER(TRIM(from_addr)) <> COALESCE("
    "(SELECT LOWER(TRIM(email)) FROM accounts WHERE id=?2), '') "
    "UNION ALL "
    "SELECT LOWER(TRIM(to_addr)) AS addr, 0, 1, COALESCE(date,''), '', 0, LOWER(TRIM(subject)) FROM messages "
    "WHERE deleted=0 AND to_addr IS NOT NULL AND TRIM(to_addr)<>'' AND LOWER(TRIM(to_addr)) <> COALESCE("
    "(SELECT LOWER(TRIM(email)) FROM accounts WHERE id=?2), '')) "
    "GROUP BY addr ORDER BY (SUM(received)+SUM(sent)) DESC, addr ASC LIMIT ?1";

// The empty subclass only gives these tests a name; db and the add_account, add_folder and
// add_message helpers come from StoreTest.
class ContactStatsOracle : public testing::StoreTest {};

// Four hundred seeded random messages over two accounts draw from pools built to collide under
// LOWER and TRIM. For three accounts and four limits, contact_stats must return exactly the rows
// kReference returns, in the same order.
TEST_F(ContactStatsOracle, SameRowsAsTheReferenceStatement) {
  add_account("a1", " Me@Example.com ");
  add_account("a2", "other@example.com");
  add_folder("f1", "a1", "INBOX");
  add_folder("f2", "a2", "INBOX");
  // The bob spellings differ by case and blanks. TRIM with no second argument strips spaces only,
  // so the tab variant stays its own group. The accented pair checks that case folding matches
  // whatever the statement's LOWER does. "" and "  " are dropped by the TRIM(...)<>'' test, and
  // the comma-joined pair is kept as one address.
  const std::vector<std::string> addrs = {"bob@x.com", "Bob@X.com", " bob@x.com ", "\tbob@x.com", "carol@x.com",
                                          "ÉMILE@x.com", "émile@x.com", "me@example.com", "ME@EXAMPLE.COM ",
                                          "other@example.com", "", "  ", "dave@x.com, erin@x.com", "z@x.com"};
  // COUNT(DISTINCT LOWER(TRIM(subject))) merges the three plan spellings into one thread key, and
  // "" is a key of its own.
  const std::vector<std::string> subjects = {"Plan", "plan ", " PLAN", "Hi", "会议", "", "Résumé", "résumé"};
  const std::vector<std::string> names = {"Bob", "bob", "", "Ölaf", "Zed"};
  // A fixed seed makes the store the same on every run, so a mismatch reproduces.
  std::mt19937 rng(11);
  auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
  exec(db, "BEGIN");
  for (int i = 0; i < 400; ++i) {
    // For any i not divisible by 3 the message goes to a1/f1, otherwise to a2/f2; uid is i+1 and
    // unique.
    auto m = testing::make_message("m" + std::to_string(i), i % 3 ? "a1" : "a2", i % 3 ? "f1" : "f2",
                                   static_cast<std::uint32_t>(i + 1));
    m.from_addr = pick(addrs);
    m.from_name = pick(names);
    m.subject = pick(subjects);
    m.has_attachments = rng() % 4 == 0;
    // About one message in five has no date. The statement turns a missing date into '' through
    // COALESCE, so such a row never wins MAX(last_at) over a real date.
    if (rng() % 5 == 0) m.date.reset();
    else m.date = "2024-0" + std::to_string(1 + rng() % 9) + "-1" + std::to_string(rng() % 10);
    add_message(m);
    // About two in three messages also get a recipient from the same pool, so one address can
    // gather both received and sent counts.
    if (rng() % 3) exec(db, "UPDATE messages SET to_addr='" + pick(addrs) + "' WHERE id='m" + std::to_string(i) + "'");
    // About one row in ten is marked deleted, and both halves of the UNION must skip it.
    if (rng() % 10 == 0) exec(db, "UPDATE messages SET deleted=1 WHERE id='m" + std::to_string(i) + "'");
  }
  exec(db, "COMMIT");
  // "gone" has no accounts row, so the own-address subquery yields NULL. COALESCE then compares
  // against '', and no non-blank address is excluded.
  for (std::string account : {"a1", "a2", "gone"}) {
    // Limit 0 must give no rows, and 1 and 3 cut inside ties ordered by addr ASC. 1000 exceeds the
    // number of groups.
    for (std::uint32_t limit : {0u, 1u, 3u, 1000u}) {
      // ?1 binds the limit and ?2 the account, so the parameter order here must stay {limit,
      // account}.
      auto want = query_all<ContactStat>(db, kReference, {limit, account}, [](const Row& r) -> MailResult<ContactStat> {
        ContactStat c;
        VYR_TRY_ASSIGN(c.addr, r.text(0));
        VYR_TRY_ASSIGN(c.received, r.u32(1));
        VYR_TRY_ASSIGN(c.sent, r.u32(2));
        VYR_TRY_ASSIGN(c.last_at, r.text(3));
        VYR_TRY_ASSIGN(c.display_name, r.text(4));
        VYR_TRY_ASSIGN(c.att, r.u32(5));
        VYR_TRY_ASSIGN(c.threads, r.u32(6));
        return c;
      });
      ASSERT_TRUE(want) << want.error().to_string();
      auto got = contact_stats(db, account, limit);
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, *want) << account << " limit " << limit;
      // This keeps the comparison from passing trivially on an almost empty store.
      if (limit == 1000) EXPECT_GT(want->size(), 5u);
    }
  }
}

TEST_F(ContactStatsOracle, SenderStatsSameRowsAsTheReferenceStatement) {
  add_account("a1");
  add_folder("f1", "a1", "INBOX");
  add_folder("f2", "a1", "Sent");
  const std::vector<std::string> addrs = {"bob@x.com", "Bob@X.com", " bob@x.com", "", "carol@x.com", "émile@x.com"};
  const std::vector<std::string> subjects = {"Plan", "plan", "", "会议", "Zebra"};
  std::mt19937 rng(5);
  auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
  exec(db, "BEGIN");
  for (int i = 0; i < 300; ++i) {
    auto m = testing::make_message("m" + std::to_string(i), "a1", i % 4 ? "f1" : "f2", static_cast<std::uint32_t>(i + 1));
    m.from_addr = pick(addrs);
    m.subject = pick(subjects);
    // Random sizes and seen flags feed the bytes and unread sums, and bytes also decides the row
    // order.
    m.size = static_cast<std::int64_t>(rng() % 1000);
    m.seen = rng() % 2;
    // A missing date becomes '' in MIN(COALESCE(date,'')), so any sender with an undated live
    // message gets oldest ''.
    if (rng() % 4 == 0) m.date.reset();
    else m.date = "2024-0" + std::to_string(1 + rng() % 9);
    add_message(m);
    if (rng() % 10 == 0) exec(db, "UPDATE messages SET deleted=1 WHERE id='m" + std::to_string(i) + "'");
  }
  exec(db, "COMMIT");
  for (std::string folder : {"f1", "f2", "none"}) {
    auto want = query_all<SenderStat>(
        db,
        "SELECT from_addr, COUNT(*) AS n, COALESCE(SUM(size), 0) AS bytes, SUM(CASE WHEN seen=0 THEN 1 ELSE 0 END) AS "
        "unread, MIN(COALESCE(date, '')) AS oldest, MAX(COALESCE(subject, '')) AS sample_subject FROM messages "
        "WHERE folder_id=?1 AND deleted=0 AND from_addr<>'' GROUP BY from_addr ORDER BY bytes DESC, from_addr ASC",
        {folder}, [](const Row& r) -> MailResult<SenderStat> {
          SenderStat s;
          VYR_TRY_ASSIGN(s.from_addr, r.text(0));
          VYR_TRY_ASSIGN(s.n, r.u32(1));
          VYR_TRY_ASSIGN(s.bytes, r.i64(2));
          VYR_TRY_ASSIGN(s.unread, r.u32(3));
          VYR_TRY_ASSIGN(s.oldest, r.text(4));
          VYR_TRY_ASSIGN(s.sample_subject, r.text(5));
          return s;
        });
    ASSERT_TRUE(want) << want.error().to_string();
    auto got = sender_stats(db, folder);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, *want) << folder;
  }
}

// The sender address is replaced by a TEXT value cast from raw bytes. Both listings must then fail
// as a whole with a Storage error instead of returning partial rows.
TEST_F(ContactStatsOracle, UnreadableAddressFailsTheListing) {
  add_account("a1");
  add_folder("f1", "a1", "INBOX");
  add_message("m1", "a1", "f1", 1);
  exec(db, "UPDATE messages SET from_addr=CAST(X'62FF40782E636F6D' AS TEXT) WHERE id='m1'");
  auto r = contact_stats(db, "a1", 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), MailErrorKind::Storage);
  auto s = sender_stats(db, "f1");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), MailErrorKind::Storage);
}

}  // namespace
}  // namespace vyr::store
