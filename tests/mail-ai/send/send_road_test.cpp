// The send road of assistant drafts on the hooks object, over a real journal and draft store in a
// temporary folder: confirmation tokens and what makes them stale, the approval decisions of the
// autonomy policy, binding with its durable fact, outcome booking, a failed local send sent again,
// reconciliation only by the account that sent, and the refusals on bad input.
#include <gtest/gtest.h>

#include "libs/common/uuid.hpp"
#include "mail-ai/hooks/mail_ai_hooks.hpp"
#include "mail-ai/journal/execution_journal.hpp"
#include "tests/mail-ai/host_fixture.hpp"
#include "tests/mail-ai/temp_dir.hpp"

namespace vyr::ai {
namespace {

using vyr::ai::testing::FakeMailboxes;

constexpr const char* kUser = "me@vyr.test";

struct Road {
  corehost::testing::TempDir dir;
  std::shared_ptr<FakeMailboxes> mailboxes =
      std::make_shared<FakeMailboxes>(std::vector<std::string>{"acct-1", "center:c1"});
  std::unique_ptr<MailAiHooks> hooks;
  std::shared_ptr<ExecutionJournal> journal;
  std::vector<SendActivity> activity;

  Road() {
    HooksInputs in;
    in.account_origin = "https://account.example.test";
    in.transport = make_http_transport({}, {});
    hooks = std::make_unique<MailAiHooks>(std::move(in));
    auto j = ExecutionJournal::open(dir.path(), "road.sqlite");
    EXPECT_TRUE(j) << (j ? "" : j.error());
    journal = *j;
    EXPECT_TRUE(open_draft_store(*hooks->draft_store(), dir.path(), "road.sqlite"));
    EXPECT_TRUE(hooks->host().install(InstalledHost{"test", *journal->installation_id(), journal, mailboxes}));
    sign_in("user-1", kUser);
  }

  void sign_in(const std::string& user_id, const std::string& email) {
    auto [s, marked] = hooks->host().session()->lock();
    *s = AccountSession{"access", "refresh", "device", user_id, email};
  }
  void sign_out() {
    auto [s, marked] = hooks->host().session()->lock();
    s->reset();
  }
  void policy(AutonomyLevel level, std::vector<WhitelistEntry> whitelist = {}) {
    ASSERT_TRUE(hooks->set_autonomy(AutonomyConfig{level, std::move(whitelist)}));
  }

  // Signs out and saves a draft to ann@dest.example as the installation, which is who drafts while
  // nobody is signed in.
  DraftView installation_draft(std::optional<std::string> locked = std::nullopt) {
    sign_out();
    auto installation = require_principal(hooks->host());
    EXPECT_TRUE(installation && installation->starts_with("local:"));
    if (!installation) return {};
    DraftFields f;
    f.to = "ann@dest.example";
    f.subject = "s";
    f.body = "b";
    f.account_id = "acct-1";
    f.locked_to = locked;
    auto saved = hooks->draft_store()->save(*installation, f);
    EXPECT_TRUE(saved);
    return saved ? saved->view : DraftView{};
  }
  DraftView draft(const std::string& account = "acct-1", const std::string& to = "ann@dest.example",
                  std::optional<std::string> locked = std::nullopt) {
    DraftFields f;
    f.in_reply_to = "<orig@x>";
    f.to = to;
    f.subject = "Re: 报价";
    f.body = "好的，周五见。";
    f.quoted = "> q";
    f.account_id = account;
    f.created_at = 1700000000000;
    f.locked_to = locked ? locked : std::optional<std::string>(to);
    auto d = hooks->draft_store()->save(kUser, f);
    EXPECT_TRUE(d);
    return d->view;
  }
  static SendRequest request(const DraftView& d, bool human = false, std::optional<std::string> token = std::nullopt) {
    SendRequest r;
    r.confirmation_token = std::move(token);
    r.draft_id = d.id;
    r.account_id = d.account_id;
    r.to = d.to;
    r.subject = d.subject;
    r.body = d.body;
    r.human_approved = human;
    return r;
  }
  std::vector<FactRecord> facts() {
    auto l = journal->list(kUser, "");
    return l ? *l : std::vector<FactRecord>{};
  }
  std::vector<DraftView> listed() {
    auto l = hooks->pending_drafts();
    EXPECT_TRUE(l) << (l ? "" : l.error().message);
    return l ? *l : std::vector<DraftView>{};
  }
};

void expect_error(const auto& result, const std::string& code, const std::string& message) {
  ASSERT_FALSE(result.has_value()) << "expected " << code;
  EXPECT_EQ(result.error().code, code);
  EXPECT_EQ(result.error().message, message);
}

const std::string kScope = "发送账号、草稿或批准版本已失效";
const std::string kSignInThenRedraft =
    "发送 AI 草稿需要先登录 VYR 账号；未登录时起草的草稿登录后无法发送，请登录后让助手重新起草";

TEST(SendRoad, HumanConfirmedSendIsBoundOnceWithItsFactAndBookedSucceeded) {
  Road road;
  DraftView d = road.draft();
  auto token = road.hooks->confirm_draft(Road::request(d));
  ASSERT_TRUE(token) << token.error().message;
  auto parsed = Uuid::parse(*token);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->version(), 4);
  EXPECT_EQ(parsed->to_string(), *token);

