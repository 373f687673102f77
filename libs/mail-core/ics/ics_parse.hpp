// The iCalendar reader: VEVENT blocks and the seven properties the calendar keeps (UID, SUMMARY,
// LOCATION, DESCRIPTION, DTSTART, DTEND, RRULE); everything else is ignored. Nothing here fails:
// what cannot be read is skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/mail-core/ics/ics_time.hpp"
#include "libs/mail-core/storage/events.hpp"

namespace vyr::ics {

inline constexpr std::size_t kDescriptionChars = 500;

// One VEVENT as written.
struct IcsEvent {
  std::optional<std::string> uid;
  std::optional<std::string> summary;
  std::optional<std::string> location;
  std::optional<std::string> description;
  std::optional<IcsTime> dtstart;
  std::optional<IcsTime> dtend;
  std::optional<Recurrence> rrule;
  bool operator==(const IcsEvent&) const = default;
};

// Events in the order their END:VEVENT lines stand; unterminated blocks are dropped.
std::vector<IcsEvent> parse_ics_text(std::string_view text);
// RFC 5545 line unfolding (CRLF or LF line ends).
std::string unfold_ics(std::string_view text);
// TEXT escapes: \n \N \\ \, \; ; any other escape stays as written.
std::string unescape_ics_text(std::string_view text);
// Parameters of a property head (the text after its first ";").
std::vector<IcsParam> parse_ics_params(std::string_view text);

// The stored form of an event ("ics" source, confirmed, 15-minute reminder); absent without a
// start that resolves.
std::optional<store::CalendarEvent> build_ics_event(const IcsEvent& event, std::string_view message_id,
                                                    std::int64_t created_at);
// "ev-" + FNV-1a 64 of uid followed by the decimal start seconds, 16 lowercase hex digits.
std::string ics_event_id(std::string_view uid, std::int64_t start);

}  // namespace vyr::ics
