// mail_mark and mail_move end to end on Dovecot through the dispatcher: flags marked offline and
// replayed by the next sync pass or at once over an open session, and moves to Trash and back on a
// server with MOVE and on one without it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/secrets/secret_store.hpp"
#include "app/sync/flag_replay.hpp"
#include "app/sync/sync_lock.hpp"
#include "app/sync/sync_pass.hpp"
#include "libs/common/runtime.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/schema.hpp"
#include "libs/mail-imap/pool.hpp"
#include "mail-ai/hooks/mail_ai_hooks.hpp"
#include "tests/app/dispatch/harness.hpp"
#include "tests/support/dovecot_mail.hpp"
#include "tests/support/dovecot_server.hpp"
#include "tests/support/scratch_store.hpp"

namespace vyr {
namespace {

using vyr::testing::dovecot;
using vyr::testing::imaps_account;
using vyr::testing::inject_folder;
using vyr::testing::password_of;
using vyr::testing::subject_message;

const auto* const kHome = ::testing::AddGlobalTestEnvironment(new vyr::testing::ScratchHome("vyr-mailchange-home"));

class MailChangeDovecot : public ::testing::Test {
 protected:
  void start(const std::string& user, bool reduced = false) {
    const auto& servers = dovecot(reduced);
    port_ = reduced ? servers.reduced.imaps : servers.full.imaps;
    user_ = user;
    scratch_.emplace("vyr-mailchange", user);
    state_ = scratch_->state;
    state_->imap_backend = std::make_shared<imap::ImapPool>();
    state_->account_sync_locks = std::make_shared<AccountSyncLocks>();
    state_->secret_store = std::make_shared<SecretStore>("com.brovane.mail.test", Runtime::shared());
    ASSERT_TRUE(Runtime::shared().block_on(state_->secret_store->set("acc", password_of(user))).has_value());
    {
      auto [conn, marked] = state_->store.lock();
      ASSERT_TRUE(store::upsert_account(*conn, config("acc")).has_value());
    }
    hooks_.replay_pending_flags = sync::flag_replay_hook(*state_);
    h_.dispatcher.manage(state_);
    injector_.emplace();
    auto inj = injector_->login_password(config("inject"), user, password_of(user));
    ASSERT_TRUE(inj.has_value()) << inj.error().to_string();
  }
  void TearDown() override {
    h_.dispatcher.manage(std::shared_ptr<AppState>());
    state_.reset();
    scratch_.reset();
  }
  AccountConfig config(const std::string& id) { return imaps_account(id, user_, port_); }
  void append(const std::string& path, const std::string& subject) {
    auto r = injector_->append_blocking("inject", inject_folder(path), subject_message(subject));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  void sync_pass() {
    auto r = Runtime::shared().block_on(sync::run_account_sync_pass(*state_, "acc", nullptr, hooks_));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  // The server's flags of the messages of a folder, by UID.
  std::map<std::uint32_t, MessageFlags> server_flags(const std::string& path) {
    auto fetched = injector_->fetch_messages_blocking("inject", inject_folder(path), 1, 1000);
    EXPECT_TRUE(fetched.has_value()) << fetched.error().to_string();
    std::map<std::uint32_t, MessageFlags> out;
    if (fetched)
      for (const auto& m : *fetched) out[m.uid] = m.flags;
    return out;
  }
  std::vector<std::string> server_subjects(const std::string& path) {
    auto fetched = injector_->fetch_messages_blocking("inject", inject_folder(path), 1, 1000);
    EXPECT_TRUE(fetched.has_value());
    std::vector<std::string> out;
    if (fetched)
      for (const auto& m : *fetched) {
        auto at = m.raw.find("Subject: ");
        out.push_back(m.raw.substr(at + 9, m.raw.find('\r', at) - at - 9));
      }
    return out;
  }
  std::int64_t num(const std::string& sql) {
    auto [conn, marked] = state_->store.lock();
    auto r = store::query_one<std::int64_t>(*conn, sql, {}, [](const store::Row& row) { return row.i64(0); });
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? *r : -1;
  }
  std::string id_of(const std::string& folder_path, const std::string& subject) {
    auto [conn, marked] = state_->store.lock();
    auto r = store::query_optional<std::string>(
        *conn, "SELECT id FROM messages WHERE folder_id=?1 AND subject=?2 AND deleted=0",
        {"acc:" + folder_path, subject}, [](const store::Row& row) { return row.text(0); });
    EXPECT_TRUE(r.has_value() && r->has_value()) << folder_path << " " << subject;
    return r && *r ? **r : std::string();
  }
  std::string call(std::string_view name, const std::string& payload) {
    auto out = h_.call(name, payload);
    EXPECT_TRUE(out.resolved) << out.text;
    return out.text;
  }
  // Subjects listed by mail_list for a folder.
  std::vector<std::string> listed(const std::string& folder_path) {
    auto v = json::read(call("mail_list", R"({"accountId":"acc","folderId":"acc:)" + folder_path +
                                              R"(","offset":0,"limit":100})"));
    std::vector<std::string> out;
    if (!v || !(*v)["ok"].get<bool>()) return {"<failed>"};
    for (const auto& m : (*v)["data"]) out.push_back(m["subject"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Inbox holds "keep" and "drop": drop goes to Trash, is listed there, and comes back.
  void move_round_trip() {
    ASSERT_NO_FATAL_FAILURE(sync_pass());
    const std::string keep = id_of("INBOX", "keep");
    const std::string drop = id_of("INBOX", "drop");
    ASSERT_FALSE(drop.empty());
    EXPECT_EQ(call("mail_move", R"({"messageIds":[")" + drop + R"("],"destination":"trash"})"), R"({"ok":true,"data":1})");
    EXPECT_EQ(server_subjects("INBOX"), std::vector<std::string>{"keep"});
    EXPECT_EQ(server_subjects("Trash"), std::vector<std::string>{"drop"});
    // The refresh pass already lists it in Trash, and no longer in the Inbox.
    EXPECT_EQ(listed("Trash"), std::vector<std::string>{"drop"});
    EXPECT_EQ(listed("INBOX"), std::vector<std::string>{"keep"});

    // Restoring from the Inbox is refused; from the Trash it goes back.
    EXPECT_EQ(call("mail_move", R"({"messageIds":[")" + keep + R"("],"destination":"inbox"})"),
              R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"请在垃圾箱选择还原；此操作不会永久删除邮件。"}})");
    const std::string in_trash = id_of("Trash", "drop");
    EXPECT_EQ(call("mail_move", R"({"messageIds":[")" + in_trash + R"("],"destination":"inbox"})"),
              R"({"ok":true,"data":1})");
    std::vector<std::string> inbox = server_subjects("INBOX");
    std::sort(inbox.begin(), inbox.end());
    EXPECT_EQ(inbox, (std::vector<std::string>{"drop", "keep"}));
    EXPECT_TRUE(server_subjects("Trash").empty());
    EXPECT_EQ(listed("INBOX"), (std::vector<std::string>{"drop", "keep"}));
    EXPECT_TRUE(listed("Trash").empty());
  }

  std::string user_;
  std::uint16_t port_ = 0;
  std::optional<vyr::testing::ScratchStore> scratch_;
  std::shared_ptr<AppState> state_;
  sync::SyncHooks hooks_;
  test::Harness h_;
  std::optional<imap::ImapPool> injector_;
};

TEST_F(MailChangeDovecot, MarkOfflineThenReplayedByTheSyncPassAndAtOnceOverAnOpenSession) {
  start("user21");
  append("INBOX", "one");
  append("INBOX", "two");
  ASSERT_NO_FATAL_FAILURE(sync_pass());
  const std::string one = id_of("INBOX", "one");

  // Appended mail arrives read on this server.
  EXPECT_EQ(server_flags("INBOX")[1], MessageFlags{.seen = true});

  // Offline: no session in the pool.
  state_->imap_backend->remove_session("acc");
  EXPECT_EQ(call("mail_mark", R"({"messageIds":[")" + one + R"("],"seen":false,"flagged":true})"),
            R"({"ok":true,"data":1})");
  EXPECT_FALSE(state_->imap_backend->has_session("acc"));
  EXPECT_EQ(server_flags("INBOX")[1], MessageFlags{.seen = true});
  EXPECT_EQ(num("SELECT COUNT(*) FROM pending_ops"), 1);

  // The next pass replays before it reads flags back, so the local change survives.
  ASSERT_NO_FATAL_FAILURE(sync_pass());
  EXPECT_EQ(server_flags("INBOX")[1], MessageFlags{.flagged = true});
  EXPECT_EQ(num("SELECT COUNT(*) FROM pending_ops"), 0);
  EXPECT_EQ(num("SELECT seen * 10 + flagged FROM messages WHERE id='" + one + "'"), 1);

  // With the session open, the change reaches the server before the answer.
  ASSERT_TRUE(state_->imap_backend->has_session("acc"));
  EXPECT_EQ(call("mail_mark", R"({"messageIds":[")" + one + R"("],"seen":true,"flagged":false})"), R"({"ok":true,"data":1})");
  EXPECT_EQ(server_flags("INBOX")[1], MessageFlags{.seen = true});
  EXPECT_EQ(num("SELECT COUNT(*) FROM pending_ops"), 0);
  // Message two was never touched.
  EXPECT_EQ(server_flags("INBOX")[2], MessageFlags{.seen = true});
}

TEST_F(MailChangeDovecot, ChangeWithoutKnownValidityIsProvenByTheRawBytes) {
  start("user22");
  append("INBOX", "one");
  append("INBOX", "two");
  ASSERT_NO_FATAL_FAILURE(sync_pass());
  const std::string one = id_of("INBOX", "one");
  const std::string two = id_of("INBOX", "two");
  // As if the folder's UIDVALIDITY was not yet known when marking; message two's stored bytes
  // differ from the server's, so its identity cannot be proven.
  {
    auto [conn, marked] = state_->store.lock();
    ASSERT_TRUE(store::execute(*conn, "UPDATE folders SET uid_validity=0 WHERE id='acc:INBOX'", {}).has_value());
    ASSERT_TRUE(store::execute(*conn, "UPDATE messages SET raw=CAST('tampered' AS BLOB) WHERE id=?1", {two}).has_value());
  }
  EXPECT_EQ(call("mail_mark", R"({"messageIds":[")" + one + R"(",")" + two + R"("],"flagged":true})"),
            R"({"ok":true,"data":2})");
  auto flags = server_flags("INBOX");
  EXPECT_TRUE(flags[1].flagged);
  EXPECT_FALSE(flags[2].flagged);
  // The unproven change stays queued for reconciliation; the proven one is done.
  EXPECT_EQ(num("SELECT COUNT(*) FROM pending_ops"), 1);
  EXPECT_EQ(num("SELECT uid FROM pending_ops"), 2);
}

TEST_F(MailChangeDovecot, MoveToTrashAndBackWithMove) {
  start("user23");
  append("INBOX", "keep");
  append("INBOX", "drop");
  move_round_trip();
}

TEST_F(MailChangeDovecot, MoveToTrashAndBackWithoutMoveCapability) {
  start("user24", /*reduced=*/true);
  append("INBOX", "keep");
  append("INBOX", "drop");
  move_round_trip();
}

TEST_F(MailChangeDovecot, QueuedChangeIsWrittenBeforeTheMoveChangesUids) {
  start("user25");
  append("INBOX", "drop");
  ASSERT_NO_FATAL_FAILURE(sync_pass());
  const std::string drop = id_of("INBOX", "drop");
  state_->imap_backend->remove_session("acc");
  EXPECT_EQ(call("mail_mark", R"({"messageIds":[")" + drop + R"("],"flagged":true})"), R"({"ok":true,"data":1})");
  EXPECT_EQ(call("mail_move", R"({"messageIds":[")" + drop + R"("],"destination":"trash"})"), R"({"ok":true,"data":1})");
  auto flags = server_flags("Trash");
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_TRUE(flags.begin()->second.flagged);
  EXPECT_EQ(num("SELECT COUNT(*) FROM pending_ops"), 0);
  EXPECT_EQ(num("SELECT flagged FROM messages WHERE folder_id='acc:Trash' AND deleted=0"), 1);
}

// The bulk clean-up hides a sender's unprotected mail at once; the next sync pass moves it to the
// server's Trash, and the protected message stays in the Inbox on both sides.
TEST_F(MailChangeDovecot, CleanupHidesAtOnceAndTheNextPassMovesToTrash) {
  start("user29");
  ai::HooksInputs inputs;
  inputs.account_origin = "https://account.example.test";
  state_->assistant = std::make_shared<ai::MailAiHooks>(std::move(inputs));
  for (const char* subject : {"weekly-1", "weekly-2", "weekly-3", "your-receipt"}) append("INBOX", subject);
  append("INBOX", "other");
  ASSERT_NO_FATAL_FAILURE(sync_pass());
  // Only the Inbox's own sender is named; "other" comes from the same address too, so it goes.
  EXPECT_EQ(call("ai_cleanup_execute", R"({"folderId":"acc:INBOX","senders":["s@example.test"]})"),
            R"({"ok":true,"data":{"moved":4,"skippedProtected":1}})");
  EXPECT_EQ(listed("INBOX"), std::vector<std::string>{"your-receipt"});
  EXPECT_EQ(num("SELECT COUNT(*) FROM pending_ops WHERE kind='move_trash_v1'"), 4);
  EXPECT_EQ(num("SELECT total_count FROM folders WHERE id='acc:INBOX'"), 1);

  ASSERT_NO_FATAL_FAILURE(sync_pass());
  EXPECT_EQ(server_subjects("INBOX"), std::vector<std::string>{"your-receipt"});
  std::vector<std::string> trash = server_subjects("Trash");
  std::sort(trash.begin(), trash.end());
  EXPECT_EQ(trash, (std::vector<std::string>{"other", "weekly-1", "weekly-2", "weekly-3"}));
  EXPECT_EQ(num("SELECT COUNT(*) FROM pending_ops"), 0);
  EXPECT_EQ(listed("INBOX"), std::vector<std::string>{"your-receipt"});
  EXPECT_EQ(listed("Trash"), (std::vector<std::string>{"other", "weekly-1", "weekly-2", "weekly-3"}));
  // A later pass changes nothing.
  ASSERT_NO_FATAL_FAILURE(sync_pass());
  EXPECT_EQ(listed("INBOX"), std::vector<std::string>{"your-receipt"});
}

}  // namespace
}  // namespace vyr
