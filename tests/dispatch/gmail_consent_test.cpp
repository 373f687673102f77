/*
 * Checks four Gmail app-password rules: which account shapes count as an app-password Gmail
 * configuration, which accounts count as Gmail at all, when a stored AI consent still matches the
 * saved model configuration, and what the gmail_ai_consent_status command answers. The predicate
 * tests change one baseline account per case and compare a boolean. The consent tests write
 * setting rows into a store file and read them back through gmail_ai_consent_snapshot. The status
 * tests wire that store into an AppState handed to the dispatcher and compare whole JSON replies,
 * errors included.
 */
#include <gtest/gtest.h>

#include "app/ai/gmail_consent.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/state.hpp"
#include "tests/dispatch/harness.hpp"
#include "tests/dispatch/store_fixture.hpp"

namespace vyr {
namespace {

// Each field the app-password check reads is set to an accepted value, so every case below differs
// from a passing account in one or two fields.
StoredAccount app_password_account() {
  StoredAccount a;
  a.id = "g1";
  a.email = "someone@gmail.com";
  a.imap_host = "imap.gmail.com";
  a.imap_port = 993;
  a.imap_tls = AccountTls::Ssl;
  a.smtp_host = "smtp.gmail.com";
  a.smtp_port = 587;
  a.smtp_tls = AccountTls::StartTls;
  a.auth_method = AccountAuthMethod::GmailAppPassword;
  return a;
}

// The check accepts IMAP exactly as imap.gmail.com on port 993 with SSL. SMTP must be exactly
// smtp.gmail.com, on 587 with STARTTLS or on 465 with SSL. There must be no OAuth client id. The
// address needs one @ that is not first, text after it containing a dot, and no ASCII or Unicode
// blank or C1 control. Host names are compared as written, so capitals, the googlemail alias and a
// trailing dot all fail, while a dot at either end of the domain passes.
TEST(GmailAppPasswordConfig, AcceptsOnlyTheOneGmailShape) {
  struct Case {
    const char* what;
    void (*change)(StoredAccount&);
    bool expected;
  } cases[] = {
      {"baseline 587 startTls", [](StoredAccount&) {}, true},
      {"465 ssl", [](StoredAccount& a) { a.smtp_port = 465; a.smtp_tls = AccountTls::Ssl; }, true},
      {"465 startTls", [](StoredAccount& a) { a.smtp_port = 465; }, false},
      {"587 ssl", [](StoredAccount& a) { a.smtp_tls = AccountTls::Ssl; }, false},
      {"imap 143", [](StoredAccount& a) { a.imap_port = 143; }, false},
      {"imap startTls", [](StoredAccount& a) { a.imap_tls = AccountTls::StartTls; }, false},
      {"imap host upper case", [](StoredAccount& a) { a.imap_host = "IMAP.gmail.com"; }, false},
      {"imap alias host", [](StoredAccount& a) { a.imap_host = "imap.googlemail.com"; }, false},
      {"imap trailing dot", [](StoredAccount& a) { a.imap_host = "imap.gmail.com."; }, false},
      {"smtp alias host", [](StoredAccount& a) { a.smtp_host = "smtp.googlemail.com"; }, false},
      {"oauth metadata", [](StoredAccount& a) { a.oauth_client_id = "cid"; }, false},
      {"two at signs", [](StoredAccount& a) { a.email = "a@b@gmail.com"; }, false},
      {"at sign first", [](StoredAccount& a) { a.email = "@gmail.com"; }, false},
      {"nothing after at", [](StoredAccount& a) { a.email = "someone@"; }, false},
      {"no dot in domain", [](StoredAccount& a) { a.email = "someone@gmail"; }, false},
      {"space inside", [](StoredAccount& a) { a.email = "some one@gmail.com"; }, false},
      {"no-break space", [](StoredAccount& a) { a.email = "someone@gmail.com\xC2\xA0"; }, false},
      {"ideographic space", [](StoredAccount& a) { a.email = "someone@gmail.com\xE3\x80\x80"; }, false},
      {"C1 control", [](StoredAccount& a) { a.email = "someone@gmail.com\xC2\x85"; }, false},
      {"domain begins with dot", [](StoredAccount& a) { a.email = "someone@.gmail"; }, true},
      {"domain ends with dot", [](StoredAccount& a) { a.email = "someone@gmail."; }, true},
      // Method and flag are the callers' business.
      {"disabled", [](StoredAccount& a) { a.disabled = true; }, true},
      {"password method", [](StoredAccount& a) { a.auth_method = AccountAuthMethod::Password; }, true},
  };
  // Each case starts from a fresh baseline, so changes never carry over to the next case.
  for (const auto& c : cases) {
    StoredAccount a = app_password_account();
    c.change(a);
    EXPECT_EQ(is_gmail_app_password_config(a), c.expected) << c.what;
  }
}

// Any one signal is enough. It can be the app-password method, or an OAuth client id unless the
// provider flag is cleared. It can be an address at gmail.com or googlemail.com, trimmed and in
// any case, or the bare domain. It can also be a Gmail host in a host field, compared trimmed, in
// any case and without trailing dots. A subdomain of gmail.com, or text ending in @, does not
// count.
TEST(GmailAccount, RecognisesGmailByMethodProviderDomainAndHost) {
  // A neutral account with no Gmail signal, so each case shows which single change is enough.
  auto other = [] {
    StoredAccount a;
    a.email = "me@example.org";
    a.imap_host = "imap.example.org";
    a.smtp_host = "smtp.example.org";
    return a;
  };
  struct Case {
    const char* what;
    void (*change)(StoredAccount&);
    bool expected;
  } cases[] = {
      {"plain account", [](StoredAccount&) {}, false},
      {"app-password method, other domain", [](StoredAccount& a) { a.auth_method = AccountAuthMethod::GmailAppPassword; }, true},
      {"oauth provider gmail", [](StoredAccount& a) { a.oauth_client_id = "cid"; }, true},
      {"oauth provider microsoft",
       [](StoredAccount& a) { a.oauth_client_id = "cid"; a.oauth_provider_gmail = false; }, false},
      {"gmail address in capitals with blanks", [](StoredAccount& a) { a.email = "  Me@GMAIL.COM \t"; }, true},
      {"older gmail domain", [](StoredAccount& a) { a.email = "me@googlemail.com"; }, true},
      {"address ending in at sign", [](StoredAccount& a) { a.email = "gmail.com@"; }, false},
      {"bare gmail domain", [](StoredAccount& a) { a.email = "gmail.com"; }, true},
      {"subdomain of gmail", [](StoredAccount& a) { a.email = "me@mail.gmail.com"; }, false},
      {"imap host capitals two dots", [](StoredAccount& a) { a.imap_host = " IMAP.GMAIL.COM.. "; }, true},
      {"smtp field holds imap host", [](StoredAccount& a) { a.smtp_host = "imap.gmail.com"; }, true},
      {"alias smtp host", [](StoredAccount& a) { a.smtp_host = "smtp.googlemail.com"; }, true},
      {"empty hosts", [](StoredAccount& a) { a.imap_host = " "; a.smtp_host = "."; }, false},
  };
  for (const auto& c : cases) {
    StoredAccount a = other();
    c.change(a);
    EXPECT_EQ(is_gmail_account(a), c.expected) << c.what;
  }
}

// Writes setting rows straight into a store file; the consent key carries the baseline account's
// id g1, so consent() grants or revokes for that account.
class ConsentSnapshot : public ::testing::Test {
 protected:
  test::StoreFile store;
  StoredAccount account = app_password_account();
  void consent(const std::string& v) { store.put_setting("gmail_app_password_ai_consent:v2:g1", v); }
  void model(const std::string& v) { store.put_setting("modelConfig", v); }
  // A failed read is recorded as a test failure and then reported as no configuration, so the
  // tests need only check whether a configuration came back.
  std::optional<AiConfig> snapshot() {
    auto s = gmail_ai_consent_snapshot(store.db(), account);
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    return s ? *s : std::nullopt;
  }
};

// The snapshot is present only while both rows exist and the consent matches the current
// configuration. A mismatch does not discard the consent, as the return to the consented
// configuration at the end shows.
TEST_F(ConsentSnapshot, HoldsWhileTheConsentEqualsTheSavedConfigurationsFingerprint) {
  EXPECT_FALSE(snapshot());  // no rows
  model(test::model_config_json("m1", "e1", R"(["B","A"])"));
  EXPECT_FALSE(snapshot());  // no consent
  consent(test::consent_json("m1", R"(["A","B"])"));
  auto s = snapshot();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->assistant.model_id, "m1");
  // The reviews come back as A, B although the saved configuration lists them as B, A.
  EXPECT_EQ(s->cloud_data_reviews, (std::vector<std::string>{"A", "B"}));
  // The embedding slot and review order or repetition do not matter.
  model(test::model_config_json("m1", "e2", R"(["A","B","B"])"));
  EXPECT_TRUE(snapshot());
  // Anything of the two text slots or the set of reviews does.
  model(test::model_config_json("m2", "e1", R"(["A","B"])"));
  EXPECT_FALSE(snapshot());
  model(test::model_config_json("m1", "e1", R"(["B"])"));
  EXPECT_FALSE(snapshot());
  // Back to the consented configuration: in force again.
  model(test::model_config_json("m1", "e1", R"(["A","B"])"));
  EXPECT_TRUE(snapshot());
}

// Rows that cannot be read as a consent or a configuration yield no snapshot rather than an error.
// These are text that is not JSON, an incomplete object, a full configuration stored in place of a
// consent, and a configuration that is not an object.
TEST_F(ConsentSnapshot, MalformedRowsCountAsNoConsent) {
  model(test::model_config_json("m1", "e1"));
  consent("not json");
  EXPECT_FALSE(snapshot());
  consent(R"({"assistant":{}})");
  EXPECT_FALSE(snapshot());
  // A consent stored unfingerprinted (embedding filled in) never matches.
  consent(test::model_config_json("m1", "e1"));
  EXPECT_FALSE(snapshot());
  consent(test::consent_json("m1"));
  model("[]");
  EXPECT_FALSE(snapshot());
}

// With ai_settings dropped, any read fails. An empty answer for a disabled, password or OAuth
// account therefore shows that the function returned before touching the store.
TEST_F(ConsentSnapshot, NonAppPasswordAccountsAnswerNoneWithoutReading) {
  test::exec(store.db(), "DROP TABLE ai_settings");
  // The unary + turns each captureless lambda into a plain function pointer, so the braced list
  // has one element type.
  for (auto change : {+[](StoredAccount& a) { a.disabled = true; },
                      +[](StoredAccount& a) { a.auth_method = AccountAuthMethod::Password; },
                      +[](StoredAccount& a) { a.oauth_client_id = "cid"; }}) {
    StoredAccount a = app_password_account();
    change(a);
    auto s = gmail_ai_consent_snapshot(store.db(), a);
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(*s);
  }
  // An eligible account needs the table: the read failure is a Storage error.
  auto s = gmail_ai_consent_snapshot(store.db(), account);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), MailErrorKind::Storage);
}

