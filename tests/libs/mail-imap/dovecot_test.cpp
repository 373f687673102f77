// The IMAP backend against real Dovecot servers (a full one and one without MOVE and IDLE).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "libs/common/runtime.hpp"
#include "libs/mail-core/network/proxy.hpp"
#include "libs/mail-imap/pool.hpp"
#include "tests/libs/mail-imap/test_network.hpp"
#include "tests/support/dovecot_server.hpp"
#include "tests/support/net/loopback.hpp"
#include "tests/support/net/helper_process.hpp"

namespace vyr::imap {
namespace {

using vyr::testing::dovecot;
using vyr::testing::password_of;
using namespace std::chrono_literals;

// Blocks the calling thread on the shared runtime until the coroutine finishes, then returns its
// result, so each test step runs to completion before the next.
template <class T>
T run(asio::awaitable<T> task) {
  return Runtime::shared().block_on(std::move(task));
}

// Every account points at the loopback address; only the port and the TLS mode vary, with implicit
// TLS as the default.
AccountConfig account(const std::string& id, std::uint16_t port, TlsMode tls = TlsMode::Ssl) {
  AccountConfig c;
  c.id = id;
  c.email = id + "@example.test";
  c.imap_host = "127.0.0.1";
  c.imap_port = port;
  c.imap_tls = tls;
  return c;
}

// Folder ids follow the "account:path" form the pool itself produces. A uid_validity of 0 is the
// default, and the pool treats it differently per operation: store_flags skips the check, while
// fetch_flags and move_messages refuse.
FolderRecord folder(const std::string& account_id, const std::string& path, std::uint32_t uid_validity = 0) {
  FolderRecord f;
  f.id = account_id + ":" + path;
  f.account_id = account_id;
  f.name = path;
  f.path = path;
  f.uid_validity = uid_validity;
  return f;
}

// extra_headers must end in CRLF. The body repeats the subject, so each appended raw text is
// distinct and can be matched byte for byte after a fetch.
std::string message(const std::string& subject, const std::string& extra_headers = "") {
  return "From: a@example.test\r\nTo: b@example.test\r\nSubject: " + subject + "\r\n" + extra_headers +
         "\r\nBody of " + subject + "\r\n";
}

class DovecotTest : public ::testing::Test {
 protected:
  // servers_ starts on the full server set. net_ is one TestNetwork shared by every pool in the
  // test, so changing its generation or proxy_applied fields affects all of them.
  void SetUp() override {
    servers_ = &dovecot();
    net_ = std::make_shared<testing::TestNetwork>();
  }

  // A pool with one logged-in account on the full server (or the reduced one).
  std::unique_ptr<ImapPool> login(const std::string& id, const std::string& user, bool reduced = false,
                                  PoolOptions options = {}) {
    // Switching to the reduced set changes servers_ for the rest of the test, not just for this
    // call.
    if (reduced) servers_ = &dovecot(true);
    auto pool = std::make_unique<ImapPool>(net_, std::move(options));
    auto cfg = account(id, reduced ? servers_->reduced.imaps : servers_->full.imaps);
    auto r = pool->login_password(cfg, user, password_of(user));
    // EXPECT rather than ASSERT lets the pool be returned even when login fails; later steps then
    // fail on the missing session.
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return pool;
  }

  // A second, independent client for setting up and checking server state.
  std::unique_ptr<ImapClient> raw_client(const std::string& user, bool reduced = false) {
    if (reduced) servers_ = &dovecot(true);
    auto cfg = account("raw", reduced ? servers_->reduced.imaps : servers_->full.imaps);
    // The raw client bypasses the pool and connects with whatever route the test network currently
    // reports.
    auto route = net_->current_route(false);
    auto c = imap_connect(cfg, *route, *net_);
    EXPECT_TRUE(c.has_value());
    EXPECT_TRUE((*c)->login(user, password_of(user)).has_value());
    return std::move(*c);
  }

