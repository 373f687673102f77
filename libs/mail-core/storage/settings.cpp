/*
 * Reads and writes the ai_settings key/value table, with each call running its own statements on
 * the caller's connection. Writes are upserts by key that stamp updated_at. The two-argument
 * put_setting reads the system clock and hands the time to the four-argument one. list_settings
 * reads rows through next_setting_row, and setting_keys_with_prefix returns only the key column.
 */
#include "libs/mail-core/storage/settings.hpp"

#include <chrono>

namespace vyr::store {

MailResult<std::optional<std::string>> get_setting(Connection& conn, std::string_view key) {
  // query_optional gives an empty optional when no row has the key, so a missing setting is a
  // value, not an error.
  return query_optional<std::string>(conn, "SELECT value FROM ai_settings WHERE key=?1", {key},
                                     [](const Row& r) { return r.text(0); });
}

MailResult<void> put_setting(Connection& conn, std::string_view key, std::string_view value, std::int64_t now_secs) {
  // ON CONFLICT(key) turns a second write of the same key into an update of value and updated_at.
  // A negative time is stored as 0, so -5 becomes 0.
  VYR_TRY(execute(conn,
                  "INSERT INTO ai_settings (key, value, updated_at) VALUES (?1,?2,?3)\n"
                  "                 ON CONFLICT(key) DO UPDATE SET value=excluded.value, updated_at=excluded.updated_at",
                  {key, value, now_secs < 0 ? std::int64_t{0} : now_secs}));
  return {};
}

MailResult<void> put_setting(Connection& conn, std::string_view key, std::string_view value) {
  // duration_cast truncates to whole seconds since the epoch.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return put_setting(conn, key, value, static_cast<std::int64_t>(now));
}

MailResult<std::pair<std::string, std::string>> next_setting_row(const Row& row) {
  std::pair<std::string, std::string> out;
  VYR_TRY_ASSIGN(out.first, row.text(0));
  VYR_TRY_ASSIGN(out.second, row.text(1));
  return out;
}

MailResult<std::vector<std::pair<std::string, std::string>>> list_settings(Connection& conn) {
  return query_all<std::pair<std::string, std::string>>(conn, "SELECT key, value FROM ai_settings ORDER BY key", {},
                                                          next_setting_row);
}

MailResult<void> delete_setting(Connection& conn, std::string_view key) {
  VYR_TRY(execute(conn, "DELETE FROM ai_settings WHERE key=?1", {key}));
  return {};
}

MailResult<std::vector<std::string>> setting_keys_with_prefix(Connection& conn, std::string_view prefix) {
  // The prefix is compared with substr instead of LIKE, so % and _ in it match only themselves. An
  // empty prefix gives substr(key, 1, 0) = '', which matches every key.
  return query_all<std::string>(conn, "SELECT key FROM ai_settings WHERE substr(key, 1, ?2) = ?1",
                                {prefix, static_cast<std::int64_t>(prefix.size())},
                                [](const Row& r) { return r.text(0); });
}

}  // namespace vyr::store
