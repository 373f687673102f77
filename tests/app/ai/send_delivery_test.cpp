// Assistant draft sends over the local route, through the real dispatcher and the loopback SMTP
// server: a confirmed send delivers exactly one message with the send's Message-ID and books it;
// automatic approval checks every recipient; an unknown outcome keeps the draft and refuses a
// second send; a refused send is booked "failed" and can go out again; a process killed between
// binding and sending never leads to a mail; bad requests are refused before anything is bound.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include "app/ai/send_bodies.hpp"
#include "app/ai/ai_bodies.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "mail-ai/journal/execution_journal.hpp"
#include "libs/mail-smtp/smtp_sender.hpp"
#include "mail-ai/chat/mail_tools.hpp"
#include "tests/app/ai/send_fixture.hpp"
#include "tests/support/smtp/smtp_harness.hpp"

namespace vyr::send_test {
namespace {

using vyr::testing::SmtpServers;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new SmtpServers);

const std::string kSignInThenRedraft =
    "发送 AI 草稿需要先登录 VYR 账号；未登录时起草的草稿登录后无法发送，请登录后让助手重新起草";

// How often a send read a mailbox's stored password.
std::atomic<int> secret_reads{0};
// The mailbox's stored password; empty when the vault holds none (the vault then answers
// NeedsReauth, as the application's secret store does).
std::string stored_password = "secret-pass";

AiDeliveryServices loopback_services(const std::shared_ptr<AppState>& state) {
  AiDeliveryServices s = default_ai_delivery_services(state);
  s.sender = std::make_shared<smtp::SmtpSender>(Runtime::shared());
  s.delivery.stored_secret = [](const AccountConfig&) -> asio::awaitable<MailResult<std::string>> {
    ++secret_reads;
    if (stored_password.empty()) co_return std::unexpected(MailError::NeedsReauth());
    co_return stored_password;
  };
  return s;
}

class LocalSend : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SmtpServers::ready());
    stored_password = "secret-pass";
    AccountConfig a = SmtpServers::account("tls");
    a.id = "acct-1";
    {
      auto [g, marked] = rig.state->store.lock();
      ASSERT_TRUE(store::upsert_account(*g, a).has_value());
    }
    ASSERT_TRUE(register_send_bodies(rig.harness.dispatcher, loopback_services));
  }
  std::string message_id(const ai::DraftView& d) { return "<smtp-" + d.id + "@vyr-mail.local>"; }

  // Signs the VYR account out and saves a draft to ann@dest.example as the installation, which is
  // who drafts while nobody is signed in.
  ai::DraftView signed_out_draft(std::optional<std::string> locked_to = std::nullopt) {
    {
      auto [s, marked] = rig.hooks->host().session()->lock();
      s->reset();
    }
    auto principal = ai::require_principal(rig.hooks->host());
    if (!principal) {
      ADD_FAILURE() << "no installation principal while signed out";
      return {};
    }
    ai::DraftFields f;
    f.to = "ann@dest.example";
    f.subject = "s";
    f.body = "b";
    f.account_id = "acct-1";
    if (locked_to) f.locked_to = *locked_to;
    auto saved = rig.hooks->draft_store()->save(*principal, f);
    if (!saved) {
      ADD_FAILURE() << "the draft was not saved";
      return {};
    }
    return saved->view;
  }

  SendRig rig;
};

// One stored message, as the chat turn's mailbox access reads it.
class OneMessage final : public ScopedMailAccess {
 public:
  explicit OneMessage(std::string raw) : raw_(std::move(raw)) {}
  std::expected<std::string, std::string> mailbox_info() override { return std::string("acct-1"); }
  bool supports_drafts() override { return true; }
  std::expected<std::vector<MailSummary>, std::string> query_messages(const MailQuery&) override { return {}; }
  std::expected<std::optional<std::string>, std::string> read_message(const std::string& id) override {
    return id == "m1" ? std::optional<std::string>(raw_) : std::nullopt;
  }

 private:
  std::string raw_;
};

