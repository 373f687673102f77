// The account sync pass and the sync routine end to end on Dovecot, observed through a recording
// event sink.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "app/sync/sync_events.hpp"
#include "app/sync/sync_lock.hpp"
#include "libs/common/runtime.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/folders.hpp"
#include "libs/mail-core/storage/schema.hpp"
#include "libs/mail-imap/pool.hpp"
#include "tests/libs/mail-imap/test_network.hpp"
#include "tests/support/dovecot_mail.hpp"
#include "tests/support/dovecot_server.hpp"
#include "tests/support/recording_sink.hpp"
#include "tests/support/scratch_store.hpp"

namespace vyr::sync {
namespace {

using store::Row;
using vyr::testing::dovecot;
using vyr::testing::imaps_account;
using vyr::testing::inject_folder;
using vyr::testing::password_of;
using vyr::testing::RecordingSink;
using vyr::testing::subject_message;

// Drives the awaitable to completion on the shared runtime and hands back its value or error
// unchanged, so each test can call coroutine APIs as plain blocking calls.
template <class T>
T run(asio::awaitable<T> task) {
  return Runtime::shared().block_on(std::move(task));
}

// Each test must call start before anything else, since every helper reads state_, user_, servers_
// or injector_ and these are set only there.
class SyncDovecotTest : public ::testing::Test {
 protected:
  // Each test works on its own harness user, so tests never see each other's mail.
  void start(const std::string& user) {
    user_ = user;
    // The servers are shared by all tests; config always points the account at the full server's
    // IMAPS port.
    servers_ = &dovecot();
    // state_ is taken from the scratch store, and TearDown releases it before scratch_ so that the
    // fixture's reference is dropped before the store that produced it goes away.
    scratch_.emplace("vyr-sync", user);
    state_ = scratch_->state;
    state_->imap_backend = std::make_shared<imap::ImapPool>();
    state_->account_sync_locks = std::make_shared<AccountSyncLocks>();
    account_ = config("acc");
    auto [guard, marked] = state_->store.lock();
    ASSERT_TRUE(store::upsert_account(*guard, account_).has_value());
    // The user is captured by value because the hook can run on the runtime long after start has
    // returned and its parameter is gone; the password comes straight from the test harness, with
    // no secret store involved.
    hooks_.read_credential = [user](std::string) -> asio::awaitable<MailResult<std::string>> {
      co_return password_of(user);
    };
    // The injector is a separate pool logged in as "inject" on the same mailbox, so tests can add
    // mail, change flags and expunge on the server without going through the account under test.
    injector_.emplace();
    auto inj = injector_->login_password(config("inject"), user, password_of(user));
    ASSERT_TRUE(inj.has_value()) << inj.error().to_string();
  }
  void TearDown() override {
    state_.reset();
    scratch_.reset();
  }

