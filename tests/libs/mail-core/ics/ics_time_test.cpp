/*
 * Tests the ICS time layer. Values are read in three forms: a date, a UTC time, or a local time
 * with an optional TZID. Those forms resolve to instants under the computer's zone, and recurrence
 * rules are read and written back in one fixed text form. TzScope sets the computer's zone for
 * each case. This lets one table check floating times, named zones, unknown zones and
 * daylight-saving gaps and overlaps in Berlin, Shanghai and New York.
 */
#include "libs/mail-core/ics/ics_time.hpp"

#include <gtest/gtest.h>

#include "tests/libs/mail-core/ics/tz_scope.hpp"

namespace vyr::ics {
namespace {

using testing::TzScope;

std::vector<IcsParam> tzid(const char* z) { return {{"TZID", z}}; }

TEST(IcsDateTime, ReadsTheThreeForms) {
  auto d = parse_ics_datetime("20250301", {}, false);
  ASSERT_TRUE(d);
  EXPECT_EQ(std::get<IcsDate>(*d).date, (CivilDate{2025, 3, 1}));

  // Spaces around the value are trimmed.
  auto z = parse_ics_datetime(" 20250301T090000Z ", {}, false);
  ASSERT_TRUE(z);
  EXPECT_EQ(std::get<IcsUtc>(*z), (IcsUtc{1740819600, 0}));
  EXPECT_EQ(ics_zone_label(*z), "+00:00");

  auto plus8 = parse_ics_datetime("20250301T090000", tzid("+08:00"), false);
  ASSERT_TRUE(plus8);
  // A fixed-offset TZID becomes a UTC instant right away. 09:00 at +08:00 is 01:00 UTC, 1740819600
  // − 28800.
  EXPECT_EQ(std::get<IcsUtc>(*plus8), (IcsUtc{1740790800, 28800}));
  EXPECT_EQ(ics_zone_label(*plus8), "+08:00");

  auto minus = parse_ics_datetime("20250301T090000", tzid("UTC-0530"), false);
  ASSERT_TRUE(minus);
  // −5:30 is −(5 × 3600 + 30 × 60) = −19800 seconds.
  EXPECT_EQ(std::get<IcsUtc>(*minus).offset, -19800);
  EXPECT_EQ(ics_zone_label(*minus), "-05:30");

  auto named = parse_ics_datetime("20250301T090000", tzid("Europe/Berlin"), false);
  ASSERT_TRUE(named);
  // A named zone is kept as an unresolved local time; lookup waits for resolve_ics_time.
  EXPECT_EQ(std::get<IcsLocal>(*named), (IcsLocal{"Europe/Berlin", {{2025, 3, 1}, 9, 0, 0}}));
  EXPECT_EQ(ics_zone_label(*named), "Europe/Berlin");

  // Parameters other than TZID are ignored, so this is a floating time. Its label is empty, while
  // a date's label is "floating".
  auto floating = parse_ics_datetime("20250301T090000", {{"X-OTHER", "+08:00"}}, false);
  ASSERT_TRUE(floating);
  EXPECT_EQ(std::get<IcsLocal>(*floating).zone, "");
  EXPECT_EQ(ics_zone_label(*floating), "");
  EXPECT_EQ(ics_zone_label(*d), "floating");
}

TEST(IcsDateTime, RejectsMalformedValues) {
  struct Case {
    const char* value;
    bool date_only;
  };
  // The rejected values are: empty or blank input, and a time when only a date is allowed. Then
  // wrong lengths, missing seconds, fractional seconds and a second Z. Then 30 February, month 13
  // and hour 24. Then a separator other than T, dashes and a signed year.
  for (const Case& c : {Case{"", false}, Case{"   ", false}, Case{"20250301T090000", true}, Case{"2025031", false},
                        Case{"20250301T0900", false}, Case{"20250301T0900Z", false}, Case{"20250301T090000.5Z", false},
                        Case{"20250301T090000ZZ", false}, Case{"20250230", false}, Case{"20251301T090000", false},
                        Case{"20250301T240000", false}, Case{"20250301X090000", false}, Case{"2025-03-01", true},
                        Case{"+0250301T090000", false}}) {
    EXPECT_FALSE(parse_ics_datetime(c.value, {}, c.date_only)) << c.value;
  }
}

TEST(IcsDateTime, FirstTzidParameterCounts) {
  auto t = parse_ics_datetime("20250301T090000", {{"TZID", "+01:00"}, {"TZID", "+08:00"}}, false);
  ASSERT_TRUE(t);
  // The first TZID, +01:00, decides: 3600 seconds.
  EXPECT_EQ(std::get<IcsUtc>(*t).offset, 3600);
}

TEST(UtcOffset, Table) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> want;
  };
  // A sign and two-digit hours are required, with an optional upper-case GMT or UTC prefix and an
  // optional colon. Minutes must be two digits below 60 and hours below 24. Surrounding spaces are
  // trimmed, and "-0000" gives 0.
  for (const Case& c : {Case{"+0800", 28800}, Case{"-05:30", -19800}, Case{"GMT+8:00", 28800},
                        Case{" UTC+05:30 ", 19800}, Case{"-0000", 0}, Case{"+8", std::nullopt},
                        Case{"UTC+8", std::nullopt}, Case{"UTC", std::nullopt}, Case{"Z", std::nullopt},
                        Case{"+24:00", std::nullopt}, Case{"+08:60", std::nullopt}, Case{"utc+0800", std::nullopt},
                        Case{"+:30", std::nullopt}, Case{"+08:", std::nullopt}, Case{"0800", std::nullopt},
                        Case{"+08000", std::nullopt}, Case{"+0a00", std::nullopt}, Case{"", std::nullopt}}) {
    EXPECT_EQ(parse_utc_offset(c.text), c.want) << c.text;
  }
}