  SendRequest req = Road::request(d, true, *token);
  req.client_claim = AutonomyLevel::ConfirmSend;
  auto decision = road.hooks->approve_send(req);
  ASSERT_TRUE(decision);
  EXPECT_EQ(json::write(decision->to_json()), R"({"kind":"approved","audit":"human"})");

  auto bound = road.hooks->send_draft(req);
  ASSERT_TRUE(bound) << bound.error().message;
  EXPECT_EQ(bound->reference, "smtp-" + d.id);
  EXPECT_EQ(bound->message_id, "<smtp-" + d.id + "@vyr-mail.local>");
  auto facts = road.facts();
  ASSERT_EQ(facts.size(), 1u);
  const FactRecord& f = facts[0];
  EXPECT_EQ(f.request_ref, bound->reference);
  EXPECT_EQ(f.kind, "smtp");
  EXPECT_EQ(f.state, FactState::Dispatched);
  EXPECT_EQ(f.resource, "mailbox:acct-1");
  EXPECT_EQ(f.operation, "send_draft");
  EXPECT_EQ(f.session_id, "user-1");
  EXPECT_EQ(f.request_hash, send_request_digest(req));
  EXPECT_EQ(f.idempotency_uuid, d.id);
  EXPECT_EQ(f.effect_id, bound->message_id);
  EXPECT_EQ(f.authorization, "");
  EXPECT_EQ(f.attempt, 0u);
  EXPECT_TRUE(road.hooks->check_send_scope(*bound));

  ASSERT_TRUE(road.hooks->dispatched_draft(*bound, DeliveryOutcome::Sent));
  EXPECT_EQ(road.facts()[0].state, FactState::Succeeded);
  EXPECT_TRUE(road.listed().empty());
  auto gone = road.hooks->approve_send(Road::request(d));
  ASSERT_TRUE(gone);
  EXPECT_EQ(json::write(gone->to_json()), R"({"kind":"blocked","reason":"draftNotFound"})");
}

TEST(SendRoad, AConfirmationIsUselessOnceTheRequestChangesOrTheTokenIsSpent) {
  struct Case {
    const char* what;
    std::function<void(SendRequest&)> change;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"body", [](SendRequest& r) { r.body += "!"; }, "AI_SEND_SCOPE"},
      {"recipient", [](SendRequest& r) { r.to = "eve@dest.example"; }, "AI_SEND_SCOPE"},
      {"subject", [](SendRequest& r) { r.subject = "Re: 报价 "; }, "AI_SEND_SCOPE"},
      {"unknown token", [](SendRequest& r) { r.confirmation_token = "7c1d7c1e-0000-4000-8000-000000000000"; },
       "AI_CONFIRMATION_REQUIRED"},
      {"no token", [](SendRequest& r) { r.confirmation_token.reset(); }, "AI_CONFIRMATION_REQUIRED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Road road;
    DraftView d = road.draft();
    auto token = road.hooks->confirm_draft(Road::request(d));
    ASSERT_TRUE(token);
    SendRequest req = Road::request(d, true, *token);
    c.change(req);
    auto bound = road.hooks->send_draft(req);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().code, c.code);
    EXPECT_TRUE(road.facts().empty());
  }

