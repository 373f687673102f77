// The `ai_settings` key/value table: opaque text values under case-sensitive text keys.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "libs/mail-core/storage/db.hpp"

namespace vyr::store {

MailResult<std::optional<std::string>> get_setting(Connection& conn, std::string_view key);
// Upserts the value with updated_at = now (whole Unix seconds; 0 before 1970).
MailResult<void> put_setting(Connection& conn, std::string_view key, std::string_view value);
MailResult<void> put_setting(Connection& conn, std::string_view key, std::string_view value, std::int64_t now_secs);
// Every (key, value), byte order of keys; all-or-nothing.
MailResult<std::vector<std::pair<std::string, std::string>>> list_settings(Connection& conn);
MailResult<void> delete_setting(Connection& conn, std::string_view key);
// The keys that start with `prefix`, compared byte for byte.
MailResult<std::vector<std::string>> setting_keys_with_prefix(Connection& conn, std::string_view prefix);

// Reads a row of two text columns (0, 1).
MailResult<std::pair<std::string, std::string>> next_setting_row(const Row& row);

}  // namespace vyr::store