  // Selects the mailbox, then sends a UID FETCH for one message and keeps the flags from its
  // untagged FETCH data. The result is sorted bytewise, so "$Forwarded" (0x24) comes before
  // "\Answered" (0x5C), and expected lists are written in that order.
  static std::vector<std::string> flags_of(ImapClient& c, const std::string& mailbox, std::uint32_t uid) {
    EXPECT_TRUE(c.select(mailbox).has_value());
    std::vector<std::string> out;
    auto r = c.run("UID FETCH " + std::to_string(uid) + " (FLAGS)", [&](Untagged& u) {
      if (auto* f = std::get_if<FetchData>(&u); f && f->flags()) out = *f->flags();
    });
    EXPECT_TRUE(r.has_value());
    std::sort(out.begin(), out.end());
    return out;
  }

  // UID SEARCH ALL also returns messages that carry \Deleted but have not been expunged, which the
  // expunge and move tests rely on.
  static std::vector<std::uint32_t> uids_of(ImapClient& c, const std::string& mailbox) {
    EXPECT_TRUE(c.select(mailbox).has_value());
    return *c.uid_search("ALL");
  }

  // folder_state yields a pair of UIDVALIDITY and message count; on failure 0 is returned after a
  // non-fatal failure.
  std::uint32_t uid_validity(ImapPool& pool, const std::string& id, const std::string& path) {
    auto st = run(pool.folder_state(id, folder(id, path)));
    EXPECT_TRUE(st.has_value());
    return st ? st->first : 0;
  }

  const vyr::testing::DovecotServers* servers_ = nullptr;
  std::shared_ptr<testing::TestNetwork> net_;
};

TEST_F(DovecotTest, LoginAndListFoldersOverImplicitTlsAndStarttls) {
  // The same checks run over implicit TLS on the imaps port and over STARTTLS on the plain port.
  for (auto [port, tls] : {std::pair{servers_->full.imaps, TlsMode::Ssl}, std::pair{servers_->full.imap, TlsMode::StartTls}}) {
    ImapPool pool;  // the application's network layer
    auto cfg = account("acc-1", port, tls);
    ASSERT_TRUE(pool.login_password(cfg, "user01", password_of("user01")).has_value());
    EXPECT_TRUE(pool.has_session("acc-1"));
    EXPECT_TRUE(pool.has_session_for(cfg));
    auto folders = run(pool.list_folders("acc-1"));
    ASSERT_TRUE(folders.has_value()) << folders.error().to_string();
    std::map<std::string, std::optional<SpecialUse>> roles;
    for (const auto& f : *folders) {
      roles[f.path] = f.special_use;
      EXPECT_EQ(f.id, "acc-1:" + f.path);
      EXPECT_EQ(f.account_id, "acc-1");
      EXPECT_TRUE(f.subscribed);
    }
    // INBOX carries no special use; the other roles come from the server's folder attributes.
    EXPECT_EQ(roles.at("INBOX"), std::nullopt);
    EXPECT_EQ(roles.at("Sent"), SpecialUse::Sent);
    EXPECT_EQ(roles.at("Drafts"), SpecialUse::Drafts);
    EXPECT_EQ(roles.at("Trash"), SpecialUse::Trash);
    EXPECT_EQ(roles.at("Junk"), SpecialUse::Junk);
    EXPECT_EQ(roles.at("Archive"), SpecialUse::Archive);
  }
}

TEST_F(DovecotTest, WrongPasswordIsAuthKeepsOldSessionAndNeverShowsThePassword) {
  auto pool = login("acc-1", "user02");
  auto cfg = account("acc-1", servers_->full.imaps);
  ::testing::internal::CaptureStderr();
  auto r = pool->login_password(cfg, "user02", "Secr3t-Wrong-Pw");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MailErrorKind::Auth);
  EXPECT_EQ(r.error().code(), MailErrorCode::AUTH_FAILED);
  EXPECT_EQ(r.error().text().find("Secr3t"), std::string::npos);
  EXPECT_EQ(err.find("Secr3t"), std::string::npos);
  // A failed login leaves the pooled session in place.
  EXPECT_TRUE(pool->has_session("acc-1"));
  EXPECT_TRUE(run(pool->list_folders("acc-1")).has_value());
}

// Non-ASCII credentials log in as given. The second login needs the backslash and double quote
// escaped on the wire, and the third is refused before any login: a CR in the password gives a
// Protocol error that names the character.
TEST_F(DovecotTest, NonAsciiAndQuotedCredentialsLogIn) {
  ImapPool pool(net_);
  auto cfg = account("acc-u", servers_->full.imaps);
  auto r = pool.login_password(cfg, "ümlaut", "pässwörd");
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  auto q = pool.login_password(account("acc-q", servers_->full.imaps), "quoteuser", "pw\\with\"quote");
  EXPECT_TRUE(q.has_value()) << (q ? "" : q.error().to_string());
  auto crlf = pool.login_password(account("acc-x", servers_->full.imaps), "user03", "pw\r\nA1 LOGOUT");
  ASSERT_FALSE(crlf.has_value());
  EXPECT_EQ(crlf.error().kind(), MailErrorKind::Protocol);
  EXPECT_EQ(crlf.error().text(), "invalid character in input: '\\r'");
}

// The server accepts the token through its introspection check. A rejected token gives an Auth
// error that shows the token neither in the error text nor on stderr, and no session is stored.
TEST_F(DovecotTest, Xoauth2LoginThroughTokenIntrospection) {
  ImapPool pool(net_);
  auto cfg = account("acc-o", servers_->full.imaps);
  auto ok = pool.login_xoauth2(cfg, "user04", "token-user04");
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_TRUE(run(pool.list_folders("acc-o")).has_value());

  ::testing::internal::CaptureStderr();
  auto bad = pool.login_xoauth2(account("acc-p", servers_->full.imaps), "user04", "Bogus-Token-XYZ");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), MailErrorKind::Auth) << bad.error().to_string();
  EXPECT_EQ(bad.error().to_string().find("Bogus-Token"), std::string::npos);
  EXPECT_EQ(err.find("Bogus-Token"), std::string::npos);
  EXPECT_FALSE(pool.has_session("acc-p"));
}