  // Spent: the token went with the first send although its outcome is unknown.
  Road road;
  DraftView d = road.draft();
  auto token = road.hooks->confirm_draft(Road::request(d));
  ASSERT_TRUE(token);
  auto bound = road.hooks->send_draft(Road::request(d, true, *token));
  ASSERT_TRUE(bound);
  ASSERT_TRUE(road.hooks->dispatched_draft(*bound, DeliveryOutcome::Unknown));
  expect_error(road.hooks->send_draft(Road::request(d, true, *token)), "AI_CONFIRMATION_REQUIRED",
               "请重新确认当前草稿内容");
  // A revoked execution makes a fresh token stale too.
  Road other;
  DraftView d2 = other.draft();
  auto t2 = other.hooks->confirm_draft(Road::request(d2));
  ASSERT_TRUE(t2);
  other.hooks->bump_execution_epoch();
  expect_error(other.hooks->approve_send(Road::request(d2, true, *t2)), "AI_SEND_SCOPE", kScope);
}

TEST(SendRoad, PolicyDecidesUnconfirmedSendsRecipientByRecipient) {
  const WhitelistEntry trusted{"@trusted.example", true};
  const WhitelistEntry ann{"ann@dest.example", false};
  struct Case {
    const char* what;
    AutonomyLevel level;
    std::vector<WhitelistEntry> whitelist;
    std::string stored_to;
    std::string request_to;
    bool edit_body;
    std::string expected;  // kind/reason or kind/audit
  };
  const std::vector<Case> cases = {
      {"confirm all", AutonomyLevel::ConfirmAll, {ann}, "ann@dest.example", "ann@dest.example", false,
       "requireHuman/autonomyFullConfirm"},
      {"confirm send", AutonomyLevel::ConfirmSend, {ann}, "ann@dest.example", "ann@dest.example", false,
       "requireHuman/autonomySendConfirm"},
      {"whitelisted address", AutonomyLevel::WhitelistAuto, {ann}, "ann@dest.example", "ann@dest.example", false,
       "approved/auto"},
      {"whitelisted domain", AutonomyLevel::WhitelistAuto, {trusted}, "bob@trusted.example", "bob@trusted.example",
       false, "approved/auto"},
      {"edited body", AutonomyLevel::WhitelistAuto, {ann}, "ann@dest.example", "ann@dest.example", true,
       "requireHuman/autonomySendConfirm"},
      {"sub-domain", AutonomyLevel::WhitelistAuto, {trusted}, "bob@mail.trusted.example", "bob@mail.trusted.example",
       false, "requireHuman/notWhitelisted"},
      // A list is judged address by address, never by the text after its last "@".
      {"list with one outsider", AutonomyLevel::WhitelistAuto, {trusted}, "x@evil.example, y@trusted.example",
       "x@evil.example, y@trusted.example", false, "requireHuman/notWhitelisted"},
      {"list all covered", AutonomyLevel::WhitelistAuto, {trusted, ann}, "ann@dest.example, y@trusted.example",
       "ann@dest.example, y@trusted.example", false, "approved/auto"},
      {"display name hides an outsider", AutonomyLevel::WhitelistAuto, {trusted}, "\"y@trusted.example\" <x@evil.example>",
       "\"y@trusted.example\" <x@evil.example>", false, "requireHuman/notWhitelisted"},
      {"unreadable list", AutonomyLevel::WhitelistAuto, {trusted}, "y@trusted.example <", "y@trusted.example <", false,
       "requireHuman/notWhitelisted"},
      {"case and blanks are no change", AutonomyLevel::ConfirmSend, {}, "Ann@Dest.example", "  ann@dest.EXAMPLE ",
       false, "requireHuman/autonomySendConfirm"},
      {"changed recipient", AutonomyLevel::WhitelistAuto, {ann, trusted}, "ann@dest.example", "y@trusted.example",
       false, "requireHuman/recipientChanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Road road;
    road.policy(c.level, c.whitelist);
    DraftView d = road.draft("acct-1", c.stored_to);
    SendRequest req = Road::request(d);
    req.to = c.request_to;
    if (c.edit_body) req.body += " 补充";
    auto decision = road.hooks->approve_send(req);
    ASSERT_TRUE(decision) << decision.error().message;
    json::Ordered j = decision->to_json();
    std::string got = j["kind"].get<std::string>() + "/" +
                      (j.contains("audit") ? j["audit"].get<std::string>() : j["reason"].get<std::string>());
    EXPECT_EQ(got, c.expected);
    if (j["kind"] == "requireHuman") {
      EXPECT_EQ(j["draft"], draft_view_json(d));
    }
  }

  // A poisoned autonomy lock counts as "confirm everything".
  Road road;
  road.policy(AutonomyLevel::WhitelistAuto, {ann});
  DraftView d = road.draft();
  road.hooks->mark_setting_locks_broken();
  auto decision = road.hooks->approve_send(Road::request(d));
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->human, HumanReason::AutonomyFullConfirm);
}

