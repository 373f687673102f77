/*
 * Tests the ICS reader from raw text to stored-event fields. Lines are unfolded and escapes
 * undone, parameters split, and VEVENT blocks collected into events by parse_ics_text.
 * build_ics_event then turns each one into a CalendarEvent with defaults and a generated id. Tests
 * that depend on how local times resolve pin the computer's zone with TzScope for their scope.
 */
#include "libs/mail-core/ics/ics_parse.hpp"

#include <gtest/gtest.h>

#include "libs/common/utf8.hpp"
#include "tests/libs/mail-core/ics/tz_scope.hpp"

namespace vyr::ics {
namespace {

using testing::TzScope;

// Inserts a CR before every LF, so "A\nB" becomes "A\r\nB". The fixtures can then be written with
// LF only.
std::string crlf(std::string_view lf_text) {
  std::string out;
  for (char c : lf_text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(IcsUnfold, JoinsContinuationLines) {
  // A line starting with a space or tab loses that one character and joins the line before it. The
  // joined output uses bare LF line ends.
  EXPECT_EQ(unfold_ics("A:1\r\n 2\r\n\t3\r\nB:x"), "A:123\nB:x");
  EXPECT_EQ(unfold_ics(" lead\n x"), " leadx");   // the first piece is never a continuation
  EXPECT_EQ(unfold_ics("A\n\n x"), "A\nx");         // continues the output, not the blank line
  EXPECT_EQ(unfold_ics("\n x"), "\n x");             // nothing to continue yet
  EXPECT_EQ(unfold_ics("A\r\r\n x"), "A\rx");       // only one CR is dropped per line
}

TEST(IcsUnfold, FoldInsideAUtf8SequenceJoinsTheBytes) {
  const std::string word = "会议室";  // 3 bytes per character
  // substr(0, 4) holds the first character plus one byte of the second, so the fold splits a
  // character. Joining must work on bytes for the location to come back whole.
  const std::string text = "BEGIN:VEVENT\r\nLOCATION:" + word.substr(0, 4) + "\r\n " + word.substr(4) +
                           "\r\nDTSTART:20250301T090000Z\r\nEND:VEVENT\r\n";
  auto events = parse_ics_text(text);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].location, word);
}

TEST(IcsUnescape, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{"Line 1\\nLine 2\\, with comma", "Line 1\nLine 2, with comma"},
                        Case{"a\\Nb\\;c\\\\d", "a\nb;c\\d"}, Case{"keep \\t and \\:", "keep \\t and \\:"},
                        Case{"end\\", "end\\"}, Case{"\\\\n", "\\n"}}) {
    EXPECT_EQ(unescape_ics_text(c.in), c.out) << c.in;
  }
}

TEST(IcsParams, SplitsNamesAndStripsQuotes) {
  // Names are upper-cased and trimmed, and an entry without "=" is dropped. Surrounding quotes are
  // removed from values, so x=""a"" becomes "a".
  auto p = parse_ics_params(" tzid = \"Europe/Berlin\" ;novalue;VALUE=DATE;x=\"\"a\"\"");
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0], (IcsParam{"TZID", "Europe/Berlin"}));
  EXPECT_EQ(p[1], (IcsParam{"VALUE", "DATE"}));
  EXPECT_EQ(p[2], (IcsParam{"X", "a"}));
}

TEST(IcsParse, BlocksAndDelimiters) {
  // BEGIN and END match in any case, but "BEGIN:VEVENT " with a trailing space does not.
  // Properties outside a VEVENT are skipped. The final block, never ended, yields no event.
  const std::string text = crlf(
      "BEGIN:VCALENDAR\n"
      "SUMMARY:outside ignored\n"
      "BEGIN:VEVENT\nUID:one\nSUMMARY;LANGUAGE=en:Team sync\nDTSTART:20250301T090000Z\nEND:VEVENT\n"
      "begin:vevent\nUID:two\nend:vevent\n"
      "BEGIN:VEVENT \nUID:not-a-start\nEND:VEVENT\n"
      "BEGIN:VEVENT\nUID:dropped\nBEGIN:VEVENT\nUID:three\nEND:VEVENT\n"
      "BEGIN:VEVENT\nUID:unterminated\n");
  auto events = parse_ics_text(text);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].uid, "one");
  EXPECT_EQ(events[0].summary, "Team sync");
  EXPECT_EQ(events[1].uid, "two");
  EXPECT_EQ(events[2].uid, "three");  // a stray BEGIN:VEVENT discards the unfinished block
}

