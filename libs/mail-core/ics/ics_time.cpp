/*
 * Reads iCalendar DATE and DATE-TIME values into an IcsTime variant, turns them into Unix seconds,
 * and reads and writes the RRULE subset the store keeps. parse_ics_datetime sorts a value into
 * IcsDate, IcsUtc (a Z suffix or a fixed-offset TZID) or IcsLocal (any other TZID, or floating).
 * resolve_ics_time then asks local_offset_for, which tries a fixed offset, then a zone of the date
 * library's database, then the process's local zone. utc_seconds treats a wall time as if it were
 * UTC, so an offset is subtracted afterwards. parse_rrule and format_rrule share freq_text and
 * WEEKDAY_CODES, so a rule text one writes the other reads back.
 */
#include "libs/mail-core/ics/ics_time.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "libs/mail-core/ics/ics_text.hpp"

namespace vyr::ics {

using detail::all_digits;
using detail::ascii_upper;
using detail::trim;

// Every enumerator has a case; the trailing return maps a value outside the enum to DAILY.
std::string_view freq_text(RecurrenceFreq f) {
  switch (f) {
    case RecurrenceFreq::Daily: return "DAILY";
    case RecurrenceFreq::Weekly: return "WEEKLY";
    case RecurrenceFreq::Monthly: return "MONTHLY";
  }
  return "DAILY";
}

// Howard Hinnant's days_from_civil / civil_from_days, on 64-bit counts.
std::int64_t days_from_civil(CivilDate d) {
  std::int64_t y = d.year;
  const std::int64_t m = d.month;
  // Years are counted from March, so the leap day is the last day of a year; January and February
  // count as months of the previous year.
  y -= m <= 2;
  // era is floor(y / 400) for negative years too: y = -1 gives (-1 - 399) / 400 = -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Day of the March-based year: 1 March gives 0, and 1 January (m + 9 = 10) gives (1530 + 2) / 5
  // = 306.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01, so 1970-01-01 gives 0.
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // yoe stays in 0..399; the subtracted terms remove leap days so that the last day of a 400-year
  // era still maps to year 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so mp 10 and 11 are January and February, and the year is bumped
  // below.
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2);
  return CivilDate{static_cast<int>(y), static_cast<unsigned>(m), static_cast<unsigned>(d)};
}

std::int64_t utc_seconds(const CivilDateTime& dt) {
  // Example: 1970-01-02T01:00:00 gives 86400 + 3600 = 90000.
  return days_from_civil(dt.date) * 86400 + dt.hour * 3600 + dt.minute * 60 + dt.second;
}

namespace {

// Callers pass only runs of two or four digits already checked by all_digits.
unsigned digits_value(std::string_view s) {
  unsigned v = 0;
  for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  return v;
}

unsigned days_in_month(int y, unsigned m) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian leap rule: 2000 is a leap year, 1900 is not. m must be 1..12; read_date checks the
  // range first.
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

// "%Y%m%d": exactly eight digits forming a real calendar date.
std::optional<CivilDate> read_date(std::string_view s) {
  if (s.size() != 8 || !all_digits(s)) return std::nullopt;
  CivilDate d{static_cast<int>(digits_value(s.substr(0, 4))), digits_value(s.substr(4, 2)),
              digits_value(s.substr(6, 2))};
  // Rejects month 00 or 13 and impossible days such as 20230230.
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in_month(d.year, d.month)) return std::nullopt;
  return d;
}

// "%Y%m%dT%H%M%S", the whole text.
std::optional<CivilDateTime> read_date_time(std::string_view s) {
  // Example: 20240105T093000. Any trailing Z must be stripped by the caller first.
  if (s.size() != 15 || s[8] != 'T') return std::nullopt;
  auto date = read_date(s.substr(0, 8));
  const auto time = s.substr(9);
  if (!date || !all_digits(time)) return std::nullopt;
  CivilDateTime dt{*date, digits_value(time.substr(0, 2)), digits_value(time.substr(2, 2)),
                   digits_value(time.substr(4, 2))};
  // A second of 60 is refused along with out-of-range hours and minutes.
  if (dt.hour > 23 || dt.minute > 59 || dt.second > 59) return std::nullopt;
  return dt;
}