struct ResolveCase {
  const char* tz;       // the computer's zone
  const char* value;
  const char* zone;     // TZID, or nullptr
  bool date_only;
  // Absent means the time must not resolve.
  std::optional<std::int64_t> seconds;
  bool all_day;
  bool approximate;
};

TEST(ResolveIcsTime, AcrossComputerZones) {
  const ResolveCase cases[] = {
      // Floating times and dates follow the computer's zone.
      {"Europe/Berlin", "20250301T090000", nullptr, false, 1740816000, false, false},
      {"Asia/Shanghai", "20250301T090000", nullptr, false, 1740790800, false, false},
      {"America/New_York", "20250301T090000", nullptr, false, 1740837600, false, false},
      {"Asia/Shanghai", "20250301", nullptr, true, 1740758400, true, false},
      {"Europe/Berlin", "20250301", nullptr, true, 1740783600, true, false},
      {"America/New_York", "20250301", nullptr, false, 1740805200, true, false},
      // Spring-forward gaps do not resolve; autumn overlaps take the earlier instant.
      {"Europe/Berlin", "20250330T023000", nullptr, false, std::nullopt, false, false},
      {"America/New_York", "20250309T023000", nullptr, false, std::nullopt, false, false},
      {"Europe/Berlin", "20251026T023000", nullptr, false, 1761438600, false, false},
      {"America/New_York", "20251102T013000", nullptr, false, 1762061400, false, false},
      // A zone the system database knows is exact wherever the computer is.
      {"Asia/Shanghai", "20250301T090000", "America/New_York", false, 1740837600, false, false},
      {"America/New_York", "20250301T090000", "Europe/Berlin", false, 1740816000, false, false},
      {"Europe/Berlin", "20250301T090000", "Asia/Shanghai", false, 1740790800, false, false},
      {"Asia/Shanghai", "20250309T023000", "America/New_York", false, std::nullopt, false, false},
      {"Asia/Shanghai", "20251102T013000", "America/New_York", false, 1762061400, false, false},
      {"Asia/Shanghai", "20250301T090000", "UTC", false, 1740819600, false, false},
      // Unknown zone ids fall back to the computer's zone, marked approximate.
      {"Europe/Berlin", "20250301T090000", "W. Europe Standard Time", false, 1740816000, false, true},
      {"Asia/Shanghai", "20250301T090000", "/custom/Zone", false, 1740790800, false, true},
      {"America/New_York", "20250301T090000", "../../etc/passwd", false, 1740837600, false, true},
      // Fixed offsets never depend on the computer.
      {"America/New_York", "20250301T090000", "+08:00", false, 1740790800, false, false},
      {"Europe/Berlin", "20250301T090000Z", nullptr, false, 1740819600, false, false},
  };
  for (const ResolveCase& c : cases) {
    TzScope scope(c.tz);
    std::vector<IcsParam> params;
    // The TZID parameter is added only when the case names a zone; otherwise the time is floating
    // or UTC.
    if (c.zone) params.push_back({"TZID", c.zone});
    auto t = parse_ics_datetime(c.value, params, c.date_only);
    ASSERT_TRUE(t) << c.value;
    auto r = resolve_ics_time(*t);
    const std::string where = std::string(c.tz) + " " + c.value + " " + (c.zone ? c.zone : "-");
    if (!c.seconds) {
      EXPECT_FALSE(r) << where;
      continue;
    }
    ASSERT_TRUE(r) << where;
    EXPECT_EQ(r->seconds, *c.seconds) << where;
    EXPECT_EQ(r->all_day, c.all_day) << where;
    EXPECT_EQ(r->approximate, c.approximate) << where;
  }
}

TEST(ResolveIcsTime, LocalMidnightInsideAGapStillResolves) {
  // Clocks in America/Santiago jump from 00:00 to 01:00 on 2024-09-08: a date there has no local
  // midnight and is placed at midnight UTC rather than dropped.
  TzScope scope("America/Santiago");
  auto r = resolve_ics_time(IcsTime{IcsDate{{2024, 9, 8}}});
  ASSERT_TRUE(r);
  // Midnight UTC is the day count times 86400.
  EXPECT_EQ(r->seconds, days_from_civil({2024, 9, 8}) * 86400);
  EXPECT_TRUE(r->all_day);
}

