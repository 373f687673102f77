/*
 * Reads and writes calendar events in ai_events. Full reads go through select_events, which
 * appends a caller's clause to EVENT_SELECT and converts each row by column position with
 * event_from_row. The schedule reads select six columns and either hand each row to a callback or
 * gather them into a vector. upsert_event inserts or refreshes an event while keeping four stored
 * fields, and the setters and delete_event each run one statement and return what execute returns.
 */
#include "libs/mail-core/storage/events.hpp"

#include <algorithm>

namespace vyr::store {
// `tail` is appended verbatim, so it must begin with a space and its parameter numbers must match
// `params`.
MailResult<std::vector<CalendarEvent>> select_events(Connection& conn, std::string_view tail, Params params) {
  std::string sql(EVENT_SELECT);
  sql += tail;
  auto st = Statement::prepare(conn, sql, params);
  if (!st) return std::unexpected(st.error());
  return collect_events(*st);
}

MailResult<void> visit_event_schedules(Connection& conn, std::string_view tail, Params params,
                                       const std::function<void(const CalendarEvent&)>& visit) {
  // The order of these columns is what indexes 0 to 5 below read; the two must stay in step.
  std::string sql = "SELECT id, title, start_at, location, rrule, remind_minutes FROM ai_events";
  sql += tail;
  auto st = Statement::prepare(conn, sql, params);
  if (!st) return std::unexpected(st.error());
  // One event is reused for every row: the fields not selected keep their defaults throughout, and
  // `visit` must copy whatever it keeps, since the next row overwrites it.
  CalendarEvent e;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    // No more rows: the walk ends successfully.
    if (!*more) return {};
    const Row& r = st->row();
    std::int64_t n = 0;
    VYR_TRY_ASSIGN(e.id, r.text(0));
    VYR_TRY_ASSIGN(e.title, r.text(1));
    VYR_TRY_ASSIGN(e.start_at, r.i64(2));
    VYR_TRY_ASSIGN(e.location, r.text(3));
    VYR_TRY_ASSIGN(e.rrule, r.text(4));
    VYR_TRY_ASSIGN(n, r.i64(5));
    // Clamped into the uint32 range, so a negative stored value reads as 0.
    e.remind_minutes = static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 0, 0xFFFFFFFFLL));
    visit(e);
  }
}

MailResult<std::vector<CalendarEvent>> select_event_schedules(Connection& conn, std::string_view tail, Params params) {
  std::vector<CalendarEvent> out;
  // On any failure the rows gathered so far are dropped and only the error is returned.
  VYR_TRY(visit_event_schedules(conn, tail, params, [&](const CalendarEvent& e) { out.push_back(e); }));
  return out;
}

// Indexes follow EVENT_SELECT's column order; a change to one needs the same change in the other.
MailResult<CalendarEvent> event_from_row(const Row& r) {
  CalendarEvent e;
  std::int64_t n = 0;
  VYR_TRY_ASSIGN(e.id, r.text(0));
  VYR_TRY_ASSIGN(e.title, r.text(1));
  VYR_TRY_ASSIGN(e.start_at, r.i64(2));
  VYR_TRY_ASSIGN(e.end_at, r.opt_i64(3));
  VYR_TRY_ASSIGN(e.all_day, r.boolean(4));
  VYR_TRY_ASSIGN(e.location, r.text(5));
  VYR_TRY_ASSIGN(e.description, r.text(6));
  VYR_TRY_ASSIGN(e.rrule, r.text(7));
  VYR_TRY_ASSIGN(e.source, r.text(8));
  VYR_TRY_ASSIGN(e.source_message, r.text(9));
  VYR_TRY_ASSIGN(n, r.i64(10));
  // Clamped to 0..100: a stored 150 reads as 100, and -5 as 0.
  e.confidence = static_cast<std::uint8_t>(std::clamp<std::int64_t>(n, 0, 100));
  VYR_TRY_ASSIGN(e.confirmed, r.boolean(11));
  VYR_TRY_ASSIGN(n, r.i64(12));
  e.remind_minutes = static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 0, 0xFFFFFFFFLL));
  VYR_TRY_ASSIGN(e.muted, r.boolean(13));
  VYR_TRY_ASSIGN(e.approximate, r.boolean(14));
  VYR_TRY_ASSIGN(n, r.i64(15));
  // A negative stored timestamp reads as 0.
  e.created_at = n < 0 ? 0 : n;
  return e;
}

MailResult<std::vector<CalendarEvent>> collect_events(Statement& st) { return collect_all<CalendarEvent>(st, event_from_row); }