// A leading plus is allowed; from_chars reports values above 4294967295 as out of range, which
// gives absent.
std::optional<std::uint32_t> read_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Offset east of UTC in effect at instant `t` in the process's local zone.
std::optional<std::int32_t> local_gmtoff(std::int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  // tm_gmtoff is the glibc/BSD field holding seconds east of UTC. A failed conversion gives absent
  // rather than a guessed offset.
  if (!localtime_r(&tt, &tm)) return std::nullopt;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

// Wall time -> offset in the local zone. Offsets in force a day before and after are the
// candidates (zones change offset at most once within two days); a candidate is valid when the
// instant it gives really shows that offset. Two valid ones: a repeated hour, take the earlier
// instant (the larger offset). None: the wall time falls into a gap.
std::optional<std::int32_t> local_zone_offset(std::int64_t wall) {
  std::int32_t cands[4];
  int n = 0;
  // Each probe adds its own offset and the offset seen at wall minus that offset, so there are at
  // most four candidates.
  for (std::int64_t probe : {wall - 86400, wall + 86400}) {
    auto o = local_gmtoff(probe);
    if (!o) return std::nullopt;
    cands[n++] = *o;
    auto o2 = local_gmtoff(wall - *o);
    if (o2) cands[n++] = *o2;
  }
  std::optional<std::int32_t> best;
  for (int i = 0; i < n; ++i) {
    auto shown = local_gmtoff(wall - cands[i]);
    // Example: in a repeated hour where a zone goes from +02:00 to +01:00, both 7200 and 3600 are
    // valid; 7200 is kept because it gives the earlier instant.
    if (shown && *shown == cands[i] && (!best || cands[i] > *best)) best = cands[i];
  }
  return best;
}

const date::time_zone* find_zone(std::string_view zone) {
  if (zone.empty()) return nullptr;
  try {
    // locate_zone throws for an unknown name; the catch turns that into nullptr, which
    // is_known_zone tests.
    return date::locate_zone(zone);
  } catch (...) {
    return nullptr;
  }
}

std::optional<std::int32_t> zone_offset(const date::time_zone* tz, std::int64_t wall) {
  try {
    const auto info = tz->get_info(date::local_seconds{std::chrono::seconds{wall}});
    switch (info.result) {
      case date::local_info::unique:
      case date::local_info::ambiguous:  // first = the earlier instant
        return static_cast<std::int32_t>(info.first.offset.count());
      // A wall time in a gap gives absent, and so does any exception from get_info.
      case date::local_info::nonexistent: return std::nullopt;
    }
  } catch (...) {
  }
  return std::nullopt;
}

std::string two(unsigned v) {
  char buf[8];
  // v % 100 keeps each field at two digits.
  std::snprintf(buf, sizeof buf, "%02u", v % 100);
  return buf;
}

}  // namespace

std::optional<std::int32_t> parse_utc_offset(std::string_view text) {
  // Example: 'UTC+05:30' gives 19800 and 'GMT-0500' gives -18000.
  std::string_view s = trim(text);
  if (s.size() > 2 && (s.starts_with("UTC") || s.starts_with("GMT"))) s.remove_prefix(3);
  // A bare UTC or GMT is stripped to nothing here and gives absent, not offset zero.
  if (s.empty()) return std::nullopt;
  int sign;
  if (s[0] == '+') sign = 1;
  else if (s[0] == '-') sign = -1;
  else return std::nullopt;
  const std::string_view body = s.substr(1);
  std::string_view hours, minutes;
  // With a colon, a one-digit hour such as '+5:30' is read. Without a colon, exactly four digits
  // are required.
  if (auto colon = body.find(':'); colon != std::string_view::npos) {
    hours = body.substr(0, colon);
    minutes = body.substr(colon + 1);
    if (hours.empty() || hours == "+" || hours == "-" || minutes.empty()) return std::nullopt;
  } else {
    if (body.size() != 4) return std::nullopt;
    hours = body.substr(0, 2);
    minutes = body.substr(2, 2);
  }
  auto h = read_u32(hours), m = read_u32(minutes);
  // Refuses '+24:00' and '+05:60'.
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
  return sign * static_cast<std::int32_t>(*h * 3600 + *m * 60);
}

