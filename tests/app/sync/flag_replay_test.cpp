// Replay of queued flag changes against a scripted server, and the per-account sync lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "app/sync/flag_replay.hpp"
#include "libs/common/runtime.hpp"
#include "tests/app/sync/store_helpers.hpp"

namespace vyr {
namespace {

using test::MailFixture;
using test::payload;
using test::raw_message;
using test::sha_of;

// Only the seen flag is set, so a server-side value equal to kSeen shows this exact payload was
// written.
constexpr MessageFlags kSeen{.seen = true};
// Differs from kSeen only by flagged, which lets a test tell which of two queued changes for a
// folder reached which uid.
constexpr MessageFlags kStarred{.seen = true, .flagged = true};

// Runs replay_pending_flags to completion on the shared runtime for one account (default "a1").
// allow_reset decides whether a folder whose UIDVALIDITY changed is reset locally or its changes
// are parked.
MailResult<sync::FlagReplayReport> replay(MailFixture& f, bool allow_reset, const std::string& account = "a1") {
  return Runtime::shared().block_on(sync::replay_pending_flags(*f.state, account, allow_reset));
}

// Inbox (UIDVALIDITY 7) with messages 1..3 on both sides.
void inbox(MailFixture& f) {
  // Local UIDVALIDITY 7 matches the server's value set below, so a payload carrying 7 counts as
  // proven without any hash.
  f.folder("a1", "INBOX", "inbox", 7);
  for (std::uint32_t uid = 1; uid <= 3; ++uid) {
    f.message("a1", "INBOX", uid, raw_message("m" + std::to_string(uid)));
    // The server holds the same raw bytes as the local row, so sha_of(raw_message("m1")) matches
    // what the server returns for uid 1.
    f.imap->server_raw["INBOX"][uid] = raw_message("m" + std::to_string(uid));
  }
  f.imap->validity["INBOX"] = 7;
  // Registering "a1" as having a live session is what lets a replay talk to the scripted server at
  // all.
  f.imap->sessions.insert("a1");
}

// With no session the replay still succeeds, but the queued change stays and the server sees no
// call of any kind.
TEST(FlagReplay, WithoutSessionTouchesNothing) {
  MailFixture f;
  inbox(f);
  f.imap->sessions.clear();
  f.op("o1", "a1", "INBOX", 1, payload(7, kSeen, std::nullopt), "2026-01-01 00:00:01");
  f.start();
  auto r = replay(f, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(f.num("SELECT COUNT(*) FROM pending_ops"), 1);
  EXPECT_TRUE(f.imap->calls.empty());
}

// Queue order is o1, x1, o2, b1. x1 has another kind ("append_v1") and b1 belongs to "a2", so only
// o1 and o2 count as written.
TEST(FlagReplay, WritesInOrderSkipsOtherKindsAndAsksForEachFolderOnce) {
  MailFixture f;
  inbox(f);
  f.op("o1", "a1", "INBOX", 1, payload(7, kSeen, std::nullopt), "2026-01-01 00:00:01");
  f.op("x1", "a1", "INBOX", 2, "{}", "2026-01-01 00:00:02", "append_v1");
  f.op("o2", "a1", "INBOX", 2, payload(7, kStarred, std::nullopt), "2026-01-01 00:00:03");
  f.op("b1", "a2", "INBOX", 3, payload(7, kSeen, std::nullopt), "2026-01-01 00:00:04");  // another account's
  f.start();
  auto r = replay(f, false);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->written, 2u);
  EXPECT_EQ(f.imap->written["INBOX"][1], kSeen);
  EXPECT_EQ(f.imap->written["INBOX"][2], kStarred);
  // Both writes target INBOX, yet the folder's state is fetched once, so per-folder state must be
  // reused across changes.
  EXPECT_EQ(f.imap->count_calls("folder_state"), 1u);
  EXPECT_EQ(f.num("SELECT COUNT(*) FROM pending_ops WHERE id IN ('o1','o2')"), 0);
  // Rows of another kind or another account are left exactly as queued.
  EXPECT_EQ(f.num("SELECT COUNT(*) FROM pending_ops WHERE id IN ('x1','b1')"), 2);
}

// A payload UIDVALIDITY of 0 means unknown. The change is accepted only when its raw SHA matches
// the server's bytes. A missing hash or a mismatched hash parks the change instead of writing it.
TEST(FlagReplay, UnknownValidityIsProvenByRawHash) {
  MailFixture f;
  inbox(f);
  f.op("good", "a1", "INBOX", 1, payload(0, kSeen, sha_of(raw_message("m1"))), "2026-01-01 00:00:01");
  f.op("nohash", "a1", "INBOX", 2, payload(0, kSeen, std::nullopt), "2026-01-01 00:00:02");
  f.op("wrong", "a1", "INBOX", 3, payload(0, kSeen, sha_of("other bytes")), "2026-01-01 00:00:03");
  f.start();
  auto r = replay(f, true);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->written, 1u);
  EXPECT_EQ(r->parked, 2u);
  EXPECT_TRUE(f.imap->written["INBOX"].contains(1));
  EXPECT_FALSE(f.imap->written["INBOX"].contains(2));
  EXPECT_FALSE(f.imap->written["INBOX"].contains(3));
  EXPECT_EQ(f.num("SELECT COUNT(*) FROM pending_ops WHERE id='good'"), 0);
  EXPECT_EQ(f.num("SELECT COUNT(*) FROM pending_ops WHERE id IN ('nohash','wrong')"), 2);
}

TEST(FlagReplay, MessageGoneFromServerIsMarkedDeletedLocally) {
  MailFixture f;
  inbox(f);
  // Sets flagged=1 first so the final check can show that marking the rows deleted leaves their
  // other flags alone.
  f.sql("UPDATE messages SET flagged=1 WHERE uid IN (1,2)");
  f.imap->server_raw["INBOX"].erase(1);
  f.imap->server_raw["INBOX"].erase(2);
  // uid 1 found missing by the identity fetch, uid 2 by the flag write.
  f.op("o1", "a1", "INBOX", 1, payload(0, kSeen, sha_of(raw_message("m1"))), "2026-01-01 00:00:01");
  // With UIDVALIDITY 7 proven, no identity fetch happens, so the missing uid 2 is only discovered
  // when the flag write is attempted.
  f.op("o2", "a1", "INBOX", 2, payload(7, kSeen, std::nullopt), "2026-01-01 00:00:02");
  f.start();
  auto r = replay(f, false);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // Both changes are retired rather than parked, which is why the queue ends empty.
  EXPECT_EQ(r->retired, 2u);
  EXPECT_EQ(f.num("SELECT COUNT(*) FROM pending_ops"), 0);
  // Deleted, other flags kept.
  EXPECT_EQ(f.num("SELECT COUNT(*) FROM messages WHERE uid IN (1,2) AND deleted=1 AND flagged=1"), 2);
}

TEST(FlagReplay, ChangedValidityIsParkedForMarkAndResetForSyncPass) {
  // The same setup runs once per allow_reset value. SCOPED_TRACE labels any failure with the value
  // in use.
  for (bool allow_reset : {false, true}) {
    SCOPED_TRACE(allow_reset);
    MailFixture f;
    inbox(f);
    f.folder("a1", "Work", nullptr, 5);
    f.message("a1", "Work", 1, raw_message("w1"));
    f.imap->server_raw["Work"][1] = raw_message("w1");
    // The server now reports 8 while the local folder and the queued payload still say 7, so the
    // INBOX change cannot be proven.
    f.imap->validity["INBOX"] = 8;  // recreated on the server
    f.imap->validity["Work"] = 5;
    f.op("o1", "a1", "INBOX", 1, payload(7, kSeen, std::nullopt), "2026-01-01 00:00:01");
    f.op("w1", "a1", "Work", 1, payload(5, kSeen, std::nullopt), "2026-01-01 00:00:02");
    f.start();
    auto r = replay(f, allow_reset);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    // The other folder's change goes through either way.
    EXPECT_EQ(r->written, 1u);
    EXPECT_TRUE(f.imap->written["Work"].contains(1));
    EXPECT_FALSE(f.imap->written["INBOX"].contains(1));
    // A reset drops the folder's queued change and all its local messages, and adopts the server's
    // UIDVALIDITY of 8.
    if (allow_reset) {
      EXPECT_EQ(r->reset, 1u);
      EXPECT_EQ(f.num("SELECT COUNT(*) FROM pending_ops"), 0);
      EXPECT_EQ(f.num("SELECT COUNT(*) FROM messages WHERE folder_id='a1:INBOX'"), 0);
      EXPECT_EQ(f.num("SELECT uid_validity FROM folders WHERE id='a1:INBOX'"), 8);
    } else {
      // Without a reset, the INBOX change is parked and both the queue row and the three local
      // messages stay.
      EXPECT_EQ(r->parked, 1u);
      EXPECT_EQ(f.num("SELECT COUNT(*) FROM pending_ops WHERE id='o1'"), 1);
      EXPECT_EQ(f.num("SELECT COUNT(*) FROM messages WHERE folder_id='a1:INBOX'"), 3);
    }
  }
}

// One change that cannot be settled does not hold up the account: it and the later changes of the
// same message are parked; other messages are written.
TEST(FlagReplay, UnsettledChangeIsParkedWithLaterChangesOfTheSameMessage) {
  // Each case makes the first queued change for uid 1 impossible to settle, either through its
  // payload or through its folder.
  struct Case {
    const char* name;
    std::optional<std::string> bad_payload;
    const char* bad_folder;
  };
  // The "missing folder" case has a valid payload but names a folder that was never created.
  const Case cases[] = {
      {"null payload", std::nullopt, "INBOX"},
      {"lower-case key", R"({"uidvalidity":7,"flags":{"seen":true,"flagged":false,"deleted":false,"draft":false},"rawSha256":null})", "INBOX"},
      {"not JSON", "{", "INBOX"},
      {"missing folder", payload(7, kSeen, std::nullopt), "Gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MailFixture f;
    inbox(f);
    f.op("bad", "a1", c.bad_folder, 1, c.bad_payload, "2026-01-01 00:00:01");
    // The payload is valid, but this change comes after an unsettled one for the same folder and
    // uid. It must be parked so changes to one message are never applied out of order.
    f.op("later-same", "a1", c.bad_folder, 1, payload(7, kStarred, std::nullopt), "2026-01-01 00:00:02");
    // A different uid in INBOX must still be written despite the earlier unsettled change.
    f.op("other", "a1", "INBOX", 2, payload(7, kSeen, std::nullopt), "2026-01-01 00:00:03");
    f.start();
    auto r = replay(f, true);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->parked, 2u);
    EXPECT_EQ(r->written, 1u);
    EXPECT_FALSE(f.imap->written["INBOX"].contains(1));
    EXPECT_EQ(f.imap->written["INBOX"][2], kSeen);
    EXPECT_EQ(f.num("SELECT COUNT(*) FROM pending_ops WHERE id IN ('bad','later-same')"), 2);
  }
}

// Each block builds its own fixture: one store failure, and one server without a UIDVALIDITY. Both
// end the replay with an error and keep the queue.
TEST(FlagReplay, ServerFailuresEndTheReplayAndKeepTheQueue) {
  {
    MailFixture f;
    inbox(f);
    f.imap->store_error = MailError::Network("connection reset");
    f.op("o1", "a1", "INBOX", 1, payload(7, kSeen, std::nullopt), "2026-01-01 00:00:01");
    f.op("o2", "a1", "INBOX", 2, payload(7, kSeen, std::nullopt), "2026-01-01 00:00:02");
    f.start();
    auto r = replay(f, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), MailError::Network("connection reset"));
    // Exactly one store call shows the replay stops at the first network error instead of trying
    // o2.
    EXPECT_EQ(f.imap->count_calls("store"), 1u);
    EXPECT_EQ(f.num("SELECT COUNT(*) FROM pending_ops"), 2);
  }
  {
    MailFixture f;
    inbox(f);
    // A server UIDVALIDITY of 0 makes the folder unprovable, and this surfaces as a protocol error
    // rather than parking the change.
    f.imap->validity["INBOX"] = 0;
    f.op("o1", "a1", "INBOX", 1, payload(7, kSeen, std::nullopt), "2026-01-01 00:00:01");
    f.start();
    auto r = replay(f, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), MailError::Protocol("Mailbox version unavailable"));
    EXPECT_EQ(f.num("SELECT COUNT(*) FROM pending_ops"), 1);
  }
}

