// Delivery preparation, sent-delivery recording with its archive rows, the archive status command
// and reply recipients, on a real store file; one end-to-end run through the loopback SMTP server.
#include <gtest/gtest.h>

#include <regex>

#include "app/compose/compose_bodies.hpp"
#include "app/compose/outgoing_delivery.hpp"
#include "app/state.hpp"
#include "tests/app/dispatch/harness.hpp"
#include "libs/mail-core/storage/sent_archives.hpp"
#include "tests/libs/mail-core/storage/store_fixture.hpp"
#include "tests/support/mime_check.hpp"
#include "tests/support/smtp/smtp_harness.hpp"

namespace vyr {
namespace {

using store::testing::make_account;
using store::testing::make_message;
using store::testing::TempDir;
using vyr::testing::SmtpServers;

// Registers the SMTP server environment once for the test binary. The variable exists only so that
// registration runs during static initialisation.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new SmtpServers);

// Stands in for SMTP: it records each raw message it receives and returns whatever next holds.
// Tests set next to choose success, an uncertain outcome or a refusal.
struct FakeSender final : smtp::MailSender {
  std::vector<std::string> raws;
  MailResult<void> next;
  asio::awaitable<MailResult<void>> send(const PreparedDelivery& d) override {
    raws.push_back(d.raw);
    co_return next;
  }
};

class Delivery : public ::testing::Test {
 protected:
  // Each test gets a fresh store file with acct1. That account's display name holds angle
  // brackets, which the From header must not keep.
  void SetUp() override {
    auto c = store::open_store(dir.file("vyr-mail.db"));
    ASSERT_TRUE(c.has_value());
    mutex = std::make_unique<StoreMutex>(std::move(*c));
    AccountConfig a = make_account("acct1", "me@example.com");
    a.display_name = "Me <boss>";
    add(a);
  }
  void add(const AccountConfig& a) {
    auto [g, marked] = mutex->lock();
    ASSERT_TRUE(store::upsert_account(*g, a).has_value());
  }
  // Throws while the lock is held, so the guard unwinds through an exception and the mutex stays
  // marked for later callers.
  void poison() {
    try {
      auto locked = mutex->lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }
  // Returns nullopt both when no row exists and when the read itself fails.
  std::optional<std::string> state(const std::string& id) {
    auto [g, marked] = mutex->lock();
    auto s = store::sent_archive_state(*g, id);
    return s ? *s : std::nullopt;
  }
  std::vector<store::SentArchiveRow> rows(const std::string& account) {
    auto [g, marked] = mutex->lock();
    auto r = store::list_sent_archives(*g, account);
    return r ? *r : std::vector<store::SentArchiveRow>{};
  }

  // The Gmail support check always passes and consent comes from the consent field. The two secret
  // callbacks log which one was asked into secret_asked.
  DeliveryServices services() {
    DeliveryServices s;
    s.store = mutex.get();
    s.clock = &clock;
    s.ensure_gmail_supported = [](const AccountConfig&) -> MailResult<void> { return {}; };
    s.gmail_ai_consent = [this](store::Connection&, const AccountConfig&) -> MailResult<bool> { return consent; };
    s.stored_secret = [this](const AccountConfig& a) -> asio::awaitable<MailResult<std::string>> {
      secret_asked.push_back("stored:" + a.id);
      co_return std::string("pw-1");
    };
    s.access_token = [this](const AccountConfig& a) -> asio::awaitable<MailResult<std::string>> {
      secret_asked.push_back("token:" + a.id);
      co_return std::string("tok-1");
    };
    return s;
  }
  // Runs prepare_outgoing_delivery to completion on the test runtime.
  MailResult<PreparedDelivery> prepare(std::string account, std::string to, std::string cc, std::string subject,
                                       std::string body, bool assistant = false) {
    return rt.block_on(prepare_outgoing_delivery(services(), account, to, cc, subject, body, assistant));
  }

  TempDir dir;
  std::unique_ptr<StoreMutex> mutex;
  // The fixed clock makes the Date header predictable; it appears as Tue, 29 Feb 2000 in the
  // expected text.
  FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(951782400))};
  Runtime rt{Runtime::Options{2, 4}};
  MailResult<bool> consent = false;
  std::vector<std::string> secret_asked;
};

TEST_F(Delivery, PlainTextMessageForm) {
  AccountConfig a = make_account("x", "me@example.com");
  a.display_name = "";
  // plain_text_message writes its arguments as given. An empty display name leaves "From:  <…>",
  // To keeps its spaces, an all-blank Cc gets no header, the body keeps bare LF, and a negative
  // time prints as the epoch date.
  EXPECT_EQ(plain_text_message(a, " to@x.org ", "  ", "Hi \xE4\xBD\xA0", "body\nline", -3),
            "From:  <me@example.com>\r\nTo:  to@x.org \r\nSubject: Hi \xE4\xBD\xA0\r\nDate: Thu, 1 Jan 1970 00:00:00 +0000\r\n"
            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
            "body\nline");
}

TEST_F(Delivery, PrepareBuildsTheMessageAndFetchesTheSecret) {
  auto d = prepare("acct1", "a@x.org", "  c@x.org ", "Subject", "text");
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(d->secret, "pw-1");
  EXPECT_EQ(d->account.id, "acct1");
  EXPECT_EQ(d->raw,
            "From: Me boss <me@example.com>\r\nTo: a@x.org\r\nCc: c@x.org\r\nSubject: Subject\r\n"
            "Date: Tue, 29 Feb 2000 00:00:00 +0000\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n\r\ntext");

  AccountConfig oauth = make_account("acct2", "o@example.com");
  oauth.auth_method = AuthMethod::OAuth2;
  add(oauth);
  auto o = prepare("acct2", "a@x.org", "", "s", "b");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->secret, "tok-1");
  // A password account fetches the stored secret and an OAuth2 account an access token. Each is
  // asked exactly once, in call order.
  EXPECT_EQ(secret_asked, (std::vector<std::string>{"stored:acct1", "token:acct2"}));
}

