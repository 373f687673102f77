/*
 * Tests the Gmail app-password checks and the assistant-consent lookup built on them. Two
 * table-driven tests apply one change at a time to a base account and pass it to
 * is_gmail_app_password_config and is_gmail_account. A fixture then writes model-configuration and
 * consent rows into a throwaway store and reads them back through gmail_ai_consent_snapshot.
 * Finally, gmail_ai_consent_status is called through a dispatcher over an AppState whose store
 * connection the test also writes through. Its JSON answer is compared byte for byte, including
 * the answers for dropped tables and a poisoned store lock.
 */
#include <gtest/gtest.h>

#include "app/ai/gmail_consent.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/state.hpp"
#include "tests/app/dispatch/harness.hpp"
#include "tests/app/dispatch/store_fixture.hpp"

namespace vyr {
namespace {

// The base shape that the first table expects to be accepted: IMAP on 993 over SSL, SMTP on 587
// with STARTTLS, and OAuth metadata left unset.
AccountConfig app_password_account() {
  AccountConfig a;
  a.id = "g1";
  a.email = "someone@gmail.com";
  a.imap_host = "imap.gmail.com";
  a.imap_port = 993;
  a.imap_tls = TlsMode::Ssl;
  a.smtp_host = "smtp.gmail.com";
  a.smtp_port = 587;
  a.smtp_tls = TlsMode::StartTls;
  a.auth_method = AuthMethod::GmailAppPassword;
  return a;
}

// Each case applies one change to a fresh base account, so a result differing from the baseline is
// caused by that change alone. Host names must match exactly, with no case folding, aliases or
// trailing dot. The SMTP port and TLS mode must pair as 587 with STARTTLS or 465 with SSL. The
// address needs one @ with text on both sides, a dot in the domain, and no blanks, control bytes
// or malformed UTF-8, yet a domain starting or ending with a dot passes.
TEST(GmailAppPasswordConfig, AcceptsOnlyTheOneGmailShape) {
  struct Case {
    const char* what;
    // A lambda without captures converts to this plain function pointer, which is why none of the
    // cases capture.
    void (*change)(AccountConfig&);
    bool expected;
  } cases[] = {
      {"baseline 587 startTls", [](AccountConfig&) {}, true},
      {"465 ssl", [](AccountConfig& a) { a.smtp_port = 465; a.smtp_tls = TlsMode::Ssl; }, true},
      {"465 startTls", [](AccountConfig& a) { a.smtp_port = 465; }, false},
      {"587 ssl", [](AccountConfig& a) { a.smtp_tls = TlsMode::Ssl; }, false},
      {"imap 143", [](AccountConfig& a) { a.imap_port = 143; }, false},
      {"imap startTls", [](AccountConfig& a) { a.imap_tls = TlsMode::StartTls; }, false},
      {"imap host upper case", [](AccountConfig& a) { a.imap_host = "IMAP.gmail.com"; }, false},
      {"imap alias host", [](AccountConfig& a) { a.imap_host = "imap.googlemail.com"; }, false},
      {"imap trailing dot", [](AccountConfig& a) { a.imap_host = "imap.gmail.com."; }, false},
      {"smtp alias host", [](AccountConfig& a) { a.smtp_host = "smtp.googlemail.com"; }, false},
      {"oauth metadata", [](AccountConfig& a) { a.oauth = OAuthMeta{OAuthProviderId::Gmail, "cid", {}}; }, false},
      {"two at signs", [](AccountConfig& a) { a.email = "a@b@gmail.com"; }, false},
      {"at sign first", [](AccountConfig& a) { a.email = "@gmail.com"; }, false},
      {"nothing after at", [](AccountConfig& a) { a.email = "someone@"; }, false},
      {"no dot in domain", [](AccountConfig& a) { a.email = "someone@gmail"; }, false},
      {"space inside", [](AccountConfig& a) { a.email = "some one@gmail.com"; }, false},
      {"no-break space", [](AccountConfig& a) { a.email = "someone@gmail.com\xC2\xA0"; }, false},
      {"ideographic space", [](AccountConfig& a) { a.email = "someone@gmail.com\xE3\x80\x80"; }, false},
      {"C1 control", [](AccountConfig& a) { a.email = "someone@gmail.com\xC2\x85"; }, false},
      {"ill-formed UTF-8", [](AccountConfig& a) { a.email = "some\xFFone@gmail.com"; }, false},
      {"overlong UTF-8", [](AccountConfig& a) { a.email = "some\xC1\xA1one@gmail.com"; }, false},
      {"domain begins with dot", [](AccountConfig& a) { a.email = "someone@.gmail"; }, true},
      {"domain ends with dot", [](AccountConfig& a) { a.email = "someone@gmail."; }, true},
      // Method and flag are the callers' business.
      {"disabled", [](AccountConfig& a) { a.disabled = true; }, true},
      {"password method", [](AccountConfig& a) { a.auth_method = AuthMethod::Password; }, true},
  };
  for (const auto& c : cases) {
    AccountConfig a = app_password_account();
    c.change(a);
    EXPECT_EQ(is_gmail_app_password_config(a), c.expected) << c.what;
  }
}

// This check is more lenient than the one above. The app-password method or a Gmail OAuth provider
// is enough on its own. The address is trimmed of ASCII and Unicode blanks and matched
// case-insensitively on the part after the @, or on the whole string when there is none. Hosts are
// trimmed, case-folded and stripped of trailing dots, and either Gmail host is accepted in either
// field.
TEST(GmailAccount, RecognisesGmailByMethodProviderDomainAndHost) {
  // A non-Gmail base account. auth_method and oauth keep their defaults, which the "plain account"
  // case shows are not taken as Gmail.
  auto other = [] {
    AccountConfig a;
    a.email = "me@example.org";
    a.imap_host = "imap.example.org";
    a.smtp_host = "smtp.example.org";
    return a;
  };
  struct Case {
    const char* what;
    void (*change)(AccountConfig&);
    bool expected;
  } cases[] = {
      {"plain account", [](AccountConfig&) {}, false},
      {"app-password method, other domain", [](AccountConfig& a) { a.auth_method = AuthMethod::GmailAppPassword; }, true},
      {"oauth provider gmail", [](AccountConfig& a) { a.oauth = OAuthMeta{OAuthProviderId::Gmail, "cid", {}}; }, true},
      {"oauth provider microsoft",
       [](AccountConfig& a) { a.oauth = OAuthMeta{OAuthProviderId::Microsoft, "cid", {}}; }, false},
      {"gmail address in capitals with blanks", [](AccountConfig& a) { a.email = "  Me@GMAIL.COM \t"; }, true},
      {"older gmail domain", [](AccountConfig& a) { a.email = "me@googlemail.com"; }, true},
      {"gmail address framed by no-break spaces",
       [](AccountConfig& a) { a.email = "\xC2\xA0me@gmail.com\xE3\x80\x80"; }, true},
      {"imap host framed by ideographic space", [](AccountConfig& a) { a.imap_host = "imap.gmail.com\xE3\x80\x80"; }, true},
      {"address ending in at sign", [](AccountConfig& a) { a.email = "gmail.com@"; }, false},
      {"bare gmail domain", [](AccountConfig& a) { a.email = "gmail.com"; }, true},
      {"subdomain of gmail", [](AccountConfig& a) { a.email = "me@mail.gmail.com"; }, false},
      {"imap host capitals two dots", [](AccountConfig& a) { a.imap_host = " IMAP.GMAIL.COM.. "; }, true},
      {"smtp field holds imap host", [](AccountConfig& a) { a.smtp_host = "imap.gmail.com"; }, true},
      {"alias smtp host", [](AccountConfig& a) { a.smtp_host = "smtp.googlemail.com"; }, true},
      {"empty hosts", [](AccountConfig& a) { a.imap_host = " "; a.smtp_host = "."; }, false},
  };
  for (const auto& c : cases) {
    AccountConfig a = other();
    c.change(a);
    EXPECT_EQ(is_gmail_account(a), c.expected) << c.what;
  }
}

class ConsentSnapshot : public ::testing::Test {
 protected:
  test::StoreFile store;
  AccountConfig account = app_password_account();
  // Consent rows are keyed by the account id, here g1 from app_password_account.
  void consent(const std::string& v) { store.put_setting("gmail_app_password_ai_consent:v2:g1", v); }
  void model(const std::string& v) { store.put_setting("modelConfig", v); }
  // Fails the test on a storage error and otherwise returns the lookup's optional. gtest evaluates
  // the streamed s.error() only when the expectation fails, so it is never read from a success.
  std::optional<AiConfig> snapshot() {
    auto s = gmail_ai_consent_snapshot(store.conn(), account);
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    return s ? *s : std::nullopt;
  }
};

// The consent row holds a fingerprint of the saved model configuration. The snapshot exists only
// while the two agree, and it returns that configuration.
TEST_F(ConsentSnapshot, HoldsWhileTheConsentEqualsTheSavedConfigurationsFingerprint) {
  EXPECT_FALSE(snapshot());  // no rows
  model(test::model_config_json("m1", "e1", R"(["B","A"])"));
  EXPECT_FALSE(snapshot());  // no consent
  consent(test::consent_json("m1", R"(["A","B"])"));
  auto s = snapshot();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->assistant.model_id, "m1");
  // The reviews come back as A then B, although the saved model row lists B first.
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

// Every malformed form answers success with no snapshot rather than an error. Only an unreadable
// table is a storage error, as the next test shows.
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
  // A model row that is a JSON array rather than an object also yields no snapshot, even though
  // the consent is well formed.
  model("[]");
  EXPECT_FALSE(snapshot());
}

TEST_F(ConsentSnapshot, NonAppPasswordAccountsAnswerNoneWithoutReading) {
  // Once the table is dropped, any read fails. The three ineligible accounts answering success
  // shows that the snapshot returns before touching the store. Disabled and password-method
  // accounts pass is_gmail_app_password_config above, so the snapshot must check those two itself.
  test::exec(store.conn(), "DROP TABLE ai_settings");
  // The unary plus turns each lambda into a plain function pointer, so the braced list has a
  // single element type.
  for (auto change : {+[](AccountConfig& a) { a.disabled = true; },
                      +[](AccountConfig& a) { a.auth_method = AuthMethod::Password; },
                      +[](AccountConfig& a) { a.oauth = OAuthMeta{OAuthProviderId::Gmail, "cid", {}}; }}) {
    AccountConfig a = app_password_account();
    change(a);
    auto s = gmail_ai_consent_snapshot(store.conn(), a);
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(*s);
  }
  // An eligible account needs the table: the read failure is a Storage error.
  auto s = gmail_ai_consent_snapshot(store.conn(), account);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), MailErrorKind::Storage);
}