  // One builder serves the synced account ("acc") and the side connections ("inject", "raw"), so
  // all of them reach the same server user.
  AccountConfig config(const std::string& id) { return imaps_account(id, user_, servers_->full.imaps); }
  store::FolderRecord folder(const std::string& path) { return inject_folder(path); }
  void append(const std::string& path, const std::string& subject) {
    auto r = injector_->append_blocking("inject", folder(path), subject_message(subject));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  // Goes through sync_and_notify so that the sink records every state, progress and arrival event
  // of the pass.
  std::expected<AccountSyncResult, AppError> sync(RecordingSink& sink, const std::string& id = "acc") {
    return run(sync_and_notify(sink, *state_, id, hooks_));
  }
  // On a failed query this records a non-fatal failure and returns -1, so the caller's own
  // EXPECT_EQ fails too and the test keeps running.
  std::int64_t count(const std::string& sql) {
    auto [guard, marked] = state_->store.lock();
    auto r = store::query_one<std::int64_t>(*guard, sql, {}, [](const Row& row) { return row.i64(0); });
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? *r : -1;
  }
  // Gives nullopt both when no row matches and when the column is NULL; the two cases are not told
  // apart.
  std::optional<std::string> text(const std::string& sql) {
    auto [guard, marked] = state_->store.lock();
    auto r = store::query_optional<std::optional<std::string>>(*guard, sql, {}, [](const Row& row) { return row.opt_text(0); });
    EXPECT_TRUE(r.has_value());
    return r && *r ? **r : std::nullopt;
  }

  std::string user_;
  const vyr::testing::DovecotServers* servers_ = nullptr;
  std::optional<vyr::testing::ScratchStore> scratch_;
  std::shared_ptr<AppState> state_;
  AccountConfig account_;
  SyncHooks hooks_;
  std::optional<imap::ImapPool> injector_;
};

// Junk and Archive get their special-use roles but no messages, so only the INBOX and Sent mail
// counts: 2 + 1 = 3 messages in 2 folders.
TEST_F(SyncDovecotTest, FirstPassStoresFoldersWithRolesSyncsMailFoldersOnlyAndSignalsOnce) {
  start("user11");
  append("INBOX", "in1");
  append("INBOX", "in2");
  append("Sent", "sent1");
  append("Junk", "junk1");
  append("Archive", "arch1");
  RecordingSink sink;
  auto r = sync(sink);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->messages, 3u);
  EXPECT_EQ(r->folders, 2u);
  ASSERT_EQ(r->new_message_ids.size(), 3u);
  // A message id is "acc:", then the folder id "acc:INBOX", then ":" and the UID, which gives
  // "acc:acc:INBOX:1".
  EXPECT_EQ(r->new_message_ids[0], "acc:acc:INBOX:1");  // inbox first

  ASSERT_GE(sink.events.size(), 5u);
  EXPECT_EQ(sink.events.front().event, "sync://state");
  EXPECT_EQ(sink.events.front().payload, R"({"accountId":"acc","state":"syncing"})");
  auto states = sink.named("sync://state");
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1].payload, R"({"accountId":"acc","state":"idle"})");
  auto progress = sink.named("mail://sync-progress");
  // Progress is sent once per fetched message: INBOX 1/2 and 2/2, then Sent 1/1 at index 2.
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0].payload, R"({"accountId":"acc","folderId":"acc:INBOX","fetched":1,"total":2})");
  EXPECT_EQ(progress[2].payload, R"({"accountId":"acc","folderId":"acc:Sent","fetched":1,"total":1})");
  auto news = sink.named("mail://new");
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(news[0].payload, "\"acc:acc:INBOX:1\"");
  EXPECT_EQ(sink.events.back().event, "mail://new");

  EXPECT_EQ(text("SELECT special_use FROM folders WHERE id='acc:Junk'"), std::optional<std::string>("junk"));
  EXPECT_EQ(text("SELECT special_use FROM folders WHERE id='acc:Archive'"), std::optional<std::string>("archive"));
  EXPECT_EQ(text("SELECT special_use FROM folders WHERE id='acc:INBOX'"), std::optional<std::string>("inbox"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE folder_id IN ('acc:Junk','acc:Archive')"), 0);
  EXPECT_EQ(count("SELECT total_count FROM folders WHERE id='acc:INBOX'"), 2);
  // This is compared with a live count rather than a fixed number because the server decides
  // whether appended mail arrives read.
  EXPECT_EQ(count("SELECT unread_count FROM folders WHERE id='acc:INBOX'"),
            count("SELECT COUNT(*) FROM messages WHERE folder_id='acc:INBOX' AND seen=0 AND deleted=0"));
  EXPECT_EQ(count("SELECT last_seen_uid FROM folders WHERE id='acc:INBOX'"), 2);

  // A pass with nothing new: syncing, idle, no arrival signal, empty result.
  RecordingSink quiet;
  auto again = sync(quiet);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->messages, 0u);
  EXPECT_EQ(again->folders, 0u);
  EXPECT_TRUE(quiet.named("mail://new").empty());
  EXPECT_EQ(quiet.named("sync://state").size(), 2u);
}