TEST_F(Delivery, PrepareRefusals) {
  AccountConfig evil = make_account("evil", "me@example.com");
  evil.display_name = "Me\r\nBcc: x@y.org";
  add(evil);
  AccountConfig gmail = make_account("gm", "me@gmail.com");
  gmail.auth_method = AuthMethod::GmailAppPassword;
  add(gmail);
  struct Case {
    std::string account, to, cc, subject;
    bool assistant;
    MailError want;
  };
  const MailError breaks = MailError::InvalidArgument("mail headers must not contain line breaks");
  // A CR or LF in To, Cc or Subject is refused, while the body may hold them. Other cases: an
  // unknown account gives NotFound, a display name with a line break is refused as the sender, and
  // an assistant send from a Gmail app-password account needs consent.
  const std::vector<Case> cases = {
      {"acct1", "a@x.org\r\nBcc: v@x.org", "", "s", false, breaks},
      {"acct1", "a@x.org", "c@x.org\n", "s", false, breaks},
      {"acct1", "a@x.org", "", "s\nX-Injected: 1", false, breaks},
      {"nobody", "a@x.org", "", "s", false, MailError::NotFound("account nobody")},
      {"evil", "a@x.org", "", "s", false, MailError::InvalidArgument("sender must not contain line breaks")},
      {"gm", "a@x.org", "", "s", true, MailError::Auth("Gmail AI consent is required")},
  };
  for (const auto& c : cases) {
    auto r = prepare(c.account, c.to, c.cc, c.subject, "body\nwith\r\nbreaks", c.assistant);
    ASSERT_FALSE(r.has_value()) << c.account << c.to;
    EXPECT_EQ(r.error(), c.want);
  }
  EXPECT_TRUE(secret_asked.empty());  // no secret is fetched for a refused send
  consent = true;
  EXPECT_TRUE(prepare("gm", "a@x.org", "", "s", "b", true).has_value());
  // Without the assistant, no consent is required.
  EXPECT_TRUE(prepare("gm", "a@x.org", "", "s", "b", false).has_value());

  // Header checks run before the store is touched; a poisoned store answers "storage lock".
  poison();
  auto early = prepare("acct1", "a@x.org\n", "", "s", "b");
  EXPECT_EQ(early.error(), breaks);
  // With valid headers the store is reached, and the marked mutex answers Internal "storage lock".
  EXPECT_EQ(prepare("acct1", "a@x.org", "", "s", "b").error(), MailError::Internal("storage lock"));
}

