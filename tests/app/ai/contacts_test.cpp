/*
 * Tests the contact helpers and the two contact commands built on them. Mail dates are read from a
 * few written forms into seconds, floored to Monday-based weeks, counted into a histogram of at
 * most sixteen weeks, and compared with a given "now" to decide recency. The command tests run
 * through a mail rig with two accounts and show how addresses, subjects and accounts merge into
 * one contact, with its threads, weekly counts and stored commitments. They also cover argument
 * limits, a broken text value in the store and a store that answers busy.
 */
#include "app/ai/contacts.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "libs/mail-core/storage/commitments.hpp"
#include "tests/app/ai/mail_fixture.hpp"

namespace vyr {
namespace {

using testing::Mail;
using testing::MailRig;

constexpr std::int64_t kMar4 = 1709510400;  // Monday 2024-03-04 00:00 UTC
// Seconds in one week, seven times 86400.
constexpr std::int64_t kWeek = 604800;

// Zero means "not a date"; a real instant can be negative, as the 1969 case gives -1.
TEST(ParseMailDate, ReadsTheStoredFormsAndGivesZeroForAnythingElse) {
  struct Case {
    std::string_view text;
    std::int64_t want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"2024-03-04T08:00:00+08:00", kMar4},
           {"2024-03-04 00:00:00", kMar4},
           {"2024-03-04t00:00:00Z", kMar4},
           {"2024-03-04", kMar4},
           {"  2024-03-04 \n", kMar4},
           {"2024-03-04T00:00:00", kMar4},
           {"2024-03-04 00:00:00.250Z", kMar4},
           {"2024-03-03T19:00:00-05:00", kMar4},
           {"2024-03-04T00:00:01-00:30", kMar4 + 1801},
           {"1969-12-31T23:59:59Z", -1},
           {"", 0},
           {"   ", 0},
           {"yesterday", 0},
           {"2024-03-04 08:00", 0},          // no seconds
           {"2024-03-04T08:00:00+0800", 0},  // offset without a colon
           {"2024-02-30", 0},
           {"2024-13-01", 0},
           {"2024-03-04T24:00:00Z", 0},
           {"Mon, 4 Mar 2024 08:00:00 +0000", 0},
           {"2024-03-04Z", 0},
           {"2024-03-04T08:00:00Zjunk", 0},
       }) {
    // For example "2024-03-04T00:00:01-00:30" is 00:00:01 plus thirty minutes of offset, so kMar4
    // + 1801.
    EXPECT_EQ(parse_mail_date(c.text), c.want) << c.text;
  }
}

// Flooring must round down for negative instants too, or times before 1970 would land in the
// following week.
TEST(WeekStart, IsTheMondayOfTheWeekAlsoBefore1970) {
  EXPECT_EQ(week_start(kMar4), kMar4);
  EXPECT_EQ(week_start(kMar4 + 6 * 86400 + 86399), kMar4);  // Sunday night
  EXPECT_EQ(week_start(kMar4 - 1), kMar4 - kWeek);
  EXPECT_EQ(week_start(0), -3 * 86400);              // Thursday 1970-01-01 -> Monday 1969-12-29
  EXPECT_EQ(week_start(-1), -3 * 86400);
  // One second before Sunday 1969-12-28 is Saturday night, whose Monday is a week before the
  // -3-day Monday.
  EXPECT_EQ(week_start(-4 * 86400 - 1), -3 * 86400 - kWeek);
}

