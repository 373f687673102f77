/*
 * Tests parse_ics, which reads a raw message, finds its calendar parts, builds events from them
 * and stores them in the test database. It returns how many events it built. The IcsScan fixture
 * checks rows through a message id and pins the computer's zone to Asia/Shanghai for every test
 * using it. Further tests cover which MIME parts count, rescans that keep user settings, empty
 * input and a store failure.
 */
#include "libs/mail-core/ics/ics_scan.hpp"

#include <gtest/gtest.h>

#include "libs/mail-core/ics/ics_parse.hpp"
#include "libs/mail-core/mime/gmime_access.hpp"
#include "libs/mail-core/storage/events.hpp"
#include "tests/libs/mail-core/ics/tz_scope.hpp"
#include "tests/libs/mail-core/storage/store_fixture.hpp"

namespace vyr::ics {
namespace {

std::string fixture(const std::string& name) {
  return store::testing::read_file_bytes(std::string(VYR_SOURCE_DIR) + "/tests/libs/mail-core/ics/fixtures/" + name);
}

class IcsScan : public store::testing::StoreTest {
 protected:
  std::vector<store::CalendarEvent> stored(const std::string& message) {
    // A failed lookup fails the test and yields an empty list, so the size checks that follow fail
    // too.
    auto r = store::events_by_source_message(db, message);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<store::CalendarEvent>{};
  }
  std::int64_t rows() { return store::testing::scalar(db, "SELECT count(*) FROM ai_events"); }
  testing::TzScope tz{"Asia/Shanghai"};
};

TEST_F(IcsScan, MeetingRequestStoresTheCalendarPartOnce) {
  auto n = parse_ics(db, "m1", fixture("meeting.eml"), 1000);
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 1u);
  auto evs = stored("m1");
  ASSERT_EQ(evs.size(), 1u);
  // 09:00 in New York is 14:00 UTC, exact on a computer in UTC+8.
  EXPECT_EQ(evs[0].start_at, 1740837600);
  // The event ends one hour (3600 s) after its start.
  EXPECT_EQ(evs[0].end_at, 1740841200);
  EXPECT_FALSE(evs[0].approximate);
  EXPECT_EQ(evs[0].title, "Quarterly review");
  EXPECT_EQ(evs[0].rrule, "FREQ=WEEKLY;COUNT=4;BYDAY=SA");
  EXPECT_EQ(evs[0].id, ics_event_id("meet-1@example.com", 1740837600));
  EXPECT_TRUE(evs[0].confirmed);
  EXPECT_EQ(evs[0].created_at, 1000);
}

TEST_F(IcsScan, WhichPartsCount) {
  struct Case {
    const char* file;
    std::uint32_t count;
  };
  for (const Case& c : {Case{"octet-quoted.eml", 2}, Case{"octet-bare.eml", 2}, Case{"octet-upper.eml", 0},
                        Case{"type-name.eml", 2}, Case{"pdf-first.eml", 0}, Case{"calendar-named.eml", 2},
                        Case{"nested.eml", 0}, Case{"plain.eml", 0}}) {
    // Each fixture gets its own message id, so stored() counts only that file's rows.
    const std::string id = std::string("msg-") + c.file;
    auto n = parse_ics(db, id, fixture(c.file), 0);
    ASSERT_TRUE(n) << c.file << ": " << n.error().to_string();
    EXPECT_EQ(*n, c.count) << c.file;
    EXPECT_EQ(stored(id).size(), c.count) << c.file;
  }
}

TEST_F(IcsScan, AttachmentContentIsDecoded) {
  ASSERT_TRUE(parse_ics(db, "m2", fixture("octet-quoted.eml"), 0));
  auto evs = stored("m2");
  ASSERT_EQ(evs.size(), 2u);
  bool saw_trip = false, saw_day = false;
  for (const auto& e : evs) {
    // The flags are assigned, not combined, so a later event with the same title would decide
    // them.
    if (e.title == "出差 上海") saw_trip = e.start_at == 1741568400;
    if (e.title == "Return") saw_day = e.all_day && e.start_at == 1741881600;  // 2025-03-14 00:00 +08:00
  }
  EXPECT_TRUE(saw_trip);
  EXPECT_TRUE(saw_day);
}

TEST_F(IcsScan, RescanUpdatesAndKeepsWhatTheUserChanged) {
  // value_or(99) turns an error into a value no expectation accepts.
  ASSERT_EQ(parse_ics(db, "m1", fixture("meeting.eml"), 1000).value_or(99), 1u);
  const std::string id = ics_event_id("meet-1@example.com", 1740837600);
  ASSERT_TRUE(store::set_event_muted(db, id, true));
  ASSERT_TRUE(store::set_event_remind_minutes(db, id, 60));
  ASSERT_TRUE(store::set_event_confirmed(db, id, false));

  std::string changed = fixture("meeting.eml");
  // "Quarterly review" is 16 bytes. Anchoring on the LOCATION line that follows picks the SUMMARY
  // value. UID and start stay the same, so the event id is unchanged.
  changed.replace(changed.find("Quarterly review\r\nLOCATION"), 16, "Quarterly REVIEW");
  ASSERT_EQ(parse_ics(db, "m1", changed, 2000).value_or(99), 1u);
  // The rescan overwrites the same row rather than adding one. Title updates, while the user's
  // muted, reminder and confirmed settings survive.
  EXPECT_EQ(rows(), 1);
  auto evs = stored("m1");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].title, "Quarterly REVIEW");
  EXPECT_TRUE(evs[0].muted);
  EXPECT_EQ(evs[0].remind_minutes, 60u);
  EXPECT_FALSE(evs[0].confirmed);
}