TEST_F(Delivery, RecordingStates) {
  FakeSender sender;
  sender.next = {};
  PreparedDelivery with_id{make_account("acct1"), "pw", "Message-ID: <abc@host.example>\r\nFrom: me@example.com\r\nTo: a@x.org\r\n\r\nbody"};
  // An existing Message-ID is reused as the delivery id without its angle brackets and prepended
  // as the first header. Counts {1, 0} mean one pending and none uncertain.
  auto counts = rt.block_on(record_sent_delivery(*mutex, sender, with_id));
  ASSERT_TRUE(counts.has_value()) << counts.error();
  EXPECT_EQ(*counts, (SentArchiveCounts{1, 0}));
  ASSERT_EQ(sender.raws.size(), 1u);
  EXPECT_EQ(sender.raws[0], "X-VYR-Delivery-ID: abc@host.example\r\n" + with_id.raw);
  // A confirmed send leaves the row pending.
  EXPECT_EQ(state("abc@host.example"), "pending");

  // The same message again while its row exists: a store error and nothing sent.
  auto again = rt.block_on(record_sent_delivery(*mutex, sender, with_id));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), MailErrorKind::Storage);
  EXPECT_EQ(sender.raws.size(), 1u);

  // Without a Message-ID: generated, and the delivery id line goes first.
  PreparedDelivery bare{make_account("acct1"), "pw", "From: me@example.com\r\nTo: a@x.org\r\n\r\nbody"};
  // An uncertain outcome fails the call but keeps the row.
  sender.next = std::unexpected(MailError::Protocol("SMTP_SEND_UNCERTAIN"));
  auto u = rt.block_on(record_sent_delivery(*mutex, sender, bare));
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error(), MailError::Protocol("SMTP_SEND_UNCERTAIN"));
  const std::string& sent = sender.raws.back();
  std::smatch m;
  // The generated id is 36 hex-and-dash characters at vyr-mail.local. It is used for the delivery
  // header and for a new Message-ID placed right after it.
  ASSERT_TRUE(std::regex_search(sent, m, std::regex("^X-VYR-Delivery-ID: ([0-9a-f-]{36}@vyr-mail\\.local)\r\n"
                                                    "Message-ID: <([0-9a-f-]{36}@vyr-mail\\.local)>\r\nFrom: ")))
      << sent;
  EXPECT_EQ(m[1].str(), m[2].str());
  EXPECT_EQ(state(m[1].str()), "sending");  // kept, never resent by itself
  auto status = sent_archive_status(*mutex, "acct1");
  // The pending row from the first send and the row still in "sending" each count once.
  EXPECT_EQ(status.to_json(), R"({"ok":true,"data":{"pending":1,"uncertain":1}})");

  // A definite refusal removes the row.
  PreparedDelivery refused{make_account("acct1"), "pw", "Message-ID: <r@x>\r\nFrom: me@example.com\r\nTo: a@x.org\r\n\r\nb"};
  sender.next = std::unexpected(MailError::Protocol("relay denied: permanent error (550): no"));
  auto rr = rt.block_on(record_sent_delivery(*mutex, sender, refused));
  ASSERT_FALSE(rr.has_value());
  EXPECT_EQ(rr.error().text(), "relay denied: permanent error (550): no");
  // A definite refusal deletes its row, and the server's text is passed through unchanged.
  EXPECT_EQ(state("r@x"), std::nullopt);
  // Only the pending and sending rows remain.
  EXPECT_EQ(rows("acct1").size(), 2u);
}