TEST(SendRoad, BlankRecipientsAreBlockedWithAnActivityEntryAndRefusedAtConfirmation) {
  Road road;
  std::vector<SendActivity> seen;
  FakeClock clock{std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123))};
  SendRoad send(SendRoadDeps{&road.hooks->host(), road.hooks->draft_store(),
                             [] { return std::optional<AutonomyConfig>(AutonomyConfig{AutonomyLevel::WhitelistAuto,
                                                                                        {{"ann@dest.example", false}}}); },
                             &clock, [&](SendActivity a) { seen.push_back(std::move(a)); }});
  DraftView d = road.draft();
  SendRequest req = Road::request(d);
  req.to = " \t ";
  req.client_claim = AutonomyLevel::WhitelistAuto;
  auto decision = send.approve(req);
  ASSERT_TRUE(decision);
  EXPECT_EQ(json::write(decision->to_json()), R"({"kind":"blocked","reason":"emptyRecipients"})");
  expect_error(send.confirm(req), "INVALID_ARGUMENT", "收件人不能为空");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].operation, "ai_send_draft:empty-recipients");
  EXPECT_EQ(seen[0].message, "domain=- body_chars=7 client_claim=L3");
  EXPECT_EQ(seen[0].kind, 7);
  EXPECT_EQ(seen[0].time_ms, 1700000000123);

  auto bound = send.bind(Road::request(d));
  ASSERT_TRUE(bound) << bound.error().message;
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].operation, "ai_send_draft:bound-dispatch");
  EXPECT_EQ(seen[1].message, "domain=dest.example body_chars=7 client_claim=-");
  EXPECT_EQ(seen[1].kind, 5);
}