TEST_F(SyncDovecotTest, IncrementalFetchRefreshesFlagsAndMarksVanishedDeleted) {
  start("user12");
  append("INBOX", "m1");
  append("INBOX", "m2");
  append("INBOX", "m3");
  RecordingSink s1;
  ASSERT_TRUE(sync(s1).has_value());
  // Server side: m1 read, m2 expunged, one new message.
  auto inbox = folder("INBOX");
  // UID 1 is marked read, UID 2 is expunged and m4 gets UID 4, all on the server while the account
  // is not syncing.
  ASSERT_TRUE(injector_->store_flags_blocking("inject", inbox, {1}, MessageFlags{.seen = true}).has_value());
  ASSERT_TRUE(injector_->expunge_blocking("inject", inbox, {2}).has_value());
  append("INBOX", "m4");
  RecordingSink s2;
  auto r = sync(s2);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->new_message_ids, std::vector<std::string>{"acc:acc:INBOX:4"});
  EXPECT_EQ(count("SELECT seen FROM messages WHERE uid=1"), 1);
  // The expunged row stays with deleted=1, so the table still holds 4 rows while the folder's
  // total_count is 3.
  EXPECT_EQ(count("SELECT deleted FROM messages WHERE uid=2"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 4);
  EXPECT_EQ(count("SELECT total_count FROM folders WHERE id='acc:INBOX'"), 3);
}

// A failing new-mail cursor update costs the notification only: the pass stores the mail, moves
// last_seen_uid and succeeds, and the failure is logged with the sync tag, on a pass with new mail
// and on one without.
TEST_F(SyncDovecotTest, FailingNotifyCursorIsLoggedAndCostsOnlyTheNotification) {
  start("user20");
  append("INBOX", "n1");
  append("INBOX", "n2");
  int calls = 0;
  // The hook fails on every call, so neither pass can move the notify cursor; the key check pins
  // the cursor to the account's INBOX.
  hooks_.update_notify_cursor = [&](store::Connection&, const std::string& key,
                                    const std::vector<InboxArrival>&) -> MailResult<std::vector<std::string>> {
    ++calls;
    EXPECT_TRUE(key.starts_with("imap:acc:INBOX:")) << key;
    return std::unexpected(MailError::Storage("cursor row unreadable"));
  };
  // Stderr is captured around exactly one pass and returned together with that pass's result, so
  // each pass's log can be checked on its own.
  auto pass = [&] {
    ::testing::internal::CaptureStderr();
    auto r = run(run_account_sync_pass(*state_, "acc", nullptr, hooks_));
    return std::pair{std::move(r), ::testing::internal::GetCapturedStderr()};
  };
  auto [first, log] = pass();
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  // The failure costs only the notification: both messages are stored and last_seen_uid reaches 2,
  // but no ids are reported for notification.
  EXPECT_EQ(first->messages, 2u);
  EXPECT_TRUE(first->notify_message_ids.empty());
  EXPECT_EQ(count("SELECT last_seen_uid FROM folders WHERE id='acc:INBOX'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE folder_id='acc:INBOX'"), 2);
  EXPECT_GE(calls, 1);
  EXPECT_NE(log.find("[sync] new-mail cursor not updated"), std::string::npos) << log;
  EXPECT_NE(log.find("cursor row unreadable"), std::string::npos) << log;

  // The counter is cleared so that only the second, empty pass is counted.
  calls = 0;
  auto [again, quiet_log] = pass();
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(again->messages, 0u);
  EXPECT_EQ(calls, 1);  // told that the inbox was looked at
  EXPECT_NE(quiet_log.find("[sync] new-mail cursor not updated"), std::string::npos) << quiet_log;
}

