// Account commands that answer without a mail server: argument checks, the Google-token lock,
// the opener, the Gmail OAuth refusal and the complete removal of an account's stored items.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/ai/google_token_lock.hpp"
#include "app/commands/account_purge.hpp"
#include "app/sync/oauth_tokens.hpp"
#include "libs/mail-core/storage/fts_search.hpp"
#include "tests/app/commands/fakes.hpp"

namespace vyr {
namespace {

using test::AccountHarness;
using test::parse;

// The exact answer every Gmail refusal gives, compared byte for byte, so any change to its code or
// message shows up in each test that uses it.
const std::string kGmailNo = R"({"ok":false,"error":{"code":"GMAIL_NOT_SUPPORTED","message":"当前版本暂不支持 Gmail，请使用其他邮箱。"}})";
// The one message shared by several unrelated refusals (INVALID_ARGUMENT, NOT_FOUND, INTERNAL), so
// the tests can check that these answers do not reveal which rule failed.
const std::string kFixedText = "操作失败：请稍后重试。";

// Builds the expected text with the same CommandResponse serialisation the commands use, so the
// expected strings follow the envelope's field order and escaping.
std::string failure(const std::string& code, const std::string& message) {
  return CommandResponse::failure(AppError{code, message}).to_json();
}

// ---- opener ----------------------------------------------------------------------------------

TEST(OpenExternal, AdmitsWebAndMailLinksAndHandsThemOverUnchanged) {
  AccountHarness s;
  s.start();
  // Scheme case is ignored, leading spaces are accepted, and an empty mailto and a non-ASCII host
  // and path are all admitted.
  const std::vector<std::string> admitted = {
      "https://example.org/a?b=c#d", "HTTPS://EXAMPLE.ORG/", "  mailto:someone@example.org", "http://x",
      "\xe3\x80\x80" "Http://x", "mailto:", "https://例え.jp/パス"};
  for (const auto& url : admitted) {
    auto o = s.h.call("open_external", json::write(json::Ordered{{"url", url}}));
    EXPECT_TRUE(o.resolved) << url;
    // An admitted link resolves the call with the JSON text "null", not a success envelope.
    EXPECT_EQ(o.text, "null") << url;
  }
  // Compared with the input list itself: leading spaces and upper-case schemes reach the opener as
  // received, neither trimmed nor lower-cased, one call per link in call order.
  EXPECT_EQ(s.app->opened, admitted);  // each exactly as received, one argument each
}

// The refusal names the link by its first 40 characters and, when it is longer, its length: a
// page may hand over a link of any size, and the text must stay short.
TEST(OpenExternal, RefusesOtherSchemesAndLineBreaksNamingTheLinkByItsHead) {
  AccountHarness s;
  s.start();
  // Refusals reject the call with plain text, this prefix followed by the shown head, not with a
  // JSON failure envelope.
  const std::string prefix = "open: 不支持的链接类型：";
  // 18 bytes of "javascript:alert('" plus 30 x make 48 ASCII bytes, and 40 two-byte é add 80, so
  // 128 bytes in all. Its first 40 characters are all ASCII: 18 plus 22 x.
  std::string long_script = "javascript:alert('" + std::string(30, 'x');
  for (int i = 0; i < 40; ++i) long_script += "é";
  struct Case {
    std::string url;
    std::string shown;
  };
  // Links of at most 40 characters appear whole, line breaks and the NUL byte included. 40 y is
  // exactly at the limit and gets no length suffix. 11 + 29 ASCII characters plus é make 41
  // characters and 42 bytes, so it is cut after 40. The data link is 6 + 10,485,760 = 10,485,766
  // bytes.
  std::vector<Case> cases = {
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {" JavaScript:alert(1)", " JavaScript:alert(1)"},
      {"ftp://example.org", "ftp://example.org"},
      {"", ""},
      {"https:/x", "https:/x"},
      {"https://x\r\nInjected: 1", "https://x\r\nInjected: 1"},
      {"https://x\ny", "https://x\ny"},
      {std::string("https://x\0y", 11), std::string("https://x\0y", 11)},
      {long_script, long_script.substr(0, 40) + "… (128 bytes)"},  // 18 + 30 ASCII and 40 é
      {std::string(40, 'y'), std::string(40, 'y')},
      {"javascript:" + std::string(29, 'x') + "é", "javascript:" + std::string(29, 'x') + "… (42 bytes)"},
      {"data:," + std::string(10 << 20, 'z'), "data:," + std::string(34, 'z') + "… (10485766 bytes)"},
  };
  for (const auto& c : cases) {
    auto o = s.h.call("open_external", json::write(json::Ordered{{"url", c.url}}));
    // Only the first 60 bytes go into the failure note, because one case is ten megabytes long.
    EXPECT_FALSE(o.resolved) << c.url.substr(0, 60);
    EXPECT_EQ(o.text, prefix + c.shown) << c.url.substr(0, 60);
  }
  // No refused link reached the opener, the empty one included.
  EXPECT_TRUE(s.app->opened.empty());
}

TEST(OpenExternal, OpenerFailureFailsTheCallWithItsText) {
  AccountHarness s;
  s.start();
  // The fake opener's failure text becomes the rejection text unchanged, with no prefix.
  s.app->open_answer = std::unexpected(std::string("no handler for https"));
  auto o = s.h.call("open_external", R"({"url":"https://example.org"})");
  EXPECT_FALSE(o.resolved);
  EXPECT_EQ(o.text, "no handler for https");
  // A wrongly typed argument is rejected while the arguments are decoded, before the handler runs;
  // the message names the key, the command and the type it found.
  auto wrong = s.h.call("open_external", R"({"url":5})");
  EXPECT_FALSE(wrong.resolved);
  EXPECT_EQ(wrong.text, "invalid args `url` for command `open_external`: invalid type: integer `5`, expected a string");
}

// ---- Gmail OAuth sign-in ---------------------------------------------------------------------

TEST(OauthGmailLogin, AlwaysRefusesAndChangesNothing) {
  AccountHarness s;
  s.file.add_account(test::plain_account("p1"));
  s.start();
  // An empty object, explicit nulls and partial fields all get the same refusal, so the command
  // never looks at their values.
  for (std::string payload : {"{}", R"({"clientId":"abc.apps.example","useProxy":true})",
                              R"({"clientId":null,"useProxy":null})", R"({"useProxy":false})"}) {
    EXPECT_EQ(s.h.call("oauth_gmail_login", payload).text, kGmailNo) << payload;
  }
  // A wrongly typed field is still rejected by argument decoding, not answered with the Gmail
  // refusal.
  auto wrong = s.h.call("oauth_gmail_login", R"({"useProxy":"yes"})");
  EXPECT_FALSE(wrong.resolved);
  // The existing account and the store revision stay untouched.
  EXPECT_EQ(s.accounts().size(), 1u);
  EXPECT_EQ(s.revision(), 0u);
}

// ---- checks before anything is contacted or stored -------------------------------------------

TEST(AccountInput, RefusedBeforeAnyConnectionAndNothingStored) {
  auto gmail_plain = test::plain_account("g1");
  gmail_plain.email = "someone@gmail.com";
  auto gmail_app = test::gmail_app_password("g2", "someone@gmail.com");
  // Port 465 with SSL makes the app-password account valid in every other respect, so only the
  // password format can be at fault.
  gmail_app.smtp_port = 465;
  gmail_app.smtp_tls = TlsMode::Ssl;
  auto no_email = test::plain_account("p1");
  no_email.email = "";
  auto crlf_host = test::plain_account("p1");
  crlf_host.imap_host = "imap.example.org\r\nA1 LOGOUT";
  auto lf_email = test::plain_account("p1");
  lf_email.email = "user@example.org\nRCPT TO:<x@y>";
  auto no_id = test::plain_account("");
  auto direct = test::plain_account("p1");
  // The direct Gmail route set on an ordinary account, which is refused on its own.
  direct.smtp_route = SmtpRoute::GmailDirect;

  struct Case {
    const char* name;
    AccountConfig cfg;
    std::string password;
    std::string expected;
    // Only refusals caused by the configuration apply here, because the account_update payload
    // carries no password.
    bool update_too;  // account_update gives the same answer
  };
  const std::string empty_fields = failure("INVALID_ARGUMENT", "邮箱/主机不能为空");
  const std::string bad_chars = failure("INVALID_ARGUMENT", "邮箱/主机包含非法字符");
  const std::string app_format =
      failure("GMAIL_APP_PASSWORD_FORMAT", app_error_from_mail(MailError::GmailAppPasswordFormat()).message);
  // The "empty email" case has an empty password too and still gets the empty-fields answer, so
  // the field check runs before the password check. "abcdabcdabcdabc" is 15 letters, one short of
  // an app password.
  std::vector<Case> cases = {
      {"gmail with plain password", gmail_plain, "pw", kGmailNo, true},
      {"direct gmail route", direct, "pw",
       failure("INVALID_ARGUMENT", "Direct Gmail SMTP requires a Gmail app-password account"), true},
      {"app password of 15 letters", gmail_app, "abcdabcdabcdabc", app_format, false},
      {"app password empty", gmail_app, "", app_format, false},
      {"empty email before empty password", no_email, "", empty_fields, false},
      {"line break in host", crlf_host, "pw", bad_chars, true},
      {"line break in email", lf_email, "pw", bad_chars, true},
      {"empty id", no_id, "pw", failure("INVALID_ARGUMENT", "id 不能为空"), true},
      {"empty password", test::plain_account("p1"), "", failure("INVALID_ARGUMENT", "密码/授权码不能为空"), false},
  };
  for (const auto& c : cases) {
    AccountHarness s;
    s.start();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(s.h.call("account_add", test::cfg_payload(c.cfg, c.password)).text, c.expected) << c.name;
    // These refusals write nothing to stderr. Compare account_add of an existing Gmail id further
    // down, which logs its code.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;  // these refusals log nothing
    if (c.update_too) {
      EXPECT_EQ(s.h.call("account_update", R"({"cfg":)" + json::write(serialize_account_config(c.cfg)) + "}").text,
                c.expected)
          << c.name;
    }
    // The connection tests refuse the same configurations (an empty password is theirs to try).
    if (c.expected != failure("INVALID_ARGUMENT", "密码/授权码不能为空") && c.expected != empty_fields &&
        c.expected != failure("INVALID_ARGUMENT", "id 不能为空")) {
      // Both connection-test commands give the same refusals as account_add, except for the three
      // excluded cases, which they answer differently.
      EXPECT_EQ(s.h.call("account_check", test::cfg_payload(c.cfg, c.password)).text, c.expected) << c.name;
      EXPECT_EQ(s.h.call("test_account", test::cfg_payload(c.cfg, c.password)).text, c.expected) << c.name;
    }
    // Nothing was stored for any case: no account, no vault entry and no revision bump.
    EXPECT_TRUE(s.accounts().empty()) << c.name;
    // An empty id has no vault key to look up.
    if (!c.cfg.id.empty()) {
      EXPECT_FALSE(test::vault_get(c.cfg.id).has_value()) << c.name;
    }
    EXPECT_EQ(s.revision(), 0u) << c.name;
  }
}

TEST(AccountInput, WrongArgumentTypesAreRejectedByTheDispatcher) {
  AccountHarness s;
  s.start();
  struct Case {
    const char* command;
    const char* payload;
    const char* key;
  };
  // Covers a wrong scalar type, a missing key, an object lacking its fields and an array where a
  // string is expected.
  for (const auto& c : std::vector<Case>{{"account_delete", R"({"id":5})", "id"},
                                         {"account_delete", R"({})", "id"},
                                         {"account_reauthenticate", R"({"id":"a","password":false})", "password"},
                                         {"account_add", R"({"cfg":"x","password":"p"})", "cfg"},
                                         {"account_check", R"({"cfg":{},"password":"p"})", "cfg"},
                                         {"sync_account", R"({"accountId":["a"]})", "accountId"}}) {
    auto o = s.h.call(c.command, c.payload);
    EXPECT_FALSE(o.resolved) << c.command << " " << c.payload;
    // Only the prefix is compared, because the detail after it depends on the case.
    EXPECT_TRUE(o.text.starts_with(std::string("invalid args `") + c.key + "` for command `" + c.command + "`"))
        << o.text;
  }
  EXPECT_EQ(s.revision(), 0u);
}

TEST(AccountAdd, AddOfAnExistingGmailIdIsRefusedWithTheFixedText) {
  AccountHarness s;
  auto gmail = test::gmail_app_password("g1", "someone@gmail.com");
  gmail.smtp_port = 465;
  gmail.smtp_tls = TlsMode::Ssl;
  s.file.add_account(gmail);
  s.start();
  ::testing::internal::CaptureStderr();
  auto r = s.h.call("account_add", test::cfg_payload(gmail, "abcd efgh ijkl mnop"));
  // Only the command and the error code are logged, not the message or the password.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[account_add] INVALID_ARGUMENT\n");
  EXPECT_EQ(r.text, CommandResponse::failure(AppError{"INVALID_ARGUMENT", kFixedText}).to_json());
  // The refused add wrote no password to the vault, even though the account row already existed.
  EXPECT_FALSE(test::vault_get("g1").has_value());
  EXPECT_EQ(s.revision(), 0u);
}

// ---- re-authentication without a server ------------------------------------------------------

TEST(AccountReauthenticate, StoredConfigurationDecidesBeforeAnyLogin) {
  auto oauth_other = test::plain_account("o1");
  oauth_other.auth_method = AuthMethod::OAuth2;
  oauth_other.email = "user@outlook.example";
  auto oauth_gmail = oauth_other;
  oauth_gmail.oauth = OAuthMeta{OAuthProviderId::Gmail, "client-1", {}};
  oauth_gmail.id = "o2";
  oauth_gmail.email = "someone@gmail.com";
  oauth_gmail.imap_host = "imap.gmail.com";
  auto gmail_plain = test::plain_account("g1");
  gmail_plain.email = "someone@gmail.com";
  auto gmail_app = test::gmail_app_password("g2", "someone@gmail.com");
  gmail_app.smtp_port = 465;
  gmail_app.smtp_tls = TlsMode::Ssl;

  AccountHarness s;
  for (const auto& a : {oauth_other, oauth_gmail, gmail_plain, gmail_app}) s.file.add_account(a);
  s.start();
  test::vault_set("g2", "old-app-password");
  // The answer for an empty password, and for one of 65,537 bytes, which is over the limit.
  const std::string invalid = failure("INVALID_ARGUMENT", kFixedText);
  struct Case {
    std::string id, password, expected;
  };
  // The stored account decides: an OAuth account of another provider needs re-authorisation, a
  // Gmail OAuth account and a plain Gmail account are refused outright, and a 15-letter app
  // password in groups of four fails the format check. Together with the 65,536-byte case in the
  // next test, this puts the length limit at 65,536 bytes.
  std::vector<Case> cases = {
      {"o1", "pw", failure("NEEDS_REAUTH", app_error_from_mail(MailError::NeedsReauth()).message)},
      {"o2", "pw", kGmailNo},
      {"g1", "pw", kGmailNo},
      {"g2", "abcd abcd abcd abc", failure("GMAIL_APP_PASSWORD_FORMAT",
                                           app_error_from_mail(MailError::GmailAppPasswordFormat()).message)},
      {"missing", "pw", failure("NOT_FOUND", kFixedText)},
      {"g2", "", invalid},
      {"g2", std::string(65'537, 'p'), invalid},
  };
  for (const auto& c : cases) {
    auto payload = json::write(json::Ordered{{"id", c.id}, {"password", c.password}});
    EXPECT_EQ(s.h.call("account_reauthenticate", payload).text, c.expected) << c.id << " " << c.password.size();
  }
  // No case overwrote the stored app password.
  EXPECT_EQ(test::vault_get("g2"), "old-app-password");
  EXPECT_EQ(s.revision(), 0u);
}

// ---- the Google-token lock ---------------------------------------------------------------------

TEST(GoogleTokenLock, WaitersAreServedInOrderAndTheLockPassesDirectly) {
  AsyncMutex m;
  // The lock is taken first, so all five coroutines must queue behind it.
  auto held = m.try_lock();
  ASSERT_TRUE(held.has_value());
  std::mutex order_mutex;
  std::vector<int> order;
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    Runtime::shared().spawn([&, i]() -> asio::awaitable<void> {
      auto g = co_await m.lock();
      {
        std::lock_guard l(order_mutex);
        order.push_back(i);
      }
      ++done;
    });
    // Each waiter queues before the next is started.
    for (int k = 0; k < 200 && m.waiting() != static_cast<std::size_t>(i + 1); ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // While the lock is held, try_lock fails.
  EXPECT_FALSE(m.try_lock().has_value());
  // Releasing hands the lock straight to the first waiter; the waiters' guards release it in turn.
  held->release();
  for (int k = 0; k < 500 && done < 5; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Each waiter got the lock in the order it queued.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  // Once the last guard is released, nothing holds the lock.
  EXPECT_FALSE(m.locked());
}

TEST(GoogleTokenLock, AccountChangesWaitForTheHolderButArgumentChecksDoNot) {
  AccountHarness s;
  s.file.add_account(test::plain_account("p1"));
  s.start();
  // Holding the process-wide lock from the test thread blocks every command that needs it.
  auto held = google_token_lock().try_lock();
  ASSERT_TRUE(held.has_value());

  // Refused arguments answer at once, while the lock is held.
  EXPECT_EQ(s.h.call("account_reauthenticate", R"({"id":"p1","password":""})").text,
            failure("INVALID_ARGUMENT", kFixedText));
  // An empty id for removal is refused at once too, without the lock.
  EXPECT_EQ(s.h.call("account_delete", R"({"id":""})").text, failure("INVALID_ARGUMENT", "id 不能为空"));

  // A removal and a re-authentication with a 65,536-byte password wait.
  test::Answer removal, reauth;
  s.h.dispatcher.invoke_handler("account_delete", {InvokePayload::Kind::Json, R"({"id":"p1"})"}, removal.resolver());
  // 65,536 bytes is still within the limit, so this call gets past the argument check and has to
  // wait for the lock.
  s.h.dispatcher.invoke_handler(
      "account_reauthenticate",
      {InvokePayload::Kind::Json, json::write(json::Ordered{{"id", "nobody"}, {"password", std::string(65'536, 'p')}})},
      reauth.resolver());
  s.h.tasks.run_all();
  // The 200 ms wait shows the removal is blocked. The second wait can be short, because that time
  // has already passed.
  EXPECT_FALSE(removal.wait(std::chrono::milliseconds(200)));
  EXPECT_FALSE(reauth.wait(std::chrono::milliseconds(10)));
  EXPECT_EQ(s.accounts().size(), 1u);

  // After the release, both queued commands run to their end.
  held->release();
  ASSERT_TRUE(removal.wait());
  ASSERT_TRUE(reauth.wait());
  EXPECT_EQ(removal.outcome.text, R"({"ok":true,"data":true})");
  // With the lock it then finds no account "nobody".
  EXPECT_EQ(reauth.outcome.text, failure("NOT_FOUND", kFixedText));
  EXPECT_TRUE(s.accounts().empty());
  // Only the removal bumped the revision.
  EXPECT_EQ(s.revision(), 1u);
}

// ---- removal ---------------------------------------------------------------------------------

// Rows of every kind the store keeps for an account. Everything of account `id` carries `tag` in
// a text column, so a scan of all tables can tell whether anything of it is left.
void add_everything(store::Connection& c, const std::string& id, const std::string& tag) {
  // Every row below reaches the account either through account_id, through the message m, or
  // through the folder f.
  const std::string m = "msg-" + tag;
  const std::string f = id + ":INBOX";
  // Built by string concatenation; the ids and tags passed in are the test's own literals. The
  // second ai_events row is linked to the account only through the commitment's derived_event_id.
  test::exec(c, "INSERT INTO folders (id, account_id, name, path, uid_validity) VALUES ('" + f + "', '" + id +
                    "', 'INBOX', 'INBOX', 7);"
                    "INSERT INTO messages (id, account_id, folder_id, uid, subject) VALUES ('" + m + "', '" + id +
                    "', '" + f + "', 1, '" + tag + "');"
                    "INSERT INTO message_bodies (message_pk, text_body) VALUES ('" + m + "', '" + tag + "');"
                    "INSERT INTO attachments (id, message_pk, filename, mime) VALUES ('att-" + tag + "', '" + m +
                    "', 'a.txt', 'text/plain');"
                    "INSERT INTO message_labels (message_pk, label) VALUES ('" + m + "', 'work');"
                    "INSERT INTO label_corrections (message_pk, from_addr, new_label) VALUES ('" + m + "', 'a@b', 'x');"
                    "INSERT INTO unsubscribe_headers (message_pk, mailto) VALUES ('" + m + "', 'u@x');"
                    "INSERT INTO ai_vectors (message_pk, model, vec) VALUES ('" + m + "', 'e1', x'00');"
                    "INSERT INTO confirmed_message_moves VALUES ('" + m + "', 7, 1);"
                    "INSERT INTO local_drafts (id, account_id, subject) VALUES ('draft-" + tag + "', '" + id + "', '" + tag + "');"
                    "INSERT INTO outgoing_attachments VALUES ('out-" + tag + "', '" + id + "', 'f', 'text/plain', x'00');"
                    "INSERT INTO sent_archives VALUES ('sent-" + tag + "', '" + id + "', 'raw', '', 'pending', 1);"
                    "INSERT INTO sent_archive_bodies VALUES ('sent-" + tag + "', 'message of " + tag + "');"
                    "INSERT INTO pending_ops (id, account_id, kind, uid, folder_id, payload) VALUES ('op-" + tag + "', '" +
                    id + "', 'set_flags_v1', 1, '" + f + "', '" + tag + "');"
                    "INSERT INTO label_rules (id, account_id, match_kind, match_value, label) VALUES ('rule-" + tag +
                    "', '" + id + "', 'from', 'x@y', '" + tag + "');"
                    "INSERT INTO ai_events (id, title, start_at, source_message) VALUES ('ev-" + tag + "', '" + tag +
                    "', 1, '" + m + "');"
                    "INSERT INTO ai_events (id, title, start_at, source) VALUES ('ev-derived-" + tag + "', '" + tag +
                    "', 1, 'user');"
                    "INSERT INTO ai_commitments (id, message_id, what, derived_event_id) VALUES ('c-" + tag + "', '" + m +
                    "', '" + tag + "', 'ev-derived-" + tag + "');");
  // Indexes the message under tag + "word", so a search can tell whether the full-text index kept
  // anything of the account.
  ASSERT_TRUE(store::index_message_fts(c, m, tag + "word", "a@b", "c@d", "body", "").has_value());
  // Settings keyed by account id, including new-mail cursors for the folder "Old", which has no
  // folders row.
  for (const std::string& key : {"google_agent_grant:" + id, "gmail_app_password_ai_consent:v2:" + id,
                                 "mail-notify:v1:imap:" + id + ":INBOX:7", "mail-notify:v1:imap:" + id + ":Old:3"})
    ASSERT_TRUE(store::put_setting(c, key, tag).has_value());
}

// Every row of every ordinary table, as text, for the scan.
std::vector<std::string> all_rows(store::Connection& c) {
  // Skips SQLite's own tables and every table starting with fts except fts_index, so a tag is
  // looked for in ordinary rows and in the index table.
  auto tables = store::query_all<std::string>(
      c, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' AND (name NOT LIKE 'fts%' OR name='fts_index')",
      {}, [](const store::Row& r) { return r.text(0); });
  std::vector<std::string> rows;
  for (const auto& t : *tables) {
    auto st = store::Statement::prepare(c, "SELECT * FROM \"" + t + "\"");
    EXPECT_TRUE(st.has_value()) << t;
    while (*st->step()) {
      std::string line = t + ":";
      auto row = st->row();
      for (int i = 0; i < row.column_count(); ++i) {
        // A NULL cell, or one that cannot be read as text, becomes an empty string, so every row
        // still yields a line.
        auto v = row.opt_text(i);
        // The cells are joined into one line, so a tag in any column is found by a substring
        // search.
        line += "|" + (v && *v ? **v : std::string());
      }
      rows.push_back(line);
    }
  }
  return rows;
}

// Counts the rows that contain the tag anywhere.
std::size_t count_with(const std::vector<std::string>& rows, const std::string& tag) {
  return static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), [&](const std::string& r) {
    return r.find(tag) != std::string::npos;
  }));
}

TEST(AccountDelete, LeavesNothingOfTheAccountAndNothingElseGoes) {
  AccountHarness s;
  // "d1" is removed; "d10" and "d1:x" share its prefix and keep everything.
  for (const char* id : {"d1", "d10", "d1:x"}) s.file.add_account(test::plain_account(id));
  add_everything(s.file.conn(), "d1", "zapped");
  add_everything(s.file.conn(), "d10", "keepone");
  add_everything(s.file.conn(), "d1:x", "keeptwo");
  test::exec(s.file.conn(),
             "INSERT INTO label_rules (id, account_id, match_kind, match_value, label) VALUES ('global', '', 'from', 'g@h', 'keepglobal');"
             "INSERT INTO ai_events (id, title, start_at) VALUES ('ev-own', 'keepglobal', 5);");
  auto before = all_rows(s.file.conn());
  // More than 15 tagged rows show that the insert reached many tables before the removal is
  // tested.
  ASSERT_GT(count_with(before, "zapped"), 15u);
  s.start();
  for (const char* key : {"d1", "google-agent:d1", "d10", "google-agent:d10"}) test::vault_set(key, "secret");
  std::vector<std::string> forgotten;
  std::mutex fm;
  // Replaces the step that forgets stored secrets with one that records each key it is given.
  commands::install_account_command_services(test::with_forget([&](AppState&, std::string_view key) -> MailResult<void> {
    std::lock_guard l(fm);
    forgotten.emplace_back(key);
    return {};
  }));

  EXPECT_EQ(s.h.call("account_delete", R"({"id":"d1"})").text, R"({"ok":true,"data":true})");
  // Restores the default services, so later tests do not see this recorder.
  commands::install_account_command_services({});

  EXPECT_EQ(s.revision(), 1u);
  // The agent key is forgotten before the account's own key, and d10's keys are not touched.
  EXPECT_EQ(forgotten, (std::vector<std::string>{"google-agent:d1", "d1"}));
  EXPECT_FALSE(test::vault_get("d1").has_value());
  EXPECT_FALSE(test::vault_get("google-agent:d1").has_value());
  EXPECT_EQ(test::vault_get("d10"), "secret");
  EXPECT_EQ(test::vault_get("google-agent:d10"), "secret");

  // The same connection the commands use, taken under its lock.
  auto [conn, marked] = s.state->store.lock();
  auto after = all_rows(*conn);
  for (const auto& row : after) EXPECT_EQ(row.find("zapped"), std::string::npos) << row;
  for (const auto& row : after) {  // d1's new-mail cursors, also of a folder no longer listed
    EXPECT_EQ(row.find("imap:d1:INBOX"), std::string::npos) << row;
    EXPECT_EQ(row.find("imap:d1:Old"), std::string::npos) << row;
  }
  for (const char* tag : {"keepone", "keeptwo", "keepglobal"}) EXPECT_EQ(count_with(after, tag), count_with(before, tag)) << tag;
  // d1:x's two cursor keys survive; the checks above do not match them, because "imap:d1:x:INBOX"
  // does not contain "imap:d1:INBOX".
  EXPECT_EQ(count_with(after, "mail-notify:v1:imap:d1:x:"), 2u);
  // The removed account's indexed word is gone from the search, while d10's is still found.
  auto hits = store::fts_search(*conn, "zappedword", 10);
  ASSERT_TRUE(hits.has_value());
  EXPECT_TRUE(hits->empty());
  EXPECT_EQ(store::fts_search(*conn, "keeponeword", 10)->size(), 1u);
}

TEST(AccountDelete, AbsentAccountSucceedsAndAFailedStepKeepsTheRow) {
  AccountHarness s;
  s.file.add_account(test::plain_account("p1"));
  s.start();
  // Removing an id that never existed still succeeds and bumps the revision.
  EXPECT_EQ(s.h.call("account_delete", R"({"id":"never-existed"})").text, R"({"ok":true,"data":true})");
  EXPECT_EQ(s.revision(), 1u);

  // A token cache whose lock is marked stops the removal; the account stays listed.
  commands::install_account_command_services(test::with_forget(
      [](AppState&, std::string_view) -> MailResult<void> {
        return std::unexpected(MailError::Internal("token lock"));
      }));
  // A failing forget step gives INTERNAL with the shared text; the account stays and the revision
  // does not move.
  EXPECT_EQ(s.h.call("account_delete", R"({"id":"p1"})").text, failure("INTERNAL", kFixedText));
  commands::install_account_command_services({});
  EXPECT_EQ(s.accounts().size(), 1u);
  EXPECT_EQ(s.revision(), 1u);

  // Without a usable vault the store row stays too.
  std::string home = std::getenv("HOME");
  ::setenv("HOME", "relative/home", 1);
  // With a relative HOME the removal fails with STORAGE and keeps the row. HOME is restored right
  // after the call, before the checks.
  auto r = s.h.call("account_delete", R"({"id":"p1"})");
  ::setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(parse(r)["error"]["code"], "STORAGE");
  EXPECT_EQ(s.accounts().size(), 1u);
  EXPECT_EQ(s.revision(), 1u);
}

TEST(AccountDelete, ClearsTheApplicationTokenCacheOfTheAccountOnly) {
  AccountHarness s;
  s.file.add_account(test::plain_account("t1"));
  s.start();
  // Gives the state a token cache, so the default services have one to clear.
  s.state->oauth_token_cache = std::make_shared<OAuthTokenCache>();
  {
    auto [tokens, marked] = s.state->oauth_token_cache->tokens().lock();
    // Keys of t10 share t1's prefix and must survive.
    for (const char* key : {"t1", "google-agent:t1", "t10", "google-agent:t10"}) (*tokens)[key] = CachedToken{"tok", 99};
  }
  // The default services, so the removal clears the real cache rather than a recorder.
  commands::install_account_command_services(commands::default_account_command_services());
  EXPECT_EQ(s.h.call("account_delete", R"({"id":"t1"})").text, R"({"ok":true,"data":true})");
  {
    auto [tokens, marked] = s.state->oauth_token_cache->tokens().lock();
    EXPECT_FALSE(tokens->contains("t1"));
    EXPECT_FALSE(tokens->contains("google-agent:t1"));
    // Only the two t10 entries remain.
    EXPECT_EQ(tokens->size(), 2u);
  }
  // A cache whose lock a failed holder marked stops the removal with the fixed text.
  {
    auto [conn, marked] = s.state->store.lock();
    // t2 is written straight to the store, with no vault entry and no cache entry.
    ASSERT_TRUE(store::upsert_account(*conn, test::plain_account("t2")).has_value());
  }
  try {
    // Throwing while the guard is held marks the cache's lock as left by a failed holder.
    auto [tokens, marked] = s.state->oauth_token_cache->tokens().lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // The marked lock stops the removal with INTERNAL and the shared text.
  EXPECT_EQ(s.h.call("account_delete", R"({"id":"t2"})").text, failure("INTERNAL", kFixedText));
  commands::install_account_command_services({});
  // t2 is still listed (t1 is already gone), and the failed removal did not bump the revision.
  EXPECT_EQ(s.accounts().size(), 1u);
  EXPECT_EQ(s.revision(), 1u);
}

TEST(AccountPurge, EmptyIdIsRefusedSoGlobalRulesSurvive) {
  test::StoreFile f;
  test::exec(f.conn(), "INSERT INTO label_rules (id, account_id, match_kind, match_value, label) VALUES ('g', '', 'from', 'x', 'y');");
  // An empty id would match the global rules, whose account_id is empty, so the purge refuses it
  // and the count stays 1.
  EXPECT_FALSE(commands::purge_account_rows(f.conn(), "").has_value());
  EXPECT_EQ(*store::query_one<std::int64_t>(f.conn(), "SELECT COUNT(*) FROM label_rules", {},
                                            [](const store::Row& r) { return r.i64(0); }),
            1);
}

// ---- on-demand sync without a server ---------------------------------------------------------

TEST(SyncAccount, UnknownAccountAnswersTheSyncErrorAndRecordsNoActivity) {
  AccountHarness s;
  s.start();
  std::atomic<int> activities{0};
  commands::install_account_command_services(test::with_activity(
      [&](AppState&, std::string_view, std::string_view, std::string_view) { ++activities; }));
  auto r = parse(s.h.call("sync_account", R"({"accountId":"nobody"})"));
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_EQ(r["error"]["code"], "NOT_FOUND");
  // An empty id fails the argument check, while an unknown id is NOT_FOUND.
  auto empty = parse(s.h.call("sync_account", R"({"accountId":""})"));
  EXPECT_EQ(empty["error"]["code"], "INVALID_ARGUMENT");
  commands::install_account_command_services({});
  // Neither refusal recorded an activity.
  EXPECT_EQ(activities.load(), 0);
  std::lock_guard l(s.app->mutex);
  ASSERT_FALSE(s.app->events.empty());
  EXPECT_EQ(s.app->events.front().first, "sync://state");
}

// Registers the vault's home environment for every test of this binary; gtest takes ownership of
// it, and the pointer is kept only so that registration runs during static initialisation.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new test::VaultHome);

}  // namespace
}  // namespace vyr