TEST(SendRoad, HeaderBreaksAreRefusedBeforeAnythingIsRecorded) {
  for (std::string bad : {std::string("\r"), std::string("\n"), std::string(1, '\0')}) {
    for (int field = 0; field < 3; ++field) {
      SCOPED_TRACE(field);
      Road road;
      road.policy(AutonomyLevel::WhitelistAuto, {{"ann@dest.example", false}});
      DraftView d = road.draft();
      SendRequest req = Road::request(d);
      if (field == 0) req.to += bad + "Bcc: eve@evil.example";
      if (field == 1) req.subject += bad + "X: y";
      if (field == 2) req.account_id += bad;
      // A recipient is named with its control character shown; the other fields by the rule.
      const std::string shown = bad == "\r" ? "\\r" : bad == "\n" ? "\\n" : "\\0";
      const std::string text =
          field == 0 ? "收件人地址格式不正确：ann@dest.example" + shown + "Bcc: eve@evil.example" : "发送头字段不能含换行";
      expect_error(road.hooks->confirm_draft(req), "INVALID_ARGUMENT", text);
      expect_error(road.hooks->send_draft(req), "INVALID_ARGUMENT", text);
      expect_error(road.hooks->approve_send(req), "INVALID_ARGUMENT", text);
      EXPECT_TRUE(road.facts().empty());
    }
  }
}

TEST(SendRoad, ADispatchedDraftIsNeverBoundAgain) {
  Road road;
  road.policy(AutonomyLevel::WhitelistAuto, {{"ann@dest.example", false}});
  DraftView d = road.draft();
  auto bound = road.hooks->send_draft(Road::request(d));
  ASSERT_TRUE(bound) << bound.error().message;
  // Before any outcome, and after an unknown or queued one.
  for (auto outcome : {std::optional<DeliveryOutcome>(), std::optional(DeliveryOutcome::Unknown),
                       std::optional(DeliveryOutcome::Queued)}) {
    if (outcome) {
      ASSERT_TRUE(road.hooks->dispatched_draft(*bound, *outcome));
    }
    expect_error(road.hooks->send_draft(Road::request(d)), "AI_SEND_ALREADY_DISPATCHED", "发送已派发或结果未知，请查询回执，勿重发");
    expect_error(road.hooks->confirm_draft(Road::request(d)), "AI_SEND_ALREADY_DISPATCHED",
                 "发送已派发，请核对回执与发件箱，勿重发");
  }
  ASSERT_EQ(road.facts().size(), 1u);
  // An unknown local outcome keeps the draft listed with its state.
  auto listed = road.listed();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].send_state, "queued");
  EXPECT_EQ(json::write(draft_view_json(listed[0])).find(R"("sendState":"queued")") != std::string::npos, true);
}

TEST(SendRoad, AFailedLocalSendStaysListedAndGoesOutAgainAsItsNextAttempt) {
  Road road;
  road.policy(AutonomyLevel::WhitelistAuto, {{"ann@dest.example", false}});
  DraftView d = road.draft();
  auto first = road.hooks->send_draft(Road::request(d));
  ASSERT_TRUE(first);
  ASSERT_TRUE(road.hooks->dispatched_draft(*first, DeliveryOutcome::Failed));
  auto listed = road.listed();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].send_state, "failed");

  // The user edits the text, confirms and sends again.
  SendRequest edited = Road::request(d);
  edited.body += "（更正）";
  auto token = road.hooks->confirm_draft(edited);
  ASSERT_TRUE(token) << token.error().message;
  edited.human_approved = true;
  edited.confirmation_token = *token;
  auto second = road.hooks->send_draft(edited);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, *first);
  auto facts = road.facts();
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0].attempt, 1u);
  EXPECT_EQ(facts[0].state, FactState::Dispatched);
  EXPECT_EQ(facts[0].request_hash, send_request_digest(edited));
  ASSERT_TRUE(road.hooks->dispatched_draft(*second, DeliveryOutcome::Sent));
  EXPECT_EQ(road.facts()[0].state, FactState::Succeeded);
  EXPECT_TRUE(road.listed().empty());
}