// The log is expected beside the configuration file; a log that cannot be opened counts as 0
// matches.
std::size_t count_in_log(const std::string& conf, const std::string& needle) {
  std::string log = conf.substr(0, conf.rfind('/')) + "/dovecot.log";
  std::ifstream in(log);
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line))
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

// The second login replaces the first session, and the expectation is that the replaced one was
// logged out with LOGOUT rather than dropped.
TEST_F(DovecotTest, SecondLoginLogsOutTheReplacedSession) {
  auto pool = login("acc-1", "user05");
  auto cfg = account("acc-1", servers_->full.imaps);
  ASSERT_TRUE(pool->login_password(cfg, "user05", password_of("user05")).has_value());
  EXPECT_TRUE(run(pool->list_folders("acc-1")).has_value());
  // Dovecot logs "Logged out" only for a session that sent LOGOUT (a dropped one is "Connection closed").
  std::size_t logged_out = 0;
  // Polls up to 50 times, 20 ms apart (about 1 s in all), because the server may write its log
  // line after the pool moves on.
  for (int i = 0; i < 50 && logged_out == 0; ++i) {
    // "Logged out" is counted only once some user05 line has appeared, so a log that has not
    // caught up is retried rather than read as zero.
    logged_out = count_in_log(servers_->full.conf, "imap(user05)") ? count_in_log(servers_->full.conf, "Logged out") : 0;
    if (!logged_out) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(logged_out, 1u);
}

// has_session only checks the account id, while has_session_for also requires that the pooled
// session's route fits the configuration.
TEST_F(DovecotTest, ProxyRouteChangeDropsTheSession) {
  ImapPool pool(net_);
  auto via_proxy = account("acc-p", servers_->full.imaps);
  via_proxy.use_proxy = true;
  auto direct = account("acc-d", servers_->full.imaps);
  ASSERT_TRUE(pool.login_password(via_proxy, "user06", password_of("user06")).has_value());
  ASSERT_TRUE(pool.login_password(direct, "user07", password_of("user07")).has_value());
  EXPECT_TRUE(run(pool.list_folders("acc-p")).has_value());

  // The configuration now asks for a direct route: the pooled proxy session does not fit it.
  auto as_direct = via_proxy;
  as_direct.use_proxy = false;
  EXPECT_FALSE(pool.has_session_for(as_direct));
  EXPECT_TRUE(pool.has_session("acc-p"));

  // After the bump the proxied session no longer counts as present. Its next operation fails with
  // a Network error and removes it, so the following call finds no session at all.
  net_->generation = 2;  // the proxy setting changed
  EXPECT_FALSE(pool.has_session("acc-p"));
  EXPECT_FALSE(pool.has_session_for(via_proxy));
  auto r = run(pool.list_folders("acc-p"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MailErrorKind::Network);
  EXPECT_EQ(r.error().text(), "IMAP network route changed during operation");
  auto again = run(pool.list_folders("acc-p"));
  EXPECT_EQ(again.error().kind(), MailErrorKind::NotFound);  // the session is gone
  // A direct session is never re-checked.
  EXPECT_TRUE(run(pool.list_folders("acc-d")).has_value());

  // With no proxy applied, a login that asks for the proxy fails with MailProxyNotConfigured and
  // stores nothing.
  net_->proxy_applied = false;
  auto no_proxy = pool.login_password(via_proxy, "user06", password_of("user06"));
  ASSERT_FALSE(no_proxy.has_value());
  EXPECT_EQ(no_proxy.error().kind(), MailErrorKind::MailProxyNotConfigured);
  EXPECT_FALSE(pool.has_session_for(via_proxy));
}

// The same through a real HTTP CONNECT proxy, whose setting then changes.
TEST_F(DovecotTest, SessionsThroughTinyproxyAndAProxyChange) {
  // The helper process is a Python HTTP CONNECT proxy on a local port; ready() is checked before
  // any login uses it.
  vyr::testing::HelperProcess tinyproxy({"/usr/bin/python3", VYR_SOURCE_DIR "/tests/support/tinyproxy_server.py"});
  ASSERT_TRUE(tinyproxy.ready());
  const std::string port = std::to_string(tinyproxy.port());
  // The proxy setting is process-wide, so the final step clears it for the tests that follow.
  net::set_network_proxy(*net::normalize_proxy_url("http://127.0.0.1:" + port).value());
  ImapPool pool;
  auto cfg = account("acc-t", servers_->full.imaps);
  cfg.use_proxy = true;
  ASSERT_TRUE(pool.login_password(cfg, "user19", password_of("user19")).has_value());
  EXPECT_TRUE(pool.has_session_for(cfg));
  EXPECT_TRUE(run(pool.list_folders("acc-t")).has_value());

  // Same port, but the host is spelled differently, and that alone counts as a changed route: the
  // next operation fails and drops the session, and a fresh login works.
  net::set_network_proxy(*net::normalize_proxy_url("http://localhost:" + port).value());
  auto r = run(pool.list_folders("acc-t"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "IMAP network route changed during operation");
  EXPECT_FALSE(pool.has_session("acc-t"));
  ASSERT_TRUE(pool.login_password(cfg, "user19", password_of("user19")).has_value());
  EXPECT_TRUE(run(pool.list_folders("acc-t")).has_value());

  net::set_network_proxy(std::nullopt);
  auto none = pool.login_password(cfg, "user19", password_of("user19"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code(), MailErrorCode::MAIL_PROXY_NOT_CONFIGURED);
}

// Without a session the pool answers NotFound with a hint to log in. A flag fetch with no uids
// succeeds with an empty map even without a session. A logout for an unknown account also
// succeeds.
TEST_F(DovecotTest, OperationsWithoutSessionAndOnAPoisonedPool) {
  ImapPool pool(net_);
  auto r = run(pool.folder_state("nobody", folder("nobody", "INBOX")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MailErrorKind::NotFound);
  EXPECT_EQ(r.error().text(), "session not established; call login first");
  EXPECT_EQ(r.error().code(), MailErrorCode::NOT_FOUND);
  // Session lookup comes before the move checks.
  auto mv = run(pool.move_messages("nobody", folder("nobody", "INBOX"), folder("nobody", "INBOX"), {}));
  EXPECT_EQ(mv.error().kind(), MailErrorKind::NotFound);
  auto empty = run(pool.fetch_flags("nobody", folder("nobody", "INBOX", 5), {}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(run(pool.logout("nobody")).has_value());

  auto logged = login("acc-1", "user08");
  // After poisoning, every operation fails with an Internal "lock" error, and the session is no
  // longer reported as present.
  logged->poison_for_test();
  auto poisoned = run(logged->list_folders("acc-1"));
  EXPECT_EQ(poisoned.error().kind(), MailErrorKind::Internal);
  EXPECT_EQ(poisoned.error().text(), "lock");
  EXPECT_FALSE(logged->has_session("acc-1"));
  EXPECT_EQ(run(logged->logout("acc-1")).error().text(), "lock");
}

// The path sent in modified UTF-7 is listed with its decoded display name, while the path keeps
// its encoded spelling. A quoted name round-trips unchanged. Creating it twice fails with a
// Protocol error from the server. A name with a line feed is refused and never appears in the
// list.
TEST_F(DovecotTest, CreateFolderWithModifiedUtf7AndQuotedNames) {
  auto pool = login("acc-1", "user09");
  ASSERT_TRUE(run(pool->create_folder("acc-1", "&ZeVnLIqe-")).has_value());
  ASSERT_TRUE(run(pool->create_folder("acc-1", "Quote \"Box\"")).has_value());
  auto dup = run(pool->create_folder("acc-1", "Quote \"Box\""));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind(), MailErrorKind::Protocol);
  auto lf = run(pool->create_folder("acc-1", "Bad\nName"));
  EXPECT_EQ(lf.error().kind(), MailErrorKind::Protocol);
  auto folders = run(pool->list_folders("acc-1"));
  ASSERT_TRUE(folders.has_value());
  std::map<std::string, std::string> names;
  for (const auto& f : *folders) names[f.path] = f.name;
  EXPECT_EQ(names.at("&ZeVnLIqe-"), "\u65E5\u672C\u8A9E");
  EXPECT_EQ(names.at("Quote \"Box\""), "Quote \"Box\"");
  EXPECT_EQ(names.count("Bad\nName"), 0u);
}

// Windows fetched with the next one sent ahead give what plain fetches give; another operation
// between them reads the window sent ahead and drops it, and still gets its own answer.
TEST_F(DovecotTest, FetchWithTheNextWindowSentAhead) {
  // Seven messages are appended with bodies growing by 3000 bytes each, so each window carries
  // different, sizeable data. fetch_messages_ahead returns the first uid range and sends the
  // second range ahead, as the uid lists given to collect show.
  auto pool = login("acc-1", "user20");
  const auto inbox = folder("acc-1", "INBOX");
  std::vector<std::string> raws;
  for (int i = 1; i <= 7; ++i) {
    raws.push_back(message("m" + std::to_string(i)) + std::string(static_cast<std::size_t>(i) * 3000, 'x') + "\r\n");
    ASSERT_TRUE(run(pool->append("acc-1", inbox, raws.back())).has_value());
  }
  auto st = run(pool->folder_state("acc-1", inbox));
  ASSERT_TRUE(st.has_value());
  std::vector<std::string> got;
  auto collect = [&](const MailResult<std::vector<FetchedMessage>>& r, std::vector<std::uint32_t> uids) {
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_EQ(r->size(), uids.size());
    for (std::size_t i = 0; i < uids.size(); ++i) {
      EXPECT_EQ((*r)[i].uid, uids[i]);
      got.push_back((*r)[i].raw);
    }
  };
  collect(run(pool->fetch_messages_ahead("acc-1", inbox, 1, 2, 3, 4)), {1, 2});
  collect(run(pool->fetch_messages_ahead("acc-1", inbox, 3, 4, 5, 6)), {3, 4});
  // 5:6 is on its way: the flag refresh reads past it.
  auto flags = run(pool->fetch_flags("acc-1", folder("acc-1", "INBOX", st->first), {1, 7}));
  ASSERT_TRUE(flags.has_value()) << flags.error().to_string();
  EXPECT_EQ(flags->size(), 2u);
  collect(run(pool->fetch_messages_ahead("acc-1", inbox, 5, 6, 7, 7)), {5, 6});
  // A plain fetch after a window was sent ahead still returns just its own range; every raw text
  // then matches what was appended, in order.
  collect(run(pool->fetch_messages("acc-1", inbox, 7, 7)), {7});
  EXPECT_EQ(got, raws);
}

TEST_F(DovecotTest, FolderStateFetchMessagesAndFlagIdentity) {
  auto pool = login("acc-1", "user10");
  std::vector<std::string> raws = {message("one"), message("two"), message("three")};
  for (const auto& m : raws) ASSERT_TRUE(run(pool->append("acc-1", folder("acc-1", "INBOX"), m)).has_value());
  auto st = run(pool->folder_state("acc-1", folder("acc-1", "INBOX")));
  ASSERT_TRUE(st.has_value());
  EXPECT_NE(st->first, 0u);
  EXPECT_EQ(st->second, 3u);
  const std::uint32_t uv = st->first;

  // Uids 1 to 3 follow append order, and each raw text comes back exactly as appended.
  auto msgs = run(pool->fetch_messages("acc-1", folder("acc-1", "INBOX"), 1, 3));
  ASSERT_TRUE(msgs.has_value());
  ASSERT_EQ(msgs->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*msgs)[i].uid, i + 1);
    EXPECT_EQ((*msgs)[i].raw, raws[i]);
    EXPECT_TRUE((*msgs)[i].flags.seen);  // APPEND stores \Seen
  }
  // A range past the last uid is an empty success, not an error.
  auto none = run(pool->fetch_messages("acc-1", folder("acc-1", "INBOX"), 10, 10));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // Uid 99 is silently skipped, and the request order {3, 99, 1} does not matter to the result.
  auto flags = run(pool->fetch_flags("acc-1", folder("acc-1", "INBOX", uv), {3, 99, 1}));
  ASSERT_TRUE(flags.has_value());
  ASSERT_EQ(flags->size(), 2u);  // 99 does not exist
  for (const auto& [uid, f] : *flags) EXPECT_TRUE(f.seen);

  // A UIDVALIDITY one above the real one and a value of 0 are both refused before any flags are
  // read.
  for (std::uint32_t bad : {uv + 1, 0u}) {
    auto r = run(pool->fetch_flags("acc-1", folder("acc-1", "INBOX", bad), {1}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), MailErrorKind::Protocol);
    EXPECT_EQ(r.error().text(), "Mailbox identity changed before flag refresh");
  }
  auto missing = run(pool->folder_state("acc-1", folder("acc-1", "Nope")));
  EXPECT_EQ(missing.error().kind(), MailErrorKind::Protocol);
}

TEST_F(DovecotTest, StoreFlagsChangesOnlyTheFlagsItManages) {
  auto pool = login("acc-1", "user11");
  auto raw = raw_client("user11");
  ASSERT_TRUE(raw->append("INBOX", "", message("m")).has_value());
  ASSERT_TRUE(raw->select("INBOX").has_value());
  // \Answered and $Forwarded are set outside the pool; both survive the two writes below, while
  // the first MessageFlags field drives \Seen and the second drives \Flagged.
  ASSERT_TRUE(raw->run("UID STORE 1 +FLAGS (\\Answered $Forwarded)").has_value());
  const std::uint32_t uv = uid_validity(*pool, "acc-1", "INBOX");
  auto inbox = folder("acc-1", "INBOX", uv);

  ASSERT_TRUE(run(pool->store_flags("acc-1", inbox, {1}, MessageFlags{true, false, false, true})).has_value());
  EXPECT_EQ(flags_of(*raw, "INBOX", 1), (std::vector<std::string>{"$Forwarded", "\\Answered", "\\Seen"}));
  ASSERT_TRUE(run(pool->store_flags("acc-1", inbox, {1}, MessageFlags{false, true, false, false})).has_value());
  EXPECT_EQ(flags_of(*raw, "INBOX", 1), (std::vector<std::string>{"$Forwarded", "\\Answered", "\\Flagged"}));

  // A uid that does not exist fails with NotFound instead of succeeding silently.
  auto gone = run(pool->store_flags("acc-1", inbox, {42}, MessageFlags{true, false, false, false}));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), MailErrorKind::NotFound);
  EXPECT_EQ(gone.error().text(), "Message no longer exists");

  // A mismatched UIDVALIDITY refuses the write, and the flag check below confirms nothing changed.
  auto moved = run(pool->store_flags("acc-1", folder("acc-1", "INBOX", uv + 7), {1}, MessageFlags{true, false, false, false}));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().text(), "Mailbox identity changed before flag write");
  EXPECT_EQ(flags_of(*raw, "INBOX", 1), (std::vector<std::string>{"$Forwarded", "\\Answered", "\\Flagged"}));
  // An unknown UIDVALIDITY skips the check.
  EXPECT_TRUE(run(pool->store_flags("acc-1", folder("acc-1", "INBOX", 0), {1}, MessageFlags{})).has_value());
}

// Runs on both servers with a different user for each. Message 1 carries a \Deleted flag set by
// another client, and expunging uid 2 must leave it in place.
TEST_F(DovecotTest, ExpungeRemovesOnlyTheGivenUids) {
  for (bool reduced : {false, true}) {
    const std::string user = reduced ? "user12" : "user13";
    auto pool = login("acc-1", user, reduced);
    auto raw = raw_client(user, reduced);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(raw->append("INBOX", "", message("m" + std::to_string(i))).has_value());
    ASSERT_TRUE(raw->select("INBOX").has_value());
    ASSERT_TRUE(raw->run("UID STORE 1 +FLAGS (\\Deleted)").has_value());  // someone else's pending delete
    auto inbox = folder("acc-1", "INBOX", uid_validity(*pool, "acc-1", "INBOX"));
    ASSERT_TRUE(run(pool->expunge("acc-1", inbox, {2})).has_value());
    EXPECT_EQ(uids_of(*raw, "INBOX"), (std::vector<std::uint32_t>{1, 3}));
  }
}

TEST_F(DovecotTest, MoveUsesMoveOrTheUidplusCopyPath) {
  for (bool reduced : {false, true}) {
    const std::string user = reduced ? "user14" : "user15";
    auto pool = login("acc-1", user, reduced);
    auto raw = raw_client(user, reduced);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(raw->append("INBOX", "", message("m" + std::to_string(i))).has_value());
    ASSERT_TRUE(raw->select("INBOX").has_value());
    ASSERT_TRUE(raw->run("UID STORE 1 +FLAGS (\\Deleted)").has_value());
    const std::uint32_t uv = uid_validity(*pool, "acc-1", "INBOX");

    // Unlike store_flags, a move with an unknown UIDVALIDITY of 0 is refused.
    auto unknown = run(pool->move_messages("acc-1", folder("acc-1", "INBOX", 0), folder("acc-1", "Archive"), {2}));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().text(), "Mailbox identity changed before move");

    // On the reduced server, which lacks MOVE, the move takes the copy path; either way uid 1 with
    // its pending \Deleted stays in INBOX.
    ASSERT_TRUE(run(pool->move_messages("acc-1", folder("acc-1", "INBOX", uv), folder("acc-1", "Archive"), {2, 3}))
                    .has_value());
    EXPECT_EQ(uids_of(*raw, "INBOX"), (std::vector<std::uint32_t>{1}));  // the other \Deleted message stays
    EXPECT_EQ(uids_of(*raw, "Archive").size(), 2u);
  }
}