// A reply the assistant drafted joins the answered message's thread: the sent message names the
// answered message in In-Reply-To and carries its References followed by its identifier.
TEST_F(LocalSend, AnAssistantReplyCarriesTheAnsweredMessagesThreadIntoTheSentMessage) {
  OneMessage mailbox(
      "From: Ann <ann@dest.example>\r\nTo: me@vyr.test\r\nSubject: 报价\r\n"
      "Message-ID: <q-2@dest.example>\r\nReferences: <root@dest.example>\r\n <q-1@dest.example>\r\n"
      "Content-Type: text/plain; charset=UTF-8\r\n\r\nCan you confirm?");
  ai::TrackedMailAccess tracked(mailbox);
  ai::ToolContext ctx;
  ctx.access = &tracked;
  ctx.mailbox_id = "acct-1";
  ctx.principal = kUser;
  ctx.drafts = rig.hooks->draft_store();
  auto args = json::read_document(R"({"messageId":"m1","body":"Confirmed.","quotePolicy":"none"})");
  ASSERT_TRUE(args);
  ASSERT_TRUE(ai::dispatch_tool("draft_reply", args->node(), ctx));
  auto drafts = rig.hooks->draft_store()->list(kUser);
  ASSERT_TRUE(drafts && drafts->size() == 1u);
  const ai::DraftView d = (*drafts)[0];

  const std::size_t before = SmtpServers::spool_count();
  std::string token = rig.confirm(SendRig::request(d));
  ASSERT_EQ(rig.send(SendRig::request(d, true, token)),
            json::Value::parse(R"({"ok":true,"data":{"kind":"approved","audit":"human"}})"));
  auto got = SmtpServers::stored(before + 1);
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->data.find("Message-ID: " + message_id(d) +
                           "\r\nIn-Reply-To: <q-2@dest.example>\r\n"
                           "References: <root@dest.example>\r\n <q-1@dest.example>\r\n <q-2@dest.example>\r\n"),
            std::string::npos)
      << got->data.substr(0, 400);
  EXPECT_EQ(got->data.find("In-Reply-To:", got->data.find("In-Reply-To:") + 1), std::string::npos) << "named once";

  // A draft of a message without an identifier goes out as a plain reply.
  OneMessage bare("From: ann@dest.example\r\nSubject: Hi\r\n\r\nHello");
  ai::TrackedMailAccess tracked_bare(bare);
  ctx.access = &tracked_bare;
  ASSERT_TRUE(ai::dispatch_tool("draft_reply", args->node(), ctx));
  auto again = rig.hooks->draft_store()->list(kUser);
  ASSERT_TRUE(again && again->size() == 1u);
  token = rig.confirm(SendRig::request((*again)[0]));
  ASSERT_EQ(rig.send(SendRig::request((*again)[0], true, token))["ok"], true);
  auto plain = SmtpServers::stored(before + 2);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->data.find("In-Reply-To:"), std::string::npos);
  EXPECT_EQ(plain->data.find("References:"), std::string::npos);
}

TEST_F(LocalSend, AConfirmedSendDeliversOneMessageWithItsMessageIdAndBooksIt) {
  ai::DraftView d = rig.draft("acct-1", "ann@dest.example");
  const std::size_t before = SmtpServers::spool_count();
  std::string token = rig.confirm(SendRig::request(d));
  ASSERT_EQ(token.size(), 36u);
  json::Value req = SendRig::request(d, true, token);
  req["clientClaim"] = "confirmSend";
  EXPECT_EQ(rig.send(req), json::Value::parse(R"({"ok":true,"data":{"kind":"approved","audit":"human"}})"));

  auto got = SmtpServers::stored(before + 1);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(SmtpServers::spool_count(), before + 1);
  EXPECT_EQ(got->rcpt_tos, std::vector<std::string>{"ann@dest.example"});
  EXPECT_NE(got->data.find("\r\nMessage-ID: " + message_id(d) + "\r\n"), std::string::npos) << got->data.substr(0, 200);
  EXPECT_NE(got->data.find("这一行在点之后。"), std::string::npos);
  auto facts = rig.facts();
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0].state, ai::FactState::Succeeded);
  EXPECT_EQ(facts[0].effect_id, message_id(d));
  auto listed = rig.call("ai_execution_facts", json::Value{{"accountId", "acct-1"}});
  EXPECT_EQ(listed["data"][0]["state"], "succeeded");
  EXPECT_EQ(listed["data"][0]["request_ref"], "smtp-" + d.id);
  EXPECT_EQ(rig.listed(), json::Value::array());

  // The same request again: the draft is gone and nothing more is sent.
  EXPECT_EQ(rig.send(req), json::Value::parse(R"({"ok":true,"data":{"kind":"blocked","reason":"draftNotFound"}})"));
  EXPECT_EQ(SmtpServers::spool_count(), before + 1);
}

