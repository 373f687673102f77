// mail_mark through the dispatcher: argument checks, local marking and queueing, delivery only
// over an open session.
#include <gtest/gtest.h>

#include "libs/common/json.hpp"
#include "libs/common/runtime.hpp"
#include "libs/mail-core/storage/flags.hpp"
#include "tests/app/sync/store_helpers.hpp"

namespace vyr {
namespace {

using test::MailFixture;
using test::raw_message;
using test::sha_of;

struct Marking : MailFixture {
  test::Harness h;
  Marking() : MailFixture({"a1", "a2"}) {
    folder("a1", "INBOX", "inbox", 7);
    folder("a2", "INBOX", "inbox", 9);
    message("a1", "INBOX", 1, raw_message("m1"));
    message("a1", "INBOX", 2);  // raw never downloaded
    message("a2", "INBOX", 1, raw_message("n1"));
    imap->validity["INBOX"] = 7;
    imap->server_raw["INBOX"][1] = raw_message("m1");
  }
  void go() {
    start();
    h.dispatcher.manage(state);
  }
  std::string call(const std::string& payload) {
    auto out = h.call("mail_mark", payload);
    EXPECT_TRUE(out.resolved) << out.text;
    return out.text;
  }
};

std::string ids_json(std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += (i ? ",\"" : "\"") + std::string("a1:INBOX:1") + "\"";
  return s + "]";
}

TEST(MailMark, ArgumentChecksInOrder) {
  Marking m;
  m.go();
  struct Case {
    std::string payload;
    std::string answer;
  };
  const std::string bad = R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":")";
  const Case cases[] = {
      {R"({"messageIds":[],"seen":true})", bad + "message_ids 不能为空\"}}"},
      {R"({"messageIds":)" + ids_json(1001) + "}", bad + "单次上限 1000\"}}"},
      {R"({"messageIds":["a1:INBOX:1"],"seen":null,"flagged":null,"deleted":null})", bad + "无可执行的标记操作\"}}"},
      {R"({"messageIds":["a1:INBOX:1"]})", bad + "无可执行的标记操作\"}}"},
      {R"({"messageIds":)" + ids_json(1000) + R"(,"flagged":true})", R"({"ok":true,"data":1000})"},
  };
  for (const auto& c : cases) EXPECT_EQ(m.call(c.payload), c.answer) << c.payload.substr(0, 60);
  // Ill-typed arguments are rejected by the dispatcher, without an envelope.
  for (const char* payload : {R"({"messageIds":"a1:INBOX:1","seen":true})", R"({"messageIds":[1],"seen":true})",
                              R"({"messageIds":["a1:INBOX:1"],"seen":"yes"})", R"({"seen":true})"}) {
    EXPECT_FALSE(m.h.call("mail_mark", payload).resolved) << payload;
  }
}

TEST(MailMark, MarksLocallyQueuesOneChangePerMessageAndCountsKnownIds) {
  Marking m;
  m.go();
  EXPECT_EQ(m.call(R"({"messageIds":["a1:INBOX:1","nope","a1:INBOX:2"],"seen":true})"), R"({"ok":true,"data":2})");
  EXPECT_EQ(m.num("SELECT COUNT(*) FROM messages WHERE account_id='a1' AND seen=1"), 2);
  EXPECT_EQ(m.num("SELECT unread_count FROM folders WHERE id='a1:INBOX'"), 0);

  // The payload holds the complete flag set, the folder's UIDVALIDITY and the raw hash (null
  // when the raw message was never downloaded).
  auto p1 = store::parse_pending_flags(*m.text("SELECT payload FROM pending_ops WHERE uid=1 AND account_id='a1'"));
  ASSERT_TRUE(p1.has_value());
  EXPECT_EQ(*p1, (store::PendingFlags{7, sha_of(raw_message("m1")), MessageFlags{.seen = true}}));
  auto p2 = store::parse_pending_flags(*m.text("SELECT payload FROM pending_ops WHERE uid=2"));
  ASSERT_TRUE(p2.has_value());
  EXPECT_FALSE(p2->raw_sha256.has_value());

  // Marking again replaces the queued change with the newer complete set.
  EXPECT_EQ(m.call(R"({"messageIds":["a1:INBOX:1"],"flagged":true})"), R"({"ok":true,"data":1})");
  EXPECT_EQ(m.num("SELECT COUNT(*) FROM pending_ops WHERE uid=1 AND account_id='a1'"), 1);
  auto p3 = store::parse_pending_flags(*m.text("SELECT payload FROM pending_ops WHERE uid=1 AND account_id='a1'"));
  EXPECT_EQ(p3->flags, (MessageFlags{.seen = true, .flagged = true}));

  // An id given twice is written and counted twice.
  EXPECT_EQ(m.call(R"({"messageIds":["a2:INBOX:1","a2:INBOX:1"],"deleted":true})"), R"({"ok":true,"data":2})");
  EXPECT_EQ(m.num("SELECT deleted FROM messages WHERE id='a2:INBOX:1'"), 1);
  EXPECT_EQ(m.num("SELECT COUNT(*) FROM pending_ops WHERE account_id='a2'"), 1);
  // No session was open: nothing reached a server.
  EXPECT_TRUE(m.imap->calls.empty());
}

TEST(MailMark, SkipsMovedMessagesAndMessagesWithoutFolder) {
  Marking m;
  m.sql("INSERT INTO confirmed_message_moves (message_pk, uid_validity, confirmed_at) VALUES ('a1:INBOX:1', 7, 0)");
  // A row whose folder belongs to another account has no folder of its own.
  m.sql("INSERT INTO messages (id, account_id, folder_id, uid) VALUES ('stray', 'a1', 'a2:INBOX', 5)");
  m.go();
  EXPECT_EQ(m.call(R"({"messageIds":["a1:INBOX:1","stray","a1:INBOX:2"],"seen":true})"), R"({"ok":true,"data":1})");
  EXPECT_EQ(m.num("SELECT seen FROM messages WHERE id='a1:INBOX:1'"), 0);
  EXPECT_EQ(m.num("SELECT COUNT(*) FROM pending_ops"), 1);
}

TEST(MailMark, OpenSessionReplaysAtOnceAndFailuresOnlyDropTheSession) {
  Marking m;
  m.imap->sessions.insert("a1");
  m.go();
  EXPECT_EQ(m.call(R"({"messageIds":["a1:INBOX:1"],"flagged":true})"), R"({"ok":true,"data":1})");
  EXPECT_EQ(m.imap->written["INBOX"][1], (MessageFlags{.flagged = true}));
  EXPECT_EQ(m.num("SELECT COUNT(*) FROM pending_ops"), 0);

  m.imap->store_error = MailError::Network("connection reset");
  EXPECT_EQ(m.call(R"({"messageIds":["a1:INBOX:1"],"seen":true})"), R"({"ok":true,"data":1})");
  EXPECT_EQ(m.num("SELECT COUNT(*) FROM pending_ops"), 1);
  EXPECT_EQ(m.imap->removed_sessions, std::vector<std::string>{"a1"});
  EXPECT_EQ(m.num("SELECT seen FROM messages WHERE id='a1:INBOX:1'"), 1);
}

TEST(MailMark, MarkedStoreAnswersInternal) {
  Marking m;
  m.go();
  m.state->store.mark();
  auto out = m.call(R"({"messageIds":["a1:INBOX:1"],"seen":true})");
  auto v = json::read(out);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["error"]["code"].get<std::string>(), "INTERNAL");
}