TEST_F(IcsScan, SameEventInTwoPartsCountsTwiceButIsOneRow) {
  const std::string cal = "BEGIN:VEVENT\r\nUID:dup\r\nDTSTART:20250301T090000Z\r\nEND:VEVENT\r\n";
  const std::string raw =
      "From: a@example.com\r\nSubject: x\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"z\"\r\n\r\n"
      "--z\r\nContent-Type: text/calendar\r\n\r\n" + cal +
      "--z\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=a.ics\r\n\r\n" + cal +
      "--z--\r\n";
  EXPECT_EQ(parse_ics(db, "m", raw, 0).value_or(99), 2u);
  EXPECT_EQ(rows(), 1);
}

TEST(IcsPartTests, FileNameAndTypeOfOnePart) {
  struct Case {
    const char* headers;
    bool calendar;
    bool ics_name;
  };
  const Case cases[] = {
      {"Content-Type: TEXT/CALENDAR; method=REQUEST\r\n", true, false},
      {"Content-Type: text/calendar-ish\r\n", false, false},
      {"Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"\"\r\n"
       "Content-Type: text/plain; name=\"late.ics\"\r\n", false, true},
      {"Content-Disposition: attachment; filename=\"a b.ics\"; size=3\r\n", false, true},
      {"Content-Disposition: attachment; FILENAME= plain.ics ; size=3\r\n", false, true},
      {"Content-Disposition: attachment; filename=\"unterminated.ics\r\n", false, true},
      {"Content-Disposition: attachment; filename=report.pdf\r\nContent-Type: text/plain; name=x.ics\r\n", false,
       false},
      {"Content-Type: text/plain\r\n", false, false},
  };
  for (const Case& c : cases) {
    const std::string raw = std::string("From: a@example.com\r\n") + c.headers + "\r\nbody\r\n";
    auto msg = mime::parse_gmime_message(raw);
    ASSERT_TRUE(msg);
    // The message has a single part, so the top MIME part is the one with the case's headers.
    GMimeObject* part = g_mime_message_get_mime_part(msg->get());
    ASSERT_TRUE(part);
    EXPECT_EQ(is_calendar_part(part), c.calendar) << c.headers;
    EXPECT_EQ(has_ics_file_name(part), c.ics_name) << c.headers;
  }
}

TEST_F(IcsScan, NothingToReadGivesZero) {
  // Empty, blank and unparsable input all give zero events rather than an error.
  for (const char* raw : {"", "\r\n \r\n", "garbage"}) {
    auto n = parse_ics(db, "m", raw, 0);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
  }
  EXPECT_EQ(rows(), 0);
}

TEST_F(IcsScan, StoreFailureIsReturned) {
  // With the table gone, the store error comes back as a Storage error instead of a count.
  store::testing::exec(db, "DROP TABLE ai_events");
  auto n = parse_ics(db, "m1", fixture("meeting.eml"), 0);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind(), MailErrorKind::Storage);
}

}  // namespace
}  // namespace vyr::ics
