// The calendar's commands over the stored events (`ai_events`): the window list with repeating
// events moved to their next occurrence, saving an event entered by the user, the one-column
// changes and deletion, the events of one message, and reading a message's calendar data. None
// reaches the assistant: each works on the store connection under its mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch/dispatcher.hpp"
#include "libs/common/json.hpp"
#include "libs/mail-core/storage/events.hpp"
#include "libs/mail-core/storage/store_lock.hpp"

namespace vyr {

json::Ordered event_to_json(const store::CalendarEvent& e);

namespace calendar {

struct EventDraft {
  std::optional<std::string> id;
  std::string title;
  std::int64_t start_at = 0;
  std::optional<std::int64_t> end_at;
  std::string location;
  std::optional<std::uint32_t> remind_minutes;
};

// Lead times above one week are stored as one week.
inline constexpr std::uint32_t kMaxRemindMinutes = 10080;

CommandResponse events_list(store::StoreMutex& store, std::optional<std::int64_t> from,
                            std::optional<std::int64_t> until, std::optional<std::uint32_t> limit, std::int64_t now);
CommandResponse event_save(store::StoreMutex& store, const EventDraft& draft, std::int64_t now);
enum class EventChange { Delete, RemindMinutes, Muted, Confirmed };
CommandResponse event_change(store::StoreMutex& store, EventChange change, const std::string& id, std::int64_t value);
CommandResponse schedule_hint(store::StoreMutex& store, std::string_view message_id);
CommandResponse schedule_scan_message(store::StoreMutex& store, std::string_view message_id, std::int64_t now);

}  // namespace calendar

std::optional<CommandBody> calendar_command_body(std::string_view command);

}  // namespace vyr
