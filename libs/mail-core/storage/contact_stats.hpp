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
MailResult<std::vector<ThreadRow>> contact_threads(Connection& conn, std::string_view contact_addr, std::uint32_t limit);
MailResult<ThreadRow> next_thread_row(const Row& row);
MailResult<std::vector<std::string>> contact_activity_dates(Connection& conn, std::string_view contact_addr);
MailResult<std::vector<std::string>> thread_message_ids(Connection& conn, std::string_view account_id,
                                                        std::string_view contact_addr, std::string_view subject_key,
                                                        std::uint32_t limit);
// Whether the message's sender is its own account's address (false for an unknown message).
MailResult<bool> message_is_from_self(Connection& conn, std::string_view message_id);

}  // namespace vyr::store