// ---- the consent status command --------------------------------------------------------------

struct StatusHarness : test::Harness {
  test::StoreFile store;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  // The state's store uses the fixture's database, and manage() gives the state to the harness's
  // dispatcher, where the command can reach it.
  StatusHarness() {
    state->store.set_connection(store.db());
    dispatcher.manage(state);
  }
};

// Only enabled, well-formed app-password accounts are listed. The disabled account is left out
// despite its consent, as are the one with SMTP port 25 and the password account. granted says a
// consent row exists, and active says it matches the current configuration. So f-stale, consented
// to m0 while m1 is configured, is granted but not active. Entries come out as a, b, f rather than
// in the order they were added.
TEST(GmailConsentStatus, ListsEnabledWellFormedAppPasswordAccountsInOrder) {
  StatusHarness h;
  EXPECT_EQ(h.call("gmail_ai_consent_status").text, R"({"ok":true,"data":{"accounts":[]}})");

  h.store.add_account(test::gmail_app_password("b-granted", "b@gmail.com"));
  h.store.add_account(test::gmail_app_password("a-none", "a@gmail.com"));
  auto disabled = test::gmail_app_password("c-disabled", "c@gmail.com");
  disabled.disabled = true;
  h.store.add_account(disabled);
  auto malformed = test::gmail_app_password("d-bad-port", "d@gmail.com");
  malformed.smtp_port = 25;
  h.store.add_account(malformed);
  // An account with nothing but an id is not an app-password account and does not appear in the
  // list.
  h.store.add_account({.id = "e-password"});
  auto stale = test::gmail_app_password("f-stale", "f@gmail.com");
  h.store.add_account(stale);

  h.store.put_setting("modelConfig", test::model_config_json("m1", "e1"));
  h.store.put_setting("gmail_app_password_ai_consent:v2:b-granted", test::consent_json("m1"));
  h.store.put_setting("gmail_app_password_ai_consent:v2:f-stale", test::consent_json("m0"));
  h.store.put_setting("gmail_app_password_ai_consent:v2:c-disabled", test::consent_json("m1"));

  EXPECT_EQ(h.call("gmail_ai_consent_status").text,
            R"({"ok":true,"data":{"accounts":[)"
            R"({"accountId":"a-none","email":"a@gmail.com","granted":false,"active":false},)"
            R"({"accountId":"b-granted","email":"b@gmail.com","granted":true,"active":true},)"
            R"({"accountId":"f-stale","email":"f@gmail.com","granted":true,"active":false}]}})");
}