TEST(IcsParse, PropertyLines) {
  // The ALTREP value holds colons inside quotes, so the property value starts only after the
  // closing quote. Lines without a colon and blank lines are skipped, and quotes around LOCATION
  // are removed. RRULE FREQ=YEARLY does not read, so rrule stays empty.
  const std::string text = crlf(
      "BEGIN:VEVENT\n"
      "DESCRIPTION;ALTREP=\"http://example.com:8080/x\":Line 1\\nLine 2\\, with comma\n"
      "LOCATION:\"Room 1\"\n"
      "garbage without colon\n"
      "   \n"
      "X-UNKNOWN:whatever\n"
      "DTSTART:20250301T090000Z\n"
      "DTSTART:not-a-time\n"
      "DTEND:20250301T100000Z\n"
      "RRULE:FREQ=YEARLY\n"
      "BEGIN:VALARM\nDESCRIPTION:Reminder\nEND:VALARM\n"
      "END:VEVENT\n");
  auto events = parse_ics_text(text);
  ASSERT_EQ(events.size(), 1u);
  const IcsEvent& e = events[0];
  EXPECT_EQ(e.location, "Room 1");
  // An alarm block is not a component of its own: its DESCRIPTION replaces the event's.
  EXPECT_EQ(e.description, "Reminder");
  ASSERT_TRUE(e.dtstart);
  // 1740819600 is 2025-03-01 09:00 UTC: 20148 days × 86400 plus 9 × 3600.
  EXPECT_EQ(std::get<IcsUtc>(*e.dtstart).seconds, 1740819600);  // the unreadable second DTSTART is ignored
  EXPECT_TRUE(e.dtend);
  EXPECT_FALSE(e.rrule);

  // Input with bare LF line ends is read the same way.
  auto quoted = parse_ics_text(
      "BEGIN:VEVENT\nDESCRIPTION;ALTREP=\"cid:a:b\":Line 1\\nLine 2\\, with comma\nEND:VEVENT");
  ASSERT_EQ(quoted.size(), 1u);
  EXPECT_EQ(quoted[0].description, "Line 1\nLine 2, with comma");
}

TEST(IcsParse, UnreadableDtendRemovesAnEarlierOne) {
  auto events = parse_ics_text(
      "BEGIN:VEVENT\nDTSTART:20250301T090000Z\nDTEND:20250301T120000Z\nDTEND:bad\nEND:VEVENT\n");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].dtend);
  // With no end left, the built event ends one hour after its start.
  auto ev = build_ics_event(events[0], "m1", 5);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->end_at, 1740819600 + 3600);
}

TEST(IcsParse, LongDescriptionIsCutByCharacters) {
  std::string d;
  // 600 characters of 3 bytes each. The cut keeps 500 whole characters, which is 1500 bytes.
  for (int i = 0; i < 600; ++i) d += "中";
  auto events = parse_ics_text("BEGIN:VEVENT\nDESCRIPTION:" + d + "\nEND:VEVENT");
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0].description);
  EXPECT_EQ(utf8::scalar_count(*events[0].description), 500u);
  EXPECT_EQ(events[0].description->size(), 1500u);
}

TEST(IcsEventId, FnvOfUidAndDecimalStart) {
  // Expected values computed independently (FNV-1a 64 over the bytes "a0" and "gen-floating1740758400").
  EXPECT_EQ(ics_event_id("a", 0), "ev-089c1207b5454374");
  EXPECT_EQ(ics_event_id("gen-floating", 1740758400), "ev-09397974a38651da");
  // The start is written in decimal straight after the uid, with no separator.
  EXPECT_EQ(ics_event_id("a", -5), ics_event_id("a-", 5));  // bytes "a-5" either way
  EXPECT_NE(ics_event_id("a", 1), ics_event_id("a", 2));
}

TEST(BuildIcsEvent, FieldsAndDefaults) {
  TzScope scope("Asia/Shanghai");
  auto events = parse_ics_text(
      "BEGIN:VEVENT\nUID:u1\nSUMMARY:Review\nLOCATION:A\\, B\nDTSTART:20250301T090000Z\n"
      "DTEND:20250301T103000Z\nRRULE:FREQ=WEEKLY;BYDAY=MO\nEND:VEVENT\n");
  ASSERT_EQ(events.size(), 1u);
  auto ev = build_ics_event(events[0], "msg-1", 1234);
  ASSERT_TRUE(ev);
  store::CalendarEvent want;
  want.id = ics_event_id("u1", 1740819600);
  want.title = "Review";
  want.start_at = 1740819600;
  // 10:30 UTC is 5400 seconds after the 09:00 start.
  want.end_at = 1740825000;
  want.location = "A, B";
  want.rrule = "FREQ=WEEKLY;BYDAY=MO";
  want.source = "ics";
  want.source_message = "msg-1";
  // Confidence 100, confirmed and a 15-minute reminder are the values every ICS event gets here.
  want.confidence = 100;
  want.confirmed = true;
  want.remind_minutes = 15;
  want.created_at = 1234;
  EXPECT_EQ(*ev, want);
}

