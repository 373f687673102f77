// The calendar's event commands through the dispatcher over a real store file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/state.hpp"
#include "libs/mail-core/ics/ics_time.hpp"
#include "libs/mail-core/storage/events.hpp"
#include "tests/app/dispatch/harness.hpp"
#include "tests/app/dispatch/store_fixture.hpp"
#include "tests/libs/mail-core/ics/tz_scope.hpp"

namespace vyr {
namespace {

using json::Value;

// Epoch seconds for a UTC time, with the seconds fixed at 0.
std::int64_t utc(int y, unsigned m, unsigned d, unsigned h = 0, unsigned mi = 0) {
  return ics::utc_seconds({{y, m, d}, h, mi, 0});
}

// Reads a fixture as raw bytes from the source tree; a missing file yields an empty string rather
// than an error.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VYR_SOURCE_DIR) + "/tests/app/ai/fixtures/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets a fresh store file holding one plain account, "acct-1", wrapped in an AppState
// that the dispatcher manages. conn_file is set in SetUp before the state takes its connection.
struct Calendar : ::testing::Test {
  test::Harness h;
  std::shared_ptr<AppState> state;

  void SetUp() override {
    conn_file = std::make_unique<test::StoreFile>();
    conn_file->add_account(test::plain_account("acct-1"));
    state = std::make_shared<AppState>(conn_file->take());
    h.dispatcher.manage(state);
  }

  // Every command is expected to resolve; the answer text is then parsed as JSON.
  Value call(std::string_view cmd, const std::string& payload) {
    auto out = h.call(cmd, payload);
    EXPECT_TRUE(out.resolved) << out.text;
    return Value::parse(out.text);
  }
  // data checks ok and returns the data, or null when it is absent; error returns the code and
  // message joined by one space.
  Value data(std::string_view cmd, const std::string& payload) {
    Value v = call(cmd, payload);
    EXPECT_TRUE(v.value("ok", false)) << v.dump();
    return v.value("data", Value());
  }
  std::string error(std::string_view cmd, const std::string& payload) {
    Value v = call(cmd, payload);
    EXPECT_FALSE(v.value("ok", true)) << v.dump();
    return v["error"]["code"].get<std::string>() + " " + v["error"]["message"].get<std::string>();
  }

  void put(store::CalendarEvent e) {
    auto [guard, marked] = state->store.lock();
    ASSERT_TRUE(store::upsert_event(*guard, e));
  }
  // Returns nullopt both when the read fails and when no event has the id.
  std::optional<store::CalendarEvent> row(const std::string& id) {
    auto [guard, marked] = state->store.lock();
    auto rows = store::get_event(*guard, id);
    if (!rows || rows->empty()) return std::nullopt;
    return rows->front();
  }
  // The INBOX folder 'f' is created once, with repeats ignored. Each message's uid is the row
  // count plus one, so messages inserted here never share a uid.
  void add_raw_message(const std::string& id, const std::string& raw) {
    auto [guard, marked] = state->store.lock();
    ASSERT_TRUE(store::execute(*guard, "INSERT OR IGNORE INTO folders (id, account_id, name, path) VALUES ('f', 'acct-1', 'INBOX', 'INBOX')", {}));
    ASSERT_TRUE(store::execute(*guard,
                               "INSERT INTO messages (id, account_id, folder_id, uid, raw) VALUES (?1, 'acct-1', 'f', "
                               "(SELECT COUNT(*) + 1 FROM messages), ?2)",
                               {id, store::Bytes(raw.begin(), raw.end())}));
  }
  static std::vector<std::string> ids(const Value& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["id"].get<std::string>());
    return out;
  }