TEST_F(LocalSend, AutomaticApprovalCoversEveryRecipientAndSendsOnlyThose) {
  rig.whitelist({{"ann@dest.example", false}, {"@trusted.example", true}});
  const std::size_t before = SmtpServers::spool_count();
  ai::DraftView mixed = rig.draft("acct-1", "x@evil.example, y@trusted.example");
  json::Value out = rig.send(SendRig::request(mixed));
  EXPECT_EQ(out["data"]["kind"], "requireHuman");
  EXPECT_EQ(out["data"]["reason"], "notWhitelisted");
  EXPECT_EQ(out["data"]["draft"]["id"], mixed.id);
  EXPECT_TRUE(rig.facts().empty());

  ai::DraftView covered = rig.draft("acct-1", "ann@dest.example, Bob <bob@trusted.example>");
  EXPECT_EQ(rig.send(SendRig::request(covered)),
            json::Value::parse(R"({"ok":true,"data":{"kind":"approved","audit":"auto"}})"));
  auto got = SmtpServers::stored(before + 1);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->rcpt_tos, (std::vector<std::string>{"ann@dest.example", "bob@trusted.example"}));
  EXPECT_EQ(SmtpServers::spool_count(), before + 1);

  // Edited text is no longer the assistant's draft: the user confirms it.
  ai::DraftView edited = rig.draft("acct-1", "ann@dest.example");
  json::Value req = SendRig::request(edited);
  req["body"] = "另一段话";
  EXPECT_EQ(rig.send(req)["data"]["reason"], "autonomySendConfirm");
  EXPECT_EQ(SmtpServers::spool_count(), before + 1);
}

TEST_F(LocalSend, AnUnknownOutcomeKeepsTheDraftAndNeverSendsTwice) {
  rig.whitelist({{"drop@dest.example", false}});
  ai::DraftView d = rig.draft("acct-1", "drop@dest.example");
  const std::size_t before = SmtpServers::spool_count();
  EXPECT_EQ(rig.send(SendRig::request(d)),
            error("AI_SEND_PENDING", "发送结果未确认；请核对邮箱或回执，勿重发（smtp-" + d.id + "）"));
  ASSERT_TRUE(SmtpServers::stored(before + 1).has_value());  // the server kept it, then hung up
  ASSERT_EQ(rig.facts().size(), 1u);
  EXPECT_EQ(rig.facts()[0].state, ai::FactState::PendingUnknown);
  json::Value listed = rig.listed();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], d.id);
  EXPECT_EQ(listed[0]["sendState"], "pending_unknown");

  EXPECT_EQ(rig.send(SendRig::request(d)),
            error("AI_SEND_ALREADY_DISPATCHED", "发送已派发或结果未知，请查询回执，勿重发"));
  auto confirm = rig.call("ai_confirm_draft", json::Value{{"req", SendRig::request(d)}});
  EXPECT_EQ(confirm, error("AI_SEND_ALREADY_DISPATCHED", "发送已派发，请核对回执与发件箱，勿重发"));
  EXPECT_EQ(SmtpServers::spool_count(), before + 1);
}

TEST_F(LocalSend, ARefusedSendIsFailedAndGoesOutAgainOnceCorrected) {
  rig.whitelist({{"reject@dest.example", false}});
  ai::DraftView d = rig.draft("acct-1", "reject@dest.example");
  const std::size_t before = SmtpServers::spool_count();
  json::Value out = rig.send(SendRig::request(d));
  EXPECT_EQ(out["ok"], false);
  EXPECT_NE(out["error"]["code"], "AI_SEND_PENDING");
  ASSERT_EQ(rig.facts().size(), 1u);
  EXPECT_EQ(rig.facts()[0].state, ai::FactState::Failed);
  EXPECT_EQ(rig.listed()[0]["sendState"], "failed");

  // The user corrects the recipient, confirms and sends: one message, the send's next attempt.
  json::Value req = SendRig::request(d);
  req["to"] = "ann@dest.example";
  std::string token = rig.confirm(req);
  req["humanApproved"] = true;
  req["confirmationToken"] = token;
  EXPECT_EQ(rig.send(req), json::Value::parse(R"({"ok":true,"data":{"kind":"approved","audit":"human"}})"));
  auto got = SmtpServers::stored(before + 1);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->rcpt_tos, std::vector<std::string>{"ann@dest.example"});
  EXPECT_EQ(SmtpServers::spool_count(), before + 1);
  ASSERT_EQ(rig.facts().size(), 1u);
  EXPECT_EQ(rig.facts()[0].attempt, 1u);
  EXPECT_EQ(rig.facts()[0].state, ai::FactState::Succeeded);
  EXPECT_EQ(rig.listed(), json::Value::array());
}

