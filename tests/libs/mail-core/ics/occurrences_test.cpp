/*
 * Tests event_occurrences, which expands an event's start time and RRULE text into occurrence
 * times at or after `from`, returning at most n of them. A table pins single rule cases: missing
 * or unsupported FREQ, COUNT, UNTIL, INTERVAL, BYDAY, month-end dates and the cap on candidates
 * examined. A second test checks that any later `from` yields exactly the tail of the whole
 * series. The helpers at and ev build UTC timestamps and minimal events, so every expected value
 * is plain arithmetic on whole days.
 */
#include "libs/mail-core/ics/occurrences.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "libs/mail-core/ics/ics_time.hpp"

namespace vyr::ics {
namespace {

using Times = std::vector<std::int64_t>;

// Builds UTC seconds for a calendar date. The default time is 09:30, so every time in a case
// shares that time of day and daily steps are exact multiples of kDay.
std::int64_t at(int y, unsigned m, unsigned d, unsigned h = 9, unsigned mi = 30) {
  return utc_seconds({{y, m, d}, h, mi, 0});
}

// Only start_at and rrule vary between cases. The fixed id and the defaulted fields keep the other
// inputs to event_occurrences the same each time.
store::CalendarEvent ev(std::int64_t start, std::string rrule) {
  store::CalendarEvent e;
  e.id = "ev-1";
  e.start_at = start;
  e.rrule = std::move(rrule);
  return e;
}

constexpr std::int64_t kDay = 86400;

TEST(EventOccurrences, RuleTable) {
  const std::int64_t wed = at(2025, 1, 1);  // a Wednesday
  const std::int64_t mon = at(2025, 1, 6);
  const std::int64_t jan31 = at(2025, 1, 31);
  struct Case {
    const char* what;
    std::int64_t start;
    const char* rrule;
    std::int64_t from;
    std::uint32_t n;
    Times want;
  };
  // Read the cap cases together. From a Wednesday start, daily candidate 1199 (wed + 1199 days) is
  // still returned, while candidate 1200 and anything 1300 days out give an empty answer. The
  // monthly Jan 31 case steps to Feb 28 and then back to Mar 31, so the day is clamped for each
  // month and not carried forward. In the BYDAY cases the Monday before a Wednesday start is
  // neither returned nor counted.
  const Case cases[] = {
      {"no FREQ: the start alone, even before from", wed, "INTERVAL=2;COUNT=4", wed + 100 * kDay, 64, {wed}},
      {"yearly is not a rule", wed, "FREQ=YEARLY", wed + kDay, 64, {wed}},
      {"garbage text", wed, ";;==;FREQ", wed, 64, {wed}},
      {"COUNT=0", wed, "FREQ=DAILY;COUNT=0", 0, 64, {}},
      {"UNTIL before the start", wed, "FREQ=WEEKLY;UNTIL=20241231T000000Z", 0, 64, {}},
      {"UNTIL is inclusive", wed, "FREQ=DAILY;UNTIL=20250103T093000Z", 0, 64, {wed, wed + kDay, wed + 2 * kDay}},
      {"COUNT counts occurrences before from", wed, "FREQ=DAILY;COUNT=3", wed + kDay, 64,
       {wed + kDay, wed + 2 * kDay}},
      {"n bounds the answer", wed, "FREQ=DAILY", wed, 2, {wed, wed + kDay}},
      {"interval below 2 or unreadable is 1", wed, "FREQ=DAILY;INTERVAL=x;COUNT=2", 0, 64, {wed, wed + kDay}},
      {"MO,WE,FR from a Wednesday skips that week's Monday", wed, "FREQ=WEEKLY;BYDAY=MO,WE,FR", 0, 5,
       {wed, at(2025, 1, 3), at(2025, 1, 6), at(2025, 1, 8), at(2025, 1, 10)}},
      {"BYDAY written out of order comes in week order", wed, "FREQ=WEEKLY;BYDAY=FR,MO,WE", 0, 5,
       {wed, at(2025, 1, 3), at(2025, 1, 6), at(2025, 1, 8), at(2025, 1, 10)}},
      {"unsorted BYDAY with UNTIL does not stop early", wed, "FREQ=WEEKLY;BYDAY=FR,WE;UNTIL=20250109T000000Z", 0, 64,
       {wed, at(2025, 1, 3), at(2025, 1, 8)}},
      {"the skipped Monday does not count towards COUNT", wed, "FREQ=WEEKLY;BYDAY=MO,WE;COUNT=3", 0, 64,
       {wed, at(2025, 1, 6), at(2025, 1, 8)}},
      {"every second Monday", mon, "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO", 0, 3,
       {mon, mon + 14 * kDay, mon + 28 * kDay}},
      {"weekly without BYDAY", wed, "FREQ=WEEKLY;COUNT=2", 0, 64, {wed, wed + 7 * kDay}},
      {"monthly from the 31st is lowered per month", jan31, "FREQ=MONTHLY", 0, 4,
       {jan31, at(2025, 2, 28), at(2025, 3, 31), at(2025, 4, 30)}},
      {"monthly in a leap year", at(2024, 1, 31), "FREQ=MONTHLY;COUNT=2", 0, 64, {at(2024, 1, 31), at(2024, 2, 29)}},
      {"1300 days back: every candidate lies before from", wed, "FREQ=DAILY", wed + 1300 * kDay, 64, {}},
      {"candidate 1199 is the last one examined", wed, "FREQ=DAILY", wed + 1199 * kDay, 64, {wed + 1199 * kDay}},
      {"candidate 1200 is never examined", wed, "FREQ=DAILY", wed + 1200 * kDay, 64, {}},
      {"a start outside the calendar counts from 1970", std::numeric_limits<std::int64_t>::max(), "FREQ=DAILY;COUNT=2",
       std::numeric_limits<std::int64_t>::min(), 64, {0, kDay}},
  };
  // Each case compares the whole vector, so extra, missing or misordered times all fail. c.what
  // names the failing row.
  for (const auto& c : cases) EXPECT_EQ(event_occurrences(ev(c.start, c.rrule), c.from, c.n), c.want) << c.what;
}

// The answer for a late `from` is the tail of the answer for an early one: passing over the
// candidates before `from` keeps COUNT, UNTIL and the candidate cap exactly.
TEST(EventOccurrences, LateFromIsTheTailOfTheWholeSeries) {
  const std::int64_t start = at(2024, 5, 15, 23, 45);  // a Wednesday, late in the day
  const char* rules[] = {
      "FREQ=DAILY",
      "FREQ=DAILY;INTERVAL=3;COUNT=500",
      "FREQ=WEEKLY;COUNT=40",
      "FREQ=WEEKLY;INTERVAL=2;BYDAY=SU,MO,TH",
      "FREQ=WEEKLY;BYDAY=MO,TU;COUNT=101",
      "FREQ=WEEKLY;BYDAY=SA,WE;UNTIL=20260301T000000Z",
      "FREQ=MONTHLY;INTERVAL=5",
      "FREQ=MONTHLY;COUNT=30",
  };
  // The offsets cover before the start, exactly at it, one second after, between occurrences, and
  // far past the 1200-candidate cap (20000 days). There most tails must come out empty.
  const std::int64_t offsets[] = {-kDay, 0, 1, kDay / 2, 10 * kDay, 97 * kDay + 5, 400 * kDay, 2000 * kDay,
                                  20000 * kDay};
  for (const char* rule : rules) {
    // The earliest possible `from` with n = 1200 is expected to give the complete series. The
    // table shows that no more than 1200 daily candidates are ever examined.
    const auto whole = event_occurrences(ev(start, rule), std::numeric_limits<std::int64_t>::min(), 1200);
    for (std::int64_t off : offsets) {
      Times tail;
      for (auto t : whole)
        if (t >= start + off && tail.size() < 64) tail.push_back(t);
      // Equality here proves that skipping over earlier candidates still applies COUNT, UNTIL and
      // the candidate cap the same way a full expansion does.
      EXPECT_EQ(event_occurrences(ev(start, rule), start + off, 64), tail) << rule << " +" << off;
    }
  }
}

}  // namespace
}  // namespace vyr::ics
