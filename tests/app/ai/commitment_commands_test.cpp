// The commitment commands through the dispatcher over a real store file, with an assistant whose
// extraction is scripted (the model road itself is covered with the real core in the hooks tests).
#include <gtest/gtest.h>

#include <mutex>

#include "app/ai/commitment_bodies.hpp"
#include "app/state.hpp"
#include "libs/common/fnv1a.hpp"
#include "libs/mail-core/ics/ics_time.hpp"
#include "libs/mail-core/storage/events.hpp"
#include "mail-ai/hooks/assistant_hooks.hpp"
#include "tests/app/dispatch/harness.hpp"
#include "tests/app/dispatch/store_fixture.hpp"
#include "tests/libs/mail-core/ics/tz_scope.hpp"
#include "tests/mail-ai/host_rig.hpp"
#include "tests/support/hooks_double.hpp"

namespace vyr {
namespace {

using json::Value;

// Mailbox scopes are real executions of an installed host; the extraction answers what the test set.
class ScriptedHooks final : public vyr::testing::HooksDouble {
 public:
  // Each scope registers a real execution named "mailbox:" plus the account on the rig's host, so
  // the command's later epoch check runs against a live host; a registration error goes back to
  // the caller unchanged.
  Result<std::shared_ptr<ai::MailboxScopeGuard>> mailbox_scope(const std::string& account_id) override {
    std::lock_guard lk(mu);
    ++scopes;
    auto e = ai::register_execution(rig.host, ai::ExecutionRequest{"mailbox:" + account_id, {account_id}, true, std::nullopt});
    if (!e) return std::unexpected(e.error());
    return std::make_shared<ai::MailboxScopeGuard>(*e);
  }
  Result<std::vector<store::Commitment>> extract_commitments(const std::string& contact,
                                                             const std::vector<ai::ThreadMessage>& thread,
                                                             const std::optional<ai::Scope>& scope) override {
    // The mutex serialises the counters and recorded arguments, which the test reads after the
    // dispatcher call returns.
    std::lock_guard lk(mu);
    ++calls;
    seen_contact = contact;
    seen_thread = thread;
    // The command must hand a scope to the extraction; a null scope fails the test here.
    EXPECT_TRUE(scope);
    // The token inside this message lets the failure test check that the reply never carries it.
    if (fail) return std::unexpected(AiError{"AI_LLM", "model failed with key sk-live-1234567890abcdef"});
    // Bumping the epoch makes the execution stale while the answer is still returned, so the
    // command has to notice and refuse the result itself.
    if (revoke) ai::bump_execution_epoch(rig.host);  // e.g. the mailbox left the assistant meanwhile
    return answer;
  }
  // The host whose executions the scopes register; the revoke switch bumps its epoch.
  ai::testing::HostRig rig;
  std::mutex mu;
  // Number of mailbox scopes opened; blank arguments must be refused before one is opened.
  int scopes = 0;
  // Number of extraction calls, used to prove when the model was never reached.
  int calls = 0;
  // When set, the extraction answers with an AI_LLM error instead of the findings.
  bool fail = false;
  // When set, the execution is revoked during the extraction.
  bool revoke = false;
  std::string seen_contact;
  std::vector<ai::ThreadMessage> seen_thread;
  // The findings every extraction returns, set by each test before it calls.
  std::vector<store::Commitment> answer;
};

// Builds a finding with confidence 90 and no id, so any id the reply shows was made by the
// command.
store::Commitment found(std::string message, std::string what, std::string who = "them", std::string due = "",
                        std::string contact = "ann@x.com") {
  store::Commitment c;
  c.contact_addr = std::move(contact);
  c.message_id = std::move(message);
  c.who = std::move(who);
  c.what = std::move(what);
  c.due_hint = std::move(due);
  c.confidence = 90;
  return c;
}

// The Date header carries a +0800 offset that differs from the row's date column, so tests can see
// which of the two a thread message reports.
std::string mail(const std::string& from, const std::string& to, const std::string& body,
                 const std::string& type = "text/plain") {
  return "From: " + from + "\r\nTo: " + to + "\r\nSubject: Contract\r\nDate: Mon, 02 Mar 2026 10:00:00 +0800\r\n"
         "MIME-Version: 1.0\r\nContent-Type: " + type + "; charset=utf-8\r\n\r\n" + body + "\r\n";
}

// Fixture: a store with two accounts, acct-1 owned by a mixed-case address, with the scripted
// assistant installed before the dispatcher takes the state.
struct Commitments : ::testing::Test {
  test::Harness h;
  std::shared_ptr<AppState> state;
  std::shared_ptr<ScriptedHooks> hooks = std::make_shared<ScriptedHooks>();
  std::unique_ptr<test::StoreFile> file = std::make_unique<test::StoreFile>();

