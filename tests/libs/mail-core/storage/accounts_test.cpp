/*
 * Checks account persistence against the fixture database: listing, upserting and deleting. The
 * cases cover a full field round trip, upsert as whole-row replacement, byte-order listing, and
 * lenient reading of TLS text. They also cover strict validation of every other column, where one
 * bad row fails the whole listing, and which tables a delete clears.
 */
#include "libs/mail-core/storage/settings.hpp"
#include "tests/libs/mail-core/storage/store_fixture.hpp"

namespace vyr::store {
namespace {

using testing::exec;
using testing::make_account;
using testing::scalar;

// StoreTest provides `db` and the add_* helpers used below.
class Accounts : public testing::StoreTest {};

TEST_F(Accounts, EmptyTableListsNothing) {
  auto r = list_accounts(db);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

// Only the OAuth client id is persisted. The scopes come back empty and the provider comes back as
// the fixed value set in `expected`, whatever was written. 255 is the largest color index that
// survives a round trip; 256 is rejected below.
TEST_F(Accounts, RoundTripKeepsOnlyTheClientIdOfOAuth) {
  AccountConfig a = make_account("acc-1", "a@x.com");
  a.imap_port = 143;
  a.imap_tls = TlsMode::StartTls;
  a.smtp_port = 587;
  a.smtp_tls = TlsMode::StartTls;
  a.use_proxy = true;
  a.color_index = 255;
  a.signature = "-- \n签名";
  a.disabled = true;
  a.smtp_route = SmtpRoute::GmailDirect;
  a.auth_method = AuthMethod::OAuth2;
  a.oauth = OAuthMeta{OAuthProviderId::Microsoft, "client-123", {"scope.a", "scope.b"}};
  ASSERT_TRUE(upsert_account(db, a));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM accounts WHERE auth_method='oauth2' AND oauth_client_id='client-123'"), 1);

  auto list = list_accounts(db);
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list->size(), 1u);
  AccountConfig expected = a;
  expected.oauth = OAuthMeta{OAuthProviderId::Gmail, "client-123", {}};
  EXPECT_EQ((*list)[0], expected);
}

// Upsert replaces the whole row, so fields left unset in the second write (signature, oauth) read
// back empty instead of keeping the first values.
TEST_F(Accounts, UpsertOverwritesEveryColumn) {
  AccountConfig a = make_account("a1");
  a.signature = "sig";
  a.oauth = OAuthMeta{OAuthProviderId::Gmail, "cid", {}};
  ASSERT_TRUE(upsert_account(db, a));
  AccountConfig b = make_account("a1");
  b.display_name = "Second";
  ASSERT_TRUE(upsert_account(db, b));
  auto list = list_accounts(db);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].display_name, "Second");
  EXPECT_FALSE((*list)[0].signature);
  EXPECT_FALSE((*list)[0].oauth);
}

// Ids sort by byte value: upper case comes before lower case, and "acct10" comes before "acct9".
TEST_F(Accounts, ListedByIdInByteOrder) {
  for (const char* id : {"acct9", "acct10", "Zed", "alpha"}) ASSERT_TRUE(upsert_account(db, make_account(id)));
  auto list = list_accounts(db);
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& a : *list) ids.push_back(a.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"Zed", "acct10", "acct9", "alpha"}));
}

// Only the exact text "startTls" reads as StartTls; every other text, including other casings and
// the empty string, reads as Ssl.
TEST_F(Accounts, TlsTextsOtherThanStartTlsReadAsSsl) {
  ASSERT_TRUE(upsert_account(db, make_account("a1")));
  struct Case { const char* stored; TlsMode mode; };
  for (const Case c : {Case{"ssl", TlsMode::Ssl}, Case{"", TlsMode::Ssl}, Case{"starttls", TlsMode::Ssl},
                       Case{"STARTTLS", TlsMode::Ssl}, Case{"startTls", TlsMode::StartTls}}) {
    // `?1` appears twice, so the one bound value goes into both columns.
    ASSERT_TRUE(execute(db, "UPDATE accounts SET imap_tls=?1, smtp_tls=?1", {c.stored}));
    auto list = list_accounts(db);
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)[0].imap_tls, c.mode) << c.stored;
    EXPECT_EQ((*list)[0].smtp_tls, c.mode) << c.stored;
  }
}

TEST_F(Accounts, OneBadRowFailsTheWholeListing) {
  ASSERT_TRUE(upsert_account(db, make_account("a1")));
  ASSERT_TRUE(upsert_account(db, make_account("a2")));
  // Each statement puts one row out of range. auth_method is case-sensitive, ports must lie in
  // 0..65535, color_index in 0..255, and display_name must be text, where x'41' is a blob.
  const char* corruptions[] = {
      "UPDATE accounts SET auth_method='oAuth2' WHERE id='a2'",
      "UPDATE accounts SET auth_method='Password' WHERE id='a2'",
      "UPDATE accounts SET imap_port=65536 WHERE id='a2'",
      "UPDATE accounts SET smtp_port=-1 WHERE id='a2'",
      "UPDATE accounts SET color_index=256 WHERE id='a2'",
      "UPDATE accounts SET display_name=x'41' WHERE id='a2'",
      // smtp_route is guarded by a CHECK; an older file may still hold another text.
      "PRAGMA ignore_check_constraints=1; UPDATE accounts SET smtp_route='direct' WHERE id='a2'",
  };
  for (const char* sql : corruptions) {
    exec(db, "SAVEPOINT s");
    exec(db, sql);
    auto list = list_accounts(db);
    ASSERT_FALSE(list) << sql;
    EXPECT_EQ(list.error().kind(), MailErrorKind::Storage) << sql;
    exec(db, "ROLLBACK TO s; RELEASE s; PRAGMA ignore_check_constraints=0");
  }
  // Once every corruption is rolled back, listing succeeds again.
  EXPECT_TRUE(list_accounts(db));
}

// Deleting an account clears its folders, messages, bodies, drafts and sent archives. pending_ops
// rows and settings survive it, and deleting an unknown id still succeeds.
TEST_F(Accounts, DeleteCascadesButKeepsUnlinkedTables) {
  add_account("a1");
  add_account("a2");
  add_folder("f1", "a1", "INBOX", SpecialUse::Inbox);
  add_folder("f2", "a2", "INBOX", SpecialUse::Inbox);
  add_message("m1", "a1", "f1", 1);
  add_message("m2", "a2", "f2", 1);
  exec(db, "INSERT INTO message_bodies (message_pk) VALUES ('m1')");
  exec(db, "INSERT INTO pending_ops (id, account_id, kind, uid, folder_id) VALUES ('op','a1','set_flags_v1',1,'f1')");
  exec(db, "INSERT INTO local_drafts (id, account_id) VALUES ('d1','a1')");
  exec(db, "INSERT INTO sent_archives (id, account_id, raw, state, updated_at) VALUES ('s1','a1','r','pending',0)");
  ASSERT_TRUE(put_setting(db, "k", "v"));

  ASSERT_TRUE(delete_account(db, "a1"));
  ASSERT_TRUE(delete_account(db, "unknown"));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM accounts"), 1);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM folders"), 1);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM message_bodies"), 0);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM local_drafts"), 0);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sent_archives"), 0);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pending_ops"), 1);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM ai_settings"), 1);
}

}  // namespace
}  // namespace vyr::store