std::optional<IcsTime> parse_ics_datetime(std::string_view value, const std::vector<IcsParam>& params,
                                          bool date_only) {
  std::string_view v = trim(value);
  if (v.empty()) return std::nullopt;
  // Eight digits are taken as a DATE even without VALUE=DATE, so 20240105 is an all-day value.
  if (date_only || (v.size() == 8 && all_digits(v))) {
    auto d = read_date(v);
    if (!d) return std::nullopt;
    return IcsTime{IcsDate{*d}};
  }
  const bool zulu = v.back() == 'Z';
  if (zulu) v.remove_suffix(1);
  if (v.size() < 15) return std::nullopt;
  auto dt = read_date_time(v);
  if (!dt) return std::nullopt;
  if (zulu) return IcsTime{IcsUtc{utc_seconds(*dt), 0}};
  for (const auto& [name, pval] : params) {
    if (name != "TZID") continue;
    // The first TZID parameter decides. Example: TZID=+08:00 with a 09:00 wall time gives 01:00
    // UTC and keeps 28800 for the label.
    if (auto off = parse_utc_offset(pval)) return IcsTime{IcsUtc{utc_seconds(*dt) - *off, *off}};
    // A named TZID stays unresolved here; resolve_ics_time looks it up later.
    return IcsTime{IcsLocal{pval, *dt}};
  }
  return IcsTime{IcsLocal{"", *dt}};
}

bool is_known_zone(std::string_view zone) { return find_zone(zone) != nullptr; }

std::optional<std::int32_t> local_offset_for(std::string_view zone, const CivilDateTime& date_time) {
  // A fixed offset wins, so '+08:00' never reaches the database; empty or unknown zones end in the
  // process's local zone.
  if (auto off = parse_utc_offset(zone)) return off;
  const std::int64_t wall = utc_seconds(date_time);
  if (const auto* tz = find_zone(trim(zone))) return zone_offset(tz, wall);
  return local_zone_offset(wall);
}

std::optional<ResolvedTime> resolve_ics_time(const IcsTime& time) {
  if (const auto* d = std::get_if<IcsDate>(&time)) {
    const CivilDateTime midnight{d->date, 0, 0, 0};
    const auto off = local_offset_for("", midnight);
    // A DATE sits at local midnight; if that midnight is skipped, offset 0 is used instead of
    // failing.
    return ResolvedTime{utc_seconds(midnight) - off.value_or(0), true, false};
  }
  if (const auto* u = std::get_if<IcsUtc>(&time)) return ResolvedTime{u->seconds, false, false};
  const auto& l = std::get<IcsLocal>(time);
  const auto off = local_offset_for(l.zone, l.date_time);
  if (!off) return std::nullopt;
  // Only a named zone that is neither a fixed offset nor in the database is flagged, because it
  // was resolved in the local zone. Floating times are not flagged.
  const bool approximate =
      !l.zone.empty() && !parse_utc_offset(l.zone) && !is_known_zone(trim(l.zone));
  return ResolvedTime{utc_seconds(l.date_time) - *off, false, approximate};
}

std::string ics_zone_label(const IcsTime& time) {
  // Example: a UTC offset of -18000 labels as -05:00. A local value labels as its TZID, which is
  // empty when floating.
  if (std::holds_alternative<IcsDate>(time)) return "floating";
  if (const auto* u = std::get_if<IcsUtc>(&time)) {
    const std::int64_t a = u->offset < 0 ? -static_cast<std::int64_t>(u->offset) : u->offset;
    return std::string(u->offset < 0 ? "-" : "+") + two(static_cast<unsigned>(a / 3600)) + ":" +
           two(static_cast<unsigned>((a % 3600) / 60));
  }
  return std::get<IcsLocal>(time).zone;
}

