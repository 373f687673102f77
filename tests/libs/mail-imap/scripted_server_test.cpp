// Faults that a real server does not produce, played by a scripted server.
#include <gtest/gtest.h>

#include <chrono>

#include "libs/mail-imap/pool.hpp"
#include "tests/libs/mail-imap/fake_server.hpp"

namespace vyr::imap {
namespace {

using testing::FakeConn;
using testing::FakeServer;
using testing::FixedNetwork;
using testing::TestCert;
using namespace std::chrono_literals;

// Replays faults against the IMAP connect path, the per-folder client calls and the login pool,
// using a FakeServer whose script lambda sends exact bytes and reads each command the client
// writes. The helpers build an account (id, host, port 993, TLS mode), connect options, a fully
// connected client or a bare plain-socket ImapClient, folder records and canned SELECT and FETCH
// replies. Each test starts a server with a script, runs client calls, then checks the results and
// the command lines that server.finish() returns. Tags tie the two sides together: a client from
// imap_connect spends a0 on ID, while one from plain_client begins at a1, so scripts echo the tag
// that command() returns.
AccountConfig account(TlsMode tls = TlsMode::Ssl, std::string host = "localhost") {
  AccountConfig c;
  c.id = "acc";
  c.imap_host = std::move(host);
  c.imap_port = 993;
  c.imap_tls = tls;
  return c;
}

// Each connection trusts only the test certificate as CA. The socket time-out is what the stall
// tests lower to 300 ms, so a silent server fails the call quickly instead of holding it for the 3
// s default.
ConnectOptions options(std::chrono::milliseconds timeout = 3s) {
  ConnectOptions o;
  o.tls.ca_file = TestCert::get().cert;
  o.socket_timeout = timeout;
  return o;
}

// Runs the whole connect path (greeting, TLS or STARTTLS, then ID) against the fake server.
// FixedNetwork pins the TCP destination to the server's port, so the account's host name does not
// decide which server is reached.
MailResult<std::unique_ptr<ImapClient>> connect(FakeServer& server, TlsMode tls = TlsMode::Ssl,
                                                std::chrono::milliseconds timeout = 3s) {
  FixedNetwork net(server.port());
  return imap_connect(account(tls), RouteInfo{}, net, options(timeout));
}

// A plain-socket client for scripts that test command sequences.
std::unique_ptr<ImapClient> plain_client(FakeServer& server) {
  FixedNetwork net(server.port());
  // The empty host and port 0 are placeholders; FixedNetwork supplies the server's port. No
  // greeting is read and no ID is sent, so scripts for this client start with its first command,
  // tagged a1.
  auto s = net.connect_tcp({}, "", 0);
  // Both socket time-outs are set so that a script which stops answering fails the test within 3 s
  // instead of blocking it.
  EXPECT_TRUE(set_socket_timeouts((*s)->fd(), 3s, 3s).has_value());
  return std::make_unique<ImapClient>(std::move(*s));
}

// A uid_validity of 0 means no stored value, and the IDLE tests show that it skips the comparison
// with the server's UIDVALIDITY. A value of 7 matches answer_select's default.
FolderRecord folder(std::string path, std::uint32_t uid_validity = 0) {
  FolderRecord f;
  f.account_id = "acc";
  f.path = std::move(path);
  f.uid_validity = uid_validity;
  return f;
}

// Reads one command, normally the SELECT, and answers it with that command's own tag. Passing
// std::nullopt drops the UIDVALIDITY line, which lets a script play a server that never reports
// it. No UIDNEXT is sent here.
void answer_select(FakeConn& c, std::uint32_t exists = 3, std::optional<std::uint32_t> uidvalidity = 7) {
  std::string tag = c.command();
  c.send("* FLAGS (\\Seen \\Deleted)\r\n* " + std::to_string(exists) + " EXISTS\r\n* 0 RECENT\r\n");
  if (uidvalidity) c.send("* OK [UIDVALIDITY " + std::to_string(*uidvalidity) + "] ok\r\n");
  c.send(tag + " OK [READ-WRITE] Select completed\r\n");
}

// This must be the first line the server sees after a good greeting: connect() sends the ID
// command on tag a0 before it hands the client over.
const std::string kIdLine = "a0 ID (\"name\" \"VYR Mail\" \"version\" \"0.3.0\")";

// Untagged OK, BYE and PREAUTH greetings all let connect() return a client. A bare asterisk, an
// empty line or a tagged line fail with a Protocol error that quotes the greeting, CRLF included.
// For rejected greetings the script returns at once instead of waiting for an ID.
TEST(ImapScripted, GreetingChecksOnImplicitTls) {
  struct Case {
    std::string greeting;
    bool ok;
  } cases[] = {{"* OK ready\r\n", true}, {"* BYE going away\r\n", true}, {"* PREAUTH hi\r\n", true},
               {"*\r\n", false},         {"\r\n", false},               {"a1 OK hi\r\n", false}};
  for (const auto& c : cases) {
    FakeServer server(
        [&](FakeConn& conn) {
          conn.send(c.greeting);
          if (!c.ok) return;
          std::string tag = conn.command();
          conn.send("* ID (\"name\" \"fake\")\r\n" + tag + " OK ID completed\r\n");
        },
        true);
    auto client = connect(server);
    auto lines = server.finish();
    EXPECT_EQ(client.has_value(), c.ok) << c.greeting;
    if (c.ok) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0], kIdLine);
      // The command's 43 characters plus CRLF make the 45 bytes on the wire.
      EXPECT_EQ(kIdLine.size() + 2, 45u);
    } else {
      EXPECT_EQ(client.error().kind(), MailErrorKind::Protocol);
      EXPECT_EQ(client.error().text(), "bad greeting: " + c.greeting);
    }
  }
}