TEST_F(DovecotTest, FindByMessageIdWithAllThreeIdentifiers) {
  auto pool = login("acc-1", "user16");
  auto inbox = folder("acc-1", "INBOX");
  // An empty mailbox gives a success holding no uid, not an error.
  auto empty = run(pool->find_by_message_id("acc-1", inbox, "anything"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());
  ASSERT_TRUE(run(pool->append("acc-1", inbox, message("a", "Message-ID: <mid-1@example.test>\r\n"))).has_value());
  ASSERT_TRUE(run(pool->append("acc-1", inbox, message("b", "X-VYR-Delivery-ID: d-2\r\n"))).has_value());
  ASSERT_TRUE(run(pool->append("acc-1", inbox, message("c", "X-VYR-MSGID: <m-3>\r\n"))).has_value());
  // Each of the three header kinds is found by its bare id. Matching is case-sensitive, so "D-2"
  // misses, and the angle brackets are not part of the id, so "<m-3>" misses.
  struct Case { const char* wanted; std::optional<std::uint32_t> uid; } cases[] = {
      {"mid-1@example.test", 1}, {"d-2", 2}, {"m-3", 3}, {"D-2", std::nullopt}, {"<m-3>", std::nullopt}};
  for (const auto& c : cases) {
    auto r = run(pool->find_by_message_id("acc-1", inbox, c.wanted));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.uid) << c.wanted;
  }
}