  std::unique_ptr<test::StoreFile> conn_file;
};

// A confirmed one-hour event titled with its id; an empty rrule makes it a single event.
store::CalendarEvent event(std::string id, std::int64_t start, std::string rrule = "") {
  store::CalendarEvent e;
  e.id = std::move(id);
  e.title = e.id;
  e.start_at = start;
  e.end_at = start + 3600;
  e.rrule = std::move(rrule);
  e.confirmed = true;
  return e;
}

// The window runs from Monday 08:00 for seven days. Listing goes by start, so single-before is
// left out even though it runs into the window. ancient-weekly lies beyond the 400-day look-back,
// and ended-weekly's three days are over. broken-rule has no FREQ, so it lists as a single event.
// The sorted starts are from+1d, from+2d, then weekly-old moved two weeks to from+4d+1h.
TEST_F(Calendar, ListMovesRepeatingEventsIntoTheWindowAndSortsByTheMovedStart) {
  const std::int64_t from = utc(2026, 3, 2, 8);  // a Monday
  const std::int64_t until = from + 7 * 86400;
  put(event("weekly-old", from - 10 * 86400 + 3600, "FREQ=WEEKLY"));      // moved to from + 4 d + 1 h
  put(event("single-in", from + 2 * 86400));
  put(event("single-before", from - 60));                                // its end lies in the window
  put(event("ancient-weekly", from - 401 * 86400, "FREQ=WEEKLY"));       // beyond the look-back
  put(event("ended-weekly", from - 30 * 86400, "FREQ=DAILY;COUNT=3"));   // no occurrence left
  put(event("broken-rule", from + 86400, "BYDAY=MO"));                   // a single event
  const auto list = data("ai_events_list", "{\"from\":" + std::to_string(from) + ",\"until\":" + std::to_string(until) + "}");
  EXPECT_EQ(ids(list), (std::vector<std::string>{"broken-rule", "single-in", "weekly-old"}));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2]["startAt"].get<std::int64_t>(), from - 10 * 86400 + 3600 + 14 * 86400);
  // Only the start moves; endAt stays the first occurrence's end, so it lies before startAt here.
  EXPECT_EQ(list[2]["endAt"].get<std::int64_t>(), from - 10 * 86400 + 3600 + 3600);  // the stored end
  // Key order of the answer.
  const auto ordered = json::Ordered::parse(h.call("ai_events_list", "{\"from\":" + std::to_string(from) + "}").text);
  std::vector<std::string> keys;
  for (auto it = ordered["data"][0].begin(); it != ordered["data"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "startAt", "endAt", "allDay", "location", "description", "rrule",
                                            "source", "sourceMessage", "confidence", "confirmed", "remindMinutes", "muted",
                                            "approximate", "createdAt"}));
  // from after until: nothing.
  EXPECT_TRUE(data("ai_events_list", "{\"from\":" + std::to_string(until) + ",\"until\":" + std::to_string(from) + "}").empty());
}

// Twelve past events come before from but take no slot, since the limit applies after the window
// filter. It keeps the earliest moved starts: soon at from+1h, later at from+5h, then weekly at
// from-3d+1h+7d = from+4d+1h.
TEST_F(Calendar, PastEventsNeverCrowdTheWindowOutAndTheLimitKeepsTheEarliest) {
  const std::int64_t from = utc(2026, 6, 1);
  for (int i = 0; i < 12; ++i) put(event("past-" + std::to_string(i), from - (i + 1) * 86400));
  put(event("later", from + 5 * 3600));
  put(event("weekly", from - 3 * 86400 + 3600, "FREQ=WEEKLY"));  // moved to from + 4 d + 1 h
  put(event("soon", from + 3600));
  const std::string window = "\"from\":" + std::to_string(from) + ",\"until\":" + std::to_string(from + 30 * 86400);
  EXPECT_EQ(ids(data("ai_events_list", "{" + window + ",\"limit\":2}")), (std::vector<std::string>{"soon", "later"}));
  EXPECT_EQ(ids(data("ai_events_list", "{" + window + ",\"limit\":3}")),
            (std::vector<std::string>{"soon", "later", "weekly"}));
}

// The limit is accepted only from 1 to 500. The weekly event at 1000 has no occurrence before 0
// but is listed when until reaches 2000, so subtracting the look-back from the lowest int64 does
// not wrap.
TEST_F(Calendar, ListLimitsAndTheLookBackAtTheLowestTime) {
  EXPECT_EQ(error("ai_events_list", R"({"limit":0})"), "INVALID_ARGUMENT limit 需在 1–500");
  EXPECT_EQ(error("ai_events_list", R"({"limit":501})"), "INVALID_ARGUMENT limit 需在 1–500");
  EXPECT_TRUE(data("ai_events_list", R"({"limit":1})").is_array());
  EXPECT_TRUE(data("ai_events_list", R"({"limit":500})").is_array());
  // 400 days before the lowest time saturates instead of wrapping round.
  put(event("weekly", 1000, "FREQ=WEEKLY"));
  EXPECT_TRUE(data("ai_events_list", R"({"from":-9223372036854775808,"until":0})").empty());
  EXPECT_EQ(ids(data("ai_events_list", R"({"from":-9223372036854775808,"until":2000})")), (std::vector<std::string>{"weekly"}));
}