// An ID that is answered with BAD, or cut off by a closed connection, does not fail connect(). In
// the first script the following NOOP must arrive as a1; a client that reused a0 or skipped a tag
// would get BYE, and run() would fail.
TEST(ImapScripted, IdRefusedOrConnectionClosedStillHandsOver) {
  {
    FakeServer server(
        [](FakeConn& c) {
          c.send("* OK ready\r\n");
          c.command();
          c.send("a0 BAD unknown command\r\n");
          std::string text;
          std::string tag = c.command(&text);
          c.send(tag == "a1" && text == "NOOP" ? "a1 OK fine\r\n" : "* BYE wrong tag\r\n");
        },
        true);
    auto client = connect(server);
    ASSERT_TRUE(client.has_value());
    EXPECT_TRUE((*client)->run("NOOP").has_value());  // first tag is a1
  }
  {
    FakeServer server(
        [](FakeConn& c) {
          c.send("* OK ready\r\n");
          c.command();
          c.close();
        },
        true);
    EXPECT_TRUE(connect(server).has_value());
  }
}

// The same stalled handshake surfaces differently by mode. With implicit TLS it is a Network error
// with code TIMEOUT; after an accepted STARTTLS it is a Tls error with TLS_HANDSHAKE_FAILED.
// read_line() keeps each socket open without answering, so only the 300 ms time-out ends the wait.
TEST(ImapScripted, StalledHandshakes) {
  // Implicit TLS: the receive time-out expires inside the handshake.
  FakeServer silent([](FakeConn& c) { c.read_line(); });
  auto r = connect(silent, TlsMode::Ssl, 300ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MailErrorKind::Network);
  EXPECT_EQ(r.error().text(), "timeout: tls handshake blocked");
  EXPECT_EQ(r.error().code(), MailErrorCode::TIMEOUT);

  // STARTTLS: the same stall after the upgrade was accepted.
  FakeServer stall([](FakeConn& c) {
    c.send("* OK plain\r\n");
    std::string tag = c.command();
    c.send(tag + " OK Begin TLS\r\n");
    c.read_line();
  });
  auto s = connect(stall, TlsMode::StartTls, 300ms);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), MailErrorKind::Tls);
  EXPECT_EQ(s.error().text(), "starttls failed: the handshake process was interrupted");
  EXPECT_EQ(s.error().code(), MailErrorCode::TLS_HANDSHAKE_FAILED);
}

TEST(ImapScripted, StarttlsRefusedOrPlaintextInjected) {
  FakeServer refused([](FakeConn& c) {
    c.send("* OK plain\r\n");
    std::string tag = c.command();
    c.send(tag + " NO not now\r\n");
  });
  // A NO to STARTTLS fails connect, and the server's text follows the starttls prefix in the
  // error.
  auto r = connect(refused, TlsMode::StartTls);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "starttls failed: No Response: not now");

  // Bytes that arrive in plain text with the STARTTLS reply must not be taken as TLS-protected.
  FakeServer injected([](FakeConn& c) {
    c.send("* OK plain\r\n");
    std::string tag = c.command();
    // Both lines go out in one send, so the extra bytes can already sit in the client's buffer
    // when it starts the handshake. The expected outcome is a Tls error, not a session.
    c.send(tag + " OK Begin TLS\r\n* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n");
  });
  auto i = connect(injected, TlsMode::StartTls);
  ASSERT_FALSE(i.has_value());
  EXPECT_EQ(i.error().kind(), MailErrorKind::Tls);
}

// The CA file trusts the served certificate, but the account names a host the certificate is not
// issued for, so imap_connect must still fail with a Tls error.
TEST(ImapScripted, CertificateForAnotherHostIsRefused) {
  FakeServer server([](FakeConn& c) { c.start_tls(); }, false);
  FixedNetwork net(server.port());
  auto r = imap_connect(account(TlsMode::Ssl, "imap.example.org"), RouteInfo{}, net, options());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MailErrorKind::Tls) << r.error().to_string();
}

