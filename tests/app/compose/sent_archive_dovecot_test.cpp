// The Sent-archive stage on Dovecot: a recorded message already in Sent is forgotten, one that is
// missing is uploaded once, an uncertain one is only searched for, and two Sent folders restore
// the row. A second session checks the server side.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/compose/compose_bodies.hpp"
#include "app/sync/sent_archive.hpp"
#include "app/sync/sync_lock.hpp"
#include "libs/common/runtime.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/schema.hpp"
#include "libs/mail-core/storage/sent_archives.hpp"
#include "libs/mail-imap/pool.hpp"
#include "tests/libs/mail-core/storage/store_fixture.hpp"
#include "libs/mail-smtp/smtp_sender.hpp"
#include "tests/app/dispatch/harness.hpp"
#include "tests/support/dovecot_mail.hpp"
#include "tests/support/dovecot_server.hpp"
#include "tests/support/scratch_store.hpp"
#include "tests/support/smtp/smtp_harness.hpp"

namespace vyr::sync {
namespace {

using vyr::testing::dovecot;
using vyr::testing::password_of;
using vyr::testing::SmtpServers;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new SmtpServers);

// Both servers have their own test CA: trust the two together.
void trust_both_test_cas() {
  static bool done = false;
  if (done) return;
  vyr::testing::trust_dovecot_ca_with(dovecot().ca_file, SmtpServers::info["ca"].get<std::string>());
  done = true;
}

std::string message(const std::string& id) {
  return "X-VYR-Delivery-ID: " + id + "\r\nMessage-ID: <" + id + ">\r\nFrom: me@example.test\r\nTo: you@example.test\r\n"
         "Subject: archived " + id + "\r\n\r\nBody\r\n";
}

class SentArchiveDovecot : public ::testing::Test {
 protected:
  void start(const std::string& user) {
    user_ = user;
    const auto& servers = dovecot();
    scratch_.emplace("vyr-sent-archive", user);
    state_ = scratch_->state;
    state_->imap_backend = std::make_shared<imap::ImapPool>();
    account_ = vyr::testing::imaps_account("acc", user, servers.full.imaps);
    {
      auto [g, marked] = state_->store.lock();
      ASSERT_TRUE(store::upsert_account(*g, account_).has_value());
    }
    options_.wait = [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; };
    options_.session_hooks.read_credential = [user](std::string) -> asio::awaitable<MailResult<std::string>> {
      co_return password_of(user);
    };
    AccountConfig other = account_;
    other.id = "check";
    ASSERT_TRUE(checker_.login_password(other, user, password_of(user)).has_value());
  }
  void TearDown() override {
    state_.reset();
    scratch_.reset();
  }
  store::FolderRecord sent(const std::string& path = "Sent") {
    store::FolderRecord f;
    f.id = "check:" + path;
    f.account_id = "check";
    f.name = f.path = path;
    return f;
  }
  void record(const std::string& id, const std::string& row_state) {
    auto [g, marked] = state_->store.lock();
    ASSERT_TRUE(store::insert_sent_archive(*g, id, "acc", message(id)).has_value());
    ASSERT_TRUE(store::update_sent_archive(*g, id, row_state, "").has_value());
  }
  std::string stored(const std::string& id) {
    auto [g, marked] = state_->store.lock();
    auto r = store::sent_archive_state(*g, id);
    EXPECT_TRUE(r.has_value());
    return r && *r ? **r : "gone";
  }
  // How many copies of the message the server's folder holds.
  int copies(const std::string& id, const std::string& path = "Sent") {
    auto all = checker_.fetch_messages_blocking("check", sent(path), 1, 4294967295u);
    EXPECT_TRUE(all.has_value()) << all.error();
    int n = 0;
    if (all)
      for (const auto& m : *all)
        if (m.raw.find("Message-ID: <" + id + ">") != std::string::npos) ++n;
    return n;
  }
  MailResult<void> pass() {
    auto hook = sent_archive_hook(*state_, options_);
    return Runtime::shared().block_on(hook(account_));
  }