// The title is trimmed and a blank title is refused; startAt 0 is refused. The location is kept
// exactly as given.
TEST_F(Calendar, SaveCreatesAndEditsKeepingWhatTheUserAndTheCalendarSet) {
  EXPECT_EQ(error("ai_event_save", R"({"title":"  ","startAt":5,"location":""})"), "INVALID_ARGUMENT 标题不能为空");
  EXPECT_EQ(error("ai_event_save", R"({"title":"t","startAt":0,"location":""})"), "INVALID_ARGUMENT 开始时间不合法");

  const Value a = data("ai_event_save", R"({"title":"  Dentist ","startAt":1000,"location":" Main St "})");
  const Value b = data("ai_event_save", R"({"title":"  Dentist ","startAt":1000,"location":" Main St "})");
  const std::string id = a["id"].get<std::string>();
  // A new id is "ev-" followed by 16 characters, 19 in total, and two identical saves still get
  // different ids.
  EXPECT_TRUE(id.starts_with("ev-") && id.size() == 19) << id;
  EXPECT_NE(id, b["id"].get<std::string>()) << "two new events share an id";
  auto stored = row(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->title, "Dentist");
  EXPECT_EQ(stored->location, " Main St ");
  // A new event defaults to a 15-minute reminder, no end, source "user" and confirmed.
  EXPECT_EQ(stored->remind_minutes, 15u);
  EXPECT_FALSE(stored->end_at);
  EXPECT_EQ(stored->source, "user");
  EXPECT_TRUE(stored->confirmed);

  // Editing a calendar event keeps its description, rule, message and the user's columns.
  store::CalendarEvent ics = event("ev-ics", 5000, "FREQ=DAILY");
  ics.description = "agenda";
  ics.source = "ics";
  ics.source_message = "m1";
  ics.confidence = 70;
  ics.all_day = true;
  ics.approximate = true;
  ics.created_at = 77;
  ics.confirmed = false;
  put(ics);
  ASSERT_EQ(data("ai_event_set_remind", R"({"id":"ev-ics","minutes":45})"), Value(true));
  ASSERT_EQ(data("ai_event_mute", R"({"id":"ev-ics","muted":true})"), Value(true));
  // An edit resets confidence to 100, clears all_day and approximate, and sets source to "user".
  // It keeps the calendar's description, rule and message, the user's reminder, mute and
  // confirmation, and the creation time. An end before the start is stored unchanged.
  const Value edited = data("ai_event_save", R"({"id":"ev-ics","title":"Renamed","startAt":6000,"endAt":5000,"location":""})");
  EXPECT_EQ(edited["source"], "user");
  stored = row("ev-ics");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->title, "Renamed");
  EXPECT_EQ(stored->end_at, 5000);  // stored as given
  EXPECT_EQ(stored->description, "agenda");
  EXPECT_EQ(stored->rrule, "FREQ=DAILY");
  EXPECT_EQ(stored->source_message, "m1");
  EXPECT_EQ(stored->confidence, 100);
  EXPECT_FALSE(stored->all_day);
  EXPECT_FALSE(stored->approximate);
  EXPECT_EQ(stored->remind_minutes, 45u);
  EXPECT_TRUE(stored->muted);
  EXPECT_FALSE(stored->confirmed);
  EXPECT_EQ(stored->created_at, 77);
}

TEST_F(Calendar, OneColumnChanges) {
  put(event("e1", 5000));
  EXPECT_EQ(error("ai_event_delete", R"({"id":"  "})"), "INVALID_ARGUMENT id 不能为空");
  EXPECT_EQ(data("ai_event_set_remind", R"({"id":"e1","minutes":20000})"), Value(true));
  // Reminder minutes are capped at 10080, which is seven days of minutes.
  EXPECT_EQ(row("e1")->remind_minutes, 10080u);
  EXPECT_EQ(data("ai_event_confirm", R"({"id":"e1","confirmed":false})"), Value(true));
  EXPECT_FALSE(row("e1")->confirmed);
  struct Case {
    const char* cmd;
    const char* payload;
  };
  // Unknown ids, and ids with blanks around them, change nothing.
  for (const Case& c : {Case{"ai_event_delete", R"({"id":"nope"})"}, Case{"ai_event_set_remind", R"({"id":" e1","minutes":1})"},
                        Case{"ai_event_mute", R"({"id":"e1 ","muted":true})"}, Case{"ai_event_confirm", R"({"id":"x","confirmed":true})"}})
    EXPECT_EQ(data(c.cmd, c.payload), Value(false)) << c.cmd << c.payload;
  // The refused mute on "e1 " left e1 unmuted.
  EXPECT_FALSE(row("e1")->muted);
  EXPECT_EQ(data("ai_event_delete", R"({"id":"e1"})"), Value(true));
  EXPECT_FALSE(row("e1"));
}

