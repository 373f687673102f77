/*
 * Lists the start times of a recurring event by numbering candidates 0, 1, 2 and mapping each
 * number to an instant in Walk::candidate, working in whole UTC days plus the start's time of day.
 * event_occurrences builds the Walk from the event's start and parsed rule. It then jumps over
 * candidates that lie before `from` while counting them against COUNT. Last, it walks forward,
 * stopping on COUNT, UNTIL, the candidate limit or the output limit. Day arithmetic uses __int128
 * and is bounded to years -32767..32767, so a candidate beyond them ends the walk.
 */
#include "libs/mail-core/ics/occurrences.hpp"

#include <algorithm>
#include <optional>

#include "libs/mail-core/ics/ics_time.hpp"

namespace vyr::ics {
namespace {

using i128 = __int128;

constexpr int kMinYear = -32767;
constexpr int kMaxYear = 32767;
constexpr std::int64_t kDay = 86400;

// Day counts outside these years give no instant.
const std::int64_t kMinDays = days_from_civil({kMinYear, 1, 1});
const std::int64_t kMaxDays = days_from_civil({kMaxYear, 12, 31});

// Rounds toward minus infinity: floor_div(-1, 86400) is -1, where plain division gives 0.
std::int64_t floor_div(i128 a, i128 b) {
  i128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return static_cast<std::int64_t>(q);
}

unsigned month_days(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month != 2) return kDays[month - 1];
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return leap ? 29 : 28;
}

// A day count plus time of day as Unix seconds; absent outside the calendar's range.
std::optional<std::int64_t> instant(i128 days, std::int64_t time_of_day) {
  if (days < kMinDays || days > kMaxDays) return std::nullopt;
  return static_cast<std::int64_t>(days * kDay + time_of_day);
}

struct Walk {
  const Recurrence& rule;
  std::int64_t base_days = 0;
  std::int64_t time_of_day = 0;
  CivilDate base_date;
  std::int64_t monday = 0;               // day count of the Monday of the start's week
  std::vector<std::uint8_t> days;        // BYDAY, sorted and without repeats

  // Candidate k under DAILY adds k * interval days, and under WEEKLY without BYDAY it adds k *
  // interval weeks. With BYDAY, k picks week k / size and day k % size, counted from the Monday of
  // the start's week.
  std::optional<std::int64_t> candidate(std::uint32_t k) const {
    const i128 interval = rule.interval;
    switch (rule.freq) {
      case RecurrenceFreq::Daily:
        return instant(i128(base_days) + i128(k) * interval, time_of_day);
      case RecurrenceFreq::Weekly:
        if (days.empty()) return instant(i128(base_days) + i128(k) * interval * 7, time_of_day);
        // Example: BYDAY MO,WE (0 and 2) with interval 2: k = 3 is week 1 and day index 1, giving
        // monday + 14 + 2.
        return instant(i128(monday) + i128(k / days.size()) * interval * 7 + days[k % days.size()], time_of_day);
      case RecurrenceFreq::Monthly: {
        const i128 index = i128(base_date.year) * 12 + (base_date.month - 1) + i128(k) * interval;
        // Floors the division by 12, so index -1 is year -1, month 12.
        const i128 year = index >= 0 ? index / 12 : -((-index + 11) / 12);
        if (year < kMinYear || year > kMaxYear) return std::nullopt;
        const unsigned month = static_cast<unsigned>(index - year * 12) + 1;
        // The start's day of month is clipped to the month's length: from 31 January 2024, monthly
        // gives 29 February, then 31 March.
        const unsigned day = std::min(base_date.day, month_days(static_cast<std::int64_t>(year), month));
        return instant(days_from_civil({static_cast<int>(year), month, day}), time_of_day);
      }
    }
    return std::nullopt;
  }
};

}  // namespace

std::vector<std::int64_t> event_occurrences(const store::CalendarEvent& event, std::int64_t from, std::uint32_t n) {
  const auto rule = parse_rrule(event.rrule);
  // Without a rule, the start comes back alone, even when n is 0.
  if (!rule) return {event.start_at};
  std::vector<std::int64_t> out;
  if (n == 0) return out;

  Walk walk{*rule};
  std::int64_t base_instant = 0;
  const std::int64_t start_days = floor_div(event.start_at, kDay);
  // A start outside the supported years leaves the Walk at day 0 with base_instant 0.
  if (start_days >= kMinDays && start_days <= kMaxDays) {
    walk.base_days = start_days;
    walk.time_of_day = event.start_at - start_days * kDay;
    base_instant = event.start_at;
  }
  walk.base_date = civil_from_days(walk.base_days);
  // Monday is 0 here: day 0 gives (0 + 3) % 7 = 3, Thursday.
  const std::int64_t weekday = ((walk.base_days + 3) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
  walk.monday = walk.base_days - weekday;
  walk.days = rule->by_day;
  std::sort(walk.days.begin(), walk.days.end());
  // Sorting and dropping repeats makes candidates increase, which the skip relies on.
  walk.days.erase(std::unique(walk.days.begin(), walk.days.end()), walk.days.end());

  // Candidates are increasing, so those that surely lie before `from` are passed over in one step;
  // the count of occurrences they stand for still counts towards COUNT.
  std::uint32_t k = 0;
  std::uint64_t emitted = 0;
  if (from > base_instant) {
    const i128 gap = i128(from) - base_instant;
    std::int64_t skip = 0;
    switch (rule->freq) {
      case RecurrenceFreq::Daily: skip = floor_div(gap, i128(rule->interval) * kDay); break;
      case RecurrenceFreq::Weekly:
        if (walk.days.empty()) {
          skip = floor_div(gap, i128(rule->interval) * 7 * kDay);
        } else {
          const i128 week0 = i128(walk.monday) * kDay + walk.time_of_day;
          // Counts whole interval-weeks from the Monday of the start's week; each such week holds
          // days.size() candidates.
          const std::int64_t weeks = floor_div(i128(from) - week0, i128(rule->interval) * 7 * kDay);
          skip = weeks >= 1 ? std::min<std::int64_t>(weeks, kMaxOccurrenceCandidates) *
                                  static_cast<std::int64_t>(walk.days.size())
                            : 0;
        }
        break;
      case RecurrenceFreq::Monthly: {
        const CivilDate f = civil_from_days(floor_div(from, kDay));
        const i128 months = (i128(f.year) * 12 + f.month) - (i128(walk.base_date.year) * 12 + walk.base_date.month);
        // Whole intervals from the start's month to the month of `from`.
        skip = months > 0 ? floor_div(months, rule->interval) : 0;
        break;
      }
    }
    // A skip that reaches the candidate limit yields nothing.
    if (skip >= kMaxOccurrenceCandidates) return out;
    if (skip > 0) {
      k = static_cast<std::uint32_t>(skip);
      emitted = k;
      if (!walk.days.empty()) {
        // Days of the start's own week before the start were never counted.
        for (std::uint8_t d : walk.days)
          if (i128(walk.monday + d) * kDay + walk.time_of_day < base_instant) --emitted;
      }
    }
  }

  for (; k < kMaxOccurrenceCandidates; ++k) {
    if (rule->count && emitted >= *rule->count) break;
    const auto t = walk.candidate(k);
    if (!t) break;
    if (rule->until && *t > *rule->until) break;
    // BYDAY days earlier than the start in its first week are neither returned nor counted.
    if (*t < base_instant) continue;
    if (*t >= from) out.push_back(*t);
    ++emitted;
    if (out.size() >= n) break;
  }
  return out;
}

}  // namespace vyr::ics