TEST_F(Delivery, GmailAccountsAndUnparsableMessagesRecordNothing) {
  FakeSender sender;
  sender.next = {};
  AccountConfig gmail = make_account("acct1");
  gmail.auth_method = AuthMethod::OAuth2;
  // For an account with the Gmail OAuth provider, the raw text is sent unchanged, no row is
  // written and both counts are zero.
  gmail.oauth = OAuthMeta{OAuthProviderId::Gmail, "cid", {}};
  auto r = rt.block_on(record_sent_delivery(*mutex, sender, {gmail, "tok", "From: me@example.com\r\nTo: a@x.org\r\n\r\nb"}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (SentArchiveCounts{0, 0}));
  EXPECT_EQ(sender.raws.back(), "From: me@example.com\r\nTo: a@x.org\r\n\r\nb");  // unchanged
  EXPECT_TRUE(rows("acct1").empty());

  // A raw text of only spaces cannot be parsed, so a Parse error is returned before anything is
  // sent.
  auto bad = rt.block_on(record_sent_delivery(*mutex, sender, {make_account("acct1"), "pw", "   "}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), MailErrorKind::Parse);
  EXPECT_EQ(sender.raws.size(), 1u);

  poison();
  // On the poisoned store the call fails with Internal "Storage busy" and nothing is sent, which
  // shows the row is written before sending.
  auto busy = rt.block_on(record_sent_delivery(*mutex, sender, {make_account("acct1"), "pw", "Message-ID: <q@x>\r\nFrom: me@example.com\r\nTo: a@x.org\r\n\r\nb"}));
  EXPECT_EQ(busy.error(), MailError::Internal("Storage busy"));
  EXPECT_EQ(sender.raws.size(), 1u);
  // The status command reports the same failure with the generic text.
  EXPECT_EQ(sent_archive_status(*mutex, "acct1").to_json(), R"({"ok":false,"error":{"code":"INTERNAL","message":"操作失败：请稍后重试。"}})");
}

TEST_F(Delivery, ArchiveStatusOfUnknownAccount) {
  // An account with no rows, known or not, reports zero counts rather than NOT_FOUND.
  EXPECT_EQ(sent_archive_status(*mutex, "no-such-account").to_json(), R"({"ok":true,"data":{"pending":0,"uncertain":0}})");
}

TEST_F(Delivery, ReplyRecipients) {
  {
    auto [g, marked] = mutex->lock();
    ASSERT_TRUE(store::upsert_folder(*g, "acct1:INBOX", "acct1", "INBOX", "INBOX", std::nullopt, 1, true).has_value());
    auto m = make_message("acct1:acct1:INBOX:1", "acct1", "acct1:INBOX", 1);
    // The Reply-To is the account's own address in other case with a trailing space. To lists the
    // account and bob, and Cc repeats bob in upper case next to carol.
    std::string raw = "From: Ann <ann@x.org>\r\nReply-To: ME@Example.com \r\nTo: me@example.com, bob@x.org\r\n"
                      "Cc: Bob <BOB@x.org>, carol@x.org\r\nSubject: q\r\n\r\nbody";
    m.raw.assign(raw.begin(), raw.end());
    ASSERT_TRUE(store::insert_message(*g, m).has_value());
    auto n = make_message("acct1:acct1:INBOX:2", "acct1", "acct1:INBOX", 2);
    ASSERT_TRUE(store::insert_message(*g, n).has_value());
    store::testing::exec(*g, "UPDATE messages SET raw=NULL WHERE id='acct1:acct1:INBOX:2'");  // never downloaded
  }
  EXPECT_EQ(compose_reply(*mutex, "acct1:acct1:INBOX:1", false).to_json(),
            R"({"ok":true,"data":{"to":"bob@x.org","cc":""}})");
  EXPECT_EQ(compose_reply(*mutex, "acct1:acct1:INBOX:1", true).to_json(),
            R"({"ok":true,"data":{"to":"bob@x.org","cc":"carol@x.org"}})");
  // A row without a raw body is as unavailable as an unknown id.
  auto missing = reply_recipients(*mutex, "acct1:acct1:INBOX:2", false);
  EXPECT_EQ(missing.error(), MailError::NotFound("Original message unavailable"));
  EXPECT_EQ(reply_recipients(*mutex, "nope", true).error(), MailError::NotFound("Original message unavailable"));
  EXPECT_EQ(compose_reply(*mutex, "nope", true).error().code, "NOT_FOUND");
  poison();
  // The marked mutex answers Internal "Storage busy".
  EXPECT_EQ(reply_recipients(*mutex, "acct1:acct1:INBOX:1", true).error(), MailError::Internal("Storage busy"));
}

TEST_F(Delivery, EndToEndThroughTheLoopbackServer) {
  ASSERT_TRUE(SmtpServers::ready());
  AccountConfig a = SmtpServers::account("tls");
  a.id = "acct1";
  add(a);
  smtp::SmtpSender sender(rt);
  // The body includes a line holding only a dot, yet the loopback server must accept the message.
  auto prepared = prepare("acct1", "Ann <ann@dest.example>", "", "Hello", "body\n.\nend\n");
  ASSERT_TRUE(prepared.has_value());
  prepared->secret = "secret-pass";
  // Counting the spool before the send lets stored() pick out exactly this message.
  std::size_t before = SmtpServers::spool_count();
  auto ok = rt.block_on(record_sent_delivery(*mutex, sender, *prepared));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  auto got = SmtpServers::stored(before + 1);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->data.starts_with("X-VYR-Delivery-ID: ")) << got->data.substr(0, 80);
  ASSERT_EQ(rows("acct1").size(), 1u);
  EXPECT_EQ(rows("acct1")[0].state, "pending");

  // With the loopback server, a drop@ recipient ends uncertain and a reject@ recipient is refused
  // definitely.
  auto dropped = prepare("acct1", "drop@dest.example", "", "Lost reply", "x");
  dropped->secret = "secret-pass";
  auto u = rt.block_on(record_sent_delivery(*mutex, sender, *dropped));
  EXPECT_EQ(u.error(), MailError::Protocol("SMTP_SEND_UNCERTAIN"));
  auto refused = prepare("acct1", "reject@dest.example", "", "Refused", "x");
  refused->secret = "secret-pass";
  auto rf = rt.block_on(record_sent_delivery(*mutex, sender, *refused));
  EXPECT_EQ(rf.error().code(), MailErrorCode::PROTOCOL_ERROR);
  auto states = rows("acct1");
  ASSERT_EQ(states.size(), 2u);  // pending + sending; the refused one is gone
  EXPECT_EQ(sent_archive_status(*mutex, "acct1").to_json(), R"({"ok":true,"data":{"pending":1,"uncertain":1}})");
}