TEST(BuildIcsEvent, DatesAndGeneratedUids) {
  for (const char* tz : {"Europe/Berlin", "Asia/Shanghai", "America/New_York"}) {
    TzScope scope(tz);
    // VALUE=date matches in any case. A date-only start makes an all-day event lasting 86400
    // seconds.
    auto allday = parse_ics_text("BEGIN:VEVENT\nDTSTART;VALUE=date:20250301\nEND:VEVENT");
    ASSERT_EQ(allday.size(), 1u);
    auto ev = build_ics_event(allday[0], "m", 0);
    ASSERT_TRUE(ev);
    EXPECT_TRUE(ev->all_day);
    EXPECT_EQ(ev->end_at, ev->start_at + 86400);
    EXPECT_EQ(ev->id, ics_event_id("gen-floating", ev->start_at));
    EXPECT_EQ(ev->title, "");

    auto other_day = parse_ics_text("BEGIN:VEVENT\nDTSTART;VALUE=DATE:20250302\nEND:VEVENT");
    // Events on different dates get different ids in each zone.
    EXPECT_NE(build_ics_event(other_day[0], "m", 0)->id, ev->id) << tz;
  }
  auto standup = parse_ics_text("BEGIN:VEVENT\nSUMMARY: Standup \nDTSTART:20250301T090000Z\nEND:VEVENT");
  // With no UID, the id is generated from the trimmed summary and the start's zone label.
  EXPECT_EQ(build_ics_event(standup[0], "m", 0)->id, ics_event_id("gen-Standup-+00:00", 1740819600));

  auto blank_uid = parse_ics_text(
      "BEGIN:VEVENT\nUID:   \nDTSTART;TZID=Europe/Berlin:20250301T090000\nEND:VEVENT");
  // A UID of only spaces counts as missing. 09:00 in Berlin at UTC+1 is 1740816000, one hour
  // before 09:00 UTC.
  EXPECT_EQ(build_ics_event(blank_uid[0], "m", 0)->id, ics_event_id("gen--Europe/Berlin", 1740816000));
}

TEST(BuildIcsEvent, DropsEventsWithoutAResolvableStart) {
  TzScope scope("Europe/Berlin");
  for (const char* text : {"BEGIN:VEVENT\nUID:x\nSUMMARY:no start\nEND:VEVENT",
                           "BEGIN:VEVENT\nUID:x\nDTSTART:20250330T023000\nEND:VEVENT"}) {
    auto events = parse_ics_text(text);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(build_ics_event(events[0], "m", 0)) << text;
  }
}

TEST(BuildIcsEvent, ZoneHandling) {
  TzScope scope("Asia/Shanghai");
  // A known zone: exact, not approximate; an unknown zone: local, approximate.
  auto known = parse_ics_text("BEGIN:VEVENT\nUID:k\nDTSTART;TZID=America/New_York:20250301T090000\nEND:VEVENT");
  auto ev = build_ics_event(known[0], "m", 0);
  ASSERT_TRUE(ev);
  // 09:00 in New York at UTC−5 is 14:00 UTC, 1740819600 + 18000.
  EXPECT_EQ(ev->start_at, 1740837600);
  EXPECT_FALSE(ev->approximate);
  auto unknown = parse_ics_text(
      "BEGIN:VEVENT\nUID:u\nDTSTART;TZID=\"Eastern Standard Time\":20250301T090000\nDTEND:junk\nEND:VEVENT");
  ev = build_ics_event(unknown[0], "m", 0);
  ASSERT_TRUE(ev);
  // The unknown zone falls back to the computer's zone, Shanghai at UTC+8. So 09:00 there is 01:00
  // UTC, 1740819600 − 28800, and the unreadable DTEND gives the one-hour default.
  EXPECT_EQ(ev->start_at, 1740790800);
  EXPECT_TRUE(ev->approximate);
  EXPECT_EQ(ev->end_at, 1740790800 + 3600);
}

}  // namespace
}  // namespace vyr::ics