TEST(SendRoad, NobodySignedInIsToldToSignInBeforeTheSendIsApprovedOrBound) {
  Road signed_out;
  signed_out.sign_out();
  DraftFields f;
  f.to = "ann@dest.example";
  f.subject = "s";
  f.body = "b";
  f.account_id = "acct-1";
  auto principal = require_principal(signed_out.hooks->host());
  ASSERT_TRUE(principal);
  auto saved = signed_out.hooks->draft_store()->save(*principal, f);
  ASSERT_TRUE(saved);
  auto token = signed_out.hooks->confirm_draft(Road::request(saved->view));
  ASSERT_TRUE(token) << token.error().message;
  auto bound = signed_out.hooks->send_draft(Road::request(saved->view, true, *token));
  expect_error(bound, "NEEDS_REAUTH", kSignInThenRedraft);
  // The approval of the confirmed send, which the send asks for before it reads the mailbox's
  // credentials, says the same: the account is named before anything else can fail.
  auto again = signed_out.hooks->approve_send(Road::request(saved->view, true, *token));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "NEEDS_REAUTH");
  EXPECT_EQ(again.error().message, bound.error().message);
  EXPECT_TRUE(signed_out.journal->list(*principal, "")->empty());
}

// Without a signed-in account the draft belongs to the installation: signing in hides it (the
// account's list has no such draft and its send is "draftNotFound"), which is why the refusal
// asks for a sign-in and a new draft rather than for the same send again.
TEST(SendRoad, ADraftMadeWhileSignedOutIsNotTheSignedInAccountsDraft) {
  Road road;
  const DraftView draft = road.installation_draft();
  ASSERT_EQ(road.listed().size(), 1u);
  expect_error(road.hooks->send_draft(Road::request(draft, true, "t")), "NEEDS_REAUTH", kSignInThenRedraft);

  road.sign_in("user-1", kUser);
  EXPECT_TRUE(road.listed().empty());
  for (bool human : {false, true}) {
    auto decision = road.hooks->approve_send(Road::request(draft, human, "t"));
    ASSERT_TRUE(decision) << decision.error().message;
    EXPECT_EQ(json::write(decision->to_json()), R"({"kind":"blocked","reason":"draftNotFound"})");
  }
  // A draft the assistant makes again for the signed-in account is the one that can be sent.
  DraftView again = road.draft();
  auto token = road.hooks->confirm_draft(Road::request(again));
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_TRUE(road.hooks->send_draft(Road::request(again, true, *token)));
}

// A send the autonomy policy would approve on its own is refused for the missing sign-in at its
// approval, as a confirmed one is: the delivery reads the mailbox's credentials only after an
// approval, so they are never read for a send that cannot be bound.
TEST(SendRoad, NobodySignedInIsToldToSignInBeforeAnAutomaticSendIsApproved) {
  Road road;
  road.policy(AutonomyLevel::WhitelistAuto, {{"ann@dest.example", false}});
  const DraftView draft = road.installation_draft("ann@dest.example");
  expect_error(road.hooks->approve_send(Road::request(draft)), "NEEDS_REAUTH", kSignInThenRedraft);
  // What the policy does not approve is still answered as the policy decides.
  SendRequest other = Road::request(draft);
  other.to = "bob@elsewhere.example";
  auto decision = road.hooks->approve_send(other);
  ASSERT_TRUE(decision) << decision.error().message;
  EXPECT_EQ(decision->kind, SendDecision::Kind::RequireHuman);
  EXPECT_TRUE(road.journal->list(*require_principal(road.hooks->host()), "")->empty());

  // Signed in, the same policy approves a draft of the account on its own.
  road.sign_in("user-1", kUser);
  DraftView d = road.draft();
  auto approved = road.hooks->approve_send(Road::request(d));
  ASSERT_TRUE(approved) << approved.error().message;
  EXPECT_EQ(json::write(approved->to_json()), R"({"kind":"approved","audit":"auto"})");
}

