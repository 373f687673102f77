// The record of reminders already shown: one row per event occurrence, so that each occurrence of
// an event is reminded of once, whatever the number of checks that see it.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "libs/mail-core/storage/db.hpp"

namespace vyr::store {

using ShownReminders = std::set<std::pair<std::string, std::int64_t>>;  // (event id, occurrence start)

// Creates the record's table when it is missing.
MailResult<void> ensure_reminder_table(Connection& conn);
// The occurrences recorded with a start after `after`.
MailResult<ShownReminders> shown_reminders_after(Connection& conn, std::int64_t after);
// Records the occurrences as shown at `now` and forgets those that started before `forget_before`,
// all in one transaction.
MailResult<void> record_shown_reminders(Connection& conn, const ShownReminders& shown, std::int64_t now,
                                        std::int64_t forget_before);

}  // namespace vyr::store
