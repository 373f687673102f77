// A local assistant send whose outcome stayed unknown (the SMTP server hung up after the data) is
// settled by its Message-ID in the account's Sent folder on Dovecot: not there, it stays open;
// once there, it is booked as sent and the draft goes.
#include <gtest/gtest.h>

#include "app/ai/send_bodies.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-imap/pool.hpp"
#include "libs/mail-smtp/smtp_sender.hpp"
#include "tests/app/ai/send_fixture.hpp"
#include "tests/support/dovecot_mail.hpp"
#include "tests/support/dovecot_server.hpp"
#include "tests/support/smtp/smtp_harness.hpp"

namespace vyr::send_test {
namespace {

using vyr::testing::dovecot;
using vyr::testing::password_of;
using vyr::testing::SmtpServers;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new SmtpServers);

TEST(SentFolderReconciliation, AnUnknownLocalSendIsSettledByItsCopyInSent) {
  ASSERT_TRUE(SmtpServers::ready());
  vyr::testing::trust_dovecot_ca_with(dovecot().ca_file, SmtpServers::info["ca"].get<std::string>());
  const std::string user = "user21";
  SendRig rig;
  rig.state->imap_backend = std::make_shared<imap::ImapPool>();
  // Sends as the SMTP server's user, reads the Dovecot user's mailbox.
  AccountConfig account = vyr::testing::imaps_account("acct-1", user, dovecot().full.imaps);
  AccountConfig smtp = SmtpServers::account("tls");
  account.email = smtp.email;
  account.smtp_host = smtp.smtp_host;
  account.smtp_port = smtp.smtp_port;
  account.smtp_tls = smtp.smtp_tls;
  {
    auto [g, marked] = rig.state->store.lock();
    ASSERT_TRUE(store::upsert_account(*g, account).has_value());
  }
  ASSERT_TRUE(rig.state->imap_backend->login_password(account, user, password_of(user)).has_value());
  ASSERT_TRUE(register_send_bodies(rig.harness.dispatcher, [](const std::shared_ptr<AppState>& st) {
    AiDeliveryServices s = default_ai_delivery_services(st);
    s.sender = std::make_shared<smtp::SmtpSender>(Runtime::shared());
    s.delivery.stored_secret = [](const AccountConfig&) -> asio::awaitable<MailResult<std::string>> {
      co_return std::string("secret-pass");
    };
    return s;
  }));

  rig.whitelist({{"drop@dest.example", false}});
  ai::DraftView d = rig.draft("acct-1", "drop@dest.example");
  const std::string ref = "smtp-" + d.id;
  const std::size_t before = SmtpServers::spool_count();
  ASSERT_EQ(rig.send(SendRig::request(d))["error"]["code"], "AI_SEND_PENDING");
  auto delivered = SmtpServers::stored(before + 1);
  ASSERT_TRUE(delivered.has_value());

  auto reconcile = [&] { return rig.call("ai_execution_reconcile", json::Value{{"reference", ref}}); };
  EXPECT_EQ(reconcile(), error("AI_SEND_PENDING", "原发送结果仍未确认，请勿重发"));
  EXPECT_EQ(rig.facts()[0].state, ai::FactState::PendingUnknown);
  EXPECT_EQ(rig.listed()[0]["sendState"], "pending_unknown");

  // The server did keep it: its copy shows up in Sent.
  imap::ImapPool checker;
  AccountConfig check = account;
  check.id = "check";
  ASSERT_TRUE(checker.login_password(check, user, password_of(user)).has_value());
  store::FolderRecord sent;
  sent.id = "check:Sent";
  sent.account_id = "check";
  sent.name = sent.path = "Sent";
  ASSERT_TRUE(checker.append_blocking("check", sent, delivered->data).has_value());

  const json::Value settled = {{"ok", true}, {"data", {{"reference", ref}, {"state", "sent"}}}};
  EXPECT_EQ(reconcile(), settled);
  EXPECT_EQ(rig.facts()[0].state, ai::FactState::Succeeded);
  EXPECT_EQ(rig.listed(), json::Value::array());
  EXPECT_EQ(reconcile(), settled);
  EXPECT_EQ(rig.call("ai_execution_reconcile", json::Value{{"reference", "smtp-nope"}}),
            error("AI_SCOPE_DENIED", "Unknown owned delivery"));
}

}  // namespace
}  // namespace vyr::send_test
