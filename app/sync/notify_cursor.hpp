// The per-inbox notification cursor: which arrivals of one check are new since the previous check.
//
// Stored under "mail-notify:v1:" + inbox key as {"high":H,"seen":[ids at position H]}. The first
// check of an inbox only records the cursor, so adding an account with a full inbox notifies nothing.
// Inbox keys: "imap:" + folder id + ":" + UIDVALIDITY, or "center:" + center account id + ":" +
// connection id; a new UIDVALIDITY or connection therefore starts afresh.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/sync/sync_pass.hpp"
#include "libs/mail-core/error/mail_error.hpp"
#include "libs/mail-core/storage/db.hpp"

namespace vyr::sync {

inline constexpr std::string_view kNotifyCursorPrefix = "mail-notify:v1:";

// One arrival: position is the UID (IMAP) or the received time in Unix milliseconds (mail center).
struct CursorArrival {
  std::string message_id;
  std::int64_t position = 0;
  bool unread = false;
};

struct NotifyCursor {
  std::int64_t high = 0;
  std::vector<std::string> seen;  // sorted, unique; ids whose position equals high
};

// Reads {"high":int,"seen":[str...]} (seen optional, other keys ignored, duplicates refused) or
// the array form [high, seen]. The error is the reason, for diagnostics only.
std::expected<NotifyCursor, std::string> parse_notify_cursor(std::string_view text);
std::string write_notify_cursor(const NotifyCursor& cursor);

// The ids that are new and unread since the previous check, sorted by bytes without duplicates;
// the cursor moves forward and is always written. The caller holds the store mutex.
//
// A stored cursor that cannot be read is re-initialised from this check (it counts as a first check:
// nothing is reported) and a diagnostic line names the inbox; otherwise one damaged value would
// silence that inbox's notifications for good.
MailResult<std::vector<std::string>> update_notify_cursor(store::Connection& conn, std::string_view inbox_key,
                                                          const std::vector<CursorArrival>& arrivals);
// The IMAP form used by the account sync pass.
MailResult<std::vector<std::string>> update_notify_cursor(store::Connection& conn, std::string_view inbox_key,
                                                          const std::vector<InboxArrival>& arrivals);

}  // namespace vyr::sync