// Only FETCH responses that carry a requested UID and parse cleanly are returned, in arrival order
// and without merging. UID 12 was not asked for, the third line has no UID, and UID 7's line
// leaves FLAGS unclosed. Three entries remain, with UID 5 twice.
TEST(ImapScripted, FetchFlagsSkipsUnsolicitedAndMalformedResponses) {
  FakeServer server([](FakeConn& c) {
    answer_select(c);
    std::string text;
    std::string tag = c.command(&text);
    EXPECT_EQ(text, "UID FETCH 5,7,9 (UID FLAGS)");
    c.send("* 1 FETCH (UID 5 FLAGS (\\Seen))\r\n"
           "* 8 FETCH (UID 12 FLAGS (\\Flagged))\r\n"
           "* 2 FETCH (FLAGS (\\Seen))\r\n"
           "* 3 FETCH (UID 9 FLAGS (\\Answered \\Recent))\r\n"
           "* 4 FETCH (UID 7 FLAGS (\\Seen\r\n"
           "* 1 FETCH (UID 5 FLAGS (\\Deleted))\r\n" +
           tag + " OK done\r\n");
  });
  auto client = plain_client(server);
  auto r = fetch_flags_on(*client, folder("INBOX", 7), {5, 7, 9});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->size(), 3u);
  // \Seen alone sets the first MessageFlags field. UID 9's \Answered and \Recent still compare
  // equal to a default MessageFlags, and \Deleted alone sets the third field.
  EXPECT_EQ((*r)[0], (std::pair{5u, MessageFlags{true, false, false, false}}));
  EXPECT_EQ((*r)[1], (std::pair{9u, MessageFlags{}}));
  EXPECT_EQ((*r)[2], (std::pair{5u, MessageFlags{false, false, true, false}}));
}

// The stored UIDVALIDITY is 7. A SELECT that reports none, or reports 8, must stop fetch_flags_on
// before any FETCH, so the server records the SELECT line only.
TEST(ImapScripted, FetchFlagsNeedsAKnownUidValidity) {
  for (std::optional<std::uint32_t> reported : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{8}}) {
    FakeServer server([&](FakeConn& c) { answer_select(c, 3, reported); });
    auto client = plain_client(server);
    auto r = fetch_flags_on(*client, folder("INBOX", 7), {1});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "Mailbox identity changed before flag refresh");
    auto lines = server.finish();
    EXPECT_EQ(lines.size(), 1u);  // nothing fetched
  }
}

// One FETCH response with a literal body.
std::string fetch_response(std::uint32_t seq, std::uint32_t uid, const std::string& body) {
  // The literal count is the body's byte length: "one" plus CRLF gives {5}. The body bytes and the
  // closing parenthesis follow, so a CRLF inside the body stays inside the literal.
  return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " FLAGS (\\Seen) BODY[] {" +
         std::to_string(body.size()) + "}\r\n" + body + ")\r\n";
}

// Keeps UIDs in the order the fetch returned the messages, so comparisons also check ordering.
std::vector<std::uint32_t> uids_of(const std::vector<FetchedMessage>& msgs) {
  std::vector<std::uint32_t> out;
  for (const auto& m : msgs) out.push_back(m.uid);
  return out;
}