// Scanning needs a non-blank message id and a downloaded raw message; a message without calendar
// data gives 0.
TEST_F(Calendar, ScanningAMessageReadsItsCalendarDataOnceUnderEitherZone) {
  EXPECT_EQ(error("ai_schedule_scan_message", R"({"messageId":" "})"), "INVALID_ARGUMENT message_id 不能为空");
  EXPECT_EQ(error("ai_schedule_hint", R"({"messageId":""})"), "INVALID_ARGUMENT message_id 不能为空");
  EXPECT_EQ(error("ai_schedule_scan_message", R"({"messageId":"missing"})"), "NOT_FOUND 邮件原文未下载");
  add_raw_message("plain", "From: a@b.c\r\nSubject: hi\r\n\r\nNo calendar here.\r\n");
  EXPECT_EQ(data("ai_schedule_scan_message", R"({"messageId":"plain"})"), Value(0));

  add_raw_message("plans", fixture("plans.eml"));
  for (const char* tz : {"UTC", "Asia/Shanghai"}) {
    SCOPED_TRACE(tz);
    ics::testing::TzScope zone(tz);
    const std::int64_t offset = std::string(tz) == "UTC" ? 0 : 8 * 3600;
    {
      auto [guard, marked] = state->store.lock();
      // The events are cleared so each zone's scan starts from an empty table.
      ASSERT_TRUE(store::execute(*guard, "DELETE FROM ai_events", {}));
    }
    // The padded id is trimmed here, and the second scan still counts 3. The hint then shows only
    // three events, so a rescan adds no duplicates.
    EXPECT_EQ(data("ai_schedule_scan_message", R"({"messageId":" plans "})"), Value(3));
    EXPECT_EQ(data("ai_schedule_scan_message", R"({"messageId":"plans"})"), Value(3));
    const Value hint = data("ai_schedule_hint", R"({"messageId":"plans"})");
    ASSERT_EQ(hint.size(), 3u);
    // Stored order is by start: the standup (a named zone, exact), lunch (floating local time),
    // the holiday (a date: local midnight, all day).
    EXPECT_EQ(hint[0]["title"], "Standup");
    EXPECT_EQ(hint[0]["startAt"].get<std::int64_t>(), utc(2025, 3, 3, 8, 30));
    EXPECT_EQ(hint[0]["rrule"], "FREQ=WEEKLY;COUNT=6;BYDAY=FR,MO");
    EXPECT_EQ(hint[1]["title"], "Lunch");
    // Floating times and dates are read in the local zone. Under UTC+8 they land 8 hours earlier
    // in UTC, while the standup's named zone gives the same instant under both zones.
    EXPECT_EQ(hint[1]["startAt"].get<std::int64_t>(), utc(2025, 3, 4, 12) - offset);
    EXPECT_EQ(hint[2]["title"], "Holiday");
    EXPECT_EQ(hint[2]["startAt"].get<std::int64_t>(), utc(2025, 3, 5) - offset);
    EXPECT_EQ(hint[2]["allDay"], true);
    for (const auto& e : hint) {
      EXPECT_EQ(e["source"], "ics");
      EXPECT_EQ(e["sourceMessage"], "plans");
      EXPECT_EQ(e["confirmed"], true);
    }
    // The repeating standup lists on its next occurrence, in week order whatever the rule's order.
    const Value list = data("ai_events_list", "{\"from\":" + std::to_string(utc(2025, 3, 8)) +
                                                  ",\"until\":" + std::to_string(utc(2025, 3, 12)) + "}");
    ASSERT_EQ(list.size(), 1u);
    // The window from Saturday 8 March to 12 March holds one standup occurrence: Monday 10 March
    // at 08:30 UTC.
    EXPECT_EQ(list[0]["startAt"].get<std::int64_t>(), utc(2025, 3, 10, 8, 30));
  }
}

// With the events table dropped, list and hint answer ok with an empty list, while mute answers
// STORAGE.
TEST_F(Calendar, AMarkedStoreLockAnswersBusyAndListFailuresAnswerEmpty) {
  {
    auto [guard, marked] = state->store.lock();
    ASSERT_TRUE(store::execute(*guard, "DROP TABLE ai_events", {}));
  }
  EXPECT_TRUE(data("ai_events_list", "{}").empty());
  EXPECT_TRUE(data("ai_schedule_hint", R"({"messageId":"m"})").empty());
  EXPECT_EQ(error("ai_event_mute", R"({"id":"e","muted":true})").substr(0, 8), "STORAGE ");
  // The exception is thrown while the lock is held, which leaves the store marked. After that,
  // list, delete and hint all answer INTERNAL busy; the payload carries both id and messageId so
  // each command finds its argument.
  try {
    auto [guard, marked] = state->store.lock();
    throw std::runtime_error("fail while holding");
  } catch (const std::runtime_error&) {
  }
  for (const char* cmd : {"ai_events_list", "ai_event_delete", "ai_schedule_hint"})
    EXPECT_EQ(error(cmd, R"({"id":"e","messageId":"m"})"), "INTERNAL 内部存储忙，请重试") << cmd;
}

}  // namespace
}  // namespace vyr
