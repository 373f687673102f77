/*
 * Keeps a record of event occurrences whose reminder was shown, keyed by (event id, occurrence
 * start). ensure_reminder_table must run before the other calls, which read the recorded pairs and
 * add or prune them.
 */
#include "libs/mail-core/storage/event_reminders.hpp"

namespace vyr::store {

MailResult<void> ensure_reminder_table(Connection& conn) {
  return execute_batch(conn,
                       "CREATE TABLE IF NOT EXISTS ai_event_reminders (\n"
                       "  event_id TEXT NOT NULL,\n"
                       "  occurrence_at INTEGER NOT NULL,\n"
                       "  shown_at INTEGER NOT NULL DEFAULT 0,\n"
                       "  PRIMARY KEY (event_id, occurrence_at)\n"
                       ");\n"
                       "CREATE INDEX IF NOT EXISTS idx_ai_event_reminders_at ON ai_event_reminders(occurrence_at);");
}

MailResult<ShownReminders> shown_reminders_after(Connection& conn, std::int64_t after) {
  // Strictly after `after`: an occurrence starting exactly at `after` is not returned.
  auto rows = query_all<std::pair<std::string, std::int64_t>>(
      conn, "SELECT event_id, occurrence_at FROM ai_event_reminders WHERE occurrence_at > ?1", {after},
      [](const Row& r) -> MailResult<std::pair<std::string, std::int64_t>> {
        std::pair<std::string, std::int64_t> out;
        VYR_TRY_ASSIGN(out.first, r.text(0));
        VYR_TRY_ASSIGN(out.second, r.i64(1));
        return out;
      });
  if (!rows) return std::unexpected(rows.error());
  return ShownReminders(rows->begin(), rows->end());
}

MailResult<void> record_shown_reminders(Connection& conn, const ShownReminders& shown, std::int64_t now,
                                        std::int64_t forget_before) {
  // Immediate mode takes the write lock at the start; when any later step fails, the commit below
  // is never reached.
  auto tx = Transaction::begin(conn, Transaction::Mode::Immediate);
  if (!tx) return std::unexpected(tx.error());
  // OR IGNORE leaves a pair already recorded untouched, keeping its first shown_at.
  for (const auto& [id, at] : shown)
    VYR_TRY(execute(conn, "INSERT OR IGNORE INTO ai_event_reminders (event_id, occurrence_at, shown_at) VALUES (?1, ?2, ?3)",
                    {id, at, now}));
  // Runs after the inserts, so a pair just passed in that started before forget_before is removed
  // again.
  VYR_TRY(execute(conn, "DELETE FROM ai_event_reminders WHERE occurrence_at < ?1", {forget_before}));
  return commit_tx(*tx);
}

}  // namespace vyr::store
