// Account commands against real peers on 127.0.0.1: Dovecot for IMAP, the aiosmtpd server for
// SMTP, and a scripted SMTP peer for a refused NOOP and a server that never greets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "libs/mail-core/network/proxy.hpp"
#include "libs/mail-imap/pool.hpp"
#include "tests/app/commands/fakes.hpp"
#include "tests/support/dovecot_server.hpp"
#include "tests/support/net/loopback.hpp"
#include "tests/support/smtp/smtp_harness.hpp"

namespace vyr {
namespace {

using test::AccountHarness;
using test::parse;
using vyr::testing::dovecot;
using vyr::testing::password_of;
using vyr::testing::SmtpServers;


// The user texts of the codes these tests meet.
AppError app_error_of(const std::string& code) {
  // The map is built once and looked up with at(), which throws std::out_of_range for a code that
  // is not listed, so a test that meets an unlisted code fails instead of comparing against an
  // empty text.
  static const std::map<std::string, std::string> texts = {
      {"AUTH_FAILED", "登录失败：请检查密码/授权码，或确认已开启 IMAP/SMTP 服务。"},
      {"HOST_UNREACHABLE", "无法连接服务器：请检查主机名与网络。"},
      {"TIMEOUT", "连接超时：请稍后重试。"},
      {"NETWORK", "网络错误：请检查网络连接。"},
  };
  // The code and its text brace-initialise an AppError, the same pair the commands put in their
  // failure responses.
  return {code, texts.at(code)};
}

// The full JSON text of a failure response, so tests can compare a command's whole reply as a
// string.
std::string failure(const std::string& code) { return CommandResponse::failure(app_error_of(code)).to_json(); }

// Ports and process state for the peers, shared by every test through peers(); a zero port means
// that peer was never set up.
struct Peers {
  std::uint16_t imaps = 0;
  std::uint16_t smtps = 0;  // aiosmtpd, implicit TLS
  // The three ports of the one scripted SMTP helper: a server that accepts, one that refuses NOOP,
  // and one that never greets.
  std::uint16_t scripted_accept = 0, scripted_noop_fail = 0, scripted_silent = 0;
  // Folder the scripted helper writes into; scripted_connections() reads its "connections" file
  // from here.
  std::string scripted_log;
  // Owns the scripted helper process; it stays null when the SMTP servers are not ready, and SetUp
  // skips on that.
  std::unique_ptr<vyr::testing::HelperProcess> scripted;
};

// The peers are set up by the first call only, through a static local whose initialiser runs once;
// the object is never deleted, so the helper process stays up for every later test.
Peers& peers() {
  static Peers* p = [] {
    auto* out = new Peers();
    const auto& d = dovecot();
    out->imaps = d.full.imaps;
    SmtpServers::ensure();
    // Without the SMTP servers, the returned Peers keeps smtps at zero and scripted null, and each
    // test skips in SetUp.
    if (!SmtpServers::ready()) return out;
    out->smtps = SmtpServers::port("tls");
    // The aiosmtpd CA file sits in the folder that also holds the server certificate and key
    // passed to the scripted helper below.
    const std::string ca = SmtpServers::info["ca"].get<std::string>();
    const std::string folder = std::filesystem::path(ca).parent_path().string();
    // Both peers' test CAs in one trust file.
    const std::string bundle = folder + "/both-cas.pem";
    {
      // The inner block closes the stream, so the bundle is fully written before SSL_CERT_FILE
      // points at it.
      std::ofstream outf(bundle);
      for (const std::string& f : {d.ca_file, ca}) {
        std::ifstream in(f);
        // A newline after each file keeps the last PEM block of one file apart from the first
        // block of the next.
        outf << in.rdbuf() << "\n";
      }
    }
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    out->scripted_log = folder + "/scripted";
    std::filesystem::create_directories(out->scripted_log);
    // The helper gets the SMTP server's certificate and key for its TLS peers and the log folder
    // for its connection records.
    out->scripted = std::make_unique<vyr::testing::HelperProcess>(
        std::vector<std::string>{"/usr/bin/python3", VYR_SOURCE_DIR "/tests/support/scripted_smtp.py",
                                 folder + "/server.pem", folder + "/server.key", out->scripted_log});
    // port() is the accepting server's port, and extra() carries the other two ports as
    // whitespace-separated numbers, read in the order noop-fail, then silent.
    std::istringstream ports(out->scripted->extra());
    out->scripted_accept = out->scripted->port();
    ports >> out->scripted_noop_fail >> out->scripted_silent;
    return out;
  }();
  return *p;
}

// Counts the lines of the connection log; a missing file reads as zero, because the first getline
// fails at once.
std::size_t scripted_connections() {
  std::ifstream in(peers().scripted_log + "/connections");
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// An account of a Dovecot user, sending through the aiosmtpd server.
AccountConfig account(const std::string& id, const std::string& user) {
  // Both sides use implicit TLS, with IMAP on the Dovecot port and SMTP on the aiosmtpd port;
  // tests change single fields to point a side at another peer.
  AccountConfig a;
  a.id = id;
  a.display_name = "Test " + user;
  a.email = user;
  a.imap_host = "127.0.0.1";
  a.imap_port = peers().imaps;
  a.imap_tls = TlsMode::Ssl;
  a.smtp_host = "localhost";
  a.smtp_port = peers().smtps;
  a.smtp_tls = TlsMode::Ssl;
  return a;
}

// One refusing port for the whole run, created on first use; accounts pointed at it fail with
// HOST_UNREACHABLE.
std::uint16_t closed_port() {
  // Held until the process ends.
  static const testing::RefusingPort refusing;
  return refusing.port();
}

class AccountServers : public ::testing::Test {
 protected:
  // SmtpServers::ready() is checked first, and only when it is true does peers() run, starting the
  // scripted helper on the first test.
  void SetUp() override {
    if (!SmtpServers::ready() || !peers().scripted) GTEST_SKIP() << "test servers unavailable";
  }
};

// The whole reply text that a command returns on a failed login.
std::string auth_failed() { return failure("AUTH_FAILED"); }
// The per-side error object account_check reports, written and read back so it is a json::Value
// comparable with a parsed reply.
json::Value side(const std::string& code) {
  auto e = app_error_of(code);
  return *json::read(json::write(json::Ordered{{"code", e.code}, {"message", e.message}}));
}

// ---- account_add -----------------------------------------------------------------------------

TEST_F(AccountServers, AddStoresRowAndSecretKeepsTheSessionAndDeleteTakesThemAgain) {
  // start() comes after any rows are put in s.file; here the store begins empty.
  AccountHarness s;
  s.start();
  auto cfg = account("acc-add", "user21");
  // The payload carries the configuration and the password; success echoes the serialized
  // configuration.
  auto r = s.h.call("account_add", test::cfg_payload(cfg, password_of("user21")));
  EXPECT_EQ(r.text, CommandResponse::success(serialize_account_config(cfg)).to_json());
  ASSERT_EQ(s.accounts().size(), 1u);
  EXPECT_EQ(serialize_account_config(s.accounts()[0]), serialize_account_config(cfg));
  EXPECT_EQ(test::vault_get("acc-add"), password_of("user21"));
  // The revision counts stored changes: one per add, re-add or delete here, and none on any
  // failure in the next test.
  EXPECT_EQ(s.revision(), 1u);
  // A successful add keeps its logged-in IMAP session in the shared pool.
  EXPECT_TRUE(s.state->imap_backend->has_session("acc-add"));

  // The same id again, for an account that is not Gmail, replaces configuration and password.
  cfg.display_name = "Renamed";
  // A stale vault value proves that the second add writes the password again and does not just
  // keep the old one.
  test::vault_set("acc-add", "stale");
  EXPECT_EQ(s.h.call("account_add", test::cfg_payload(cfg, password_of("user21"))).text,
            CommandResponse::success(serialize_account_config(cfg)).to_json());
  EXPECT_EQ(s.accounts()[0].display_name, "Renamed");
  EXPECT_EQ(test::vault_get("acc-add"), password_of("user21"));
  EXPECT_EQ(s.revision(), 2u);

  // Removal logs the pooled session out and leaves neither row nor password.
  EXPECT_EQ(s.h.call("account_delete", R"({"id":"acc-add"})").text, R"({"ok":true,"data":true})");
  EXPECT_FALSE(s.state->imap_backend->has_session("acc-add"));
  EXPECT_TRUE(s.accounts().empty());
  EXPECT_FALSE(test::vault_get("acc-add").has_value());
  EXPECT_EQ(s.revision(), 3u);
}

TEST_F(AccountServers, AddWithWrongPasswordOrUnreachableHostChangesNothing) {
  AccountHarness s;
  auto existing = account("acc-x", "user22");
  // The row goes into the file before start(), so the harness loads it as an existing account.
  s.file.add_account(existing);
  s.start();
  test::vault_set("acc-x", "kept-password");
  auto wrong = account("acc-x", "user22");
  wrong.display_name = "Would replace";
  auto unreachable = account("acc-y", "user22");
  // Only IMAP points at the refusing port, so the failure comes from the IMAP login.
  unreachable.imap_port = closed_port();
  struct Case {
    AccountConfig cfg;
    std::string password, code;
  };
  for (const auto& c : std::vector<Case>{{wrong, "Wrong-Secret-123", "AUTH_FAILED"},
                                         {wrong, "   ", "AUTH_FAILED"},  // blanks are a password, sent as typed
                                         {unreachable, password_of("user22"), "HOST_UNREACHABLE"}}) {
    ::testing::internal::CaptureStderr();
    // Stderr is captured per case to check that the code is logged under the command's tag and
    // that the password never appears.
    auto r = s.h.call("account_add", test::cfg_payload(c.cfg, c.password));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.text, failure(c.code)) << c.code;
    EXPECT_NE(err.find("[account_add] " + c.code + "\n"), std::string::npos) << err;
    // Also covers the all-blank password, which must not show up in the log.
    EXPECT_EQ(err.find(c.password), std::string::npos);
  }
  ASSERT_EQ(s.accounts().size(), 1u);
  EXPECT_EQ(serialize_account_config(s.accounts()[0]), serialize_account_config(existing));
  EXPECT_EQ(test::vault_get("acc-x"), "kept-password");
  EXPECT_FALSE(test::vault_get("acc-y").has_value());
  // Zero means neither the failed replace nor the failed add stored anything.
  EXPECT_EQ(s.revision(), 0u);
}

// ---- account_reauthenticate ------------------------------------------------------------------

TEST_F(AccountServers, ReauthenticateProvesTheNewPasswordBeforeStoringIt) {
  AccountHarness s;
  auto cfg = account("acc-r", "user23");
  s.file.add_account(cfg);
  s.start();
  test::vault_set("acc-r", "old-password");
  // A pooled session is opened first, so the test can see that reauthentication removes it even
  // when the new password fails.
  ASSERT_TRUE(s.state->imap_backend->login_password(cfg, cfg.email, password_of("user23")).has_value());

  // A wrong password gives AUTH_FAILED and leaves the vault and revision untouched.
  auto bad = s.h.call("account_reauthenticate", R"({"id":"acc-r","password":"Not-The-Password"})");
  EXPECT_EQ(bad.text, auth_failed());
  EXPECT_EQ(test::vault_get("acc-r"), "old-password");
  EXPECT_FALSE(s.state->imap_backend->has_session("acc-r"));  // the old session was dropped first
  EXPECT_EQ(s.revision(), 0u);

  auto good = s.h.call("account_reauthenticate",
                       json::write(json::Ordered{{"id", "acc-r"}, {"password", password_of("user23")}}));
  // Only after the login succeeds is the password stored, a new pooled session kept and the
  // revision raised.
  EXPECT_EQ(good.text, R"({"ok":true,"data":true})");
  EXPECT_EQ(test::vault_get("acc-r"), password_of("user23"));
  EXPECT_TRUE(s.state->imap_backend->has_session("acc-r"));
  EXPECT_EQ(s.revision(), 1u);
  // Reauthentication leaves the stored configuration as it was.
  EXPECT_EQ(serialize_account_config(s.accounts()[0]), serialize_account_config(cfg));
}

// ---- account_check and test_account ----------------------------------------------------------

TEST_F(AccountServers, CheckReportsEachSideSeparately) {
  AccountHarness s;
  s.start();
  auto imap_only = account("c1", "user24");  // an IMAP user the SMTP server does not know
  // A login the SMTP server accepts, with IMAP pointed at the refusing port.
  auto smtp_only = account("c2", "user@test.example");
  smtp_only.imap_port = closed_port();
  auto both = account("c3", "user24");
  // The scripted accepting server on the SMTP side, so both sides pass.
  both.smtp_port = peers().scripted_accept;
  auto noop_refused = account("c4", "user24");
  // The SMTP login succeeds, but the refused NOOP afterwards is reported as NETWORK.
  noop_refused.smtp_port = peers().scripted_noop_fail;
  struct Case {
    const char* name;
    AccountConfig cfg;
    std::string password;
    json::Value imap, smtp;
  };
  // A null side means that side passed; otherwise it holds the expected code and message.
  std::vector<Case> cases = {
      {"imap ok, smtp login refused", imap_only, password_of("user24"), nullptr, side("AUTH_FAILED")},
      {"wrong password on both", imap_only, "Wrong-Secret-9", side("AUTH_FAILED"), side("AUTH_FAILED")},
      {"imap unreachable, smtp ok", smtp_only, "secret-pass", side("HOST_UNREACHABLE"), nullptr},
      {"both ok", both, password_of("user24"), nullptr, nullptr},
      {"noop refused", noop_refused, password_of("user24"), nullptr, side("NETWORK")},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto r = parse(s.h.call("account_check", test::cfg_payload(c.cfg, c.password)));
    const std::string err = ::testing::internal::GetCapturedStderr();
    // account_check answers ok even when a side fails; the failures are only in data.imap and
    // data.smtp.
    ASSERT_TRUE(r["ok"].get<bool>()) << c.name;
    EXPECT_EQ(r["data"]["imap"], c.imap) << c.name << " " << r.dump();
    EXPECT_EQ(r["data"]["smtp"], c.smtp) << c.name << " " << r.dump();
    // The imap key must come first in the data object.
    EXPECT_EQ(r["data"].begin().key(), "imap");
    if (!c.imap.is_null()) {
      // Each failing side logs one line with the command tag, the side and the code.
      EXPECT_NE(err.find("[account_check] IMAP " + c.imap["code"].get<std::string>() + "\n"), std::string::npos) << err;
    }
    if (!c.smtp.is_null()) {
      EXPECT_NE(err.find("[account_check] SMTP " + c.smtp["code"].get<std::string>() + "\n"), std::string::npos) << err;
    }
    EXPECT_EQ(err.find(c.password), std::string::npos);
  }
  // A check stores no account, opens no pooled session and changes no revision.
  EXPECT_TRUE(s.accounts().empty());
  EXPECT_FALSE(s.state->imap_backend->has_session("c1"));  // the shared pool is not used
  EXPECT_EQ(s.revision(), 0u);
}

TEST_F(AccountServers, CheckGivesUpOnASilentSmtpServerAtItsLimit) {
  // No harness here: account_check is called directly so the SMTP limit can be set.
  auto cfg = account("c5", "user24");
  cfg.smtp_port = peers().scripted_silent;
  const auto start = std::chrono::steady_clock::now();
  // The 700 ms limit makes the silent server end in TIMEOUT, and the five-second bound shows the
  // wait stopped near that limit.
  auto r = Runtime::shared().block_on(
      commands::account_check(cfg, password_of("user24"), {.smtp_limit = std::chrono::milliseconds(700), .check_id = ""}));
  const auto took = std::chrono::steady_clock::now() - start;
  auto v = *json::read(r.to_json());
  // The IMAP side still logs in against Dovecot, so it is null.
  EXPECT_TRUE(v["data"]["imap"].is_null());
  EXPECT_EQ(v["data"]["smtp"], side("TIMEOUT"));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(AccountServers, TestAccountLogsInToImapOnly) {
  AccountHarness s;
  s.start();
  auto cfg = account("t1", "user25");
  // SMTP points at the scripted server only so that any SMTP contact would show up in its
  // connection log.
  cfg.smtp_port = peers().scripted_accept;
  const auto before = scripted_connections();
  EXPECT_EQ(s.h.call("test_account", test::cfg_payload(cfg, password_of("user25"))).text, R"({"ok":true,"data":true})");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(s.h.call("test_account", test::cfg_payload(cfg, "Wrong-Secret-7")).text, auth_failed());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[test_account] IMAP AUTH_FAILED\n");
  // An unchanged count shows that neither call connected to SMTP.
  EXPECT_EQ(scripted_connections(), before);
  // A test login keeps no session in the pool.
  EXPECT_FALSE(s.state->imap_backend->has_session("t1"));
}

// ---- sync_account ----------------------------------------------------------------------------

TEST_F(AccountServers, SyncAccountAnswersTheSummaryAndRecordsTheActivity) {
  AccountHarness s;
  auto cfg = account("acc-s", "user26");
  s.file.add_account(cfg);
  s.start();
  test::vault_set("acc-s", password_of("user26"));
  // A separate pool logs in as the same user and appends one message to INBOX, so the sync has at
  // least one message to count.
  imap::ImapPool injector;
  auto inject = account("inject", "user26");
  ASSERT_TRUE(injector.login_password(inject, "user26", password_of("user26")).has_value());
  store::FolderRecord inbox;
  inbox.id = "inject:INBOX";
  inbox.account_id = "inject";
  inbox.name = inbox.path = "INBOX";
  ASSERT_TRUE(injector
                  .append_blocking("inject", inbox,
                                   "From: a@example.test\r\nTo: user26\r\nSubject: hello\r\nMessage-ID: <s1@example.test>\r\n\r\nhi\r\n")
                  .has_value());
  // The mutex guards activity, which the hook writes and the test reads after the call.
  std::mutex m;
  std::vector<std::string> activity;
  // The application's own pass hooks and notifier, with a recorder for the product activity.
  auto services = commands::default_account_command_services();
  services.start_product_activity = [&](AppState&, std::string_view channel, std::string_view platform,
                                        std::string_view version) {
    std::lock_guard l(m);
    activity = {std::string(channel), std::string(platform), std::string(version)};
  };
  // Installed just for this call; the empty set installed after it keeps the recorder away from
  // later tests.
  commands::install_account_command_services(std::move(services));
  auto r = parse(s.h.call("sync_account", R"({"accountId":"acc-s"})"));
  commands::install_account_command_services({});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_GE(r["data"]["folders"].get<std::uint32_t>(), 1u);
  EXPECT_GE(r["data"]["messages"].get<std::uint32_t>(), 1u);
  // The hook was called with these channel, platform and version values.
  EXPECT_EQ(activity, (std::vector<std::string>{"stable", "macos", "0.3.0"}));
  {
    // The sync also queued events on the app, read under its mutex.
    std::lock_guard l(s.app->mutex);
    EXPECT_FALSE(s.app->events.empty());
  }

  // The pass wrote the inbox's new-mail cursor; removing the account takes it with everything else.
  auto cursors = [&] {
    auto [conn, marked] = s.state->store.lock();
    return *store::query_one<std::int64_t>(*conn, "SELECT COUNT(*) FROM ai_settings WHERE key LIKE 'mail-notify:v1:imap:acc-s:%'",
                                          {}, [](const store::Row& row) { return row.i64(0); });
  };
  EXPECT_GE(cursors(), 1);
  EXPECT_EQ(s.h.call("account_delete", R"({"id":"acc-s"})").text, R"({"ok":true,"data":true})");
  EXPECT_EQ(cursors(), 0);
  auto [conn, marked] = s.state->store.lock();
  // After the delete the messages table is empty, so the synced messages were removed with the
  // account.
  EXPECT_EQ(*store::query_one<std::int64_t>(*conn, "SELECT COUNT(*) FROM messages", {},
                                            [](const store::Row& row) { return row.i64(0); }),
            0);
}

// ---- account edits end the old session -----------------------------------------------------

void put_in_inbox(const std::string& user, const std::string& subject) {
  // Its own pool and account id keep the injection apart from the harness pool under test.
  imap::ImapPool injector;
  auto inject = account("inject-" + user, user);
  ASSERT_TRUE(injector.login_password(inject, user, password_of(user)).has_value());
  store::FolderRecord inbox;
  inbox.id = inject.id + ":INBOX";
  inbox.account_id = inject.id;
  inbox.name = inbox.path = "INBOX";
  ASSERT_TRUE(injector
                  .append_blocking(inject.id, inbox,
                                   "From: a@example.test\r\nTo: " + user + "\r\nSubject: " + subject +
                                       "\r\nMessage-ID: <" + subject + "@example.test>\r\n\r\nhi\r\n")
                  .has_value());
  (void)injector.logout_now(inject.id);
}

// Gives a harness user a new password in the server's user file (the server reads it again).
void set_server_password(const std::string& user, const std::string& password) {
  // The user's line is replaced with a plain-text password entry; every other line is copied
  // unchanged.
  const std::string path = dovecot().root + "/passwd";
  std::ifstream in(path);
  std::string text, line;
  while (std::getline(in, line)) {
    if (line.starts_with(user + ":")) line = user + ":{PLAIN}" + password + "::::::";
    text += line + "\n";
  }
  in.close();
  // Written to a side file and renamed over the original, so the server never reads a half-written
  // file.
  std::ofstream(path + ".new") << text;
  // 0644 lets the server process read the new file.
  std::filesystem::permissions(path + ".new", std::filesystem::perms(0644));
  std::filesystem::rename(path + ".new", path);
  // The server looks at the file again at most once a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
}

TEST_F(AccountServers, AnAccountEditEndsTheOldSessionAndTheNextSyncUsesTheNewSettings) {
  const std::vector<std::string> tinyproxy = {"/usr/bin/python3", VYR_SOURCE_DIR "/tests/support/tinyproxy_server.py"};
  // Kept in a unique_ptr so it can be stopped mid-case, leaving the new proxy as the only path to
  // the server.
  auto proxy_a = std::make_unique<vyr::testing::HelperProcess>(tinyproxy);  // stopped after the switch away
  vyr::testing::HelperProcess proxy_b(tinyproxy);
  ASSERT_TRUE(proxy_a->ready() && proxy_b.ready());
  // The settings payload that routes through proxy A, saved before the first sync in the proxied
  // case.
  const std::string url_a = "{\"settings\":{\"proxyUrl\":\"http://127.0.0.1:" + std::to_string(proxy_a->port()) + "\"}}";
  auto proxy_url = [](vyr::testing::HelperProcess& p) {
    return "{\"settings\":{\"proxyUrl\":\"http://127.0.0.1:" + std::to_string(p.port()) + "\"}}";
  };
  struct Case {
    std::string name, user;
    bool use_proxy;
    std::function<void(AccountHarness&, AccountConfig&)> change;
    std::string reads;    // the user whose mailbox the account reads after the change
    std::string failure;  // the code of the next sync, empty when it succeeds
  };
  // account_update takes only the configuration; a new password must already be in the vault.
  auto update = [](AccountHarness& s, const AccountConfig& cfg) {
    auto r = parse(s.h.call("account_update", json::write(json::Ordered{{"cfg", serialize_account_config(cfg)}})));
    EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
  };
  const std::vector<Case> cases = {
      {"port moved to one nobody listens on", "user33", false,
       [&](AccountHarness& s, AccountConfig& cfg) {
         // The next sync must fail with HOST_UNREACHABLE and leave no pooled session.
         cfg.imap_port = closed_port();
         update(s, cfg);
       },
       "", "HOST_UNREACHABLE"},
      {"login name changed to another user", "user34", false,
       [&](AccountHarness& s, AccountConfig& cfg) {
         // The vault gets the new user's password first, because the update carries no password.
         test::vault_set(cfg.id, password_of("user35"));
         cfg.email = "user35";
         update(s, cfg);
       },
       "user35", ""},
      {"password changed on the server and entered again", "user36", false,
       [&](AccountHarness& s, AccountConfig& cfg) {
         // Changes the server password first, so the old stored password no longer works and the
         // new one is proven by reauthentication.
         set_server_password("user36", "pw-changed-36");
         auto r = parse(s.h.call("account_reauthenticate",
                                 json::write(json::Ordered{{"id", cfg.id}, {"password", "pw-changed-36"}})));
         EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
       },
       "user36", ""},
      {"proxy switched to another one", "user37", true,
       [&](AccountHarness& s, AccountConfig&) {
         // Only the network settings change here, yet the account's old session must still end.
         EXPECT_EQ(s.h.call("network_settings_save", proxy_url(proxy_b)).text.substr(0, 11), R"({"ok":true,)");
       },
       "user37", ""},
      {"proxy turned on for the account", "user38", false,
       [&](AccountHarness& s, AccountConfig& cfg) {
         EXPECT_EQ(s.h.call("network_settings_save", proxy_url(proxy_b)).text.substr(0, 11), R"({"ok":true,)");
         // Turns the proxy on for this account after saving proxy B.
         cfg.use_proxy = true;
         update(s, cfg);
       },
       "user38", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness per case keeps the accounts, the vault and the pool of one case out of the
    // next.
    AccountHarness s;
    AccountConfig cfg = account("acc-edit-" + c.user, c.user);
    cfg.use_proxy = c.use_proxy;
    s.file.add_account(cfg);
    s.start();
    test::vault_set(cfg.id, password_of(c.user));
    if (c.use_proxy) ASSERT_EQ(s.h.call("network_settings_save", url_a).text.substr(0, 11), R"({"ok":true,)");
    const std::string sync = R"({"accountId":")" + cfg.id + R"("})";
    auto first = parse(s.h.call("sync_account", sync));
    ASSERT_TRUE(first["ok"].get<bool>()) << first.dump();
    // The first sync must leave a pooled session, which the change then has to end.
    ASSERT_TRUE(s.state->imap_backend->has_session(cfg.id));

    // New mail that only a session of the changed account finds.
    const std::string marker = "after-edit-" + c.user;
    // The port case reads no mailbox, so nothing is injected there.
    if (!c.reads.empty()) put_in_inbox(c.reads, marker);

    // A snapshot of the user's session ends, so only ends after the change are counted.
    const auto before = vyr::testing::imap_session_ends(c.user);
    c.change(s, cfg);
    EXPECT_TRUE(vyr::testing::another_logout(c.user, before)) << "the old session was not logged out";
    EXPECT_EQ(vyr::testing::imap_session_ends(c.user).cut, before.cut);
    if (c.use_proxy) proxy_a.reset();  // from now on only the new proxy leads to the server

    // The same sync request; it must use the new settings.
    auto next = parse(s.h.call("sync_account", sync));
    if (!c.failure.empty()) {
      ASSERT_FALSE(next["ok"].get<bool>()) << next.dump();
      EXPECT_EQ(next["error"]["code"].get<std::string>(), c.failure);
      EXPECT_FALSE(s.state->imap_backend->has_session(cfg.id));
    } else {
      ASSERT_TRUE(next["ok"].get<bool>()) << next.dump();
      auto [conn, marked] = s.state->store.lock();
      // The marker message is found exactly once, which only a session under the new settings can
      // reach.
      EXPECT_EQ(*store::query_one<std::int64_t>(*conn, "SELECT COUNT(*) FROM messages WHERE subject = ?1", {marker},
                                                [](const store::Row& row) { return row.i64(0); }),
                1);
    }
    // Clears the process-wide proxy, so the next case starts without one.
    net::set_network_proxy(std::nullopt);
  }
}

// Registering at static initialisation puts the vault home around every test; gtest owns the
// environment object.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new test::VaultHome);

}  // namespace
}  // namespace vyr