TEST_F(LocalSend, TheDispatchIsOnDiskBeforeTheMessageLeaves) {
  rig.whitelist({{"ann@dest.example", false}});
  ai::DraftView d = rig.draft("acct-1", "ann@dest.example");
  const std::size_t before = SmtpServers::spool_count();
  std::vector<std::string> seen;
  // A second connection to the journal file sees what a restarted process would.
  auto reader = ai::ExecutionJournal::open(rig.scratch.dir(), "assistant.sqlite");
  ASSERT_TRUE(reader);
  ASSERT_TRUE(register_send_bodies(rig.harness.dispatcher, [&](const std::shared_ptr<AppState>& st) {
    AiDeliveryServices s = loopback_services(st);
    s.after_binding = [&](const ai::BoundDispatch& bound) {
      auto f = (*reader)->find(kUser, "mailbox:acct-1", bound.reference);
      seen.push_back(f && *f ? std::string(ai::fact_state_name((*f)->state)) : "none");
      seen.push_back(std::to_string(SmtpServers::spool_count() - before));
    };
    return s;
  }));
  EXPECT_EQ(rig.send(SendRig::request(d))["data"]["audit"], "auto");
  EXPECT_EQ(seen, (std::vector<std::string>{"dispatched", "0"}));
  EXPECT_EQ(SmtpServers::spool_count(), before + 1);
}

