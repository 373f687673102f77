// The composer's send through the dispatcher, to the loopback SMTP server: attachments, Bcc, reply
// headers, the Sent-archive rows it leaves, and refusals that send nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include "app/compose/compose_bodies.hpp"
#include "libs/mail-core/storage/folders.hpp"
#include "libs/mail-core/storage/messages.hpp"
#include "libs/mail-core/storage/sent_archives.hpp"
#include "libs/mail-smtp/smtp_sender.hpp"
#include "tests/app/compose/fixture.hpp"
#include "tests/support/mime_check.hpp"
#include "tests/support/smtp/smtp_harness.hpp"

namespace vyr::compose {
namespace {

using testing::ComposeFixture;
using vyr::testing::SmtpServers;

// Registers the loopback SMTP servers once for the whole test program; gtest takes ownership of
// the environment object.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new SmtpServers);

// Python's email package reads the message independently of our builder.
json::Value independent_reading(const std::string& message) {
  // mime_check answers in JSON. If that does not parse, the failure shows its first 200
  // characters.
  std::string out = vyr::testing::mime_check(message);
  auto v = json::read(out);
  EXPECT_TRUE(v.has_value()) << out.substr(0, 200);
  return v ? *v : json::Value();
}

// Returns a header's value from raw message text when its line starts the data or follows a CRLF,
// and "" when it does not. Only the first such line is read, and folded continuation lines are not
// included.
std::string header_value(const std::string& data, const std::string& name) {
  auto at = data.find("\r\n" + name + ": ");
  if (data.starts_with(name + ": ")) at = 0;
  else if (at == std::string::npos) return "";
  else at += 2;
  // Example: for "A: 1\r\nB: 2\r\n" and name "B", find gives 4, adding 2 moves to 'B' at 6, adding
  // the name length plus 2 moves to 9, and the value runs to the next CRLF: "2".
  at += name.size() + 2;
  return data.substr(at, data.find("\r\n", at) - at);
}

class Send : public ComposeFixture {
 protected:
  void SetUp() override {
    ComposeFixture::SetUp();
    ASSERT_TRUE(SmtpServers::ready());
    // Replaces a1 with the TLS loopback account, so sends from a1 go to the test server; a2 stays
    // as the fixture made it.
    AccountConfig a = SmtpServers::account("tls");
    a.id = "a1";
    add_account(a);
    // The compose commands get the default services, except for three: a real SMTP sender on the
    // shared runtime, a password from this fixture, and an activity hook that records its calls.
    ASSERT_TRUE(register_compose_bodies(h.dispatcher, [this](const std::shared_ptr<AppState>& st) {
      auto s = default_compose_services(st);
      s.sender = std::make_shared<smtp::SmtpSender>(Runtime::shared());
      s.delivery.stored_secret = [this](const AccountConfig&) -> asio::awaitable<MailResult<std::string>> {
        // With secret_fails set, the credential step answers NeedsReauth, which stops a send just
        // after its attachment checks.
        if (secret_fails) co_return std::unexpected(MailError::NeedsReauth());
        co_return std::string("secret-pass");
      };
      s.start_product_activity = [this](std::string_view c, std::string_view p, std::string_view v) {
        // Guarded because the hook can run on a runtime thread while the test reads the list.
        std::lock_guard lock(activity_mutex);
        activity.push_back(std::string(c) + "/" + std::string(p) + "/" + std::string(v));
      };
      return s;
    }));
    // The server's message count before the test, so next_mail reads only this test's messages and
    // refusal tests can check that none were added.
    spooled = SmtpServers::spool_count();
  }
  json::Value send(json::Value args, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    for (const char* key : {"accountId", "to", "cc", "subject", "body"})
      if (!args.contains(key)) args[key] = key == std::string("accountId") ? "a1" : "";
    return call("compose_send", args, wait);
  }
  std::string attach(const std::string& name, std::string_view bytes) {
    // Uploads through the command with base64 content and returns the id the store assigned.
    auto r = call("compose_attachment_add", {{"accountId", "a1"}, {"filename", name}, {"content", base64_encode(bytes)}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    return r["data"]["id"];
  }
  json::Value status() { return call("sent_archive_status", {{"accountId", "a1"}})["data"]; }
  // The next message the server accepted.
  vyr::testing::StoredMail next_mail() {
    // Reads the message just past the count taken in SetUp and advances that count, so repeated
    // calls walk forward one message at a time.
    auto m = SmtpServers::stored(++spooled);
    EXPECT_TRUE(m.has_value());
    return m ? *m : vyr::testing::StoredMail{};
  }
  // Stores a message with the given raw text in a1's INBOX, so an inReplyTo id can find it.
  void store_original(const std::string& id, const std::string& raw, std::uint32_t uid) {
    auto [g, marked] = state->store.lock();
    ASSERT_TRUE(store::upsert_folder(*g, "a1:INBOX", "a1", "INBOX", "INBOX", store::SpecialUse::Inbox, 1, true).has_value());
    auto m = store::testing::make_message(id, "a1", "a1:INBOX", uid);
    m.raw.assign(raw.begin(), raw.end());
    ASSERT_TRUE(store::insert_message(*g, m).has_value());
  }

  std::size_t spooled = 0;
  bool secret_fails = false;
  std::mutex activity_mutex;
  std::vector<std::string> activity;
};

const json::Value kSent = {{"ok", true}, {"data", true}};

TEST_F(Send, AttachmentsBccAndThePendingArchiveRow) {
  // Binary content with bytes that are not valid UTF-8, ending in 0xFF 0xFE.
  const std::string pdf = "%PDF-1.4\n" + std::string(3000, '\x01') + "\xFF\xFE";
  std::string a = attach("报告.pdf", pdf);
  // One line of this file is a single dot, which SMTP data transfer must escape and restore.
  std::string b = attach("notes.txt", "plain notes\r\n.\r\nafter a dot line");
  auto r = send({{"to", "to@test.example"},
                 {"cc", " cc@test.example "},
                 {"subject", "Quarterly \xE6\x8A\xA5\xE5\x91\x8A"},
                 {"body", "Hello\n.\nBye"},
                 {"options", {{"bcc", "hidden@test.example"}, {"attachmentIds", {a, b}}}}});
  ASSERT_EQ(r, kSent) << r.dump();
  auto mail = next_mail();
  EXPECT_EQ(mail.mail_from, "user@test.example");
  // The envelope recipients include the trimmed Cc and the Bcc address.
  EXPECT_EQ(std::set<std::string>(mail.rcpt_tos.begin(), mail.rcpt_tos.end()),
            (std::set<std::string>{"to@test.example", "cc@test.example", "hidden@test.example"}));
  // The delivery id comes first and equals the Message-ID; the Bcc line never reaches the server.
  ASSERT_TRUE(mail.data.starts_with("X-VYR-Delivery-ID: ")) << mail.data.substr(0, 200);
  std::string delivery_id = header_value(mail.data, "X-VYR-Delivery-ID");
  EXPECT_EQ(header_value(mail.data, "Message-ID"), "<" + delivery_id + ">");
  EXPECT_EQ(mail.data.find("\r\nBcc:"), std::string::npos);
  EXPECT_EQ(mail.data.find("hidden@"), std::string::npos);

  auto reading = independent_reading(mail.data);
  // Python's parser reported no defects.
  EXPECT_EQ(reading["defects"], json::Value::array());
  std::map<std::string, std::string> files;
  for (const auto& part : reading["parts"])
    if (part["filename"].is_string()) files[part["filename"]] = *base64_decode(part["payload"].get<std::string>());
  EXPECT_EQ(files, (std::map<std::string, std::string>{{"报告.pdf", pdf}, {"notes.txt", "plain notes\r\n.\r\nafter a dot line"}}));

  // The successful send left exactly one archive row, pending.
  EXPECT_EQ(status(), (json::Value{{"pending", 1}, {"uncertain", 0}}));
  {
    auto [g, marked] = state->store.lock();
    auto rows = store::list_sent_archives(*g, "a1");
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].id, delivery_id);
    EXPECT_EQ((*rows)[0].state, "pending");
    // The stored copy for the Sent folder is the text handed to the sender: it keeps the Bcc line
    // that the envelope reader took out of the transmitted text.
    EXPECT_TRUE((*rows)[0].raw.starts_with("X-VYR-Delivery-ID: " + delivery_id + "\r\n"));
    const std::string bcc_line = "Bcc: hidden@test.example\r\n";
    std::string archived = (*rows)[0].raw;
    auto at = archived.find("\r\n" + bcc_line);
    ASSERT_NE(at, std::string::npos);
    // Apart from that line, the copy is byte for byte what the server received (which ends the
    // data with one more CRLF).
    archived.erase(at + 2, bcc_line.size());
    EXPECT_EQ(archived + "\r\n", mail.data);
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM outgoing_attachments"), 2);  // sending keeps them
  std::lock_guard lock(activity_mutex);
  // The activity hook ran once for the successful send; the failed sends in
  // ServerOutcomesSettleTheArchiveRow leave it empty.
  EXPECT_EQ(activity, std::vector<std::string>{"stable/macos/0.3.0"});
}

// Files that put the streamed body to the test: an empty one, one with a non-ASCII name, a text
// with dot lines, and one of several MiB; the Sent copy is the sent message, the files arrive whole.
TEST_F(Send, StreamedFilesArriveWholeAndTheSentCopyIsTheSentMessage) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // Over 3 MiB of varying bytes, each derived from its index by a multiply and shift.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string dots;
  // 300 lines, alternating between a lone dot and a line that starts with two dots.
  for (int i = 0; i < 300; ++i) dots += i % 2 ? ".\r\n" : ".. line " + std::to_string(i) + "\r\n";
  const std::map<std::string, std::string> files = {
      {"empty.txt", ""}, {"\xC3\xA9t\xC3\xA9 \xE6\x8A\xA5\xE5\x91\x8A.bin", big}, {"dots.txt", dots}};
  json::Value ids = json::Value::array();
  for (const auto& [name, bytes] : files) ids.push_back(attach(name, bytes));
  auto r = send({{"to", "to@test.example"}, {"subject", "files"}, {"body", "see files"},
                 {"options", {{"attachmentIds", ids}}}});
  ASSERT_EQ(r, kSent) << r.dump();
  auto mail = next_mail();
  auto reading = independent_reading(mail.data);
  EXPECT_EQ(reading["defects"], json::Value::array());
  std::map<std::string, std::string> got;
  for (const auto& part : reading["parts"])
    if (part["filename"].is_string()) got[part["filename"]] = *base64_decode(part["payload"].get<std::string>());
  EXPECT_EQ(got.size(), files.size());
  // The comparison sits inside EXPECT_TRUE, so a mismatch prints only the name, not megabytes of
  // content.
  for (const auto& [name, bytes] : files) EXPECT_TRUE(got[name] == bytes) << name;
  auto [g, marked] = state->store.lock();
  auto rows = store::list_sent_archives(*g, "a1");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  // The Sent copy plus the CRLF the server adds equals the transmitted data, here with no Bcc line
  // to remove.
  EXPECT_TRUE((*rows)[0].raw + "\r\n" == mail.data);
}

TEST_F(Send, ReplyHeadersComeFromTheAnsweredMessage) {
  // The first message has a Message-ID and a References chain; the second has no Message-ID.
  store_original("orig", "Message-ID: <orig@mail.test>\r\nReferences: <root@mail.test>\r\nFrom: a@test.example\r\n"
                         "Subject: Q\r\n\r\nbody\r\n", 7);
  store_original("noid", "From: a@test.example\r\nSubject: Q\r\n\r\nbody\r\n", 8);
  ASSERT_EQ(send({{"to", "a@test.example"}, {"subject", "Re: Q"}, {"options", {{"inReplyTo", "orig"}}}}), kSent);
  auto mail = next_mail();
  EXPECT_EQ(header_value(mail.data, "In-Reply-To"), "<orig@mail.test>");
  // References keeps the original chain and adds the answered message's Message-ID on a folded
  // continuation line.
  EXPECT_NE(mail.data.find("References: <root@mail.test>\r\n <orig@mail.test>\r\n"), std::string::npos)
      << mail.data.substr(0, 400);
  ASSERT_EQ(send({{"to", "a@test.example"}, {"options", {{"inReplyTo", "noid"}}}}), kSent);
  // Answering a message that has no Message-ID still sends, but without In-Reply-To.
  EXPECT_EQ(next_mail().data.find("In-Reply-To"), std::string::npos);
  // Empty inReplyTo and null options answer nothing.
  ASSERT_EQ(send({{"to", "a@test.example"}, {"options", {{"inReplyTo", ""}}}}), kSent);
  EXPECT_EQ(next_mail().data.find("In-Reply-To"), std::string::npos);
  ASSERT_EQ(send({{"to", "a@test.example"}, {"options", nullptr}}), kSent);
  // Takes this message off the spool, so the next call reads the Bcc-only send.
  next_mail();
  // Only a Bcc recipient is enough.
  ASSERT_EQ(send({{"to", " "}, {"options", {{"bcc", "b@test.example"}}}}), kSent);
  EXPECT_EQ(next_mail().rcpt_tos, std::vector<std::string>{"b@test.example"});
}

TEST_F(Send, RefusalsSendAndRecordNothing) {
  std::string mine = attach("a.bin", "abc");
  put_attachment("theirs", "a2", 3);
  put_attachment("half", "a1", 26214400);
  put_attachment("half_plus", "a1", 26214401);
  // A Gmail account; compose refuses SMTP for it with GMAIL_NOT_SUPPORTED.
  AccountConfig gmail = store::testing::make_account("g1", "someone@gmail.com");
  gmail.imap_host = "imap.gmail.com";
  gmail.smtp_host = "smtp.gmail.com";
  add_account(gmail);
  std::vector<std::string> ids201;
  for (int i = 0; i < 201; ++i) ids201.push_back("id" + std::to_string(i));
  struct Case {
    const char* name;
    json::Value args;
    const char* code;
  };
  // "duplicate before unknown" expects INVALID_ARGUMENT, so duplicates are caught before the
  // lookup that would answer NOT_FOUND. A blank inReplyTo answers NOT_FOUND, while an empty one is
  // accepted.
  const std::vector<Case> cases = {
      {"no recipient", {{"to", " "}, {"cc", "\t"}, {"options", {{"bcc", ""}}}}, "INVALID_ARGUMENT"},
      {"line break in subject", {{"to", "a@test.example"}, {"subject", "Hi\r\nBcc: x@test.example"}}, "INVALID_ARGUMENT"},
      {"line break in to", {{"to", "a@test.example\nX-Evil: 1"}}, "INVALID_ARGUMENT"},
      {"line break in cc", {{"to", "a@test.example"}, {"cc", "b@test.example\r"}}, "INVALID_ARGUMENT"},
      {"unknown answered message", {{"to", "a@test.example"}, {"options", {{"inReplyTo", "nope"}}}}, "NOT_FOUND"},
      {"blank answered message id", {{"to", "a@test.example"}, {"options", {{"inReplyTo", " "}}}}, "NOT_FOUND"},
      {"201 attachments", {{"to", "a@test.example"}, {"options", {{"attachmentIds", ids201}}}}, "INVALID_ARGUMENT"},
      {"duplicate before unknown",
       {{"to", "a@test.example"}, {"options", {{"attachmentIds", {mine, mine, "unknown"}}}}}, "INVALID_ARGUMENT"},
      {"another account's attachment", {{"to", "a@test.example"}, {"options", {{"attachmentIds", {"theirs"}}}}}, "NOT_FOUND"},
      {"over 50 MiB", {{"to", "a@test.example"}, {"options", {{"attachmentIds", {"half", "half_plus"}}}}}, "INVALID_ARGUMENT"},
      {"unknown account", {{"accountId", "ghost"}, {"to", "a@test.example"}}, "NOT_FOUND"},
      {"bad address", {{"to", "not an address"}}, "INVALID_ARGUMENT"},
      {"Gmail over SMTP", {{"accountId", "g1"}, {"to", "a@test.example"}}, "GMAIL_NOT_SUPPORTED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send(c.args);
    EXPECT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(r["error"]["code"], c.code) << r.dump();
  }
  // Nothing reached the server and no archive row of either kind was made.
  EXPECT_EQ(SmtpServers::spool_count(), spooled);
  EXPECT_EQ(status(), (json::Value{{"pending", 0}, {"uncertain", 0}}));
}

TEST_F(Send, AMalformedRecipientIsNamedInTheRefusal) {
  // 50 'y' plus "@@x.org" is 57 bytes, longer than the 40-character cut.
  const std::string long_text = std::string(50, 'y') + "@@x.org";
  struct Case {
    json::Value args;
    std::string message;
  };
  // An escape counts as one character toward the 40. In the 46-byte case the cut keeps the
  // 24-character address, the escaped \n and 15 more characters. In the last case the first Cc
  // entry is valid, so the named entry starts after the comma.
  const std::vector<Case> cases = {
      {{{"to", "lisi@@example.com"}}, "收件人地址格式不正确：lisi@@example.com"},
      {{{"to", "ok@test.example, lisi.example.com"}}, "收件人地址格式不正确：lisi.example.com"},
      {{{"to", "ok@test.example"}, {"cc", "Ann <ann@test.example"}}, "抄送地址格式不正确：Ann <ann@test.example"},
      {{{"to", " "}, {"options", {{"bcc", "@test.example"}}}}, "密送地址格式不正确：@test.example"},
      // A long entry is cut to its first 40 characters and its length, as echoed arguments are.
      {{{"to", long_text}}, "收件人地址格式不正确：" + std::string(40, 'y') + "… (57 bytes)"},
      // The first field in order To, Cc, Bcc is named, and an attachment problem behind it is not
      // reached.
      {{{"to", "a@@x.org"}, {"cc", "b@@x.org"}, {"options", {{"attachmentIds", {"unknown"}}}}},
       "收件人地址格式不正确：a@@x.org"},
      // Control characters are named as escapes, never put raw into the text, and the cut falls
      // where it falls for any echoed text (40 characters of the entry as typed).
      {{{"to", "bob.li@acme-corp.example\r"}}, "收件人地址格式不正确：bob.li@acme-corp.example\\r"},
      {{{"to", "bob.li@acme-corp.example\nBcc: eve@evil.example"}},
       "收件人地址格式不正确：bob.li@acme-corp.example\\nBcc: eve@evil.e… (46 bytes)"},
      {{{"to", "bob.li@acme-corp.example\r\nBcc: eve@evil.example"}},
       "收件人地址格式不正确：bob.li@acme-corp.example\\r\\nBcc: eve@evil.… (47 bytes)"},
      {{{"to", std::string("bob.li@acme-corp.example\0", 25)}}, "收件人地址格式不正确：bob.li@acme-corp.example\\0"},
      {{{"to", "bob.li\t@acme-corp.example"}}, "收件人地址格式不正确：bob.li\\t@acme-corp.example"},
      {{{"to", "ok@test.example"}, {"cc", "ann@test.example,\r\nBcc: eve@evil.example"}},
       "抄送地址格式不正确：\\r\\nBcc: eve@evil.example"},
  };
  for (const auto& c : cases) {
    auto r = send(c.args);
    EXPECT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(r["error"]["code"], "INVALID_ARGUMENT") << r.dump();
    // A message that is not a string compares as empty, so the mismatch is still reported.
    const std::string message = r["error"]["message"].is_string() ? r["error"]["message"].get<std::string>() : "";
    EXPECT_EQ(message, c.message) << r.dump();
  }
  EXPECT_EQ(SmtpServers::spool_count(), spooled);
  EXPECT_EQ(status(), (json::Value{{"pending", 0}, {"uncertain", 0}}));
}

TEST_F(Send, FiftyMiBOfAttachmentsPassTheLimit) {
  // The step after the attachment check (the credential) fails on purpose: its error shows that
  // exactly 50 MiB passed the limit, without building a 50 MiB message.
  secret_fails = true;
  put_attachment("h1", "a1", 26214400, "one.bin");
  put_attachment("h2", "a1", 26214400, "two.bin");
  put_attachment("h3", "a1", 26214401, "three.bin");
  // Reading 50 MiB from the store takes a while on a loaded machine.
  const auto wait = std::chrono::seconds(60);
  // h1 plus h2 is 52428800 bytes, exactly 50 MiB. NEEDS_REAUTH comes from the credential step,
  // which shows the size check passed. h1 plus h3 is one byte over.
  auto at_limit = send({{"to", "a@test.example"}, {"options", {{"attachmentIds", {"h1", "h2"}}}}}, wait);
  EXPECT_EQ(at_limit["error"]["code"], "NEEDS_REAUTH") << at_limit.dump();
  auto over = send({{"to", "a@test.example"}, {"options", {{"attachmentIds", {"h1", "h3"}}}}}, wait);
  EXPECT_EQ(over["error"]["code"], "INVALID_ARGUMENT") << over.dump();
  EXPECT_EQ(SmtpServers::spool_count(), spooled);
}

TEST_F(Send, AnsweredFromTheSharedRuntimeAsInTheApplication) {
  // The application's dispatcher starts command tasks on the shared runtime.
  Dispatcher app;
  app.manage(state);
  ASSERT_TRUE(register_compose_bodies(app, [](const std::shared_ptr<AppState>& st) {
    auto s = default_compose_services(st);
    s.sender = std::make_shared<smtp::SmtpSender>(Runtime::shared());
    s.delivery.stored_secret = [](const AccountConfig&) -> asio::awaitable<MailResult<std::string>> {
      co_return std::string("secret-pass");
    };
    return s;
  }));
  Answer answer;
  app.invoke_handler("compose_send",
                     {InvokePayload::Kind::Json,
                      R"({"accountId":"a1","to":"rt@test.example","cc":"","subject":"s","body":"b"})"},
                     answer.resolver());
  ASSERT_TRUE(answer.wait(std::chrono::seconds(20)));
  EXPECT_EQ(answer.outcome.text, R"({"ok":true,"data":true})");
  // The resolver was called exactly once.
  EXPECT_EQ(answer.count, 1);
  EXPECT_EQ(next_mail().rcpt_tos, std::vector<std::string>{"rt@test.example"});
}

TEST_F(Send, ServerOutcomesSettleTheArchiveRow) {
  // A definite refusal removes the row; an unknown outcome keeps it, counted as uncertain.
  auto refused = send({{"to", "reject@test.example"}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(status(), (json::Value{{"pending", 0}, {"uncertain", 0}}));
  auto unknown = send({{"to", "drop@test.example"}});
  EXPECT_EQ(unknown["error"]["code"], "SMTP_SEND_UNCERTAIN") << unknown.dump();
  EXPECT_EQ(status(), (json::Value{{"pending", 0}, {"uncertain", 1}}));
  // The uncertain row is stored with state 'sending'.
  EXPECT_EQ(scalar("SELECT count(*) FROM sent_archives WHERE state='sending'"), 1);
  std::lock_guard lock(activity_mutex);
  // Neither failed send called the activity hook.
  EXPECT_TRUE(activity.empty());
}

}  // namespace
}  // namespace vyr::compose
