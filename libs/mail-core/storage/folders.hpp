// The `folders` table: one row per mailbox of an account with its role, UIDVALIDITY, last fetched
// uid and the two counters of the folder list.
#pragma once

#include <optional>
#include <vector>

#include "libs/mail-core/storage/db.hpp"

namespace vyr::store {

enum class SpecialUse : std::uint8_t { Inbox, Sent, Drafts, Trash, Junk, Archive };

std::string_view special_use_text(SpecialUse s);                       // "inbox", "sent", ...
std::optional<SpecialUse> parse_special_use(std::string_view text);    // exact lower-case, else none

struct FolderRecord {
  std::string id;
  std::string account_id;
  std::string name;
  std::string path;
  std::optional<SpecialUse> special_use;
  std::uint32_t uid_validity = 0;  // 0: not yet known
  std::uint32_t last_seen_uid = 0;
  std::uint32_t unread_count = 0;
  std::uint32_t total_count = 0;
  bool subscribed = true;
  bool operator==(const FolderRecord&) const = default;
};

// {"id","accountId","name","path","specialUse","uidValidity","lastSeenUid","unreadCount","totalCount","subscribed"}
json::Ordered to_json(const FolderRecord& f);

// The account's folders: inbox, drafts, sent, trash, junk, archive, then the rest; by path within a rank.
MailResult<std::vector<FolderRecord>> load_folders(Connection& conn, std::string_view account_id);
MailResult<std::int64_t> count_unread(Connection& conn, std::string_view folder_id);
MailResult<std::uint32_t> count_live_messages(Connection& conn, std::string_view folder_id);
// Insert, or for an existing (account, path) keep id, last_seen_uid and counters and take the rest.
MailResult<void> upsert_folder(Connection& conn, std::string_view id, std::string_view account_id, std::string_view name,
                               std::string_view path, std::optional<SpecialUse> special_use,
                               std::uint32_t uid_validity, bool subscribed);
MailResult<void> set_last_seen_uid(Connection& conn, std::string_view folder_id, std::uint32_t uid);
MailResult<void> set_folder_counts(Connection& conn, std::string_view folder_id, std::uint32_t unread, std::uint32_t total);
// The recount after a sync pass: unread (negative as 0), live, then both written.
MailResult<void> recount_folder(Connection& conn, std::string_view folder_id);
// Moves the stored counters by the given amounts (never below 0), for a change of known rows.
MailResult<void> add_folder_counts(Connection& conn, std::string_view folder_id, std::int64_t unread_delta,
                                   std::int64_t total_delta);

}  // namespace vyr::store