// A missing ai_settings table, and then a missing accounts table, both end in the same STORAGE
// reply with a generic message.
TEST(GmailConsentStatus, StoreFailuresAnswerThroughTheMailErrorConversion) {
  StatusHarness h;
  h.store.add_account(test::gmail_app_password("g", "g@gmail.com"));
  test::exec(h.store.db(), "DROP TABLE ai_settings");
  EXPECT_EQ(h.call("gmail_ai_consent_status").text,
            R"({"ok":false,"error":{"code":"STORAGE","message":"操作失败：请稍后重试。"}})");
  test::exec(h.store.db(), "DROP TABLE accounts");
  EXPECT_EQ(h.call("gmail_ai_consent_status").text,
            R"({"ok":false,"error":{"code":"STORAGE","message":"操作失败：请稍后重试。"}})");
}

// The guard is destroyed while the exception unwinds, leaving the store lock poisoned; the command
// must then answer INTERNAL rather than STORAGE.
TEST(GmailConsentStatus, PoisonedStoreMutexAnswersInternal) {
  StatusHarness h;
  try {
    auto guard = h.state->store.lock();
    throw std::runtime_error("fault while holding the store");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(h.call("gmail_ai_consent_status").text,
            R"({"ok":false,"error":{"code":"INTERNAL","message":"操作失败：请稍后重试。"}})");
}

}  // namespace
}  // namespace vyr