// ---- the consent status command --------------------------------------------------------------

// The command runs on AppState's connection; the fixture writes through the same one.
struct StatusHarness : test::Harness {
  test::StoreFile file;
  std::shared_ptr<AppState> state;
  // Writer goes through AppState's store lock, the same connection the dispatched command reads,
  // so its rows are visible without a second connection.
  struct Writer {
    StatusHarness* h;
    void add_account(const AccountConfig& a) {
      auto [g, m] = h->state->store.lock();
      ASSERT_TRUE(vyr::store::upsert_account(*g, a).has_value());
    }
    void put_setting(const std::string& k, const std::string& v) {
      auto [g, m] = h->state->store.lock();
      ASSERT_TRUE(vyr::store::put_setting(*g, k, v).has_value());
    }
  } db{this};
  // The dispatcher inherited from test::Harness is given the state, so gmail_ai_consent_status can
  // reach AppState.
  StatusHarness() : state(std::make_shared<AppState>(file.take())) { dispatcher.manage(state); }
  vyr::store::Connection& conn() { return state->store.lock().guard.get(); }
};

// Six accounts are stored out of order, and only a, b and f are listed. c is disabled, d's SMTP
// port 25 fails the shape check, and e uses a plain password. granted is true wherever a consent
// row exists. active also needs that row to match the saved configuration, so f, which consented
// under m0 while m1 is saved, is granted but not active.
TEST(GmailConsentStatus, ListsEnabledWellFormedAppPasswordAccountsInOrder) {
  StatusHarness h;
  EXPECT_EQ(h.call("gmail_ai_consent_status").text, R"({"ok":true,"data":{"accounts":[]}})");

  h.db.add_account(test::gmail_app_password("b-granted", "b@gmail.com"));
  h.db.add_account(test::gmail_app_password("a-none", "a@gmail.com"));
  auto disabled = test::gmail_app_password("c-disabled", "c@gmail.com");
  disabled.disabled = true;
  h.db.add_account(disabled);
  auto malformed = test::gmail_app_password("d-bad-port", "d@gmail.com");
  malformed.smtp_port = 25;
  h.db.add_account(malformed);
  h.db.add_account(test::plain_account("e-password"));
  auto stale = test::gmail_app_password("f-stale", "f@gmail.com");
  h.db.add_account(stale);

  h.db.put_setting("modelConfig", test::model_config_json("m1", "e1"));
  h.db.put_setting("gmail_app_password_ai_consent:v2:b-granted", test::consent_json("m1"));
  h.db.put_setting("gmail_app_password_ai_consent:v2:f-stale", test::consent_json("m0"));
  // A consent row for the disabled account must not bring it into the list.
  h.db.put_setting("gmail_app_password_ai_consent:v2:c-disabled", test::consent_json("m1"));

  EXPECT_EQ(h.call("gmail_ai_consent_status").text,
            R"({"ok":true,"data":{"accounts":[)"
            R"({"accountId":"a-none","email":"a@gmail.com","granted":false,"active":false},)"
            R"({"accountId":"b-granted","email":"b@gmail.com","granted":true,"active":true},)"
            R"({"accountId":"f-stale","email":"f@gmail.com","granted":true,"active":false}]}})");
}

// Both a missing settings table and a missing accounts table answer with the same STORAGE code and
// the same fixed message, so the reply does not show which read failed.
TEST(GmailConsentStatus, StoreFailuresAnswerThroughTheMailErrorConversion) {
  StatusHarness h;
  h.db.add_account(test::gmail_app_password("g", "g@gmail.com"));
  test::exec(h.conn(), "DROP TABLE ai_settings");
  EXPECT_EQ(h.call("gmail_ai_consent_status").text,
            R"({"ok":false,"error":{"code":"STORAGE","message":"操作失败：请稍后重试。"}})");
  test::exec(h.conn(), "DROP TABLE accounts");
  EXPECT_EQ(h.call("gmail_ai_consent_status").text,
            R"({"ok":false,"error":{"code":"STORAGE","message":"操作失败：请稍后重试。"}})");
}

TEST(GmailConsentStatus, PoisonedStoreMutexAnswersInternal) {
  StatusHarness h;
  // The guard is destroyed while the exception unwinds. The expected INTERNAL answer shows that
  // the store lock remembers the failed holder and later calls do not read the store.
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
