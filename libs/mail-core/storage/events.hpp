// Calendar events found in mail or entered by the user (`ai_events`).
#pragma once

#include <functional>

#include <optional>
#include <vector>

#include "libs/mail-core/storage/db.hpp"

namespace vyr::store {

struct CalendarEvent {
  std::string id;
  std::string title;
  std::int64_t start_at = 0;
  std::optional<std::int64_t> end_at;
  bool all_day = false;
  std::string location;
  std::string description;
  std::string rrule;
  std::string source = "ics";         // "ics" | "llm" | "user"
  std::string source_message;
  std::uint8_t confidence = 100;      // 0..100
  bool confirmed = false;
  std::uint32_t remind_minutes = 15;
  bool muted = false;
  bool approximate = false;
  std::int64_t created_at = 0;
  bool operator==(const CalendarEvent&) const = default;
};

inline constexpr std::string_view EVENT_SELECT =
    "SELECT id, title, start_at, end_at, all_day, location, description, rrule, source, source_message, confidence, "
    "confirmed, remind_minutes, muted, approximate, created_at FROM ai_events";

MailResult<CalendarEvent> event_from_row(const Row& row);
MailResult<std::vector<CalendarEvent>> collect_events(Statement& st);
// EVENT_SELECT followed by `tail` (its WHERE / ORDER BY / LIMIT clauses), read into events.
MailResult<std::vector<CalendarEvent>> select_events(Connection& conn, std::string_view tail, Params params = {});
// The same with only what a reminder needs (id, title, start_at, location, rrule, remind_minutes);
// the other members keep their defaults. Reads far less than the whole row when events carry
// long descriptions.
MailResult<std::vector<CalendarEvent>> select_event_schedules(Connection& conn, std::string_view tail, Params params = {});
// The same rows handed one at a time to `visit` (the event is reused between rows), so that a pass
// over many events keeps none of them.
MailResult<void> visit_event_schedules(Connection& conn, std::string_view tail, Params params,
                                       const std::function<void(const CalendarEvent&)>& visit);

// Insert, or replace the event's content while keeping confirmed, remind_minutes, muted, created_at.
MailResult<void> upsert_event(Connection& conn, const CalendarEvent& e);
MailResult<std::vector<CalendarEvent>> get_event(Connection& conn, std::string_view id);
MailResult<std::vector<CalendarEvent>> events_by_source_message(Connection& conn, std::string_view message_id);
// Start within [from, until], earliest first.
MailResult<std::vector<CalendarEvent>> events_in_range(Connection& conn, std::int64_t from, std::int64_t until,
                                                       std::uint32_t limit);
// Confirmed, unmuted events whose reminder moment lies in (after, upto].
MailResult<std::vector<CalendarEvent>> due_reminders(Connection& conn, std::int64_t upto, std::int64_t after,
                                                     std::uint32_t limit);
MailResult<std::int64_t> delete_event(Connection& conn, std::string_view id);
// The events taken from an account's messages, and those its messages' commitments were turned into.
MailResult<void> delete_events_of_account(Connection& conn, std::string_view account_id);
MailResult<std::int64_t> set_event_remind_minutes(Connection& conn, std::string_view id, std::uint32_t minutes);
MailResult<std::int64_t> set_event_muted(Connection& conn, std::string_view id, bool muted);
MailResult<std::int64_t> set_event_confirmed(Connection& conn, std::string_view id, bool confirmed);

}  // namespace vyr::store