// A second process binds the send and is killed before it sends: the journal it leaves behind keeps
// this process from ever sending the draft.
TEST_F(LocalSend, AKillBetweenBindingAndSendingNeverLeadsToAMail) {
  rig.whitelist({{"ann@dest.example", false}});
  ai::DraftView d = rig.draft("acct-1", "ann@dest.example");
  const std::size_t before = SmtpServers::spool_count();
  const json::Value req = SendRig::request(d);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::shared_ptr<ai::ExecutionJournal> journal;
    auto other = SendRig::make_hooks(rig.scratch.dir(), rig.mailboxes, journal);
    SendRig::sign_in(*other, "user-1");
    (void)other->set_autonomy(ai::AutonomyConfig{ai::AutonomyLevel::WhitelistAuto, {{"ann@dest.example", false}}});
    auto request = ai::SendRequest::from_json(req);
    if (!request || !other->send_draft(*request)) ::_exit(3);
    ::raise(SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

  ASSERT_EQ(rig.facts().size(), 1u);
  EXPECT_EQ(rig.facts()[0].state, ai::FactState::Dispatched);
  EXPECT_EQ(rig.send(req), error("AI_SEND_ALREADY_DISPATCHED", "发送已派发或结果未知，请查询回执，勿重发"));
  EXPECT_EQ(rig.call("ai_confirm_draft", json::Value{{"req", req}}),
            error("AI_SEND_ALREADY_DISPATCHED", "发送已派发，请核对回执与发件箱，勿重发"));
  EXPECT_EQ(rig.listed()[0]["sendState"], "dispatched");
  EXPECT_EQ(SmtpServers::spool_count(), before);
}

TEST_F(LocalSend, BadRequestsAreRefusedBeforeAnythingIsBound) {
  rig.whitelist({{"ann@dest.example", false}});
  ai::DraftView d = rig.draft("acct-1", "ann@dest.example");
  const std::size_t before = SmtpServers::spool_count();
  for (const char* field : {"to", "subject", "accountId"}) {
    for (const std::string& bad : {std::string("\r"), std::string("\n"), std::string(1, '\0')}) {
      json::Value req = SendRig::request(d);
      req[field] = req[field].get<std::string>() + bad + "Bcc: eve@evil.example";
      // The recipient is named, its control character shown as an escape.
      const std::string shown = bad == "\r" ? "\\r" : bad == "\n" ? "\\n" : "\\0";
      const std::string text = std::string(field) == "to"
                                   ? "收件人地址格式不正确：ann@dest.example" + shown + "Bcc: eve@evil.example"
                                   : "发送头字段不能含换行";
      EXPECT_EQ(rig.send(req), error("INVALID_ARGUMENT", text)) << field;
    }
  }
  // Unknown, repeated and missing keys are unreadable arguments; absent optional keys are fine.
  json::Value extra = SendRig::request(d);
  extra["cc"] = "eve@evil.example";
  EXPECT_FALSE(rig.harness.call("ai_send_draft", json::write(json::Value{{"req", extra}})).resolved);
  std::string repeated = json::write(json::Value{{"req", SendRig::request(d)}});
  repeated.insert(repeated.rfind('}') - 1, R"(,"to":"eve@evil.example")");
  EXPECT_FALSE(rig.harness.call("ai_send_draft", repeated).resolved) << repeated;
  json::Value missing = SendRig::request(d);
  missing.erase("humanApproved");
  EXPECT_FALSE(rig.harness.call("ai_send_draft", json::write(json::Value{{"req", missing}})).resolved);
  json::Value nulls = SendRig::request(d);
  nulls["body"] = "改过的正文";
  nulls["clientClaim"] = nullptr;
  nulls["confirmationToken"] = nullptr;
  EXPECT_EQ(rig.send(nulls)["data"]["reason"], "autonomySendConfirm");
  // A spent or unknown token.
  json::Value unknown = SendRig::request(d, true, "0b0e6e2c-5d3a-4c1e-9a7b-2f64b1c0d9e8");
  EXPECT_EQ(rig.send(unknown), error("AI_CONFIRMATION_REQUIRED", "请重新确认当前草稿内容"));
  std::string token = rig.confirm(SendRig::request(d));
  json::Value changed = SendRig::request(d, true, token);
  changed["to"] = "ANN@dest.example, eve@evil.example";
  EXPECT_EQ(rig.send(changed), error("AI_SEND_SCOPE", "发送账号、草稿或批准版本已失效"));
  EXPECT_TRUE(rig.facts().empty());
  EXPECT_EQ(SmtpServers::spool_count(), before);
}

// A recipient the sender cannot read is refused by name when the user confirms, as the composer's
// send refuses it: no token is issued, nothing is booked or sent, and the draft stays as it was.
TEST_F(LocalSend, AMalformedRecipientIsRefusedAtConfirmationBeforeAnyToken) {
  const std::size_t before = SmtpServers::spool_count();
  const std::string long_entry = "x@@" + std::string(60, 'y') + ".example";
  const std::pair<std::string, std::string> cases[] = {
      {"bob.li@@acme-corp.example", "收件人地址格式不正确：bob.li@@acme-corp.example"},
      {"ann@dest.example, bob.li@@acme-corp.example", "收件人地址格式不正确：bob.li@@acme-corp.example"},
      {"Ann <ann@dest.example", "收件人地址格式不正确：Ann <ann@dest.example"},
      {long_entry, "收件人地址格式不正确：" + long_entry.substr(0, 40) + "… (71 bytes)"},
  };
  for (const char* mailbox : {"acct-1", "center:c1"}) {
    ai::DraftView d = rig.draft(mailbox, "ann@dest.example");
    for (const auto& [to, text] : cases) {
      json::Value req = SendRig::request(d, true);
      req["to"] = to;
      EXPECT_EQ(rig.call("ai_confirm_draft", json::Value{{"req", req}}), error("INVALID_ARGUMENT", text))
          << mailbox << " " << to;
      // No token was issued for it: a send with any token is an unconfirmed one.
      req["confirmationToken"] = "0b0e6e2c-5d3a-4c1e-9a7b-2f64b1c0d9e8";
      EXPECT_EQ(rig.send(req), error("AI_CONFIRMATION_REQUIRED", "请重新确认当前草稿内容")) << mailbox << " " << to;
    }
  }
  EXPECT_TRUE(rig.facts().empty());
  EXPECT_EQ(rig.call("ai_execution_facts", json::Value{{"accountId", nullptr}})["data"], json::Value::array());
  json::Value listed = rig.listed();
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& row : listed) EXPECT_FALSE(row.contains("sendState")) << row.dump();
  EXPECT_EQ(SmtpServers::spool_count(), before);

  // A well-formed address, with a display name, still confirms and goes out.
  ai::DraftView d = rig.draft("acct-1", "ann@dest.example");
  json::Value req = SendRig::request(d, true);
  req["to"] = "Bob Li <bob.li@dest.example>";
  req["confirmationToken"] = rig.confirm(req);
  EXPECT_EQ(rig.send(req), json::Value::parse(R"({"ok":true,"data":{"kind":"approved","audit":"human"}})"));
  auto got = SmtpServers::stored(before + 1);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->rcpt_tos, std::vector<std::string>{"bob.li@dest.example"});
}

