// notify_new_mail and the mail-center inbox poll on a real store, with a test double of the
// assistant's notification policy and of the mail-center request call.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "app/center/stored_accounts.hpp"
#include "app/sync/center_poll.hpp"
#include "app/sync/new_mail.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/folders.hpp"
#include "libs/mail-core/storage/labels.hpp"
#include "libs/mail-core/storage/messages.hpp"
#include "libs/mail-core/storage/settings.hpp"
#include "tests/app/sync/test_store.hpp"
#include "tests/support/recording_app.hpp"

namespace vyr::sync {
namespace {

using testing::RecordingNotifier;
using testing::RecordingSink;
using testing::run;
using testing::TempStore;

// Stands in for the notification policy. It answers strictness and decisions from its public
// fields and records what notify_new_mail passes to decide.
class FakePolicy final : public NotifyPolicy {
 public:
  // When false, notify_new_mail must skip the policy entirely (see the unavailable case below).
  bool available = true;
  // Empty makes notify_strictness fail, which the strictness test expects to fall back to Smart.
  std::optional<NotifyStrictness> strictness = NotifyStrictness::All;
  std::set<std::string> refuse;          // message ids decided "no"
  std::optional<std::size_t> max_decisions;  // answer fewer decisions than candidates
  std::vector<LabelRule> builtin;

  // Overwritten by each decide call, so after a notify they hold that call's arguments.
  std::vector<PolicyCandidate> seen_candidates;
  std::vector<LabelRule> seen_rules;
  std::optional<NotifyStrictness> seen_strictness;

  bool is_available() override { return available; }
  asio::awaitable<std::expected<NotifyStrictness, AppError>> notify_strictness() override {
    if (!strictness) co_return std::unexpected(AppError{"INTERNAL", "poisoned"});
    co_return *strictness;
  }
  // Answers in candidate order: yes unless the id is in refuse, stopping early once max_decisions
  // answers exist.
  std::vector<NotifyDecision> decide(const std::vector<PolicyCandidate>& candidates, const std::vector<LabelRule>& rules,
                                     NotifyStrictness s) override {
    seen_candidates = candidates;
    seen_rules = rules;
    seen_strictness = s;
    std::vector<NotifyDecision> out;
    for (const auto& c : candidates) {
      if (max_decisions && out.size() == *max_decisions) break;
      out.push_back({c.base.message_id, !refuse.contains(c.base.message_id), "test"});
    }
    return out;
  }
  // Puts the builtin rules before the stored ones. The rule-id check relies on that by sorting
  // only from the second entry on. A store error is passed through unchanged.
  MailResult<std::vector<LabelRule>> load_label_rules(store::Connection& conn) override {
    auto stored = store::load_label_rules(conn);
    if (!stored) return stored;
    std::vector<LabelRule> all = builtin;
    all.insert(all.end(), stored->begin(), stored->end());
    return all;
  }
};

// Builds an account config whose email is derived from the id. disabled marks accounts that must
// never notify.
AccountConfig account(const std::string& id, bool disabled = false) {
  AccountConfig a;
  a.id = id;
  a.email = id + "@example.test";
  a.imap_host = a.smtp_host = "mail.example.test";
  a.disabled = disabled;
  return a;
}

// Each test gets a fresh temporary store plus recorders for emitted events (sink) and desktop
// notifications (desktop).
class NewMailTest : public ::testing::Test {
 protected:
  // Creates an enabled "acc" and a disabled "off", gives "acc" an INBOX and a Sent folder, and
  // stores one mail-center account c1 with connection conn1.
  void SetUp() override {
    auto [g, m] = db.state->store.lock();
    auto& c = *g;
    ASSERT_TRUE(store::upsert_account(c, account("acc")).has_value());
    ASSERT_TRUE(store::upsert_account(c, account("off", true)).has_value());
    ASSERT_TRUE(store::upsert_folder(c, "acc:INBOX", "acc", "INBOX", "INBOX", store::SpecialUse::Inbox, 1, true).has_value());
    ASSERT_TRUE(store::upsert_folder(c, "acc:Sent", "acc", "Sent", "Sent", store::SpecialUse::Sent, 1, true).has_value());
    // c1's email matches item()'s default mailbox. Its id and connectionId make up the cursor key
    // checked later.
    ASSERT_TRUE(store::put_setting(c, center::kCenterAccountsKey,
                                   R"([{"id":"c1","connectionId":"conn1","origin":"o","subject":"s",)"
                                   R"("email":"box@center.test","displayName":"Box"}])")
                    .has_value());
  }
  // Inserts a message row for "acc". The To address is set separately, and only when given, so
  // rows without one keep none.
  void message(const std::string& id, const std::string& folder, std::uint32_t uid, const std::string& from,
               std::optional<std::string> to = std::nullopt, bool deleted = false) {
    // The guard locks the store for the rest of the helper and is released when it goes out of
    // scope.
    auto [g, m] = db.state->store.lock();
    store::NewMessage msg;
    msg.id = id;
    msg.account_id = "acc";
    msg.folder_id = folder;
    msg.uid = uid;
    msg.from_addr = from;
    msg.subject = "s" + std::to_string(uid);
    msg.deleted = deleted;
    ASSERT_TRUE(store::insert_message(*g, msg).has_value());
    if (to) {
      ASSERT_TRUE(store::set_message_to_addr(*g, id, *to).has_value());
    }
  }
  // Runs notify_new_mail to completion, sending output to the fixture's sink and desktop recorders
  // through the given policy, or none when it is null.
  void notify(const std::string& account_id, std::vector<NotifyCandidate> candidates, NotifyPolicy* policy) {
    run(notify_new_mail(NewMailOutputs{&sink, &desktop, policy}, *db.state, account_id, std::move(candidates)));
  }