// 45 days is 3888000 seconds, so one second less is still 44 days and active; a last time at or
// below zero counts as unknown, giving -1 and never dormant.
TEST(ContactRecency, DormantFromExactly45DaysAndNeverOverflows) {
  struct Case {
    std::int64_t last_at, now, days;
    bool dormant;
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (const Case& c : std::initializer_list<Case>{
           {kMar4, kMar4 + 3888000, 45, true},
           {kMar4, kMar4 + 3887999, 44, false},
           {kMar4, kMar4 - 10, 0, false},
           {kMar4, kMar4, 0, false},
           {0, kMar4, -1, false},
           {-5, kMar4, -1, false},
           {1, kMax, kMax / 86400, true},
           {kMax, kMin, 0, false},
       }) {
    auto r = contact_recency(c.last_at, c.now);
    EXPECT_EQ(r.days_since, c.days) << c.last_at << " " << c.now;
    EXPECT_EQ(r.dormant, c.dormant) << c.last_at << " " << c.now;
  }
  // The subtraction clamps at the type's bounds instead of wrapping.
  EXPECT_EQ(saturating_sub(kMin, 1), kMin);
  EXPECT_EQ(saturating_sub(kMax, -1), kMax);
}

// The result runs from the oldest to the newest week, with empty weeks in between given zero.
TEST(WeeklyHistogram, FillsEmptyWeeksAndKeepsSixteen) {
  // Monday, Wednesday and Sunday of one week, Tuesday two weeks later.
  EXPECT_EQ(weekly_histogram({"2024-03-04", "2024-03-06", "2024-03-10", "2024-03-19"}),
            (std::vector<WeeklyCount>{{kMar4, 3}, {kMar4 + kWeek, 0}, {kMar4 + 2 * kWeek, 1}}));
  // A single Sunday: the Monday six days before.
  EXPECT_EQ(weekly_histogram({"2024-03-10"}), (std::vector<WeeklyCount>{{kMar4, 1}}));
  // Ten months of dates: the last 16 weeks only, the earlier dates not counted.
  std::vector<std::string> days;
  // Adds the 15th of May to December 2023, padding months below 10 with a zero.
  for (int month = 5; month <= 12; ++month) days.push_back("2023-" + std::string(month < 10 ? "0" : "") + std::to_string(month) + "-15");
  days.push_back("2024-01-15");
  days.push_back("2024-02-15");
  days.push_back("2024-03-04");
  days.push_back("2024-03-04");
  auto h = weekly_histogram(days);
  ASSERT_EQ(h.size(), 16u);
  EXPECT_EQ(h.back(), (WeeklyCount{kMar4, 2}));
  // Sixteen weeks ending with the week of kMar4 begin fifteen weeks earlier, on 2023-11-20, so
  // 2023-11-15 and everything before is left out.
  EXPECT_EQ(h.front().week_start, kMar4 - 15 * kWeek);
  std::uint32_t total = 0;
  for (const auto& w : h) total += w.count;
  EXPECT_EQ(total, 5u);  // 2023-12-15, 2024-01-15, 2024-02-15 and the two of the newest week
  // Texts that are no date add nothing; none at all give no weeks.
  EXPECT_EQ(weekly_histogram({"garbage", "2024-03-0", "2024-03-04"}), (std::vector<WeeklyCount>{{kMar4, 1}}));
  EXPECT_TRUE(weekly_histogram({"garbage"}).empty());
}

// Two accounts, each with its own owner address.
struct ContactRig : MailRig {
  ContactRig() {
    account("a1", "me@home.test");
    account("a2", "me@work.test");
  }
  // Passes "now" explicitly, so recency does not depend on the clock.
  json::Value profile(const std::string& addr, std::int64_t now) {
    return data("ai_contact_profile", json::Value{{"addr", addr}, {"now", now}}.dump());
  }
};

// Bob's mail is spread over both accounts and written with differing case, so counts and threads
// must merge across accounts and case.
TEST(ContactProfile, ThreadsHistogramAndCountsSpanTheAccounts) {
  ContactRig rig;
  // Conversation "Plan" in both accounts, its subject written three ways.
  rig.mail({.id = "p1", .account = "a1", .from = "bob@x.com", .subject = "Plan", .date = "2024-03-04T09:00:00Z"});
  rig.mail({.id = "p2", .account = "a2", .from = "me@work.test", .to = "Bob <BOB@x.com>", .subject = " plan ",
            .date = "2024-03-06T09:00:00Z"});
  rig.mail({.id = "p3", .account = "a1", .from = "bob@x.com", .subject = "PLAN", .date = "2024-03-10 23:30:00"});
  // A later conversation; one deleted message of it is not counted.
  rig.mail({.id = "q1", .account = "a2", .from = "bob@x.com", .subject = "Budget", .date = "2024-03-19T08:00:00Z"});
  rig.mail({.id = "q2", .account = "a2", .from = "bob@x.com", .subject = "Budget", .date = "2024-03-20T08:00:00Z",
            .deleted = true});
  // Mail of joann@x.com and of other people never joins bob's or ann's.
  rig.mail({.id = "j1", .account = "a1", .from = "joann@x.com", .to = "me@home.test", .subject = "Jo",
            .date = "2024-03-05"});
  rig.mail({.id = "j2", .account = "a1", .from = "me@home.test", .to = "joann@x.com, b_b@x.com", .subject = "Re: Jo",
            .date = "2024-03-07"});

  // Twenty days after kMar4 is 2024-03-24 00:00 UTC.
  auto p = rig.profile("bob@x.com", kMar4 + 20 * 86400);
  EXPECT_EQ(p["stat"], json::Value::parse(R"({"addr":"bob@x.com","displayName":"Name bob@x.com","receivedCount":3,
    "sentCount":0,"lastAt":1710835200,"threadCount":2,"attachmentCount":0,"accountId":""})"));
  // (the sent message to "Bob <BOB@x.com>" is counted under that whole recipient text by the list)
  EXPECT_EQ(p["daysSince"], 4);  // 2024-03-24 - 2024-03-19 08:00
  EXPECT_EQ(p["dormant"], false);
  // Subjects differing only in case and padding share the key "plan"; threads come newest first,
  // and Plan's last time is p3's space-separated date read as UTC.
  EXPECT_EQ(p["threads"], json::Value::parse(R"([
    {"key":"budget","subject":"Budget","count":1,"lastAt":1710835200,"lastMessageId":"q1"},
    {"key":"plan","subject":"Plan","count":3,"lastAt":1710113400,"lastMessageId":"p3"}])"));
  // p1, p2 and p3 share the week of 4 March, the empty week of 11 March is kept with zero, and q1
  // falls in the week of 18 March.
  EXPECT_EQ(p["weekly"], json::Value::parse(R"([{"weekStart":1709510400,"count":3},{"weekStart":1710115200,"count":0},
    {"weekStart":1710720000,"count":1}])"));
  EXPECT_EQ(p["commitments"], json::Value::array());

  // "ann@x.com" is not in "joann@x.com", and "_" matches only itself.
  auto ann = rig.profile("ann@x.com", kMar4);
  EXPECT_EQ(ann["threads"], json::Value::array());
  EXPECT_EQ(ann["weekly"], json::Value::array());
  // b_b is found in j2's recipient list, while bxb finds nothing, so the underscore is not a
  // wildcard.
  EXPECT_EQ(rig.profile("b_b@x.com", kMar4)["threads"].size(), 1u);
  EXPECT_EQ(rig.profile("bxb@x.com", kMar4)["threads"].size(), 0u);
}

// The week is chosen from the written calendar day, while lastAt and recency use the absolute
// instant.
TEST(ContactProfile, LateEveningWithAWestOffsetCountsOnItsWrittenDay) {
  ContactRig rig;
  // As an instant this is Monday 2024-03-11 04:30 UTC; the histogram reads the written Sunday.
  rig.mail({.id = "e1", .from = "eve@x.com", .subject = "Late", .date = "2024-03-10T23:30:00-05:00"});
  auto p = rig.profile("eve@x.com", kMar4);
  EXPECT_EQ(p["weekly"], json::Value::parse(R"([{"weekStart":1709510400,"count":1}])"));
  EXPECT_EQ(p["stat"]["lastAt"], 1710131400);
  // A "now" before the last mail clamps to zero days.
  EXPECT_EQ(p["daysSince"], 0);  // now before the last mail
}

TEST(ContactProfile, UnknownBlankCapitalisedAndUndatedAddresses) {
  ContactRig rig;
  rig.mail({.id = "m1", .from = "carol@x.com", .subject = "Hi", .date = "2024-03-04"});
  rig.mail({.id = "u1", .from = "undated@x.com", .subject = "When", .date = "someday"});
  {
    auto [g, m] = rig.state().store.lock();
    // Creation times are chosen so that the pending ones sort apart from the done one and from
    // each other.
    for (auto [id, status, at] : {std::tuple{"cm-1", "done", 30}, std::tuple{"cm-2", "pending", 10},
                                  std::tuple{"cm-3", "pending", 20}}) {
      store::Commitment c{.id = id, .contact_addr = "carol@x.com", .message_id = "m1", .what = "send it",
                          .confidence = 80, .status = status, .created_at = at};
      ASSERT_TRUE(store::upsert_commitment(*g, c));
    }
  }
  // The address is trimmed, and a contact without mail gets zero counts, -1 days and empty lists
  // instead of an error.
  auto never = rig.profile("  nobody@x.com ", kMar4);
  EXPECT_EQ(never, json::Value::parse(R"({"stat":{"addr":"nobody@x.com","displayName":"","receivedCount":0,"sentCount":0,
    "lastAt":0,"threadCount":0,"attachmentCount":0,"accountId":""},"daysSince":-1,"dormant":false,"threads":[],
    "commitments":[],"weekly":[]})"));

  // The upper-case address is reported lowered; this "now" is exactly 45 days after carol's only
  // mail.
  auto carol = rig.profile("CAROL@X.COM", kMar4 + 3888000);
  EXPECT_EQ(carol["stat"]["addr"], "carol@x.com");
  EXPECT_EQ(carol["daysSince"], 45);
  EXPECT_EQ(carol["dormant"], true);
  ASSERT_EQ(carol["commitments"].size(), 3u);
  EXPECT_EQ(carol["commitments"][0]["id"], "cm-3");  // pending first, newest first
  EXPECT_EQ(carol["commitments"][1]["id"], "cm-2");
  EXPECT_EQ(carol["commitments"][2], json::Value::parse(R"({"id":"cm-1","contactAddr":"carol@x.com","messageId":"m1",
    "who":"them","what":"send it","dueHint":"","confidence":80,"createdAt":30,"derivedEventId":"","status":"done"})"));
  EXPECT_EQ(carol["commitments"][0]["status"], "pending");  // the page offers actions on pending ones only
  EXPECT_EQ(rig.profile("carol@x.com", kMar4 + 3887999)["dormant"], false);
  // Without a time the clock's: the mail of 2024 is long dormant by now.
  EXPECT_EQ(rig.data("ai_contact_profile", R"({"addr":"carol@x.com","now":null})")["dormant"], true);

  // Undated mail still counts as received, but adds no time and no week.
  auto undated = rig.profile("undated@x.com", kMar4);
  EXPECT_EQ(undated["stat"]["lastAt"], 0);
  EXPECT_EQ(undated["stat"]["receivedCount"], 1);
  EXPECT_EQ(undated["daysSince"], -1);
  EXPECT_EQ(undated["dormant"], false);
  EXPECT_EQ(undated["threads"][0]["lastAt"], 0);
  EXPECT_EQ(undated["weekly"], json::Value::array());

  EXPECT_EQ(rig.call("ai_contact_profile", R"({"addr":" \t "})").text,
            R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"地址不能为空"}})");
  // After the store is marked, the command answers INTERNAL with a busy message instead of
  // reading.
  rig.state().store.mark();
  EXPECT_EQ(rig.call("ai_contact_profile", R"({"addr":"carol@x.com"})").text,
            R"({"ok":false,"error":{"code":"INTERNAL","message":"内部存储忙，请重试"}})");
}