// SMTP servers refuse lines over 1000 bytes: a body holding one goes quoted-printable and arrives
// whole (the server, which refuses long lines, takes it and an independent parser reads the body
// back); a body without one stays 8bit as it is.
TEST_F(Delivery, LongBodyLinesAreSentQuotedPrintable) {
  ASSERT_TRUE(SmtpServers::ready());
  AccountConfig a = SmtpServers::account("tls");
  a.id = "acct1";
  add(a);
  smtp::SmtpSender sender(rt);
  // Lines: a short one with a multibyte character, one of 998 bytes, one of 1500 bytes ending in a
  // space, and a final ".end" with no newline.
  const std::string body = "short \xE4\xBD\xA0\n" + std::string(998, 'k') + "\n" + std::string(1500, 'w') + " \n.end";
  auto d = prepare("acct1", "ann@dest.example", "", "Long", body);
  ASSERT_TRUE(d.has_value());
  // A single line over the limit switches the whole body to quoted-printable.
  EXPECT_NE(d->raw.find("Content-Transfer-Encoding: quoted-printable\r\n\r\n"), std::string::npos);
  d->secret = "secret-pass";
  std::size_t before = SmtpServers::spool_count();
  auto ok = rt.block_on(record_sent_delivery(*mutex, sender, *d));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  auto got = SmtpServers::stored(before + 1);
  ASSERT_TRUE(got.has_value());
  auto reading = json::read(vyr::testing::mime_check(got->data));
  ASSERT_TRUE(reading.has_value());
  // mime_check returns JSON in which each part's payload is base64 of the decoded body.
  auto text = base64_decode((*reading)["parts"][0]["payload"].get<std::string>());
  ASSERT_TRUE(text.has_value());
  std::string crlf_body = body;
  // Turns each LF into CRLF. at += 2 steps past the inserted CR and its LF.
  for (std::size_t at = 0; (at = crlf_body.find('\n', at)) != std::string::npos; at += 2) crlf_body.insert(at, "\r");
  EXPECT_TRUE(*text == crlf_body + "\r\n");  // the data's own line end comes last

  auto fits = prepare("acct1", "ann@dest.example", "", "Fits", std::string(998, 'k') + "\n");
  ASSERT_TRUE(fits.has_value());
  // 998 bytes plus LF fit the limit, so the body stays 8bit, byte for byte.
  EXPECT_TRUE(fits->raw.ends_with("Content-Transfer-Encoding: 8bit\r\n\r\n" + std::string(998, 'k') + "\n"));
}