// The window sent ahead reaches the server before the first window's answer is read, and each call
// gets its own messages, also from a server that answers the two side by side (the second
// window's data and completion before the first one's end).
TEST(ImapScripted, FetchSentAheadAnswersItsOwnWindow) {
  struct Case {
    const char* name;
    bool side_by_side;
  };
  for (const Case& tc : {Case{"in order", false}, Case{"side by side", true}}) {
    SCOPED_TRACE(tc.name);
    FakeServer server([&](FakeConn& c) {
      answer_select(c, 4);
      std::string first, second;
      std::string t1 = c.command(&first);
      // The second command is read before either one is answered. If fetch_messages_on waited for
      // the 1:2 answer before writing the 3:4 window, both sides would block until the time-out.
      std::string t2 = c.command(&second);  // read before anything is answered
      EXPECT_EQ(first, "UID FETCH 1:2 (BODY.PEEK[] FLAGS)");
      EXPECT_EQ(second, "UID FETCH 3:4 (BODY.PEEK[] FLAGS)");
      if (tc.side_by_side) {
        // Messages 3 and 4 and the second window's OK arrive before message 2 and the first OK.
        // The client must keep 3 and 4 for the later call while it still returns 1 and 2 to this
        // one.
        c.send(fetch_response(1, 1, "one\r\n") + fetch_response(3, 3, "three\r\n") + fetch_response(4, 4, "four\r\n") +
               t2 + " OK done\r\n" + fetch_response(2, 2, "two\r\n") + t1 + " OK done\r\n");
      } else {
        c.send(fetch_response(1, 1, "one\r\n") + fetch_response(2, 2, "two\r\n") + t1 + " OK done\r\n" +
               fetch_response(3, 3, "three\r\n") + fetch_response(4, 4, "four\r\n") + t2 + " OK done\r\n");
      }
      // The session stays in step: the next command is answered as its own.
      std::string text;
      std::string t3 = c.command(&text);
      EXPECT_EQ(text, "UID FETCH 9:9 (BODY.PEEK[] FLAGS)");
      c.send(fetch_response(5, 9, "nine\r\n") + t3 + " OK done\r\n");
    });
    auto client = plain_client(server);
    // UidRange{3, 4} asks the call to send the next window ahead. The call itself returns only
    // UIDs 1 and 2, and the later call for 3:4 takes its answer without a new command.
    auto a = fetch_messages_on(*client, folder("INBOX"), 1, 2, UidRange{3, 4});
    ASSERT_TRUE(a.has_value()) << a.error().to_string();
    ASSERT_EQ(uids_of(*a), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ((*a)[1].raw, "two\r\n");
    auto b = fetch_messages_on(*client, folder("INBOX"), 3, 4);
    ASSERT_TRUE(b.has_value()) << b.error().to_string();
    ASSERT_EQ(uids_of(*b), (std::vector<std::uint32_t>{3, 4}));
    EXPECT_EQ((*b)[0].raw, "three\r\n");
    auto c = fetch_messages_on(*client, folder("INBOX"), 9, 9);
    ASSERT_TRUE(c.has_value()) << c.error().to_string();
    EXPECT_EQ(uids_of(*c), (std::vector<std::uint32_t>{9}));
    EXPECT_EQ(server.finish().size(), 4u);  // SELECT, the two windows and UID 9: nothing sent twice
  }
}

// A refusal of the window sent ahead fails the call that takes it up, not the one that sent it.
TEST(ImapScripted, FetchSentAheadRefusedFailsItsOwnCall) {
  FakeServer server([](FakeConn& c) {
    answer_select(c, 4);
    std::string t1 = c.command();
    std::string t2 = c.command();
    // The first window succeeds and the window sent ahead is refused with NO, so the first call
    // still returns UID 1.
    c.send(fetch_response(1, 1, "one\r\n") + t1 + " OK done\r\n" + t2 + " NO [SERVERBUG] Internal error\r\n");
    std::string text;
    std::string t3 = c.command(&text);
    EXPECT_EQ(text, "SELECT \"INBOX\"");  // the failure forgets the selection
    c.send("* 4 EXISTS\r\n" + t3 + " OK [READ-WRITE] done\r\n");
    std::string t4 = c.command(&text);
    EXPECT_EQ(text, "UID FETCH 3:4 (BODY.PEEK[] FLAGS)");
    c.send(fetch_response(3, 3, "three\r\n") + t4 + " OK done\r\n");
  });
  auto client = plain_client(server);
  auto a = fetch_messages_on(*client, folder("INBOX"), 1, 2, UidRange{3, 4});
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  EXPECT_EQ(uids_of(*a), (std::vector<std::uint32_t>{1}));
  auto b = fetch_messages_on(*client, folder("INBOX"), 3, 4);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().kind(), MailErrorKind::Protocol);
  // The server said "Internal error", and the test looks for that text in lower case inside the
  // error.
  EXPECT_NE(b.error().text().find("internal error"), std::string::npos) << b.error().to_string();
  // Retrying after the failure sends a fresh SELECT and a new UID FETCH 3:4, both scripted above,
  // and returns UID 3.
  auto again = fetch_messages_on(*client, folder("INBOX"), 3, 4);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(uids_of(*again), (std::vector<std::uint32_t>{3}));
}

// A call for another range first reads the window sent ahead to its end and drops it: its messages
// never show up in the other call's answer.
TEST(ImapScripted, FetchSentAheadIsDroppedByAnotherCall) {
  FakeServer server([](FakeConn& c) {
    answer_select(c, 6);
    std::string t1 = c.command();
    std::string t2 = c.command();
    c.send(fetch_response(1, 1, "one\r\n") + t1 + " OK done\r\n");
    c.send(fetch_response(3, 3, "three\r\n") + fetch_response(4, 4, "four\r\n") + t2 + " OK done\r\n");
    std::string text;
    std::string t3 = c.command(&text);
    // The next command the server sees is the 5:6 fetch. So the client neither sent 3:4 again nor
    // re-selected before moving on to the other range.
    EXPECT_EQ(text, "UID FETCH 5:6 (BODY.PEEK[] FLAGS)");
    c.send(fetch_response(5, 5, "five\r\n") + t3 + " OK done\r\n");
  });
  auto client = plain_client(server);
  ASSERT_TRUE(fetch_messages_on(*client, folder("INBOX"), 1, 2, UidRange{3, 4}).has_value());
  auto other = fetch_messages_on(*client, folder("INBOX"), 5, 6);
  ASSERT_TRUE(other.has_value()) << other.error().to_string();
  EXPECT_EQ(uids_of(*other), (std::vector<std::uint32_t>{5}));
}