// A recipient holding a control character is named at confirmation, its control characters
// shown as escapes and cut as echoed arguments are, as the composer's send names it: the refusal
// never carries a raw line break, and a NUL is not called a line break. No token is issued, and
// a send of such a recipient is refused as well.
TEST_F(LocalSend, ARecipientWithControlCharactersIsNamedWithThemShown) {
  const std::size_t before = SmtpServers::spool_count();
  const std::string nul(1, '\0');
  struct Case {
    std::string to;
    std::string shown;
    bool header_break;  // CR, LF or NUL: the send itself refuses it the same way
  };
  const Case cases[] = {
      {"bob.li@acme-corp.example\r", "bob.li@acme-corp.example\\r", true},
      {"bob.li@acme-corp.example\nBcc: eve@evil.example", "bob.li@acme-corp.example\\nBcc: eve@evil.e… (46 bytes)", true},
      {"bob.li@acme-corp.example\r\nBcc: eve@evil.example", "bob.li@acme-corp.example\\r\\nBcc: eve@evil.… (47 bytes)",
       true},
      {"ann@dest.example,\r\nBcc: eve@evil.example", "\\r\\nBcc: eve@evil.example", true},
      {"bob.li@acme-corp.example" + nul, "bob.li@acme-corp.example\\0", true},
      {"bob.li\t@acme-corp.example", "bob.li\\t@acme-corp.example", false},
  };
  for (const char* mailbox : {"acct-1", "center:c1"}) {
    ai::DraftView d = rig.draft(mailbox, "ann@dest.example");
    for (const auto& c : cases) {
      json::Value req = SendRig::request(d, true);
      req["to"] = c.to;
      const json::Value refused = error("INVALID_ARGUMENT", "收件人地址格式不正确：" + c.shown);
      EXPECT_EQ(rig.call("ai_confirm_draft", json::Value{{"req", req}}), refused) << mailbox << " " << c.shown;
      req["confirmationToken"] = "0b0e6e2c-5d3a-4c1e-9a7b-2f64b1c0d9e8";
      EXPECT_EQ(rig.send(req), c.header_break ? refused : error("AI_CONFIRMATION_REQUIRED", "请重新确认当前草稿内容"))
          << mailbox << " " << c.shown;
    }
  }
  EXPECT_TRUE(rig.facts().empty());
  EXPECT_EQ(rig.listed().size(), 2u);
  EXPECT_EQ(SmtpServers::spool_count(), before);
}

TEST_F(LocalSend, NobodySignedInGetsAClearAnswer) {
  const ai::DraftView draft = signed_out_draft();
  std::string token = rig.confirm(SendRig::request(draft));
  const int reads = secret_reads;
  json::Value out = rig.send(SendRig::request(draft, true, token));
  EXPECT_EQ(out, error("NEEDS_REAUTH", kSignInThenRedraft));
  EXPECT_EQ(secret_reads.load(), reads) << "the mailbox's password was read for a send that cannot be bound";
}