TEST(MailMark, StoreFailureKeepsEarlierMessagesAndNothingHalfWritten) {
  Marking m;
  m.message("a1", "INBOX", 3);
  // The flag write of message 2 fails after its queued change was inserted.
  m.sql("CREATE TRIGGER fail_two BEFORE UPDATE OF seen ON messages WHEN NEW.id='a1:INBOX:2' "
        "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
  m.go();
  auto out = m.call(R"({"messageIds":["a1:INBOX:1","a1:INBOX:2","a1:INBOX:3"],"seen":true})");
  EXPECT_NE(out.find(R"("code":"STORAGE")"), std::string::npos) << out;
  EXPECT_EQ(m.num("SELECT seen FROM messages WHERE id='a1:INBOX:1'"), 1);
  EXPECT_EQ(m.num("SELECT COUNT(*) FROM pending_ops WHERE uid=1 AND account_id='a1'"), 1);
  EXPECT_EQ(m.num("SELECT COUNT(*) FROM pending_ops WHERE uid IN (2,3)"), 0);
  EXPECT_EQ(m.num("SELECT seen FROM messages WHERE id='a1:INBOX:3'"), 0);
  EXPECT_TRUE(m.imap->calls.empty());
}

// Delivery takes the account's sync lock: while a sync pass or a move holds it, nothing is written
// to the server and the answer waits; it goes through once the lock is released.
TEST(MailMark, DeliveryWaitsForTheAccountSyncLock) {
  Marking m;
  m.imap->sessions.insert("a1");
  m.go();
  auto held = Runtime::shared().block_on(lock_account_sync(*m.state, "a1"));
  ASSERT_TRUE(held.has_value());
  test::Answer answer;
  m.h.dispatcher.invoke_handler("mail_mark", InvokePayload{InvokePayload::Kind::Json,
                                                           R"({"messageIds":["a1:INBOX:1"],"flagged":true})"},
                                answer.resolver());
  m.h.tasks.run_all();
  EXPECT_FALSE(answer.wait(std::chrono::milliseconds(200)));
  EXPECT_EQ(m.num("SELECT flagged FROM messages WHERE id='a1:INBOX:1'"), 1);  // local change at once
  EXPECT_TRUE(m.imap->written.empty());
  held->release();
  ASSERT_TRUE(answer.wait());
  EXPECT_EQ(answer.outcome.text, R"({"ok":true,"data":1})");
  EXPECT_EQ(m.imap->written["INBOX"][1], MessageFlags{.flagged = true});
}

// Marking replaces a message's queued change, and the flag refresh of every sync pass asks for it
// by message: both must find it through an index, not by reading the whole queue.
TEST(MailMark, QueuedChangesAreFoundByMessageThroughAnIndex) {
  Marking m;
  m.go();
  auto [conn, marked] = m.state->store.lock();
  std::string plan;
  auto rows = store::query_all<std::string>(
      *conn, "EXPLAIN QUERY PLAN DELETE FROM pending_ops WHERE account_id='a' AND folder_id='f' AND uid=1 AND kind='k'",
      {}, [](const store::Row& r) { return r.text(3); });
  ASSERT_TRUE(rows.has_value());
  for (const auto& r : *rows) plan += r + "\n";
  EXPECT_NE(plan.find("USING INDEX idx_pending_ops_message"), std::string::npos) << plan;
}

}  // namespace
}  // namespace vyr
