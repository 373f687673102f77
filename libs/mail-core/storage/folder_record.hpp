// One mailbox folder: the store's folder row and the result element of the IMAP folder listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyr {

enum class SpecialUse : std::uint8_t { Inbox, Sent, Drafts, Trash, Junk, Archive };

// "inbox", "sent", "drafts", "trash", "junk", "archive".
std::string_view special_use_text(SpecialUse use);
std::optional<SpecialUse> special_use_from_text(std::string_view text);

struct FolderRecord {
  std::string id;          // account id ":" path
  std::string account_id;
  std::string name;        // display name
  std::string path;        // the server's mailbox name
  std::uint32_t uid_validity = 0;
  std::uint32_t last_seen_uid = 0;
  std::uint32_t unread_count = 0;
  std::uint32_t total_count = 0;
  bool subscribed = false;
  std::optional<SpecialUse> special_use;
  bool operator==(const FolderRecord&) const = default;
};

}  // namespace vyr