  TempStore db{"newmail"};
  RecordingSink sink;
  RecordingNotifier desktop;
};

TEST_F(NewMailTest, WithoutTheAssistantEveryCandidateIsShownInOrder) {
  // The second candidate's sender is only spaces, and the expectation shows it replaced by a fixed
  // title.
  notify("acc", {{"acc:acc:INBOX:2", "Bob <b@x.test>", "Hello", ""}, {"acc:acc:INBOX:1", "   ", "", ""}}, nullptr);
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(desktop.shown, (std::vector<P>{{"Bob <b@x.test>", "Hello"}, {"新邮件", ""}}));
  EXPECT_EQ(sink.payloads("mail://new"), (std::vector<std::string>{R"("acc:acc:INBOX:2")", R"("acc:acc:INBOX:1")"}));

  // Because the policy reports itself unavailable, its refusal of "x" is never asked, and "x" is
  // shown like any candidate.
  FakePolicy unavailable;
  unavailable.available = false;
  unavailable.refuse = {"x"};  // never consulted
  notify("acc", {{"x", "a@b", "t", ""}}, &unavailable);
  EXPECT_EQ(desktop.shown.size(), 3u);
  EXPECT_TRUE(unavailable.seen_candidates.empty());
}

// A disabled account, an unknown account, a center id missing from the settings and an empty id
// each produce nothing, with or without a policy.
TEST_F(NewMailTest, UnknownDisabledOrUncachedAccountsShowNothing) {
  FakePolicy policy;
  for (const char* id : {"off", "nobody", "center:gone", ""}) notify(id, {{"m", "a@b", "t", ""}}, &policy);
  notify("off", {{"m", "a@b", "t", ""}}, nullptr);
  EXPECT_TRUE(desktop.shown.empty());
  EXPECT_TRUE(sink.events.empty());
}

TEST_F(NewMailTest, PolicySeesClassContactAndOnlyTheAccountsRulesAndItsDecisionsAreKept) {
  // A live Sent message to Alice and carol makes both contacts. The deleted Sent message to dave
  // must not.
  message("acc:acc:Sent:1", "acc:Sent", 1, "acc@example.test", "Alice <ALICE@x.test>; carol@x.test");
  message("acc:acc:Sent:2", "acc:Sent", 2, "acc@example.test", "dave@x.test", /*deleted=*/true);
  message("acc:acc:INBOX:1", "acc:INBOX", 1, "alice@x.test");
  message("acc:acc:INBOX:2", "acc:INBOX", 2, "dave@x.test");
  message("acc:acc:INBOX:3", "acc:INBOX", 3, "eve@x.test");
  {
    auto [g, m] = db.state->store.lock();
    // The "important" label becomes MailClass::Important; the unrecognised "spam-ish" label gives
    // no class.
    ASSERT_TRUE(store::upsert_message_label(*g, "acc:acc:INBOX:1", "important", "model", 1).has_value());
    ASSERT_TRUE(store::upsert_message_label(*g, "acc:acc:INBOX:2", "spam-ish", "model", 1).has_value());
    // r-other belongs to another account and must not reach the policy. r-all (empty account) and
    // r-acc must.
    ASSERT_TRUE(store::upsert_label_rule(*g, "r-other", "other", "from_addr", "x", "promotion", false, 1).has_value());
    ASSERT_TRUE(store::upsert_label_rule(*g, "r-all", "", "from_addr", "y", "promotion", false, 1).has_value());
    ASSERT_TRUE(store::upsert_label_rule(*g, "r-acc", "acc", "from_addr", "z", "promotion", false, 1).has_value());
  }
  FakePolicy policy;
  policy.builtin = {LabelRule{"b-1", "", "from_domain", "ads.test", "promotion", true, 0, 0}};
  // Refusing INBOX:3 removes it from both events and desktop notifications, while the other two
  // pass.
  policy.refuse = {"acc:acc:INBOX:3"};
  notify("acc",
         {{"acc:acc:INBOX:1", " alice@x.test ", "one", ""},
          {"acc:acc:INBOX:2", "dave@x.test", "two", ""},
          {"acc:acc:INBOX:3", "carol@x.test", "three", ""}},
         &policy);

  ASSERT_EQ(policy.seen_candidates.size(), 3u);
  EXPECT_EQ(policy.seen_candidates[0].mail_class, MailClass::Important);
  EXPECT_TRUE(policy.seen_candidates[0].is_contact);   // case-insensitive, trimmed, split at ; < >
  EXPECT_EQ(policy.seen_candidates[1].mail_class, std::nullopt);  // unknown label
  EXPECT_FALSE(policy.seen_candidates[1].is_contact);  // only a deleted sent message went to dave
  EXPECT_TRUE(policy.seen_candidates[2].is_contact);
  std::vector<std::string> rule_ids;
  for (const auto& r : policy.seen_rules) rule_ids.push_back(r.id);
  // The builtin rule comes first by construction. The order of the stored rules is not fixed, so
  // only those are sorted.
  std::sort(rule_ids.begin() + 1, rule_ids.end());
  EXPECT_EQ(rule_ids, (std::vector<std::string>{"b-1", "r-acc", "r-all"}));
  EXPECT_EQ(policy.seen_strictness, NotifyStrictness::All);

  EXPECT_EQ(sink.payloads("mail://new"), (std::vector<std::string>{R"("acc:acc:INBOX:1")", R"("acc:acc:INBOX:2")"}));
  EXPECT_EQ(desktop.shown.size(), 2u);
}

// A failing strictness lookup falls back to Smart. A candidate left without a decision (m2, since
// only one is answered) is not shown.
TEST_F(NewMailTest, StrictnessFallbackAndShortDecisionLists) {
  FakePolicy policy;
  policy.strictness.reset();
  policy.max_decisions = 1;
  notify("acc", {{"m1", "a@b", "t1", ""}, {"m2", "a@b", "t2", ""}}, &policy);
  EXPECT_EQ(policy.seen_strictness, NotifyStrictness::Smart);
  EXPECT_EQ(sink.payloads("mail://new"), std::vector<std::string>{R"("m1")"});
}

// Marking the store makes its lock fail. notify_new_mail then shows nothing, even with no policy
// in play.
TEST_F(NewMailTest, PoisonedStoreShowsNothing) {
  db.state->store.mark();
  notify("acc", {{"m1", "a@b", "t1", ""}}, nullptr);
  EXPECT_TRUE(desktop.shown.empty());
}

// The application's notifier reaches the shell: a notification and "mail://new" per message.
TEST_F(NewMailTest, ApplicationNotifierGoesThroughTheShell) {
  auto app = std::make_shared<vyr::testing::RecordingApp>();
  NewMailNotifier notifier = app_new_mail_notifier(app, *db.state);
  run(notifier("acc", {{"acc:acc:INBOX:9", "bob@x.test", "Hi", ""}}));
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(app->notes, (std::vector<P>{{"bob@x.test", "Hi"}}));
  EXPECT_EQ(app->events, (std::vector<P>{{"mail://new", R"("acc:acc:INBOX:9")"}}));
}

// ---------------------------------------------------------------- mail-center poll

constexpr const char* kUuid1 = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// A braced id is accepted. The event payload and the stored cursor keep the braces exactly as
// given.
constexpr const char* kUuid2 = "{0f8fad5b-d9cb-469f-a165-70867728950e}";
// The plain-hex id is used with a time before the cursor, so it is never handed on here.
constexpr const char* kUuid3 = "7c9e6679742540de944be07fc1f90ae7";

// Builds one center list item that matches c1's mailbox and the inbox folder by default. Passing
// nullopt leaves is_read out entirely.
json::Value item(const std::string& id, const std::string& at, std::optional<bool> is_read = false,
                 const std::string& mailbox = "box@center.test", const std::string& folder = "inbox") {
  json::Value v = {{"mailbox", mailbox}, {"folder", folder}, {"id", id}, {"received_at", at},
                   {"sender", "Ann <ann@x.test>"}, {"subject", "Hi " + id}};
  if (is_read) v["is_read"] = *is_read;
  return v;
}

// Wraps items as the cached answer of a center call, in data.items. offline marks an answer not
// fetched live.
CenterCached page(std::vector<json::Value> items, bool offline = false) {
  CenterCached c;
  c.offline = offline;
  c.data = json::Value::object();
  c.data["items"] = json::Value::array();
  for (auto& i : items) c.data["items"].push_back(std::move(i));
  return c;
}

class CenterPollTest : public NewMailTest {
 protected:
  // Feeds one request and its cached answer to poll_center_inbox with no policy, as if the answer
  // had just come back from the API.
  void poll(const CenterRequest& request, const CenterCached& answer, const std::string& id = "c1") {
    run(poll_center_inbox(NewMailOutputs{&sink, &desktop, nullptr}, *db.state, id, request, answer));
  }
  // The second poll request is the inbox one; the first is "/outbound".
  CenterRequest inbox() { return center_poll_requests()[1]; }
};

TEST_F(CenterPollTest, FirstPollRecordsTheCursorAndALaterNewerUnreadMessageIsHandedOn) {
  // The first poll only records a cursor at 10:00:00 and shows nothing, however new or unread the
  // item is.
  poll(inbox(), page({item(kUuid1, "2026-01-02T10:00:00Z")}));
  EXPECT_TRUE(desktop.shown.empty());
  // Only kUuid2 is later than the cursor. kUuid3 is older, and kUuid1 is at the cursor and already
  // known.
  poll(inbox(), page({item(kUuid2, "2026-01-02T10:00:01.5+00:00"), item(kUuid3, "2026-01-02T09:00:00Z"),
                      item(kUuid1, "2026-01-02T10:00:00Z")}));
  EXPECT_EQ(sink.payloads("mail://new"), std::vector<std::string>{"\"center:c1:" + std::string(kUuid2) + "\""});
  ASSERT_EQ(desktop.shown.size(), 1u);
  EXPECT_EQ(desktop.shown[0].first, "ann@x.test");
  auto [g, m] = db.state->store.lock();
  auto cursor = store::get_setting(*g, "mail-notify:v1:center:c1:conn1");
  ASSERT_TRUE(cursor && *cursor);
  // high is kUuid2's time in milliseconds (10:00:01.5 UTC gives 1767348001500), and seen lists the
  // ids at that instant.
  EXPECT_EQ(**cursor, R"({"high":1767348001500,"seen":["center:c1:{0f8fad5b-d9cb-469f-a165-70867728950e}"]})");
}

// Other paths, other query keys, POST, offline answers, answers without items and unknown accounts
// must neither notify nor move the cursor.
TEST_F(CenterPollTest, AnswersThatAreNotALiveFirstInboxPageProduceNothing) {
  poll(inbox(), page({}));  // cursor at 0: every later unread item would be new
  auto later = [] { return page({item(kUuid1, "2026-01-02T10:00:00Z")}); };
  std::vector<CenterRequest> requests;
  requests.push_back(center_poll_requests()[0]);  // "/outbound"
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{{"folder", "sent"}, {"page", "2"}, {"q", "x"}}) {
    CenterRequest r = inbox();
    r.query[k] = v;
    requests.push_back(r);
  }
  CenterRequest post = inbox();
  post.method = "POST";
  requests.push_back(post);
  for (const auto& r : requests) poll(r, later());
  poll(inbox(), page({item(kUuid1, "2026-01-02T10:00:00Z")}, /*offline=*/true));
  CenterCached no_items;
  no_items.data = json::Value::object();
  poll(inbox(), no_items);
  poll(inbox(), later(), "unknown-account");
  EXPECT_TRUE(desktop.shown.empty());