TEST(FlagReplay, MarkedStoreIsAStorageLockError) {
  MailFixture f;
  inbox(f);
  f.op("o1", "a1", "INBOX", 1, payload(7, kSeen, std::nullopt), "2026-01-01 00:00:01");
  f.start();
  // The store is marked after start(), so the replay's own attempt to take the store lock is what
  // fails.
  f.state->store.mark();
  auto r = replay(f, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), MailError::Internal("storage lock"));
  EXPECT_TRUE(f.imap->written.empty());
}

// The hook that the sync pass runs reports success even though its only change was parked, so an
// unparseable change cannot fail every pass.
TEST(FlagReplay, SyncPassHookReportsSuccessWhenChangesAreParked) {
  MailFixture f;
  inbox(f);
  f.op("bad", "a1", "INBOX", 1, std::string("{"), "2026-01-01 00:00:01");
  f.start();
  auto hook = sync::flag_replay_hook(*f.state);
  auto r = Runtime::shared().block_on(hook("a1"));
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(f.num("SELECT COUNT(*) FROM pending_ops"), 1);
}

// Checks that waiters on one account's lock are served first-come first-served, and that a held
// lock on "a" does not block "b".
TEST(AccountSyncLocks, WaitersAreServedInArrivalOrderAndAccountsAreIndependent) {
  auto locks = std::make_shared<AccountSyncLocks>();
  std::mutex mu;
  std::vector<int> order;
  // Held on the test thread until the explicit release() further down.
  auto first = Runtime::shared().block_on(locks->lock("a"));
  ASSERT_TRUE(first.has_value());
  std::vector<std::future<void>> waiters;
  for (int i = 1; i <= 3; ++i) {
    // Each waiter runs as a coroutine on the runtime's context. use_future gives the test a future
    // to wait on.
    waiters.push_back(asio::co_spawn(
        Runtime::shared().context(),
        [&, i]() -> asio::awaitable<void> {
          auto g = co_await locks->lock("a");
          EXPECT_TRUE(g.has_value());
          // mu guards order because the waiters may finish on runtime threads.
          std::lock_guard lk(mu);
          order.push_back(i);
        },
        asio::use_future));
    // Each waiter queues before the next one starts.
    while (locks->waiting("a") < static_cast<std::size_t>(i)) std::this_thread::yield();
  }
  // Another account is not held up.
  auto other = Runtime::shared().block_on(locks->lock("b"));
  // Taking "b" must succeed while "a" is held and has three waiters.
  ASSERT_TRUE(other.has_value());
  {
    std::lock_guard lk(mu);
    // No waiter may have run while the first holder still holds "a".
    EXPECT_TRUE(order.empty());
  }
  // The test expects "a" to be free once all waiters finish, so each waiter's guard must give the
  // lock up when its coroutine ends and hand it to the next in line.
  first->release();
  // The five-second bound turns a waiter that never gets the lock into a failure instead of a
  // hang.
  for (auto& w : waiters) ASSERT_EQ(w.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(locks->is_held("a"));
  // "b" stays held because other lives until the end of the test.
  EXPECT_TRUE(locks->is_held("b"));
}

// A marked registry refuses every lock request with an internal error instead of waiting.
TEST(AccountSyncLocks, MarkedRegistryRefusesTheLock) {
  auto locks = std::make_shared<AccountSyncLocks>();
  locks->mark_for_test();
  auto r = Runtime::shared().block_on(locks->lock("a"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), MailError::Internal("account sync lock"));
}

// Queued moves to Trash: only UIDs the folder's UIDVALIDITY still proves are moved, in one command
// per folder, after the flag changes; the others are dropped, never moved.
TEST(TrashReplay, MovesProvenUidsAndDropsTheRest) {
  // The Trash folder has UIDVALIDITY 9, and the three INBOX rows are marked deleted locally as a
  // queued trash move would leave them.
  MailFixture f;
  inbox(f);
  f.folder("a1", "Trash", "trash", 9);
  for (std::uint32_t uid = 1; uid <= 3; ++uid)
    f.sql("UPDATE messages SET deleted=1 WHERE id='a1:INBOX:" + std::to_string(uid) + "'");
  // A flag change for uid 1 is queued before its trash move, so the server must receive the flag
  // write before the move.
  f.op("flags", "a1", "INBOX", 1, payload(7, kSeen, std::nullopt), "2026-01-01 00:00:01");
  f.op("t1", "a1", "INBOX", 1, R"({"uidValidity":7})", "2026-01-01 00:00:02", "move_trash_v1");
  f.op("t2", "a1", "INBOX", 2, R"({"uidValidity":7})", "2026-01-01 00:00:03", "move_trash_v1");
  // stale carries UIDVALIDITY 6 against the folder's 7, gone names an unknown folder, and broken
  // has no JSON. All three are dropped rather than moved.
  f.op("stale", "a1", "INBOX", 3, R"({"uidValidity":6})", "2026-01-01 00:00:04", "move_trash_v1");
  f.op("gone", "a1", "Archive", 4, R"({"uidValidity":7})", "2026-01-01 00:00:05", "move_trash_v1");
  f.op("broken", "a1", "INBOX", 5, "not json", "2026-01-01 00:00:06", "move_trash_v1");
  f.start();
  auto r = replay(f, true);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->written, 1u);
  EXPECT_EQ(r->trash_moved, 2u);
  // A single map entry holding both uids shows one move command for the folder.
  EXPECT_EQ(f.imap->moved, (std::map<std::string, std::vector<std::uint32_t>>{{"INBOX -> Trash", {1, 2}}}));
  // The flag change reached the server before its message left the folder.
  EXPECT_LT(std::find(f.imap->calls.begin(), f.imap->calls.end(), "store INBOX"),
            std::find(f.imap->calls.begin(), f.imap->calls.end(), "move INBOX"));
  // Every trash-move row is removed, whether moved or dropped, and the flag change was written.
  EXPECT_EQ(f.num("SELECT COUNT(*) FROM pending_ops"), 0);
  // Only the uids that were actually moved get a confirmed-move record; the dropped stale uid 3
  // gets none.
  EXPECT_EQ(f.num("SELECT COUNT(*) FROM confirmed_message_moves WHERE message_pk IN ('a1:INBOX:1','a1:INBOX:2')"), 2);
  EXPECT_EQ(f.num("SELECT COUNT(*) FROM confirmed_message_moves WHERE message_pk='a1:INBOX:3'"), 0);
}

// With no folder of trash special use, nothing is moved and the queued move is kept for a later
// pass.
TEST(TrashReplay, WithoutATrashFolderTheMovesStayQueued) {
  MailFixture f;
  inbox(f);
  f.op("t1", "a1", "INBOX", 1, R"({"uidValidity":7})", "2026-01-01 00:00:01", "move_trash_v1");
  f.start();
  auto r = replay(f, true);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->trash_moved, 0u);
  EXPECT_TRUE(f.imap->moved.empty());
  EXPECT_EQ(f.num("SELECT COUNT(*) FROM pending_ops"), 1);
}

}  // namespace
}  // namespace vyr