TEST(ContactList, LimitsCountsAcrossAccountsAndStoreFailures) {
  ContactRig rig;
  for (int i = 0; i < 205; ++i)
    rig.mail({.id = "m" + std::to_string(i), .account = i % 2 ? "a1" : "a2", .from = "c" + std::to_string(i) + "@x.com",
              .subject = "s", .date = "2024-03-04"});
  rig.mail({.id = "b1", .account = "a1", .from = "busy@x.com", .subject = "One", .date = "2024-03-05"});
  rig.mail({.id = "b2", .account = "a2", .from = "busy@x.com", .subject = "Two", .date = "2024-03-06T10:00:00Z"});

  auto all = rig.data("ai_contacts", "{}");
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all[0], json::Value::parse(R"({"addr":"busy@x.com","displayName":"Name busy@x.com","receivedCount":2,
    "sentCount":0,"lastAt":1709719200,"threadCount":2,"attachmentCount":0,"accountId":""})"));
  for (const auto& c : all) EXPECT_EQ(c["accountId"], "");
  // A null limit behaves like no limit at all, giving the default 200.
  EXPECT_EQ(rig.data("ai_contacts", R"({"limit":null})").size(), 200u);
  EXPECT_EQ(rig.data("ai_contacts", R"({"limit":2000})").size(), 206u);
  EXPECT_EQ(rig.data("ai_contacts", R"({"limit":1})").size(), 1u);
  // Limits outside 1 to 2000 get INVALID_ARGUMENT from the command itself.
  for (const char* bad : {R"({"limit":0})", R"({"limit":2001})"})
    EXPECT_EQ(rig.call("ai_contacts", bad).text,
              R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"limit 需在 1–2000"}})");
  EXPECT_FALSE(rig.call("ai_contacts", R"({"limit":-1})").resolved);  // the argument reader refuses it

  {
    auto [g, m] = rig.state().store.lock();
    // A single raw byte cast to text stands in the sender column, so reading the list fails with a
    // STORAGE error instead of skipping the row.
    ASSERT_TRUE(store::execute_batch(*g, "UPDATE messages SET from_addr=CAST(x'ff' AS TEXT) WHERE id='b1'"));
  }
  auto broken = rig.call("ai_contacts", R"({"limit":2000})");
  EXPECT_TRUE(broken.text.starts_with(R"({"ok":false,"error":{"code":"STORAGE","message":"storage error: )"))
      << broken.text.substr(0, 200);
  rig.state().store.mark();
  EXPECT_EQ(rig.call("ai_contacts", "{}").text,
            R"({"ok":false,"error":{"code":"INTERNAL","message":"内部存储忙，请重试"}})");
}

}  // namespace
}  // namespace vyr