TEST(ImapScripted, ConnectionCutInsideALiteral) {
  FakeServer server([](FakeConn& c) {
    answer_select(c);
    c.command();
    // The literal announces 5000 bytes, but only 9 follow before the close, so the reader reaches
    // end of stream in the middle of the literal. The expected result is a Protocol error, not a
    // truncated message.
    c.send("* 1 FETCH (UID 1 FLAGS () BODY[] {5000}\r\nFrom: a\r\n");
    c.close();
  });
  auto client = plain_client(server);
  auto r = fetch_messages_on(*client, folder("INBOX"), 1, 5);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MailErrorKind::Protocol);
  EXPECT_EQ(r.error().text(), "connection lost");
}

TEST(ImapScripted, OversizedLineFailsInsteadOfGrowing) {
  FakeServer server([](FakeConn& c) {
    c.command();
    // No CRLF ends this line, and it runs 100 bytes past kMaxLineBytes. The client must give up
    // with TooLarge instead of buffering while it waits for a terminator.
    c.send("* OK " + std::string(kMaxLineBytes + 100, 'x'));
    // Keeps the server's side open, so the client's failure comes from the size limit and not from
    // a closed socket.
    c.read_line();
  });
  auto client = plain_client(server);
  auto r = client->run("NOOP");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ImapErrorKind::TooLarge);
  // Writing one line lets the server's pending read_line return, so the script can finish.
  client->stream().write_all("x\r\n").value();
}

// The first value comes from STATUS UIDVALIDITY when present (9 over the SELECT's 7), otherwise
// from the SELECT, and is 0 if neither reports it. The second value is UIDNEXT minus one (11 gives
// 10, 1 gives 0). Without UIDNEXT the client runs UID SEARCH ALL and takes the largest UID, 17
// from "3 17 5", or 0 when the search returns nothing.
TEST(ImapScripted, FolderStateFallbacks) {
  struct Case {
    std::optional<std::uint32_t> select_uv;
    std::string status_items;
    std::string search;  // empty: no search expected
    std::pair<std::uint32_t, std::uint32_t> want;
  } cases[] = {
      {7, "UIDVALIDITY 9 UIDNEXT 1", "", {9, 0}},
      {7, "UIDNEXT 11", "", {7, 10}},
      {std::nullopt, "UIDNEXT 4", "", {0, 3}},
      {7, "UIDVALIDITY 9", "* SEARCH 3 17 5\r\n", {9, 17}},
      {7, "UIDVALIDITY 9", "* SEARCH\r\n", {9, 0}},
  };
  for (const auto& c : cases) {
    FakeServer server([&](FakeConn& conn) {
      answer_select(conn, 3, c.select_uv);
      std::string text;
      std::string tag = conn.command(&text);
      EXPECT_EQ(text, "STATUS \"INBOX\" (UIDVALIDITY UIDNEXT)");
      conn.send("* STATUS INBOX (" + c.status_items + ")\r\n" + tag + " OK\r\n");
      // An empty search string means the client must stop after STATUS; a stray UID SEARCH would
      // go unanswered.
      if (c.search.empty()) return;
      tag = conn.command(&text);
      EXPECT_EQ(text, "UID SEARCH ALL");
      conn.send(c.search + tag + " OK\r\n");
    });
    auto client = plain_client(server);
    auto r = folder_state_on(*client, folder("INBOX"));
    ASSERT_TRUE(r.has_value()) << c.status_items;
    EXPECT_EQ(*r, c.want) << c.status_items;
  }
}

// Only the newest 128 messages by sequence number are fetched. With 200 messages that is 73:200
// (200 - 128 + 1 = 73); with 128 or fewer the range starts at 1. Sequences 6 and 7 come back named
// RFC822.HEADER and are still read. UID 60 is returned even though UID 70 carries the same
// Message-ID.
TEST(ImapScripted, FindByMessageIdFetchesTheNewest128BySequence) {
  struct Case { std::uint32_t exists; std::string range; } cases[] = {{200, "73:200"}, {128, "1:128"}, {5, "1:5"}};
  for (const auto& c : cases) {
    FakeServer server([&](FakeConn& conn) {
      answer_select(conn, c.exists);
      std::string text;
      std::string tag = conn.command(&text);
      EXPECT_EQ(text, "FETCH " + c.range + " (UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID X-VYR-DELIVERY-ID X-VYR-MSGID)])");
      std::string h1 = "X-VYR-MSGID: <other>\r\n\r\n";
      std::string h2 = "Message-ID: <want@x>\r\n\r\n";
      conn.send("* 5 FETCH (UID 50 BODY[HEADER.FIELDS (MESSAGE-ID X-VYR-DELIVERY-ID X-VYR-MSGID)] {" +
                std::to_string(h1.size()) + "}\r\n" + h1 + ")\r\n* 6 FETCH (UID 60 RFC822.HEADER {" +
                std::to_string(h2.size()) + "}\r\n" + h2 + ")\r\n* 7 FETCH (UID 70 RFC822.HEADER {" +
                std::to_string(h2.size()) + "}\r\n" + h2 + ")\r\n" + tag + " OK\r\n");
    });
    auto client = plain_client(server);
    auto r = find_by_message_id_on(*client, folder("Sent"), "want@x", default_message_id_reader);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, std::optional<std::uint32_t>(60)) << c.exists;  // the first match wins
  }
  // With 0 EXISTS the lookup ends after SELECT and returns an empty optional, not an error.
  FakeServer empty([](FakeConn& c) { answer_select(c, 0); });
  auto client = plain_client(empty);
  auto r = find_by_message_id_on(*client, folder("Sent"), "x", default_message_id_reader);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(empty.finish().size(), 1u);  // only SELECT
}