TEST(SendRoad, ReconciliationBooksOnlyForTheAccountThatSent) {
  Road road;
  road.policy(AutonomyLevel::WhitelistAuto, {{"ann@dest.example", false}});
  DraftView d = road.draft("center:c1");
  auto bound = road.hooks->send_draft(Road::request(d));
  ASSERT_TRUE(bound) << bound.error().message;
  EXPECT_EQ(bound->reference, "center-" + d.id);
  EXPECT_TRUE(road.hooks->check_send_scope(*bound));
  ASSERT_TRUE(road.hooks->dispatched_draft(*bound, DeliveryOutcome::Queued));
  EXPECT_TRUE(road.listed().empty());  // a queued mail-center send is not offered again

  // Same e-mail, another account id: refused.
  road.sign_in("user-2", kUser);
  expect_error(road.hooks->reconcile_center_send(bound->reference, DeliveryOutcome::Sent), "AI_SEND_SCOPE", kScope);
  road.sign_in("user-1", kUser);
  expect_error(road.hooks->reconcile_center_send("center-nope", DeliveryOutcome::Sent), "AI_SEND_SCOPE", kScope);
  expect_error(road.hooks->reconcile_center_send("smtp-" + d.id, DeliveryOutcome::Sent), "AI_SEND_SCOPE", kScope);
  ASSERT_TRUE(road.hooks->reconcile_center_send(bound->reference, DeliveryOutcome::Failed));
  EXPECT_EQ(road.facts()[0].state, FactState::Failed);
  ASSERT_TRUE(road.hooks->reconcile_center_send(bound->reference, DeliveryOutcome::Sent));
  EXPECT_EQ(road.facts()[0].state, FactState::Succeeded);
  auto gone = road.hooks->draft_store()->load(kUser, d.id);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

TEST(SendRoad, ScopeAndBookingRefusals) {
  Road road;
  road.policy(AutonomyLevel::WhitelistAuto, {{"ann@dest.example", false}});
  DraftView d = road.draft();
  BoundDispatch unknown{"<smtp-x@vyr-mail.local>", "smtp-x"};
  expect_error(road.hooks->check_send_scope(unknown), "AI_SEND_SCOPE", kScope);
  expect_error(road.hooks->dispatched_draft(unknown, DeliveryOutcome::Sent), "AI_SEND_SCOPE", kScope);
  auto bound = road.hooks->send_draft(Road::request(d));
  ASSERT_TRUE(bound);
  // The mailbox left the assistant's reach: the bound send may not go out.
  road.mailboxes->set({"center:c1"});
  expect_error(road.hooks->check_send_scope(*bound), "AI_SEND_SCOPE", kScope);
  road.mailboxes->set({"acct-1", "center:c1"});
  // Another account's draft is not there for this one.
  DraftView other = road.draft();
  SendRequest req = Road::request(other);
  req.account_id = "center:c1";
  expect_error(road.hooks->confirm_draft(req), "AI_SEND_SCOPE", kScope);
  road.hooks->send_road().mark_locks_broken();
  expect_error(road.hooks->dispatched_draft(*bound, DeliveryOutcome::Sent), "AI_SEND_SCOPE", kScope);
  expect_error(road.hooks->confirm_draft(Road::request(other)), "AI_SEND_SCOPE", kScope);
}

TEST(SendRoad, RequestDigestIsTakenOverTheCompactArray) {
  SendRequest r;
  r.draft_id = "d-1";
  r.account_id = "acct-1";
  r.to = "Ann <a@x.org>";
  r.subject = "Re: \"报价\"";
  r.body = "line\nnext\x01";
  // sha256 of ["send_draft/v1","d-1","acct-1","Ann <a@x.org>","Re: \"报价\"","line\nnext\u0001",[]]
  EXPECT_EQ(send_request_digest(r), "ca98e7e7693b383574df82dcceb86b329b1bf1b98a28f40fc78a44ef8128dab8");
}

}  // namespace
}  // namespace vyr::ai
