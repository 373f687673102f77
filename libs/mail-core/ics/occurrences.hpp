// Start times of a calendar event's occurrences under its recurrence rule (DAILY, WEEKLY with or
// without BYDAY, MONTHLY). Pure: no store, no failure. Candidates are formed on UTC calendar
// date-times, so candidate 0 is the event's own start.
#pragma once

#include <cstdint>
#include <vector>

#include "libs/mail-core/storage/events.hpp"

namespace vyr::ics {

// At most this many candidates of a rule are examined per call.
inline constexpr std::uint32_t kMaxOccurrenceCandidates = 1200;

// Up to `n` occurrence starts at or after `from`, earliest first. An event whose rule has no
// recognised FREQ answers its start alone (also when it lies before `from`). COUNT counts the
// occurrences from the start, including those before `from`; UNTIL is inclusive. BYDAY days are
// taken in week order whatever their order in the rule.
std::vector<std::int64_t> event_occurrences(const store::CalendarEvent& event, std::int64_t from, std::uint32_t n);

}  // namespace vyr::ics