// IDLE: keep-alive notices, change, refusal and a server without IDLE.
TEST(ImapScripted, IdleKeepAliveChangeAndRefusal) {
  // Builds one script per case: SELECT, then CAPABILITY, then IDLE only if caps contains "IDLE"
  // exactly as written. After a "+" continuation the script plays after_continuation and answers
  // the IDLE only when the client ends it with DONE. A reply that does not start with "+" is the
  // refusal path, and the script stops there.
  auto idle_script = [](std::string caps, std::string after_continuation, std::string idle_reply = "+ idling\r\n") {
    return [=](FakeConn& c) {
      answer_select(c);
      std::string tag = c.command();
      c.send("* CAPABILITY " + caps + "\r\n" + tag + " OK\r\n");
      if (caps.find("IDLE") == std::string::npos) return;
      tag = c.command();
      c.send(idle_reply);
      if (idle_reply[0] != '+') return;
      c.send(after_continuation);
      if (c.read_line() == "DONE") c.send(tag + " OK Idle completed\r\n");
    };
  };
  // Tags run a1 SELECT, a2 CAPABILITY and a3 IDLE, which is why the refusal is hard-coded as a3.
  // An exact "* OK Still here" on its own lets the call time out. The variant ending in "!"
  // reports Changed, as does the mix of a lower-case notice with a new EXISTS. A lower-case "idle"
  // capability counts as unsupported.
  struct Case {
    std::string caps, after;
    std::string reply;
    std::optional<IdleOutcome> outcome;
  } cases[] = {
      {"IMAP4rev1 IDLE", "* ok STILL here\r\n* OK Still here\r\n* 4 EXISTS\r\n", "+ idling\r\n", IdleOutcome::Changed},
      {"IMAP4rev1 IDLE", "* OK Still here!\r\n", "+ idling\r\n", IdleOutcome::Changed},
      {"IMAP4rev1 IDLE", "* OK Still here\r\n", "+ idling\r\n", IdleOutcome::TimedOut},
      {"IMAP4rev1 idle", "", "+ idling\r\n", IdleOutcome::Unsupported},
      {"IMAP4rev1 IDLE", "", "a3 NO not allowed\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeServer server(idle_script(c.caps, c.after, c.reply));
    auto client = plain_client(server);
    auto r = idle_on(*client, folder("INBOX"), 400ms, 3s);
    if (c.outcome) {
      ASSERT_TRUE(r.has_value()) << c.after;
      EXPECT_EQ(*r, *c.outcome) << c.after;
    } else {
      ASSERT_FALSE(r.has_value());
      // A NO to IDLE becomes an error with the reply text after a lower-case "no response:"
      // prefix.
      EXPECT_EQ(r.error().text(), "no response: not allowed");
    }
    server.finish();
  }
}

// Mail that arrived between the sync pass and the SELECT: the SELECT's UIDNEXT or UIDVALIDITY
// already differs from what the store holds, so no IDLE is sent. A folder given no UIDVALIDITY
// waits as before.
TEST(ImapScripted, IdleReportsMailArrivedBeforeTheSelect) {
  // A stored UIDVALIDITY of 7 and a last seen UID of 9 predict UIDNEXT 10. UIDNEXT 11 (one new
  // message) or UIDVALIDITY 8 is reported as Changed straight after SELECT. With a last seen UID
  // of 0 the expected UIDNEXT is 1, so 2 means the first message has arrived.
  struct Case {
    std::uint32_t validity, last_seen, server_validity, uid_next;
    bool idles;
  } cases[] = {
      {7, 9, 7, 10, true},   // nothing new: IDLE
      {7, 9, 7, 11, false},  // one message arrived
      {7, 9, 8, 10, false},  // the mailbox was recreated
      {0, 9, 7, 50, true},   // no stored UIDVALIDITY: no comparison
      {7, 0, 7, 1, true},    // an empty mailbox, still empty
      {7, 0, 7, 2, false},   // its first message
  };
  for (const auto& k : cases) {
    FakeServer server([&](FakeConn& c) {
      std::string tag = c.command();
      // Unlike answer_select, this SELECT reply carries UIDNEXT, the value that is compared
      // against last_seen_uid plus one.
      c.send("* 3 EXISTS\r\n* OK [UIDVALIDITY " + std::to_string(k.server_validity) + "] ok\r\n* OK [UIDNEXT " +
             std::to_string(k.uid_next) + "] ok\r\n" + tag + " OK [READ-WRITE] Select completed\r\n");
      // Cases that report Changed end the script here, so a client that still sent CAPABILITY or
      // IDLE would get no answer.
      if (!k.idles) return;
      tag = c.command();
      c.send("* CAPABILITY IMAP4rev1 IDLE\r\n" + tag + " OK\r\n");
      tag = c.command();
      c.send("+ idling\r\n");
      if (c.read_line() == "DONE") c.send(tag + " OK Idle completed\r\n");
    });
    auto client = plain_client(server);
    FolderRecord f = folder("INBOX", k.validity);
    f.last_seen_uid = k.last_seen;
    auto r = idle_on(*client, f, 200ms, 3s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, k.idles ? IdleOutcome::TimedOut : IdleOutcome::Changed) << k.uid_next << " " << k.server_validity;
    server.finish();
  }
}

TEST(ImapScripted, IdleServerClosingIsConnectionLost) {
  FakeServer server([](FakeConn& c) {
    answer_select(c);
    std::string tag = c.command();
    c.send("* CAPABILITY IDLE\r\n" + tag + " OK\r\n");
    c.command();
    c.send("+ idling\r\n");
    // Closing the connection during the IDLE wait must end idle_on with "connection lost", not
    // with a timeout or a Changed outcome.
    c.close();
  });
  auto client = plain_client(server);
  auto r = idle_on(*client, folder("INBOX"), 2s, 3s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "connection lost");
}

// The server refuses the APPEND before any "+" continuation, so the client must not send the 1234
// literal bytes. If it did, the script's next command() would read them instead of the NOOP, and
// the session would fall out of step.
TEST(ImapScripted, AppendRefusedWithoutContinuationKeepsTheSessionInStep) {
  FakeServer server([](FakeConn& c) {
    std::string text;
    std::string tag = c.command(&text);
    EXPECT_EQ(text, "APPEND \"Sent\" (\\Seen) {1234}");
    c.send(tag + " NO [TRYCREATE] Mailbox doesn't exist\r\n");
    tag = c.command(&text);
    c.send(tag + " OK noop\r\n");
  });
  auto client = plain_client(server);
  auto r = append_on(*client, folder("Sent"), std::string(1234, 'x'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MailErrorKind::Protocol);
  // The server's TRYCREATE text is not passed through; the error carries a fixed message instead.
  EXPECT_EQ(r.error().text(), "could not append mail to mailbox");
  EXPECT_TRUE(client->run("NOOP").has_value());
}

TEST(ImapScripted, AppendSendsTheLiteralAfterTheContinuation) {
  std::string body(1234, 'y');
  FakeServer server([&](FakeConn& c) {
    std::string tag = c.command();
    c.send("+ Ready for literal data\r\n");
    // This reads the 1234 body bytes plus the CRLF that ends the APPEND command line, 1236 bytes
    // in all.
    std::string data = c.read_bytes(1234 + 2);
    EXPECT_EQ(data, body + "\r\n");
    c.send(tag + " OK [APPENDUID 1 5] Append completed\r\n");
  });
  auto client = plain_client(server);
  EXPECT_TRUE(append_on(*client, folder("Sent"), body).has_value());
}

// With UIDPLUS but no MOVE in CAPABILITY, the move becomes UID COPY, then a silent \Deleted store,
// then a UID EXPUNGE limited to the same UIDs. That way other messages marked \Deleted stay in the
// folder. The tags are a1 CAPABILITY, a2 SELECT, and a3 to a5 for the three steps.
TEST(ImapScripted, MoveCommandsOnAServerWithOnlyUidplus) {
  FakeServer server([](FakeConn& c) {
    std::string tag = c.command();
    c.send("* CAPABILITY IMAP4rev1 UIDPLUS\r\n" + tag + " OK\r\n");
    answer_select(c);
    for (int i = 0; i < 3; ++i) {
      tag = c.command();
      c.send(tag + " OK\r\n");
    }
  });
  auto client = plain_client(server);
  auto r = move_messages_on(*client, folder("INBOX", 7), folder("Deleted Messages"), {4, 9});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  auto lines = server.finish();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], "a3 UID COPY 4,9 \"Deleted Messages\"");
  EXPECT_EQ(lines[3], "a4 UID STORE 4,9 +FLAGS.SILENT (\\Deleted)");
  EXPECT_EQ(lines[4], "a5 UID EXPUNGE 4,9");

  // This server lists only IMAP4rev1 and answers nothing after CAPABILITY, so the move must fail
  // before any SELECT.
  FakeServer neither([](FakeConn& c) {
    std::string tag = c.command();
    c.send("* CAPABILITY IMAP4rev1\r\n" + tag + " OK\r\n");
  });
  auto client2 = plain_client(neither);
  auto n = move_messages_on(*client2, folder("INBOX", 7), folder("Trash"), {4});
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().text(), "Server cannot safely move selected messages");
}