TEST_F(DovecotTest, IdleSeesAnAppendFromAnotherClient) {
  // Two pools log in as the same user: one idles and the other appends.
  PoolOptions options;
  options.idle_wait = 5s;
  auto idler = login("acc-1", "user17", false, options);
  auto other = login("acc-1", "user17");
  auto inbox = folder("acc-1", "INBOX");
  std::atomic<bool> answered{false};
  // The appender runs on its own thread because idle_blocking holds the test thread. Between
  // appends it waits up to 40 × 5 ms = 200 ms, and the atomic flag stops it as soon as the idler
  // has answered.
  std::thread appender([&] {
    // Appends until the idler answers: an append that lands while it still selects the folder is
    // not news to its IDLE, the next one is. (The push latency is measured by the slow push tests.)
    while (!answered) {
      EXPECT_TRUE(other->append_blocking("acc-1", inbox, message("new")).has_value());
      for (int i = 0; i < 40 && !answered; ++i) std::this_thread::sleep_for(5ms);
    }
  });
  // Returns after the first change notice or after idle_wait, whichever comes first.
  auto r = idler->idle_blocking("acc-1", inbox);
  answered = true;
  appender.join();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, IdleOutcome::Changed);  // not TimedOut: the push came within the 5 s wait
  // The session is usable afterwards: DONE was sent and the completion read.
  EXPECT_TRUE(idler->folder_state_blocking("acc-1", inbox).has_value());
}