// On the autonomy road (a whitelisted recipient, nobody asked) a send without a signed-in account
// is refused before the mailbox's password is read, as a confirmed send is: nothing is read,
// booked or sent.
TEST_F(LocalSend, NobodySignedInOnTheAutonomyRoadIsRefusedBeforeThePasswordIsRead) {
  rig.whitelist({{"ann@dest.example", false}});
  const ai::DraftView draft = signed_out_draft("ann@dest.example");
  auto principal = ai::require_principal(rig.hooks->host());
  ASSERT_TRUE(principal);
  const std::size_t before = SmtpServers::spool_count();
  const int reads = secret_reads;
  EXPECT_EQ(rig.send(SendRig::request(draft)), error("NEEDS_REAUTH", kSignInThenRedraft));
  EXPECT_EQ(secret_reads.load(), reads) << "the mailbox's password was read for a send that cannot be bound";
  EXPECT_TRUE(rig.journal->list(*principal, "")->empty());
  EXPECT_EQ(SmtpServers::spool_count(), before);

  // Signed in, the same policy sends the account's draft on its own (the password is read then).
  SendRig::sign_in(*rig.hooks, "user-1");
  ai::DraftView d = rig.draft("acct-1", "ann@dest.example");
  EXPECT_EQ(rig.send(SendRig::request(d)), json::Value::parse(R"({"ok":true,"data":{"kind":"approved","audit":"auto"}})"));
  EXPECT_GT(secret_reads.load(), reads);
  EXPECT_EQ(SmtpServers::spool_count(), before + 1);
}

// With the VYR account signed in, a mailbox whose own sign-in lapsed answers the mail layer's
// refusal, not the VYR account's: its password missing from the vault gives NEEDS_REAUTH in the
// mail layer's words (the VYR refusal shares the code, never the words), a password the server
// refuses gives AUTH_FAILED. Nothing is delivered, and once the mailbox's password is renewed the
// same draft goes out.
TEST_F(LocalSend, AMailboxWhoseSignInLapsedAnswersTheMailLayersRefusal) {
  struct Case {
    const char* password;
    json::Value answer;
  };
  const Case cases[] = {
      {"", error("NEEDS_REAUTH", "授权已过期：请重新登录账户。")},
      {"wrong-pass", error("AUTH_FAILED", "登录失败：请检查密码/授权码，或确认已开启 IMAP/SMTP 服务。")},
  };
  const std::size_t before = SmtpServers::spool_count();
  ai::DraftView d = rig.draft("acct-1", "ann@dest.example");
  for (const auto& c : cases) {
    stored_password = c.password;
    std::string token = rig.confirm(SendRig::request(d));
    json::Value out = rig.send(SendRig::request(d, true, token));
    EXPECT_EQ(out, c.answer) << c.password;
    EXPECT_NE(out["error"]["message"], kSignInThenRedraft);
    EXPECT_EQ(SmtpServers::spool_count(), before) << c.password;
    EXPECT_EQ(rig.listed().size(), 1u) << "the draft stays for another send";
  }
  stored_password = "secret-pass";
  std::string token = rig.confirm(SendRig::request(d));
  EXPECT_EQ(rig.send(SendRig::request(d, true, token)),
            json::Value::parse(R"({"ok":true,"data":{"kind":"approved","audit":"human"}})"));
  EXPECT_EQ(SmtpServers::spool_count(), before + 1);
}

TEST(DraftCommands, DiscardTrimsTheIdAndListsWhatIsLeft) {
  SendRig rig;
  EXPECT_EQ(rig.listed(), json::Value::array());
  ai::DraftView a = rig.draft("acct-1", "ann@dest.example");
  ai::DraftView b = rig.draft("acct-1", "bob@dest.example");
  EXPECT_EQ(rig.call("ai_draft_discard", json::Value{{"draftId", "   "}}), error("INVALID_ARGUMENT", "草稿 id 不能为空"));
  EXPECT_EQ(rig.call("ai_draft_discard", json::Value{{"draftId", "not-mine"}}),
            (json::Value{{"ok", true}, {"data", false}}));
  EXPECT_EQ(rig.call("ai_draft_discard", json::Value{{"draftId", " " + a.id + " "}}),
            (json::Value{{"ok", true}, {"data", true}}));
  json::Value listed = rig.listed();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], b.id);
  EXPECT_FALSE(listed[0].contains("sendState"));
  // Facts of every mailbox, or of one the assistant may use.
  EXPECT_EQ(rig.call("ai_execution_facts", json::Value::object()), (json::Value{{"ok", true}, {"data", json::Value::array()}}));
  EXPECT_EQ(rig.call("ai_execution_facts", json::Value{{"accountId", "acct-x"}}),
            error("AI_SCOPE_DENIED", "Mailbox not authorized"));
  // A discarded draft is blocked, not an error.
  EXPECT_EQ(rig.send(SendRig::request(a)), json::Value::parse(R"({"ok":true,"data":{"kind":"blocked","reason":"draftNotFound"}})"));
}

}  // namespace
}  // namespace vyr::send_test