// Logins on the iCloud host try the local part first.
TEST(ImapScripted, ICloudLoginRule) {
  // A user whose domain is icloud.com, in any letter case, is first tried by the local part alone.
  // A NO then retries with the full address, while a BAD stops at once with its own text. Two NOs
  // give a fixed rejection message. A user with no domain sends one LOGIN unchanged.
  struct Case {
    std::string user;
    std::vector<std::string> replies;    // to each LOGIN in turn
    std::vector<std::string> expected;   // LOGIN texts the server should see
    std::optional<std::string> error;    // error text, none for success
  } cases[] = {
      {"Jane@iCloud.COM", {"NO [AUTHENTICATIONFAILED] no", "OK"},
       {"LOGIN \"Jane\" \"pw\"", "LOGIN \"Jane@iCloud.COM\" \"pw\""}, std::nullopt},
      {"jane@icloud.com", {"OK"}, {"LOGIN \"jane\" \"pw\""}, std::nullopt},
      {"jane", {"OK"}, {"LOGIN \"jane\" \"pw\""}, std::nullopt},
      {"jane@icloud.com", {"NO a", "NO b"}, {"LOGIN \"jane\" \"pw\"", "LOGIN \"jane@icloud.com\" \"pw\""},
       "iCloud IMAP login rejected"},
      {"jane@icloud.com", {"BAD syntax"}, {"LOGIN \"jane\" \"pw\""}, "bad response: syntax"},
  };
  for (const auto& c : cases) {
    FakeServer server(
        [&](FakeConn& conn) {
          conn.send("* OK ready\r\n");
          // The first command after the greeting is the client's ID, answered OK so that the LOGIN
          // attempts follow.
          std::string tag = conn.command();
          conn.send(tag + " OK\r\n");
          for (const auto& reply : c.replies) {
            tag = conn.command();
            conn.send(tag + " " + reply + "\r\n");
          }
        },
        true);
    // The pool is given the network as a shared pointer. po.connect carries the test CA and the
    // time-out into the connections the pool opens.
    auto net = std::make_shared<FixedNetwork>(server.port());
    PoolOptions po;
    po.connect = options();
    ImapPool pool(net, po);
    auto r = pool.login_password(account(TlsMode::Ssl, "imap.mail.me.com"), c.user, "pw");
    auto lines = server.finish();
    std::vector<std::string> logins;
    for (const auto& l : lines)
      if (l.find(" LOGIN ") != std::string::npos) logins.push_back(l.substr(l.find(' ') + 1));
    EXPECT_EQ(logins, c.expected) << c.user;
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), *c.error);
    } else {
      EXPECT_TRUE(r.has_value()) << c.user;
    }
  }
}