TEST(Rrule, ParseTable) {
  struct Case {
    const char* text;
    std::optional<std::string> canonical;  // absent: the rule does not read
  };
  const Case cases[] = {
      {"freq=weekly;byday=1mo,tu,XX;wkst=SU", "FREQ=WEEKLY;BYDAY=MO,TU"},
      {"FREQ=YEARLY", std::nullopt},
      {"INTERVAL=2;COUNT=3", std::nullopt},
      {"FREQ=DAILY;FREQ=HOURLY", std::nullopt},
      {"FREQ=HOURLY;FREQ=DAILY", "FREQ=DAILY"},
      {"FREQ=DAILY;INTERVAL=0", "FREQ=DAILY"},
      {"FREQ=DAILY;INTERVAL=abc", "FREQ=DAILY"},
      {"FREQ=DAILY;INTERVAL=+3", "FREQ=DAILY;INTERVAL=3"},
      {"FREQ=DAILY;INTERVAL=4294967296", "FREQ=DAILY"},
      {"FREQ=DAILY;COUNT=0", "FREQ=DAILY;COUNT=0"},
      {"FREQ=DAILY;COUNT=5;COUNT=x", "FREQ=DAILY"},
      {"FREQ=MONTHLY;UNTIL=20251231", "FREQ=MONTHLY;UNTIL=20251231T000000Z"},
      {"FREQ=MONTHLY;UNTIL=20251231T235959", "FREQ=MONTHLY;UNTIL=20251231T235959Z"},
      {"FREQ=MONTHLY;UNTIL=20251231T235959Z;UNTIL=junk", "FREQ=MONTHLY"},
      {" Freq = Monthly ;BYDAY=-1FR,+2TU,SU,SU", "FREQ=MONTHLY;BYDAY=FR,TU,SU,SU"},
      {"FREQ=WEEKLY;BYDAY=MO;BYDAY=", "FREQ=WEEKLY"},
      {"BYDAY=TH;UNTIL=20300101T000000Z;COUNT=2;INTERVAL=3;FREQ=WEEKLY",
       "FREQ=WEEKLY;INTERVAL=3;COUNT=2;UNTIL=20300101T000000Z;BYDAY=TH"},
      {";;=x;FREQ;FREQ=DAILY", "FREQ=DAILY"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = parse_rrule(c.text);
    if (!c.canonical) {
      EXPECT_FALSE(r) << c.text;
      continue;
    }
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(format_rrule(*r), *c.canonical) << c.text;
    // The canonical text reads back to the same rule.
    EXPECT_EQ(parse_rrule(format_rrule(*r)), r) << c.text;
  }
}

TEST(Rrule, UntilIsTakenAsUtcWhateverTheComputerZone) {
  for (const char* tz : {"Europe/Berlin", "Asia/Shanghai", "America/New_York"}) {
    TzScope scope(tz);
    auto r = parse_rrule("FREQ=DAILY;UNTIL=20251231T235959");
    ASSERT_TRUE(r);
    // 1767225599 is 2025-12-31 23:59:59 UTC, the same under every computer zone. A date-only UNTIL
    // gives midnight UTC, 86399 seconds earlier.
    EXPECT_EQ(r->until, 1767225599) << tz;
    EXPECT_EQ(parse_rrule("FREQ=DAILY;UNTIL=20251231")->until, 1767139200) << tz;
  }
}

TEST(Rrule, UnrepresentableUntilIsWrittenAsTheEpoch) {
  Recurrence r;
  r.freq = RecurrenceFreq::Weekly;
  r.until = std::numeric_limits<std::int64_t>::max();
  // The largest int64 has no date form and is written as the epoch. Negative values before the
  // epoch still format and read back.
  EXPECT_EQ(format_rrule(r), "FREQ=WEEKLY;UNTIL=19700101T000000Z");
  r.until = -1;
  EXPECT_EQ(format_rrule(r), "FREQ=WEEKLY;UNTIL=19691231T235959Z");
  EXPECT_EQ(parse_rrule(format_rrule(r))->until, -1);
}

TEST(CivilDays, AgreesWithKnownDates) {
  EXPECT_EQ(days_from_civil({1970, 1, 1}), 0);
  // 2000-03-01 is 11017 days after 1970-01-01.
  EXPECT_EQ(days_from_civil({2000, 3, 1}), 11017);
  EXPECT_EQ(days_from_civil({1969, 12, 31}), -1);
  // Each day number goes to a date and back unchanged, across negative, zero and far-future
  // values.
  for (std::int64_t d : {-719468LL, -1LL, 0LL, 11016LL, 2932896LL}) EXPECT_EQ(days_from_civil(civil_from_days(d)), d);
}

}  // namespace
}  // namespace vyr::ics