  void SetUp() override {
    auto me = test::plain_account("acct-1");
    // Mixed case so that "from me" must be decided without regard to case.
    me.email = "Me@Example.org";
    file->add_account(me);
    file->add_account(test::plain_account("acct-2"));
    state = std::make_shared<AppState>(file->take());
    state->assistant = hooks;
    h.dispatcher.manage(state);
  }

  // Inserts a message row straight into the store; a null raw stores a NULL body.
  void message(const std::string& id, const std::string& subject, const std::string& from, const std::string& to,
               const std::string& date, std::optional<std::string> raw, const std::string& account = "acct-1",
               bool deleted = false) {
    auto [guard, marked] = state->store.lock();
    // One INBOX per account; INSERT OR IGNORE lets every call repeat it.
    ASSERT_TRUE(store::execute(*guard, "INSERT OR IGNORE INTO folders (id, account_id, name, path) VALUES (?1, ?2, 'INBOX', 'INBOX')",
                               {"f-" + account, account}));
    const store::Bytes bytes = raw ? store::Bytes(raw->begin(), raw->end()) : store::Bytes();
    const store::Param blob = raw ? store::Param(bytes) : store::Param(std::nullopt);
    // The uid is the row count plus one, which keeps uids distinct as rows are added.
    ASSERT_TRUE(store::execute(*guard,
                               "INSERT INTO messages (id, account_id, folder_id, uid, subject, from_addr, to_addr, date, deleted, raw) "
                               "VALUES (?1, ?2, ?3, (SELECT COUNT(*) + 1 FROM messages), ?4, ?5, ?6, ?7, ?8, ?9)",
                               {id, account, "f-" + account, subject, from, to, date, deleted, blob}));
  }
  // Sends a command, fails the test if it did not resolve, and returns the parsed reply.
  Value call(std::string_view cmd, const std::string& payload) {
    auto out = h.call(cmd, payload);
    EXPECT_TRUE(out.resolved) << out.text;
    return Value::parse(out.text);
  }
  // Always asks for acct-1; defaults are the contact and thread key of most tests.
  Value extract(const std::string& addr = "ann@x.com", const std::string& key = "contract") {
    return call("ai_extract_commitments", Value{{"addr", addr}, {"threadKey", key}, {"accountId", "acct-1"}}.dump());
  }
  Value act(const std::string& id, const std::string& action) {
    return call("ai_commitment_action", Value{{"id", id}, {"action", action}}.dump());
  }
  // Empty both when no row exists and when the lookup fails.
  std::optional<store::Commitment> stored(const std::string& id) {
    auto [guard, marked] = state->store.lock();
    auto c = store::get_commitment(*guard, id);
    return c ? *c : std::nullopt;
  }
  // Reads every stored calendar event; a failed prepare or read gives an empty list.
  std::vector<store::CalendarEvent> events() {
    auto [guard, marked] = state->store.lock();
    auto st = store::Statement::prepare(*guard, std::string(store::EVENT_SELECT), {});
    return st ? store::collect_events(*st).value_or(std::vector<store::CalendarEvent>{}) : std::vector<store::CalendarEvent>{};
  }
  // Joins the error code and message with one space for single-string checks.
  static std::string err(const Value& v) { return v["error"]["code"].get<std::string>() + " " + v["error"]["message"].get<std::string>(); }
};

// Subjects alternate case and padding, so the key must match after trimming and lowering; the rows
// dated 03-31 each fail one rule: another subject, another address, an underscore that must not
// act as a wildcard, deleted, or another account.
TEST_F(Commitments, TheThreadIsTheTenNewestMessagesWithTheContactUnderTheKey) {
  for (int i = 0; i < 12; ++i) {
    const std::string n = std::to_string(10 + i);
    message("t" + n, i % 2 ? " contract " : "CONTRACT", "ann@x.com", "me@example.org", "2026-03-" + n + "T10:00:00Z",
            mail("ann@x.com", "me@example.org", "note " + n));
  }
  message("mine", "Contract", "me@example.org", "Bob <bob@y.com>, Ann <ANN@x.com>", "2026-03-30T10:00:00Z",
          mail("me@example.org", "ann@x.com", "<p>I will send <b>the deck</b>  tomorrow</p>", "text/html"));
  message("reply", "Re: Contract", "ann@x.com", "me@example.org", "2026-03-31T10:00:00Z", mail("a", "b", "re"));
  message("joann", "Contract", "me@example.org", "joann@x.com", "2026-03-31T11:00:00Z", mail("a", "b", "other person"));
  message("wild", "Contract", "me@example.org", "ann@x_com", "2026-03-31T12:00:00Z", mail("a", "b", "wildcard"));
  message("gone", "Contract", "ann@x.com", "me@example.org", "2026-03-31T13:00:00Z", mail("a", "b", "x"), "acct-1", true);
  message("other-box", "Contract", "ann@x.com", "me@example.org", "2026-03-31T14:00:00Z", mail("a", "b", "x"), "acct-2");
  // Dated inside the newest ten but without a stored original, so it fills a slot and is then
  // dropped, leaving nine.
  message("no-raw", "Contract", "ann@x.com", "me@example.org", "2026-03-29T10:00:00Z", std::nullopt);

  // Both arguments arrive padded; the empty answer yields an empty list.
  EXPECT_EQ(extract(" ANN@x.com ", "  CONTRACT ")["data"], Value::array());
  ASSERT_EQ(hooks->calls, 1);
  // The contact reaches the model trimmed but with its case kept.
  EXPECT_EQ(hooks->seen_contact, "ANN@x.com");
  std::vector<std::string> ids;
  for (const auto& m : hooks->seen_thread) ids.push_back(m.id);
  // Ten taken by the query; the one without its original is then left out.
  EXPECT_EQ(ids, (std::vector<std::string>{"mine", "t21", "t20", "t19", "t18", "t17", "t16", "t15", "t14"}));
  const ai::ThreadMessage& mine = hooks->seen_thread[0];
  EXPECT_TRUE(mine.from_me);
  // An HTML-only message reaches the model as text without a tag.
  EXPECT_EQ(mine.body, "I will send the deck tomorrow");
  // The thread date comes from the raw Date header (2 March, +08:00), not from the row's 30 March.
  EXPECT_EQ(mine.date, "2026-03-02T10:00:00+08:00");
  EXPECT_FALSE(hooks->seen_thread[1].from_me);
}

// A thread whose only message has no original is answered with an empty list without calling the
// model.
TEST_F(Commitments, NoUsableMessageAndBlankArgumentsNeverReachTheModel) {
  message("no-raw", "Contract", "ann@x.com", "me@example.org", "2026-03-29T10:00:00Z", std::nullopt);
  EXPECT_EQ(extract()["data"], Value::array());
  EXPECT_EQ(hooks->calls, 0);
  for (auto [addr, key] : {std::pair{"ann@x.com", "  "}, std::pair{" ", "contract"}})
    EXPECT_EQ(err(extract(addr, key)), "INVALID_ARGUMENT 地址与线程键不能为空");
  // The blank-argument calls are refused before a scope is opened.
  EXPECT_EQ(hooks->scopes, 1);  // only the first call opened a scope
}

TEST_F(Commitments, FindingsNamingAnotherMessageOrContactAreRefusedAndNothingIsStored) {
  message("m1", "Contract", "ann@x.com", "me@example.org", "2026-03-01T10:00:00Z", mail("ann@x.com", "me", "hi"));
  // One finding names a message outside the thread, the other a different contact; either one
  // fails the whole batch, including the valid finding beside it.
  for (const auto& bad : {found("elsewhere", "send it"), found("m1", "send it", "them", "", "bob@y.com")}) {
    hooks->answer = {found("m1", "fine"), bad};
    EXPECT_EQ(err(extract()), "AI_SCOPE_DENIED Commitment source mismatch");
  }
  // Revoked while the model ran: nothing is stored.
  hooks->answer = {found("m1", "fine")};
  hooks->revoke = true;
  EXPECT_EQ(err(extract()), "AI_CANCELLED Domain result belongs to a revoked execution");
  hooks->revoke = false;
  hooks->fail = true;
  // A model failure keeps its code, but the token in its message must not reach the reply.
  const Value failed = extract();
  EXPECT_EQ(failed["error"]["code"], "AI_LLM");
  EXPECT_EQ(failed["error"]["message"].get<std::string>().find("sk-live-1234567890abcdef"), std::string::npos);
  auto [guard, marked] = state->store.lock();
  // None of the four failed extractions left a row behind.
  EXPECT_EQ(*store::query_one<std::int64_t>(*guard, "SELECT COUNT(*) FROM ai_commitments", {},
                                            [](const store::Row& r) { return r.i64(0); }),
            0);
}

TEST_F(Commitments, StoredWithStableIdsAndFoundAgainKeepsTheUsersDecision) {
  message("m1", "Contract", "ann@x.com", "me@example.org", "2026-03-01T10:00:00Z", mail("ann@x.com", "me", "hi"));
  message("m2", "Contract", "me@example.org", "ann@x.com", "2026-03-02T10:00:00Z", mail("me", "ann@x.com", "ok"));
  // The third finding repeats the first, including the due hint.
  hooks->answer = {found("m1", "send the contract", "them", "2026-03-05"), found("m2", "pay the invoice", "me"),
                   found("m1", "send the contract", "them", "2026-03-05")};
  const Value first = extract();
  ASSERT_TRUE(first["ok"]) << first;
  const Value list = first["data"];
  ASSERT_EQ(list.size(), 3u);
  const std::string id = list[0]["id"];
  // The id is FNV-1a 64 over contact, message id and what, with NUL bytes between the fields so
  // neighbouring values cannot run together, and "cm-" in front.
  EXPECT_EQ(id, Fnv1a64().feed("ann@x.com").feed(std::string_view("\0", 1)).feed("m1").feed(std::string_view("\0", 1))
                    .feed("send the contract").id("cm-"));
  // The reply still lists all three findings; the repeat carries the id of the row it merged into.
  EXPECT_EQ(list[2]["id"], id);  // a repeat merges into one row
  EXPECT_NE(list[1]["id"], id);
  EXPECT_EQ(list[0]["messageId"], "m1");
  EXPECT_EQ(list[1]["messageId"], "m2");
  EXPECT_GT(list[0]["createdAt"].get<std::int64_t>(), 0);
  EXPECT_EQ(stored(id)->status, "pending");

  {
    // Scheduling reads the due hint in the local zone, set here for this call only.
    ics::testing::TzScope zone("Asia/Shanghai");
    ASSERT_TRUE(act(id, "toSchedule")["ok"]);
  }
  // Mixed-case action spellings are accepted.
  ASSERT_TRUE(act(list[1]["id"], "Done")["ok"]);
  // Finding the same commitments again must not reset what the user decided: the row stays
  // scheduled and keeps its event, and the other stays done.
  const Value again = extract();
  ASSERT_TRUE(again["ok"]) << again;
  EXPECT_EQ(again["data"][0]["id"], id);
  EXPECT_EQ(again["data"][0]["derivedEventId"], commitments::derived_event_id(id));
  EXPECT_EQ(stored(id)->status, "scheduled");
  EXPECT_EQ(stored(list[1]["id"])->status, "done");
}

TEST_F(Commitments, ActionsSettleAndScheduleKeepingTheUsersReminder) {
  ics::testing::TzScope zone("Asia/Shanghai");
  // Writes a commitment directly with a fixed id and creation time; only c-old gets an existing
  // event id.
  auto put = [&](std::string id, std::string who, std::string due) {
    store::Commitment c = found("m1", "send " + id, who, due);
    c.id = id;
    c.created_at = 1234;
    c.derived_event_id = id == "c-old" ? "ev-kept" : "";
    auto [guard, marked] = state->store.lock();
    ASSERT_TRUE(store::upsert_commitment(*guard, c));
  };
  put("c-time", "them", "2026-03-05 14:00");
  put("c-slash", "me", " 2026/03/05 ");
  put("c-words", "them", "周五");
  put("c-old", "them", "");

  const Value scheduled = act("c-time", "ToSchedule");
  ASSERT_TRUE(scheduled["ok"]) << scheduled;
  const std::string ev = commitments::derived_event_id("c-time");
  EXPECT_EQ(scheduled["data"]["derivedEventId"], ev);
  auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  // 14:00 in Shanghai (UTC+8) is 06:00 UTC on the same day.
  const std::int64_t two_pm_local = ics::utc_seconds({{2026, 3, 5}, 6, 0, 0});
  EXPECT_EQ(evs[0].id, ev);
  // The title prefix depends on who owes: this one is "them", c-slash is "me".
  EXPECT_EQ(evs[0].title, "待跟进：send c-time");
  EXPECT_EQ(evs[0].start_at, two_pm_local);
  // Scheduled events last one hour.
  EXPECT_EQ(evs[0].end_at, two_pm_local + 3600);
  EXPECT_EQ(evs[0].source, "llm");
  EXPECT_EQ(evs[0].source_message, "m1");
  EXPECT_FALSE(evs[0].confirmed);
  EXPECT_TRUE(evs[0].approximate);
  // The event takes the commitment's creation time, not the moment of scheduling.
  EXPECT_EQ(evs[0].created_at, 1234);
  EXPECT_EQ(stored("c-time")->status, "scheduled");

  // The user changes the reminder; scheduling again updates the one event and keeps it.
  ASSERT_TRUE(call("ai_event_set_remind", Value{{"id", ev}, {"minutes", 20000}}.dump())["data"]);
  ASSERT_TRUE(act("c-time", "toSchedule")["ok"]);
  evs = events();
  ASSERT_EQ(evs.size(), 1u);
  // It reads back as 10080 minutes (seven days), and rescheduling keeps that value instead of
  // replacing it.
  EXPECT_EQ(evs[0].remind_minutes, 10080u);

  ASSERT_TRUE(act("c-slash", "toSchedule")["ok"]);
  for (const auto& e : events())
    if (e.id == commitments::derived_event_id("c-slash")) {
      EXPECT_EQ(e.title, "我承诺：send c-slash");
      // A date alone, padded and written with slashes, is placed at 09:00 local time.
      EXPECT_EQ(e.start_at, ics::utc_seconds({{2026, 3, 5}, 1, 0, 0}));  // 09:00 in Shanghai
    }

  // Words the calendar cannot place schedule nothing.
  EXPECT_EQ(err(act("c-words", "toSchedule")).substr(0, 17), "INVALID_ARGUMENT ");
  EXPECT_EQ(stored("c-words")->status, "pending");
  EXPECT_EQ(events().size(), 2u);

  // Settling keeps the event id that was already stored.
  const Value done = act("c-old", "done");
  EXPECT_EQ(done["data"]["derivedEventId"], "ev-kept");
  EXPECT_EQ(stored("c-old")->status, "done");
  EXPECT_TRUE(act("c-old", "Dismiss")["ok"]);
  EXPECT_EQ(stored("c-old")->status, "dismissed");
  EXPECT_EQ(err(act("nope", "done")), "NOT_FOUND 承诺不存在");
  // An action outside the list never reaches the body.
  EXPECT_FALSE(h.call("ai_commitment_action", R"({"id":"c-old","action":"DONE"})").resolved);
}

// Text outside tags is kept exactly, spaces included; a tag ends at its first ">" even inside
// quotes, a stray ">" is dropped, entities stay undecoded, and an unclosed "<" drops the rest.
TEST(StripTags, KeepsOnlyTextOutsideTagsAsWritten) {
  EXPECT_EQ(commitments::strip_tags("<p>Hello <b>world</b>  again</p>"), "Hello world  again");
  EXPECT_EQ(commitments::strip_tags("a > b <i x='>'>c</i> &amp;"), "a  b 'c &amp;");
  EXPECT_EQ(commitments::strip_tags("<<b>>x<"), "x");
}

// Under UTC the expected instants equal the written wall times.
TEST(DueHint, Forms) {
  ics::testing::TzScope zone("UTC");
  struct Case {
    const char* hint;
    std::optional<std::int64_t> want;
  };
  // Accepted: a dash date with an optional H:MM time, digits unpadded or padded, and a date alone
  // with dashes or slashes, which means 09:00; rejected: words, impossible days, hour 24, a "T"
  // separator, and slashes together with a time.
  const Case cases[] = {
      {"2026-03-05 14:07", ics::utc_seconds({{2026, 3, 5}, 14, 7, 0})},
      {"2026-3-5 9:30", ics::utc_seconds({{2026, 3, 5}, 9, 30, 0})},
      {"2026-03-05", ics::utc_seconds({{2026, 3, 5}, 9, 0, 0})},
      {"2026/03/05", ics::utc_seconds({{2026, 3, 5}, 9, 0, 0})},
      {"", std::nullopt},
      {"周五", std::nullopt},
      {"10-20 前", std::nullopt},
      {"2026-02-30", std::nullopt},
      {"2026-03-05 24:00", std::nullopt},
      {"2026-03-05T14:00", std::nullopt},
      {"2026/03/05 14:00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(commitments::parse_due_hint(c.hint), c.want) << c.hint;
}

}  // namespace
}  // namespace vyr