namespace {

std::optional<std::int64_t> parse_rrule_until(std::string_view value) {
  // UNTIL is parsed with no parameters, so a date-time without Z is taken as UTC wall time and a
  // DATE as UTC midnight.
  auto t = parse_ics_datetime(trim(value), {}, false);
  if (!t) return std::nullopt;
  if (const auto* d = std::get_if<IcsDate>(&*t)) return days_from_civil(d->date) * 86400;
  if (const auto* u = std::get_if<IcsUtc>(&*t)) return u->seconds;
  return utc_seconds(std::get<IcsLocal>(*t).date_time);
}

std::vector<std::uint8_t> parse_byday(std::string_view value) {
  std::vector<std::uint8_t> days;
  std::size_t start = 0;
  for (;;) {
    const auto comma = value.find(',', start);
    std::string_view item = trim(value.substr(start, comma == std::string_view::npos ? value.npos : comma - start));
    // Ordinal prefixes such as '+1' or '-2' are dropped, so 1MO and MO both give Monday.
    while (!item.empty() && ((item[0] >= '0' && item[0] <= '9') || item[0] == '+' || item[0] == '-'))
      item.remove_prefix(1);
    const std::string code = ascii_upper(item);
    // Unknown codes are skipped; repeats are kept as written.
    for (std::uint8_t d = 0; d < 7; ++d)
      if (code == WEEKDAY_CODES[d]) days.push_back(d);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return days;
}

}  // namespace

std::optional<Recurrence> parse_rrule(std::string_view text) {
  Recurrence r;
  std::optional<RecurrenceFreq> freq;
  std::size_t start = 0;
  for (;;) {
    const auto semi = text.find(';', start);
    const std::string_view piece =
        text.substr(start, semi == std::string_view::npos ? text.npos : semi - start);
    // Pieces without '=' are ignored, as are keys other than the five below.
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      const std::string key = ascii_upper(trim(piece.substr(0, eq)));
      const std::string_view value = piece.substr(eq + 1);
      if (key == "FREQ") {
        const std::string f = ascii_upper(trim(value));
        if (f == "DAILY") freq = RecurrenceFreq::Daily;
        else if (f == "WEEKLY") freq = RecurrenceFreq::Weekly;
        else if (f == "MONTHLY") freq = RecurrenceFreq::Monthly;
        else freq.reset();
      } else if (key == "INTERVAL") {
        const auto n = read_u32(trim(value));
        // Zero, one, missing and unreadable values all give the default interval 1.
        r.interval = (n && *n > 1) ? *n : 1;
      } else if (key == "COUNT") {
        // A later COUNT or UNTIL replaces an earlier one; an unreadable value clears it.
        r.count = read_u32(trim(value));
      } else if (key == "UNTIL") {
        r.until = parse_rrule_until(value);
      } else if (key == "BYDAY") {
        r.by_day = parse_byday(value);
      }
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  if (!freq) return std::nullopt;
  r.freq = *freq;
  return r;
}

std::string format_rrule(const Recurrence& rule) {
  std::string out = "FREQ=";
  out += freq_text(rule.freq);
  // Interval 1 is the default of parse_rrule and is not written.
  if (rule.interval >= 2) out += ";INTERVAL=" + std::to_string(rule.interval);
  if (rule.count) out += ";COUNT=" + std::to_string(*rule.count);
  if (rule.until) {
    // Only four-digit years can be read back; any other bound is written as the epoch.
    std::int64_t t = *rule.until;
    constexpr std::int64_t kMin = -62167219200;  // 0000-01-01T00:00:00Z
    constexpr std::int64_t kMax = 253402300799;  // 9999-12-31T23:59:59Z
    if (t < kMin || t > kMax) t = 0;
    std::int64_t days = t / 86400, secs = t % 86400;
    // Floors the split so that times before 1970 get a non-negative time of day: -1 gives day -1
    // and second 86399.
    if (secs < 0) { secs += 86400; --days; }
    const CivilDate d = civil_from_days(days);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02u%02u%02uZ", d.year, d.month, d.day,
                  static_cast<unsigned>(secs / 3600), static_cast<unsigned>(secs % 3600 / 60),
                  static_cast<unsigned>(secs % 60));
    out += ";UNTIL=";
    out += buf;
  }
  if (!rule.by_day.empty()) {
    out += ";BYDAY=";
    for (std::size_t i = 0; i < rule.by_day.size(); ++i) {
      if (i) out += ",";
      // % 7 keeps an entry above 6 inside WEEKDAY_CODES.
      out += WEEKDAY_CODES[rule.by_day[i] % 7];
    }
  }
  return out;
}

}  // namespace vyr::ics