TEST_F(Delivery, MessageOverTheServerLimitIsADefiniteRefusalRecordedNowhere) {
  ASSERT_TRUE(SmtpServers::ready());
  // Both server profiles must produce the same refusal.
  for (std::string profile : {"tls_size", "tls_size_hidden"}) {
    SCOPED_TRACE(profile);
    AccountConfig a = SmtpServers::account(profile);
    a.id = "acct-" + profile;
    add(a);
    smtp::SmtpSender sender(rt);
    std::string body;
    // 600 lines of 71 bytes make a 42,600-byte body, more than these profiles accept.
    for (int i = 0; i < 600; ++i) body += std::string(70, 'x') + "\n";
    auto big = prepare(a.id, "ann@dest.example", "", "Big", body);
    ASSERT_TRUE(big.has_value());
    big->secret = "secret-pass";
    std::size_t before = SmtpServers::spool_count();
    auto r = rt.block_on(record_sent_delivery(*mutex, sender, *big));
    ASSERT_FALSE(r.has_value());
    // The error maps to MESSAGE_TOO_LARGE, with no row written and nothing spooled, as for a
    // definite refusal.
    EXPECT_EQ(app_error_from_mail(r.error()).code, "MESSAGE_TOO_LARGE") << r.error();
    EXPECT_TRUE(rows(a.id).empty());
    EXPECT_EQ(SmtpServers::spool_count(), before);
  }
}

}  // namespace
}  // namespace vyr

namespace vyr {
namespace {

TEST(ComposeBodies, AnsweredThroughTheDispatcher) {
  TempDir dir;
  auto c = store::open_store(dir.file("vyr-mail.db"));
  ASSERT_TRUE(c.has_value());
  auto state = std::make_shared<AppState>(std::move(*c));
  {
    auto [g, marked] = state->store.lock();
    ASSERT_TRUE(store::upsert_account(*g, make_account("acct1")).has_value());
    // A row inserted directly is counted as uncertain, not pending.
    ASSERT_TRUE(store::insert_sent_archive(*g, "id-1", "acct1", "raw").has_value());
  }
  test::Harness h;
  h.dispatcher.manage(state);
  // The commands reach the dispatcher only after registration, which must return true.
  ASSERT_TRUE(register_compose_bodies(h.dispatcher));
  auto status = h.call("sent_archive_status", R"({"accountId":"acct1"})");
  EXPECT_EQ(status.text, R"({"ok":true,"data":{"pending":0,"uncertain":1}})");
  auto reply = h.call("compose_reply", R"({"messageId":"none","replyAll":false})");
  EXPECT_TRUE(reply.resolved);
  // An unknown message id still resolves, with a NOT_FOUND reply.
  EXPECT_TRUE(reply.text.starts_with(R"({"ok":false,"error":{"code":"NOT_FOUND",)")) << reply.text;
}

}  // namespace
}  // namespace vyr
