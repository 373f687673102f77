// Key-range reads of the settings table for the mail-center client: every row of one key prefix,
// in ascending byte order of the keys, through the primary-key index (never the whole table).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/mail-core/storage/db.hpp"

namespace vyr::store {

// Every (key, value) whose key begins with `prefix` (byte comparison), ascending keys.
MailResult<std::vector<std::pair<std::string, std::string>>> list_settings_with_prefix(Connection& conn,
                                                                                       std::string_view prefix);

// The rows of that range whose value holds at least one of `needles` (byte comparison over SQLite's
// own buffers, so that the other values are never copied out); all rows of the range when it is empty.
MailResult<std::vector<std::pair<std::string, std::string>>> list_settings_with_prefix_containing(
    Connection& conn, std::string_view prefix, const std::vector<std::string>& needles);

// The same rows handed one at a time to `visit` as views into SQLite's own buffers (valid only
// during the call), so that a caller comparing against what it already holds copies nothing.
MailResult<void> visit_settings_with_prefix(Connection& conn, std::string_view prefix,
                                            const std::function<void(std::string_view key, std::string_view value)>& visit);

// Only the keys of that range, ascending.
MailResult<std::vector<std::string>> list_setting_keys_with_prefix(Connection& conn, std::string_view prefix);

}  // namespace vyr::store
