// Aggregates over `messages` by sender and by correspondent.
#pragma once

#include <vector>

#include "libs/mail-core/storage/db.hpp"

namespace vyr::store {

struct SenderStat {
  std::string from_addr;
  std::uint32_t n = 0;
  std::int64_t bytes = 0;
  std::uint32_t unread = 0;
  std::string oldest;          // smallest date text ("" when a message has none)
  std::string sample_subject;  // greatest subject text
  bool operator==(const SenderStat&) const = default;
};

struct ContactStat {
  std::string addr;
  std::uint32_t received = 0;
  std::uint32_t sent = 0;
  std::string last_at;
  std::string display_name;
  std::uint32_t att = 0;
  std::uint32_t threads = 0;
  bool operator==(const ContactStat&) const = default;
};

struct ThreadRow {
  std::string subject_key;  // lower-cased trimmed subject
  std::string subject;
  std::uint32_t n = 0;
  std::string last_at;
  std::string last_id;      // "" when none
  bool operator==(const ThreadRow&) const = default;
};

// Senders of the folder's non-deleted messages, largest total size first.
MailResult<std::vector<SenderStat>> sender_stats(Connection& conn, std::string_view folder_id);
// Correspondents across the store (the account's own address left out), most traffic first.
MailResult<std::vector<ContactStat>> contact_stats(Connection& conn, std::string_view account_id, std::uint32_t limit);
// A correspondent's messages are the non-deleted ones whose sender is the address or whose
// recipient text holds it as a whole address (both without regard to ASCII case).
// Its conversations, newest first: grouped by LOWER(TRIM(subject)), at most `limit`.
MailResult<std::vector<ThreadRow>> contact_threads(Connection& conn, std::string_view contact_addr, std::uint32_t limit);
MailResult<ThreadRow> next_thread_row(const Row& row);
// The first ten characters of the dates of its messages that have one.
MailResult<std::vector<std::string>> contact_activity_dates(Connection& conn, std::string_view contact_addr);
// Both from one pass over the messages: the conversations (or the failure that an unreadable row
// makes of them) and the dates of the readable rows.
struct ContactActivity {
  MailResult<std::vector<ThreadRow>> threads;
  std::vector<std::string> days;
};
ContactActivity contact_activity(Connection& conn, std::string_view contact_addr, std::uint32_t thread_limit);
// True when `list` (a recipient text) holds `addr` as a whole address, ASCII case folded: the
// characters around it cannot belong to an address ("ann@x.com" is not in "joann@x.com").
bool holds_address(std::string_view list, std::string_view addr);
// A LIKE pattern (with ESCAPE backslash) that matches any text containing `text` literally.
std::string like_contains_pattern(std::string_view text);
MailResult<std::vector<std::string>> thread_message_ids(Connection& conn, std::string_view account_id,
                                                        std::string_view contact_addr, std::string_view subject_key,
                                                        std::uint32_t limit);
// Whether the message's sender is its own account's address (false for an unknown message).
MailResult<bool> message_is_from_self(Connection& conn, std::string_view message_id);

}  // namespace vyr::store