// The first challenge leads to a NO, which becomes an Auth error with the reply text. The
// undecodable challenge fails on the client side, also as Auth. The bare "+" makes the client send
// its initial response line, which must equal xoauth2_initial_response, and then OK completes the
// login.
TEST(ImapScripted, Xoauth2ChallengeHandling) {
  struct Case { std::string challenge; std::string final_reply; std::optional<MailErrorKind> error; std::string text; } cases[] = {
      {"+ eyJzdGF0dXMiOiI0MDEifQ==\r\n", "NO [AUTHENTICATIONFAILED] Authentication failed.", MailErrorKind::Auth,
       "no response: authentication failed."},
      // The mapping reads "authentication" in the layer's text.
      {"+ not*base64\r\n", "", MailErrorKind::Auth, "unable to parse authentication response"},
      {"+\r\n", "OK done", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    std::string sent_response;
    FakeServer server(
        [&](FakeConn& conn) {
          conn.send("* OK ready\r\n");
          std::string tag = conn.command();
          conn.send(tag + " OK\r\n");
          tag = conn.command();
          conn.send(c.challenge);
          // An empty final_reply marks the case where the client fails on the challenge itself, so
          // the script reads nothing more.
          if (c.final_reply.empty()) return;
          sent_response = conn.read_line();
          conn.send(tag + " " + c.final_reply + "\r\n");
        },
        true);
    auto net = std::make_shared<FixedNetwork>(server.port());
    PoolOptions po;
    po.connect = options();
    ImapPool pool(net, po);
    auto r = pool.login_xoauth2(account(), "me@example.test", "tok-123");
    server.finish();
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), *c.error);
      EXPECT_EQ(r.error().text(), c.text);
    } else {
      EXPECT_TRUE(r.has_value());
      EXPECT_EQ(sent_response, xoauth2_initial_response("me@example.test", "tok-123"));
    }
  }
  // Pins the encoding for fixed inputs, so a change in the initial response format shows up even
  // without a server.
  EXPECT_EQ(xoauth2_initial_response("u", "t"), "dXNlcj11AWF1dGg9QmVhcmVyIHQBAQ==");
}

}  // namespace
}  // namespace vyr::imap
