// The mailbox stays selected across the read operations of one folder, and is selected afresh
// whenever the client can no longer be sure which mailbox the server has selected.
#include <gtest/gtest.h>

#include "libs/mail-imap/pool.hpp"
#include "tests/libs/mail-imap/fake_server.hpp"

namespace vyr::imap {
namespace {

using testing::FakeConn;
using testing::FakeServer;
using testing::FixedNetwork;
using namespace std::chrono_literals;

std::unique_ptr<ImapClient> plain_client(FakeServer& server) {
  FixedNetwork net(server.port());
  auto s = net.connect_tcp({}, "", 0);
  EXPECT_TRUE(set_socket_timeouts((*s)->fd(), 3s, 3s).has_value());
  return std::make_unique<ImapClient>(std::move(*s));
}

FolderRecord folder(std::string path, std::uint32_t uid_validity = 7) {
  FolderRecord f;
  f.account_id = "acc";
  f.path = std::move(path);
  f.uid_validity = uid_validity;
  return f;
}

std::string body_fetch(std::uint32_t uid) {
  std::string body = "Subject: m" + std::to_string(uid) + "\r\n\r\nx\r\n";
  return "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " FLAGS () BODY[] {" +
         std::to_string(body.size()) + "}\r\n" + body + ")\r\n";
}

// Answers every command of the client until it goes away: SELECT with UIDVALIDITY 7, FETCH with
// one message per UID of the range (or the scripted extra data first), anything else OK.
struct Server {
  std::vector<std::string> commands;
  std::vector<std::string> extra;  // per FETCH in order: untagged data sent before the answer
  std::vector<bool> refuse;        // per FETCH in order: answer NO
  void serve(FakeConn& c) {
    std::size_t fetches = 0;
    for (;;) {
      std::string text;
      std::string tag = c.command(&text);
      if (tag.empty()) return;
      commands.push_back(text);
      if (text.starts_with("SELECT")) {
        c.send("* 3 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n" + tag + " OK [READ-WRITE] done\r\n");
      } else if (text.starts_with("UID FETCH")) {
        std::size_t i = fetches++;
        std::string out = i < extra.size() ? extra[i] : "";
        if (i < refuse.size() && refuse[i]) {
          c.send(out + tag + " NO busy\r\n");
          continue;
        }
        auto range = text.substr(10, text.find(' ', 10) - 10);
        auto colon = range.find(':');
        std::uint32_t first = static_cast<std::uint32_t>(std::stoul(range.substr(0, colon)));
        std::uint32_t last = colon == std::string::npos ? first : static_cast<std::uint32_t>(std::stoul(range.substr(colon + 1)));
        if (text.find("BODY.PEEK[]") != std::string::npos)
          for (auto u = first; u <= last; ++u) out += body_fetch(u);
        else if (text.find("RFC822.SIZE") != std::string::npos)
          for (auto u = first; u <= last; ++u)
            out += "* " + std::to_string(u) + " FETCH (UID " + std::to_string(u) + " RFC822.SIZE " + std::to_string(100 * u) + ")\r\n";
        c.send(out + tag + " OK done\r\n");
      } else {
        c.send(tag + " OK done\r\n");
      }
    }
  }
  std::size_t selects() const {
    std::size_t n = 0;
    for (const auto& c : commands) n += c.starts_with("SELECT");
    return n;
  }
};

TEST(SelectReuse, ReadsOfOneFolderShareOneSelect) {
  Server s;
  FakeServer server([&](FakeConn& c) { s.serve(c); });
  {
    auto client = plain_client(server);
    auto sizes = fetch_sizes_on(*client, folder("INBOX"), 1, 3);
    ASSERT_TRUE(sizes.has_value());
    EXPECT_EQ(*sizes, (std::vector<MessageSize>{{1, 100}, {2, 200}, {3, 300}}));
    for (std::uint32_t first : {1u, 3u}) {
      auto r = fetch_messages_on(*client, folder("INBOX"), first, first + 1);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      ASSERT_EQ(r->size(), 2u);
      EXPECT_EQ((*r)[0].uid, first);
    }
    ASSERT_TRUE(fetch_flags_on(*client, folder("INBOX"), {1, 2}).has_value());
    // The identity check still applies to the kept selection.
    auto wrong = fetch_flags_on(*client, folder("INBOX", 8), {1});
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().text(), "Mailbox identity changed before flag refresh");
    // Another folder is selected, and so is the first one again after it.
    ASSERT_TRUE(fetch_messages_on(*client, folder("Sent"), 1, 1).has_value());
    ASSERT_TRUE(fetch_messages_on(*client, folder("INBOX"), 1, 1).has_value());
  }
  server.finish();
  EXPECT_EQ(s.selects(), 3u);
  EXPECT_EQ(s.commands[0], "SELECT \"INBOX\"");
  EXPECT_EQ(s.commands[1], "UID FETCH 1:3 (UID RFC822.SIZE)");
}

TEST(SelectReuse, UncertainSelectionIsSelectedAgain) {
  struct Case {
    const char* name;
    std::string extra;  // sent with the first FETCH
    bool refuse;
  } cases[] = {
      {"refused command", "", true},
      {"UIDVALIDITY changed", "* OK [UIDVALIDITY 9] changed\r\n", false},
      {"mailbox closed", "* OK [CLOSED] closed\r\n", false},
  };
  for (const auto& c : cases) {
    Server s;
    s.extra = {c.extra};
    s.refuse = {c.refuse};
    FakeServer server([&](FakeConn& conn) { s.serve(conn); });
    {
      auto client = plain_client(server);
      (void)fetch_messages_on(*client, folder("INBOX"), 1, 1);
      auto again = fetch_messages_on(*client, folder("INBOX"), 2, 2);
      ASSERT_TRUE(again.has_value()) << c.name;
    }
    server.finish();
    EXPECT_EQ(s.selects(), 2u) << c.name;
  }
}

TEST(SelectReuse, UnchangedUidValidityNoticeKeepsTheSelection) {
  Server s;
  s.extra = {"* 5 EXISTS\r\n* OK [UIDVALIDITY 7] same\r\n"};
  FakeServer server([&](FakeConn& conn) { s.serve(conn); });
  {
    auto client = plain_client(server);
    ASSERT_TRUE(fetch_messages_on(*client, folder("INBOX"), 1, 1).has_value());
    ASSERT_TRUE(client->selection().has_value());
    EXPECT_EQ(client->selection()->status.exists, 5u);
    ASSERT_TRUE(fetch_messages_on(*client, folder("INBOX"), 2, 2).has_value());
  }
  server.finish();
  EXPECT_EQ(s.selects(), 1u);
}

}  // namespace
}  // namespace vyr::imap
