// mail_move through the dispatcher against a scripted server: the store checks that refuse a move
// before any server work, and the server steps' order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/secrets/secret_store.hpp"
#include "libs/common/runtime.hpp"
#include "tests/app/sync/store_helpers.hpp"
#include "tests/support/scratch_store.hpp"

namespace vyr {
namespace {

using test::MailFixture;

// The credential vault lives under $HOME: give this test program its own.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new vyr::testing::ScratchHome("vyr-move-home"));

// a1 has INBOX, Trash and an unsynchronised Work folder; a2 is disabled; bare has no Trash. INBOX
// messages 1 to 3 are live and message 4 is already deleted.
struct Moving : MailFixture {
  test::Harness h;
  Moving() : MailFixture({"a1", "a2", "bare"}) {
    folder("a1", "INBOX", "inbox", 7);
    folder("a1", "Trash", "trash", 3);
    folder("a1", "Work", nullptr, 0);  // never synchronised
    folder("a2", "INBOX", "inbox", 9);
    folder("bare", "INBOX", "inbox", 4);  // no Trash
    for (std::uint32_t uid = 1; uid <= 3; ++uid) message("a1", "INBOX", uid);
    // The one row with deleted=1 at the start; the count check further down relies on it.
    message("a1", "INBOX", 4, {}, false, /*deleted=*/true);
    message("a1", "Trash", 1);
    message("a1", "Work", 1);
    message("a2", "INBOX", 1);
    message("bare", "INBOX", 1);
    sql("UPDATE accounts SET disabled=1 WHERE id='a2'");
  }
  // The vault password for a1 is what lets the scripted server accept a login. Because of the
  // ASSERT inside this void helper, callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void go() {
    start();
    state->secret_store = std::make_shared<SecretStore>("com.brovane.mail.test", Runtime::shared());
    auto s = Runtime::shared().block_on(state->secret_store->set("a1", "pw"));
    ASSERT_TRUE(s.has_value());
    h.dispatcher.manage(state);
  }
  // ids is raw JSON array text pasted into the payload, so tests can send empty, oversized or
  // duplicated arrays.
  std::string call(const std::string& ids, const std::string& destination) {
    auto out = h.call("mail_move", R"({"messageIds":)" + ids + R"(,"destination":")" + destination + "\"}");
    EXPECT_TRUE(out.resolved) << out.text;
    return out.text;
  }
};

std::string err(const std::string& code, const std::string& message) {
  return R"({"ok":false,"error":{"code":")" + code + R"(","message":")" + message + "\"}}";
}

TEST(MailMove, StoreChecksRefuseBeforeAnyServerWork) {
  Moving m;
  ASSERT_NO_FATAL_FAILURE(m.go());
  const std::string same = err("INVALID_ARGUMENT", "请选择同一文件夹内的邮件。");
  const std::string restore_only = err("INVALID_ARGUMENT", "请在垃圾箱选择还原；此操作不会永久删除邮件。");
  // 1001 ids, x0 to x1000. The answer is the same message as for an empty list, so the size limit
  // has no message of its own.
  std::string too_many = "[";
  for (int i = 0; i < 1001; ++i) too_many += (i ? ",\"x" : "\"x") + std::to_string(i) + "\"";
  too_many += "]";
  struct Case {
    std::string ids, destination, answer;
  };
  // Empty, oversized and duplicate lists, partly unknown ids, mixed folders or accounts, and an
  // already deleted message all share one message. Only ids that are all unknown give NOT_FOUND.
  const Case cases[] = {
      {"[]", "trash", same},
      {too_many, "trash", same},
      {R"(["a1:INBOX:1","a1:INBOX:1"])", "trash", same},
      {R"(["nope","gone"])", "trash", err("NOT_FOUND", "邮件已变更，请刷新后重试。")},
      {R"(["a1:INBOX:1","nope"])", "trash", same},
      {R"(["a1:INBOX:1","a1:Trash:1"])", "trash", same},
      {R"(["a1:INBOX:1","a2:INBOX:1"])", "trash", same},
      {R"(["a1:INBOX:4"])", "trash", same},
      {R"(["a2:INBOX:1"])", "trash", err("NOT_FOUND", "邮箱不可用。")},
      {R"(["a1:INBOX:1"])", "inbox", restore_only},
      {R"(["a1:Trash:1"])", "trash", restore_only},
      {R"(["a1:Work:1"])", "inbox", restore_only},
      {R"(["bare:INBOX:1"])", "trash", err("NOT_FOUND", "服务器没有目标文件夹，邮件已保留。")},
  };
  for (const auto& c : cases) EXPECT_EQ(m.call(c.ids, c.destination), c.answer) << c.ids.substr(0, 50) << " " << c.destination;
  // No case reached the server, not even a login.
  EXPECT_TRUE(m.imap->calls.empty());
  // Still only message 4 is deleted, so no refused move marked anything locally.
  EXPECT_EQ(m.num("SELECT COUNT(*) FROM messages WHERE deleted=1"), 1);

  m.state->store.mark();
  EXPECT_EQ(m.call(R"(["a1:INBOX:1"])", "trash"), err("INTERNAL", "内部存储忙，请重试"));
  EXPECT_TRUE(m.imap->calls.empty());

  // Unknown destinations and ill-typed ids never reach the body.
  EXPECT_FALSE(m.h.call("mail_move", R"({"messageIds":["a1:INBOX:1"],"destination":"junk"})").resolved);
  EXPECT_FALSE(m.h.call("mail_move", R"({"messageIds":"a1:INBOX:1","destination":"trash"})").resolved);
}

