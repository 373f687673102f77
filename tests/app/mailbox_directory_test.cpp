/*
 * Tests MailboxDirectory, which reads a store file by path and answers which mailboxes the
 * assistant may use, which mailbox owns a message, whether an account needs Gmail app-password
 * consent, and whether an enabled Gmail account without an app password exists. The candidates are
 * the store's accounts plus "center:" entries parsed from the mail-center:accounts setting. The
 * fixture writes through its own connection while the directory opens the file separately, so each
 * answer reflects committed writes only. Failures come back as texts inside std::expected rather
 * than exceptions.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "app/mailbox_directory.hpp"
#include "tests/app/dispatch/store_fixture.hpp"

namespace vyr {
namespace {

using Ids = std::vector<std::string>;

class Directory : public ::testing::Test {
 protected:
  test::StoreFile store;
  // Declared after store, so the temp file exists when the directory is built from its path.
  MailboxDirectory dir{store.path()};

  Ids eligible() {
    auto r = dir.eligible_mailboxes();
    EXPECT_TRUE(r.has_value()) << r.error();
    // An error fails the expectation and then reads as an empty list, so the test goes on to its
    // next check.
    return r ? *r : Ids{};
  }

  // A mix of every kind of mailbox.
  void populate() {
    store.add_account(test::plain_account("acc-10-imap"));
    store.add_account(test::plain_account("acc-9-imap"));
    auto disabled = test::plain_account("acc-disabled");
    disabled.disabled = true;
    store.add_account(disabled);
    auto oauth = test::plain_account("gmail-oauth");
    oauth.email = "x@gmail.com";
    oauth.auth_method = AuthMethod::OAuth2;
    oauth.oauth = OAuthMeta{OAuthProviderId::Gmail, "cid", {}};
    store.add_account(oauth);
    auto plain_gmail = test::plain_account("gmail-plain");
    plain_gmail.imap_host = "imap.gmail.com";
    store.add_account(plain_gmail);
    store.add_account(test::gmail_app_password("gmail-consented", "c@gmail.com"));
    store.add_account(test::gmail_app_password("gmail-no-consent", "n@gmail.com"));
    auto disabled_app = test::gmail_app_password("gmail-disabled", "d@gmail.com");
    disabled_app.disabled = true;
    store.add_account(disabled_app);
    store.put_setting("modelConfig", test::model_config_json("m1", "e1"));
    store.put_setting("gmail_app_password_ai_consent:v2:gmail-consented", test::consent_json("m1"));
    // gmail-disabled holds a matching grant too, yet stays out because the account is disabled.
    store.put_setting("gmail_app_password_ai_consent:v2:gmail-disabled", test::consent_json("m1"));
    // c1 (blocked) and c0 (disabled) are left out, leaving center:c2 and center:c3; c0's unknown
    // "extra" key does not fail the parse, unlike the numeric id in FailuresAreTexts.
    store.put_setting("mail-center:accounts",
                      R"([{"id":"c2","connectionId":"k","origin":"o","subject":"s","email":"me@gmail.com","displayName":"d"},)"
                      R"({"id":"c1","connectionId":"k","origin":"o","subject":"s","email":"e","displayName":"d","blocked":true},)"
                      R"({"id":"c0","connectionId":"k","origin":"o","subject":"s","email":"e","displayName":"d","disabled":true,"extra":1},)"
                      R"({"id":"c3","connectionId":"k","origin":"o","subject":"s","email":"e","displayName":"d","blocked":false}])");
  }
};

TEST_F(Directory, EmptyStoreHasNoMailboxesAndNeedsNoConsent) {
  EXPECT_EQ(eligible(), Ids{});
  // An unknown account needs no consent: the value is present but empty.
  auto consent = dir.require_consent("anything");
  ASSERT_TRUE(consent.has_value());
  EXPECT_FALSE(*consent);
  EXPECT_EQ(dir.gmail_probe_clear(), true);
  EXPECT_EQ(dir.gmail_probe_hit(), false);
}

TEST_F(Directory, EligibleMailboxesFollowTheAccountAndConsentRules) {
  populate();
  EXPECT_EQ(eligible(), (Ids{"acc-10-imap", "acc-9-imap", "gmail-consented", "center:c2", "center:c3"}));
  // The consent lapses with the model configuration, and returns with it.
  store.put_setting("modelConfig", test::model_config_json("m2", "e1"));
  EXPECT_EQ(eligible(), (Ids{"acc-10-imap", "acc-9-imap", "center:c2", "center:c3"}));
  store.put_setting("modelConfig", test::model_config_json("m1", "e9"));
  EXPECT_EQ(eligible(), (Ids{"acc-10-imap", "acc-9-imap", "gmail-consented", "center:c2", "center:c3"}));
}

TEST_F(Directory, MessageMailboxAnswersTheOwnerOnlyWhenEligible) {
  populate();
  store.add_message("m-ok", "acc-9-imap");
  store.add_message("m-disabled", "acc-disabled");
  store.add_message("m-oauth", "gmail-oauth");
  EXPECT_EQ(dir.message_mailbox("m-ok"), std::string("acc-9-imap"));
  // An owner that isn't eligible gives "mailbox unavailable", an unknown id "message unavailable",
  // and a center id under the default owner reader "message body not synchronized".
  EXPECT_EQ(dir.message_mailbox("m-disabled"), std::unexpected(std::string("mailbox unavailable")));
  EXPECT_EQ(dir.message_mailbox("m-oauth"), std::unexpected(std::string("mailbox unavailable")));
  EXPECT_EQ(dir.message_mailbox("nope"), std::unexpected(std::string("message unavailable")));
  EXPECT_EQ(dir.message_mailbox("center:c2:abc"), std::unexpected(std::string("message body not synchronized")));
  // Several at once answer exactly what one by one answers, in order.
  const std::vector<std::string> ids = {"m-ok", "m-disabled", "nope", "m-ok", "center:c2:abc", "m-oauth"};
  std::vector<std::expected<std::string, std::string>> one_by_one;
  for (const auto& id : ids) one_by_one.push_back(dir.message_mailbox(id));
  // The batch keeps duplicates and order, giving one answer per input id.
  EXPECT_EQ(dir.message_mailboxes(ids), one_by_one);
  EXPECT_TRUE(dir.message_mailboxes({}).empty());
}

TEST_F(Directory, MailCenterMessagesUseTheInstalledOwnerReader) {
  populate();
  // The custom reader maps "center:<account>:<message>" to "center:<account>" (7 is the length of
  // "center:") and leaves other ids to load_message_owner.
  MailboxDirectory with_cache(store.path(), [](store::Connection& db, const std::string& id) {
    if (id.starts_with("center:")) {
      auto rest = id.substr(7);
      return std::expected<std::string, std::string>("center:" + rest.substr(0, rest.find(':')));
    }
    return load_message_owner(db, id);
  });
  EXPECT_EQ(with_cache.message_mailbox("center:c3:m1"), std::string("center:c3"));
  // The reader's answer still passes the eligibility check, so the blocked c1 is refused.
  EXPECT_EQ(with_cache.message_mailbox("center:c1:m1"), std::unexpected(std::string("mailbox unavailable")));
}

TEST_F(Directory, RequireConsentPerAccountKind) {
  populate();
  auto none = dir.require_consent("acc-9-imap");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  // Account ids match case-sensitively, so this counts as unknown and needs no consent.
  auto unknown = dir.require_consent("ACC-9-IMAP");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(*unknown);
  EXPECT_EQ(dir.require_consent("gmail-no-consent"),
            std::unexpected(std::string("Gmail app-password consent is required")));
  EXPECT_EQ(dir.require_consent("gmail-disabled"),
            std::unexpected(std::string("Gmail app-password consent is required")));
  auto held = dir.require_consent("gmail-consented");
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(*held);
  EXPECT_EQ((*held)->assistant.model_id, "m1");
  // The returned grant is the stored fingerprint, whose embedding entry is blank.
  EXPECT_EQ((*held)->embedding.model_id, "");
}

TEST_F(Directory, GmailProbeLooksAtEnabledNonAppPasswordGmailAccounts) {
  store.add_account(test::plain_account("a"));
  store.add_account(test::gmail_app_password("g", "g@gmail.com"));
  EXPECT_EQ(dir.gmail_probe_clear(), true);
  EXPECT_EQ(dir.gmail_probe_hit(), false);
  auto oauth = test::plain_account("o");
  oauth.email = "o@gmail.com";
  oauth.auth_method = AuthMethod::OAuth2;
  oauth.oauth = OAuthMeta{OAuthProviderId::Gmail, "c", {}};
  oauth.disabled = true;
  store.add_account(oauth);
  EXPECT_EQ(dir.gmail_probe_clear(), true);
  auto gmail_password = test::plain_account("p");
  gmail_password.email = "p@GMAIL.com";
  store.add_account(gmail_password);
  // An enabled password account with a Gmail address counts even with the domain in upper case;
  // the app-password and disabled OAuth accounts did not.
  EXPECT_EQ(dir.gmail_probe_clear(), false);
  EXPECT_EQ(dir.gmail_probe_hit(), true);
}

TEST_F(Directory, FailuresAreTexts) {
  MailboxDirectory missing("/nonexistent/dir/vyr-mail.db");
  // Open failures carry the "storage error: " prefix and the store's message.
  EXPECT_EQ(missing.eligible_mailboxes(), std::unexpected(std::string("storage error: unable to open database file")));
  EXPECT_EQ(missing.gmail_probe_hit(), std::unexpected(std::string("storage error: unable to open database file")));

  store.put_setting("mail-center:accounts", "[{\"id\":1}]");
  auto r = dir.eligible_mailboxes();
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());

  store.put_setting("mail-center:accounts", "{oops");
  EXPECT_FALSE(dir.eligible_mailboxes().has_value());

  // An unreadable account row fails the whole listing.
  test::exec(store.conn(), "INSERT INTO accounts (id, display_name, email, imap_host, imap_port, imap_tls, smtp_host,"
                         " smtp_port, smtp_tls, auth_method) VALUES ('z','z','z','h',1,'ssl','s',2,'ssl','oAuth2')");
  auto bad = dir.require_consent("z");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("storage error: ")) << bad.error();
}

TEST_F(Directory, AnswersWhileTheMainConnectionHoldsAWriteTransaction) {
  populate();
  // BEGIN IMMEDIATE takes the write lock and the delete stays uncommitted; under WAL the
  // directory's own connection reads the last committed snapshot, and the one-second bound shows
  // it does not wait for the writer.
  test::exec(store.conn(), "BEGIN IMMEDIATE");
  test::exec(store.conn(), "DELETE FROM accounts WHERE id='acc-9-imap'");
  auto start = std::chrono::steady_clock::now();
  // Readers see the last committed state, without waiting for the writer.
  EXPECT_EQ(eligible(), (Ids{"acc-10-imap", "acc-9-imap", "gmail-consented", "center:c2", "center:c3"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  test::exec(store.conn(), "COMMIT");
  EXPECT_EQ(eligible(), (Ids{"acc-10-imap", "gmail-consented", "center:c2", "center:c3"}));
}

}  // namespace
}  // namespace vyr