// With a 700 ms wait and no traffic, IDLE must report TimedOut after at least 650 ms, which leaves
// room for timer slack, and the session must still work afterwards.
TEST_F(DovecotTest, IdleTimesOutOrIsUnsupported) {
  PoolOptions options;
  options.idle_wait = 700ms;
  auto pool = login("acc-1", "user18", false, options);
  auto start = std::chrono::steady_clock::now();
  auto r = run(pool->idle("acc-1", folder("acc-1", "INBOX")));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, IdleOutcome::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 650ms);
  EXPECT_TRUE(run(pool->list_folders("acc-1")).has_value());

  // Idling on a folder that does not exist fails with a Protocol error.
  auto missing = run(pool->idle("acc-1", folder("acc-1", "Gone")));
  EXPECT_EQ(missing.error().kind(), MailErrorKind::Protocol);

  // The reduced server has no IDLE, which is reported as the Unsupported outcome inside a success
  // rather than as an error.
  auto reduced = login("acc-r", "user18", true);
  auto u = run(reduced->idle("acc-r", folder("acc-r", "INBOX")));
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(*u, IdleOutcome::Unsupported);
}

// A probe connects over both TLS modes and stores no session. A port that refuses connections maps
// to HOST_UNREACHABLE.
TEST_F(DovecotTest, ProbeConnectsWithoutLoggingIn) {
  ImapPool pool(net_);
  EXPECT_TRUE(run(pool.probe(account("p", servers_->full.imaps))).has_value());
  EXPECT_TRUE(run(pool.probe(account("p", servers_->full.imap, TlsMode::StartTls))).has_value());
  EXPECT_FALSE(pool.has_session("p"));
  vyr::testing::RefusingPort refusing;
  auto r = run(pool.probe(account("p", refusing.port())));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), MailErrorCode::HOST_UNREACHABLE) << r.error().to_string();
}

}  // namespace
}  // namespace vyr::imap