// The queued change for Work carries the server's validity 11. It is replayed after login, and
// only then is the move refused because the local folder was never synchronised.
TEST(MailMove, QueuedFlagsAreWrittenBeforeTheUnsynchronisedFolderIsRefused) {
  Moving m;
  m.imap->validity["Work"] = 11;
  m.imap->server_raw["Work"][1] = "x";
  m.op("o1", "a1", "Work", 1, test::payload(11, MessageFlags{.seen = true}, std::nullopt), "2026-01-01 00:00:01");
  ASSERT_NO_FATAL_FAILURE(m.go());
  EXPECT_EQ(m.call(R"(["a1:Work:1"])", "trash"), err("PROTOCOL_ERROR", "请先同步文件夹，再移动邮件。"));
  EXPECT_EQ(m.imap->calls.front(), "login a1");
  EXPECT_EQ(m.imap->written["Work"][1], (MessageFlags{.seen = true}));
  EXPECT_EQ(m.imap->count_calls("move"), 0u);
  EXPECT_EQ(m.num("SELECT deleted FROM messages WHERE id='a1:Work:1'"), 0);
}

// A failing flag write stops the move: no move call, no confirmed move, and the queued change
// stays.
TEST(MailMove, FailedReplayStopsTheMove) {
  Moving m;
  m.imap->validity["INBOX"] = 7;
  m.imap->server_raw["INBOX"][1] = "x";
  m.imap->store_error = MailError::Network("connection reset");
  m.op("o1", "a1", "INBOX", 1, test::payload(7, MessageFlags{.seen = true}, std::nullopt), "2026-01-01 00:00:01");
  ASSERT_NO_FATAL_FAILURE(m.go());
  auto out = m.call(R"(["a1:INBOX:1"])", "trash");
  EXPECT_NE(out.find(R"("ok":false)"), std::string::npos) << out;
  EXPECT_EQ(m.imap->count_calls("move"), 0u);
  EXPECT_EQ(m.num("SELECT COUNT(*) FROM confirmed_message_moves"), 0);
  EXPECT_EQ(m.num("SELECT COUNT(*) FROM pending_ops"), 1);
}

TEST(MailMove, ConfirmedMoveIsRecordedAndAFailedRefreshStillAnswersTheCount) {
  Moving m;
  m.imap->validity["INBOX"] = 7;
  m.imap->server_raw["INBOX"][2] = "x";
  // A change whose identity cannot be proven is parked; it does not stop the move.
  m.op("o2", "a1", "INBOX", 2, test::payload(0, MessageFlags{.seen = true}, std::nullopt), "2026-01-01 00:00:01");
  m.imap->list_error = MailError::Network("connection reset");  // the refresh pass fails
  ASSERT_NO_FATAL_FAILURE(m.go());
  EXPECT_EQ(m.call(R"(["a1:INBOX:2","a1:INBOX:1"])", "trash"), R"({"ok":true,"data":2})");
  // Both ids are in INBOX and go to the server in a single move call.
  EXPECT_EQ(m.imap->count_calls("move INBOX"), 1u);
  EXPECT_EQ(m.num("SELECT COUNT(*) FROM confirmed_message_moves WHERE uid_validity=7"), 2);
  // 3 = message 4 plus the two moved messages.
  EXPECT_EQ(m.num("SELECT COUNT(*) FROM messages WHERE folder_id='a1:INBOX' AND deleted=1"), 3);
  // The parked change of a moved message goes with the move.
  EXPECT_EQ(m.num("SELECT COUNT(*) FROM pending_ops"), 0);
  // The refresh after the move fails on its one list call. Its session is dropped, yet the answer
  // still reports two moved messages.
  EXPECT_EQ(m.imap->count_calls("list"), 1u);
  EXPECT_EQ(m.imap->removed_sessions, std::vector<std::string>{"a1"});
  // Marking a moved message is skipped.
  EXPECT_EQ(m.h.call("mail_mark", R"({"messageIds":["a1:INBOX:1"],"seen":true})").text, R"({"ok":true,"data":0})");
}

}  // namespace
}  // namespace vyr