  // A request whose only query key is page_size is inspected like the loop's own.
  CenterRequest sized;
  // "/messages" is the inbox path that the tick requests.
  sized.path = "/messages";
  sized.query = {{"page_size", "7"}};
  poll(sized, later());
  // kUuid1 is still new here, which shows that none of the skipped answers recorded it or moved
  // the cursor past it.
  EXPECT_EQ(desktop.shown.size(), 1u);
}

// Each bad item is skipped on its own and the rest still run: a non-UUID id, another mailbox, no
// date, month 13, is_read missing or true, and a non-object.
TEST_F(CenterPollTest, MalformedItemsAreSkippedOneByOne) {
  poll(inbox(), page({}));
  json::Value no_date = item("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa", "");
  no_date.erase("received_at");
  poll(inbox(), page({item("not-a-uuid", "2026-01-02T10:00:00Z"),
                      item("bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb", "2026-01-02T10:00:00Z", false, "other@center.test"),
                      no_date,
                      item("cccccccc-cccc-4ccc-8ccc-cccccccccccc", "2026-13-02T10:00:00Z"),
                      item("dddddddd-dddd-4ddd-8ddd-dddddddddddd", "2026-01-02T10:00:00Z", std::nullopt),
                      item("eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee", "2026-01-02T10:00:00Z", true),
                      json::Value("string item"),
                      item(kUuid1, "2026-01-03T10:00:00-02:00")}));
  EXPECT_EQ(sink.payloads("mail://new"), std::vector<std::string>{"\"center:c1:" + std::string(kUuid1) + "\""});
}

TEST_F(CenterPollTest, CenterContactComesFromTheCachedSentOutboundPage) {
  {
    auto [g, m] = db.state->store.lock();
    ASSERT_TRUE(store::put_setting(*g, "mail-center:data:c1:cache:/outbound?page=1&status=sent",
                                   R"({"offline":false,"cachedAt":1,"data":{"items":[)"
                                   R"({"mailbox":"box@center.test","status":"sent","payload":{"to":["Ann <ANN@x.test>"]}}]}})")
                    .has_value());
  }
  FakePolicy policy;
  notify("center:c1", {{"center:c1:x", "ann@x.test", "t", ""}, {"center:c1:y", "bob@x.test", "t", ""}}, &policy);
  ASSERT_EQ(policy.seen_candidates.size(), 2u);
  EXPECT_TRUE(policy.seen_candidates[0].is_contact);
  EXPECT_FALSE(policy.seen_candidates[1].is_contact);
}

// c2 is blocked and never asked. A failing c1 does not stop c3, and each active account is asked
// for outbound then inbox.
TEST_F(CenterPollTest, TickAsksOutboundThenInboxPerActiveAccountAndSkipsFailures) {
  {
    auto [g, m] = db.state->store.lock();
    ASSERT_TRUE(store::put_setting(*g, center::kCenterAccountsKey,
                                   R"([{"id":"c1","connectionId":"k1","origin":"o","subject":"s","email":"a@c.test","displayName":"A"},)"
                                   R"({"id":"c2","connectionId":"k2","origin":"o","subject":"s","email":"b@c.test","displayName":"B","blocked":true},)"
                                   R"({"id":"c3","connectionId":"k3","origin":"o","subject":"s","email":"c@c.test","displayName":"C"}])")
                    .has_value());
  }
  std::vector<std::string> calls;
  // Fails every c1 request with a network error and answers others with an empty page.
  CenterApiCall call = [&](const std::string& id, CenterRequest r) -> asio::awaitable<std::expected<CenterCached, AppError>> {
    calls.push_back(id + " " + r.method + " " + r.path);
    if (id == "c1") co_return std::unexpected(AppError{"NETWORK", "down"});
    co_return page({});
  };
  run(center_notification_tick(NewMailOutputs{&sink, &desktop, nullptr}, *db.state, call));
  EXPECT_EQ(calls, (std::vector<std::string>{"c1 GET /outbound", "c1 GET /messages", "c3 GET /outbound",
                                             "c3 GET /messages"}));
  auto [g, m] = db.state->store.lock();
  // Only c3's successful inbox answer wrote a cursor; c1's failure left none.
  EXPECT_TRUE(store::get_setting(*g, "mail-notify:v1:center:c3:k3").value().has_value());
  EXPECT_FALSE(store::get_setting(*g, "mail-notify:v1:center:c1:k1").value().has_value());
}

// Results are milliseconds since the epoch. Fractions beyond milliseconds are cut (.123456 gives
// 123), lower-case t and z are accepted, and an offset is subtracted (12:00+02:00 equals 10:00Z).
// Invalid dates, a missing zone, an empty fraction, hour 24, trailing text and an empty string
// give nullopt.
TEST(Rfc3339, Parses) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-01-02T10:00:01.5+00:00", 1767348001500},
      {"2026-01-02t10:00:01.123456z", 1767348001123},
      {"2026-01-02T12:00:01+02:00", 1767348001000},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-01-02T10:00:01", std::nullopt},
      {"2026-01-02T10:00:01.Z", std::nullopt},
      {"2026-01-02T24:00:00Z", std::nullopt},
      {"2026-01-02T10:00:00Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  // Each failure message includes the input text, so the failing case is easy to find.
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_rfc3339_millis(text), want) << text;
}

}  // namespace
}  // namespace vyr::sync
