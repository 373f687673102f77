// iCalendar time values and recurrence rules: reading DTSTART/DTEND values and RRULE texts,
// resolving a time to Unix seconds, and the canonical rule text stored with an event.
//
// Fixed offsets (+08:00, UTC+05:30, GMT-0500) convert exactly. A TZID that names a zone of the
// operating system's time-zone database is resolved exactly in that zone. Any other TZID falls back
// to the computer's local zone and the result is flagged approximate. Dates sit at local midnight.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vyr::ics {

// A property parameter (name upper-cased, value).
using IcsParam = std::pair<std::string, std::string>;

struct CivilDate {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  bool operator==(const CivilDate&) const = default;
};

struct CivilDateTime {
  CivilDate date;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  bool operator==(const CivilDateTime&) const = default;
};

// A DATE value.
struct IcsDate {
  CivilDate date;
  bool operator==(const IcsDate&) const = default;
};
// A DATE-TIME ending in Z or carrying a fixed-offset TZID.
struct IcsUtc {
  std::int64_t seconds = 0;
  std::int32_t offset = 0;  // seconds east of UTC as written (0 for Z)
  bool operator==(const IcsUtc&) const = default;
};
// Any other DATE-TIME: a named zone, or floating when `zone` is empty.
struct IcsLocal {
  std::string zone;
  CivilDateTime date_time;
  bool operator==(const IcsLocal&) const = default;
};

using IcsTime = std::variant<IcsDate, IcsUtc, IcsLocal>;

struct ResolvedTime {
  std::int64_t seconds = 0;
  bool all_day = false;
  bool approximate = false;
  bool operator==(const ResolvedTime&) const = default;
};

enum class RecurrenceFreq { Daily, Weekly, Monthly };

struct Recurrence {
  std::optional<std::int64_t> until;
  std::vector<std::uint8_t> by_day;  // 0 Monday .. 6 Sunday, as written
  std::optional<std::uint32_t> count;
  std::uint32_t interval = 1;
  RecurrenceFreq freq = RecurrenceFreq::Daily;
  bool operator==(const Recurrence&) const = default;
};

std::string_view freq_text(RecurrenceFreq f);
inline constexpr std::string_view WEEKDAY_CODES[7] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};

// Days since 1970-01-01 (proleptic Gregorian) and the reverse.
std::int64_t days_from_civil(CivilDate d);
CivilDate civil_from_days(std::int64_t days);
// The date and time of day taken as UTC, in Unix seconds.
std::int64_t utc_seconds(const CivilDateTime& dt);

std::optional<IcsTime> parse_ics_datetime(std::string_view value, const std::vector<IcsParam>& params,
                                          bool date_only);
std::optional<std::int32_t> parse_utc_offset(std::string_view text);
// Offset east of UTC of a wall-clock time in `zone`: a fixed offset, a zone of the system database,
// else the computer's local zone. A repeated wall time takes the earlier instant; a skipped one is absent.
std::optional<std::int32_t> local_offset_for(std::string_view zone, const CivilDateTime& date_time);
// True when the system time-zone database knows `zone` (an IANA name such as Europe/Berlin).
bool is_known_zone(std::string_view zone);
std::optional<ResolvedTime> resolve_ics_time(const IcsTime& time);
std::string ics_zone_label(const IcsTime& time);

std::optional<Recurrence> parse_rrule(std::string_view text);
std::string format_rrule(const Recurrence& rule);

}  // namespace vyr::ics