  std::string user_;
  std::optional<vyr::testing::ScratchStore> scratch_;
  std::shared_ptr<AppState> state_;
  AccountConfig account_;
  SentArchiveOptions options_;
  imap::ImapPool checker_;
};

TEST_F(SentArchiveDovecot, FoundRowsAreForgottenMissingOnesUploadedOnce) {
  start("user31");
  ASSERT_TRUE(checker_.append_blocking("check", sent(), message("there@vyr.test")).has_value());
  record("there@vyr.test", "pending");
  record("missing@vyr.test", "pending");
  record("unsure@vyr.test", "uncertain");
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(stored("there@vyr.test"), "gone");
  EXPECT_EQ(stored("missing@vyr.test"), "gone");
  EXPECT_EQ(stored("unsure@vyr.test"), "uncertain");
  // The server holds the found one and the uploaded one, each once; the uncertain one was not sent.
  EXPECT_EQ(copies("there@vyr.test"), 1);
  EXPECT_EQ(copies("missing@vyr.test"), 1);
  EXPECT_EQ(copies("unsure@vyr.test"), 0);
  // Another pass changes nothing on the server.
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(copies("missing@vyr.test"), 1);
  EXPECT_EQ(copies("unsure@vyr.test"), 0);
  // Once the uncertain message shows up, its row goes.
  ASSERT_TRUE(checker_.append_blocking("check", sent(), message("unsure@vyr.test")).has_value());
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(stored("unsure@vyr.test"), "gone");
}

TEST_F(SentArchiveDovecot, TwoSentFoldersRestoreTheRow) {
  start("user32");
  ASSERT_TRUE(checker_.create_folder_blocking("check", "Sent Messages").has_value());
  record("ambiguous@vyr.test", "pending");
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(stored("ambiguous@vyr.test"), "pending");
  EXPECT_EQ(copies("ambiguous@vyr.test"), 0);
  EXPECT_EQ(copies("ambiguous@vyr.test", "Sent Messages"), 0);
}

TEST_F(SentArchiveDovecot, TheStageRunsInsideTheAccountPass) {
  start("user33");
  state_->account_sync_locks = std::make_shared<AccountSyncLocks>();
  record("in-pass@vyr.test", "pending");
  SyncHooks hooks;
  hooks.read_credential = options_.session_hooks.read_credential;
  hooks.archive_stage = sent_archive_hook(*state_, options_);
  auto r = Runtime::shared().block_on(run_account_sync_pass(*state_, "acc", {}, hooks));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(stored("in-pass@vyr.test"), "gone");
  EXPECT_EQ(copies("in-pass@vyr.test"), 1);
}

// A message written in the composer, sent over SMTP and then archived by the stage is in the
// Sent folder exactly once, with its Bcc line.
TEST_F(SentArchiveDovecot, ComposedMessageLandsInSentExactlyOnce) {
  ASSERT_TRUE(SmtpServers::ready());
  trust_both_test_cas();
  start("user34");
  // The account sends as the SMTP server's user and reads the Dovecot user's mailbox (its IMAP
  // session is opened here with that user's name).
  AccountConfig smtp = SmtpServers::account("tls");
  account_.email = smtp.email;
  account_.smtp_host = smtp.smtp_host;
  account_.smtp_port = smtp.smtp_port;
  account_.smtp_tls = smtp.smtp_tls;
  {
    auto [g, marked] = state_->store.lock();
    ASSERT_TRUE(store::upsert_account(*g, account_).has_value());
  }
  ASSERT_TRUE(state_->imap_backend->login_password(account_, user_, password_of(user_)).has_value());

  std::shared_ptr<AppState> shared(state_.get(), [](AppState*) {});
  test::Harness h;
  h.dispatcher.manage(shared);
  ASSERT_TRUE(register_compose_bodies(h.dispatcher, [](const std::shared_ptr<AppState>& st) {
    auto s = default_compose_services(st);
    s.sender = std::make_shared<smtp::SmtpSender>(Runtime::shared());
    s.delivery.stored_secret = [](const AccountConfig&) -> asio::awaitable<MailResult<std::string>> {
      co_return std::string("secret-pass");
    };
    return s;
  }));
  auto sent = h.call("compose_send", R"({"accountId":"acc","to":"to@test.example","cc":"","subject":"Archived",)"
                                     R"("body":"Body","options":{"bcc":"hidden@test.example"}})");
  ASSERT_EQ(sent.text, R"({"ok":true,"data":true})");

  ASSERT_TRUE(pass().has_value());
  ASSERT_TRUE(pass().has_value());
  auto all = checker_.fetch_messages_blocking("check", this->sent(), 1, 4294967295u);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  const std::string& copy = (*all)[0].raw;
  EXPECT_TRUE(copy.starts_with("X-VYR-Delivery-ID: ")) << copy.substr(0, 100);
  EXPECT_NE(copy.find("Subject: Archived\r\n"), std::string::npos);
  EXPECT_NE(copy.find("Bcc: hidden@test.example\r\n"), std::string::npos);
  auto [g, marked] = state_->store.lock();
  EXPECT_EQ(store::testing::scalar(*g, "SELECT count(*) FROM sent_archives"), 0);
}

}  // namespace
}  // namespace vyr::sync