MailResult<void> upsert_event(Connection& conn, const CalendarEvent& e) {
  // For a new id all 16 values are stored; for an existing id the update list leaves confirmed,
  // remind_minutes, muted and created_at as they are, so the values passed for those four are
  // ignored.
  VYR_TRY(execute(conn,
                  "INSERT INTO ai_events (id, title, start_at, end_at, all_day, location, description,\n"
                  "                    rrule, source, source_message, confidence, confirmed, remind_minutes, muted,\n"
                  "                    approximate, created_at)\n"
                  "                 VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)\n"
                  "                 ON CONFLICT(id) DO UPDATE SET\n"
                  "                    title=excluded.title, start_at=excluded.start_at, end_at=excluded.end_at,\n"
                  "                    all_day=excluded.all_day, location=excluded.location,\n"
                  "                    description=excluded.description, rrule=excluded.rrule,\n"
                  "                    source=excluded.source, source_message=excluded.source_message,\n"
                  "                    confidence=excluded.confidence, approximate=excluded.approximate",
                  {e.id, e.title, e.start_at, e.end_at, e.all_day, e.location, e.description, e.rrule, e.source,
                   e.source_message, static_cast<int>(e.confidence), e.confirmed, e.remind_minutes, e.muted,
                   e.approximate, e.created_at}));
  return {};
}

MailResult<std::vector<CalendarEvent>> get_event(Connection& conn, std::string_view id) {
  // An empty vector means no such event; the conflict target on id in upsert_event implies at most
  // one row.
  return select_events(conn, " WHERE id=?1", {id});
}

MailResult<std::vector<CalendarEvent>> events_by_source_message(Connection& conn, std::string_view message_id) {
  return select_events(conn, " WHERE source_message=?1 ORDER BY start_at ASC", {message_id});
}

MailResult<std::vector<CalendarEvent>> events_in_range(Connection& conn, std::int64_t from, std::int64_t until,
                                                       std::uint32_t limit) {
  // Both bounds are inclusive.
  return select_events(conn, " WHERE start_at >= ?1 AND start_at <= ?2 ORDER BY start_at ASC LIMIT ?3", {from, until, limit});
}

MailResult<std::vector<CalendarEvent>> due_reminders(Connection& conn, std::int64_t upto, std::int64_t after,
                                                     std::uint32_t limit) {
  // The reminder moment is start_at minus remind_minutes minutes: a start of 10000 with 15 minutes
  // gives 9100, returned when after < 9100 <= upto. Rows are ordered by start_at, not by that
  // moment, so LIMIT keeps the earliest-starting events.
  return select_events(conn,
             " WHERE confirmed=1 AND muted=0\n"
             "                   AND start_at - remind_minutes*60 <= ?1\n"
             "                   AND start_at - remind_minutes*60 > ?2\n"
             "                 ORDER BY start_at ASC LIMIT ?3",
             {upto, after, limit});
}

MailResult<std::int64_t> delete_event(Connection& conn, std::string_view id) {
  return execute(conn, "DELETE FROM ai_events WHERE id=?1", {id});
}

MailResult<std::int64_t> set_event_remind_minutes(Connection& conn, std::string_view id, std::uint32_t minutes) {
  return execute(conn, "UPDATE ai_events SET remind_minutes=?2 WHERE id=?1", {id, minutes});
}

MailResult<std::int64_t> set_event_muted(Connection& conn, std::string_view id, bool muted) {
  return execute(conn, "UPDATE ai_events SET muted=?2 WHERE id=?1", {id, muted});
}

MailResult<std::int64_t> set_event_confirmed(Connection& conn, std::string_view id, bool confirmed) {
  return execute(conn, "UPDATE ai_events SET confirmed=?2 WHERE id=?1", {id, confirmed});
}

MailResult<void> delete_events_of_account(Connection& conn, std::string_view account_id) {
  // Both branches reach the account only through the messages table, so this must run while the
  // account's message rows still exist; deleting them first would leave these events in place.
  // Commitments with an empty derived_event_id are skipped.
  VYR_TRY(execute(conn,
                  "DELETE FROM ai_events WHERE source_message IN (SELECT id FROM messages WHERE account_id = ?1)"
                  " OR id IN (SELECT derived_event_id FROM ai_commitments WHERE derived_event_id <> ''"
                  " AND message_id IN (SELECT id FROM messages WHERE account_id = ?1))",
                  {account_id}));
  return {};
}

}  // namespace vyr::store