TEST_F(SyncDovecotTest, FirstWindowThenCatchUpInBatchesWithoutDuplicates) {
  start("user13");
  for (int i = 1; i <= 60; ++i) append("INBOX", "w" + std::to_string(i));
  RecordingSink s1;
  auto first = sync(s1);
  ASSERT_TRUE(first.has_value());
  // The first pass takes only the newest 50 of the 60 UIDs, which is 11 to 60, so the smallest
  // stored UID is 11 and UIDs 1 to 10 are never fetched.
  EXPECT_EQ(first->messages, 50u);
  EXPECT_EQ(count("SELECT MIN(uid) FROM messages"), 11);
  for (int i = 61; i <= 300; ++i) append("INBOX", "c" + std::to_string(i));
  RecordingSink s2;
  auto second = sync(s2);
  ASSERT_TRUE(second.has_value());
  // Catch-up fetches UIDs 61 to 300 (240 messages), giving 50 + 240 = 290 rows; since the distinct
  // UID count is also 290, no message was stored twice.
  EXPECT_EQ(second->messages, 240u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 290);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT uid) FROM messages"), 290);
  EXPECT_EQ(count("SELECT last_seen_uid FROM folders WHERE id='acc:INBOX'"), 300);
  auto progress = s2.named("mail://sync-progress");
  ASSERT_EQ(progress.size(), 240u);
  EXPECT_EQ(progress.back().payload, R"({"accountId":"acc","folderId":"acc:INBOX","fetched":240,"total":240})");
}

TEST_F(SyncDovecotTest, RecreatedMailboxResetsFolder) {
  start("user14");
  append("Drafts", "d1");
  append("Drafts", "d2");
  RecordingSink s1;
  ASSERT_TRUE(sync(s1).has_value());
  ASSERT_EQ(count("SELECT COUNT(*) FROM messages WHERE folder_id='acc:Drafts'"), 2);
  auto before = count("SELECT uid_validity FROM folders WHERE id='acc:Drafts'");
  {
    // A raw connection outside the pool deletes and recreates Drafts, which gives the mailbox a
    // new UIDVALIDITY and restarts its UIDs.
    auto net = std::make_shared<imap::testing::TestNetwork>();
    auto route = net->current_route(false);
    auto c = imap::imap_connect(config("raw"), *route, *net);
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->login(user_, password_of(user_)).has_value());
    ASSERT_TRUE((*c)->run("DELETE Drafts", [](imap::Untagged&) {}).has_value());
    ASSERT_TRUE((*c)->run("CREATE Drafts", [](imap::Untagged&) {}).has_value());
  }
  append("Drafts", "fresh");
  RecordingSink s2;
  auto r = sync(s2);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_NE(count("SELECT uid_validity FROM folders WHERE id='acc:Drafts'"), before);
  // Once the reset is detected, the old d1 and d2 rows no longer count in the folder, and "fresh"
  // reuses UID 1 under the new validity.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE folder_id='acc:Drafts'"), 1);
  EXPECT_EQ(text("SELECT subject FROM messages WHERE folder_id='acc:Drafts'"), std::optional<std::string>("fresh"));
  EXPECT_EQ(r->new_message_ids, std::vector<std::string>{"acc:acc:Drafts:1"});
}

TEST_F(SyncDovecotTest, UnknownAndDisabledAccountsFailAfterStateEvents) {
  start("user15");
  RecordingSink s1;
  auto missing = sync(s1, "nobody");
  ASSERT_FALSE(missing.has_value());
  // An unknown account still emits "syncing" and then "error" before the NOT_FOUND result.
  EXPECT_EQ(missing.error().code, "NOT_FOUND");
  auto states = s1.named("sync://state");
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1].payload, R"({"accountId":"nobody","state":"error"})");

  // The fixture keeps account_, so the same row is upserted again with only the disabled flag
  // changed.
  account_.disabled = true;
  {
    auto [guard, marked] = state_->store.lock();
    ASSERT_TRUE(store::upsert_account(*guard, account_).has_value());
  }
  RecordingSink s2;
  auto disabled = sync(s2);
  ASSERT_FALSE(disabled.has_value());
  EXPECT_EQ(disabled.error().code, "CANCELLED");

  RecordingSink s3;
  auto empty = run(sync_and_notify(s3, *state_, "", hooks_));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().code, "INVALID_ARGUMENT");
  // An empty id is rejected before any event is sent, so the sink stays empty.
  EXPECT_TRUE(s3.events.empty());
}

}  // namespace
}  // namespace vyr::sync
