// The IMAP command sequences of the backend operations, each on one logged-in client. The pool
// runs them with its mutex held, after the session lookup and the route re-check.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/mail-core/account/message_flags.hpp"
#include "libs/mail-core/error/mail_error.hpp"
#include "libs/mail-core/storage/folders.hpp"
#include "libs/mail-imap/protocol/client.hpp"

namespace vyr::imap {

using store::FolderRecord;
using store::SpecialUse;

enum class IdleOutcome { Changed, TimedOut, Unsupported };

struct FetchedMessage {
  std::uint32_t uid = 0;
  MessageFlags flags;
  std::string raw;
};

struct MessageSize {
  std::uint32_t uid = 0;
  std::uint64_t size = 0;
  bool operator==(const MessageSize&) const = default;
};

// Reads the Message-ID (without angle brackets) of a header block; none when absent or unreadable.
// The default uses the message parser.
using MessageIdReader = std::function<std::optional<std::string>(std::string_view header_block)>;
std::optional<std::string> default_message_id_reader(std::string_view header_block);

// Folders.
std::expected<MailboxStatus, ImapError> select_mailbox(ImapClient& client, std::string_view path);
// The status of `path` when the connection already has it selected (kept since its SELECT on this
// connection), else a fresh SELECT. Used by the read-only operations that a sync pass repeats per
// batch; a SELECT can take most of a second on a large mailbox.
std::expected<MailboxStatus, ImapError> select_reusing(ImapClient& client, std::string_view path);
std::optional<SpecialUse> detect_folder_role(std::string_view attribute_text);
std::string decode_mailbox_name(std::string_view name);  // modified UTF-7 to UTF-8
MailResult<std::vector<FolderRecord>> list_folders_on(ImapClient& client, const std::string& account_id);
MailResult<void> create_folder_on(ImapClient& client, std::string_view name);
MailResult<std::pair<std::uint32_t, std::uint32_t>> folder_state_on(ImapClient& client, const FolderRecord& folder);

// IDLE. With the folder's UIDVALIDITY known (not 0), a mailbox that already moved past it or past the
// folder's last stored UID at SELECT is Changed without waiting. `interrupted`, when given, is asked
// every kIdleInterruptCheck during the wait: true ends it as TimedOut (the session is wanted elsewhere).
inline constexpr std::chrono::milliseconds kIdleInterruptCheck{200};
MailResult<IdleOutcome> idle_on(ImapClient& client, const FolderRecord& folder, std::chrono::milliseconds wait,
                                std::chrono::milliseconds restore_timeout,
                                const std::function<bool()>& interrupted = {});

// Fetch.
MessageFlags flags_from_list(const std::vector<std::string>& flags);
MailResult<std::vector<std::pair<std::uint32_t, MessageFlags>>> fetch_flags_on(
    ImapClient& client, const FolderRecord& folder, const std::vector<std::uint32_t>& uids);
// A UID range first:last (either order, as IMAP reads it).
struct UidRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  bool contains(std::uint32_t uid) const {
    return uid >= std::min(first, last) && uid <= std::max(first, last);
  }
};
// "UID FETCH first:last (BODY.PEEK[] FLAGS)" and its answer. With `next`, the FETCH of that range of
// the same folder is sent ahead, before this one's answer is read, so that the server streams it
// while the caller handles this one; its FETCH responses that come before this command's end are
// kept for it. A later call for exactly that range takes its answer up; a call for anything else
// (and every other operation run through the pool) first reads that answer to its end and drops it.
MailResult<std::vector<FetchedMessage>> fetch_messages_on(ImapClient& client, const FolderRecord& folder,
                                                          std::uint32_t first, std::uint32_t last,
                                                          std::optional<UidRange> next = std::nullopt);
// UID and RFC822.SIZE of every message of a UID range, in UID order, for planning bounded downloads.
MailResult<std::vector<MessageSize>> fetch_sizes_on(ImapClient& client, const FolderRecord& folder,
                                                    std::uint32_t first, std::uint32_t last);
MailResult<std::optional<std::uint32_t>> find_by_message_id_on(ImapClient& client, const FolderRecord& folder,
                                                               std::string_view wanted,
                                                               const MessageIdReader& reader);
// The delivery-tracking header test of one header block (X-VYR-Delivery-ID, X-VYR-MSGID).
bool header_block_has_delivery_id(std::string_view header_block, std::string_view wanted);

// Changes.
MailResult<void> store_flags_on(ImapClient& client, const FolderRecord& folder,
                                const std::vector<std::uint32_t>& uids, const MessageFlags& flags);
MailResult<void> check_uid_expunge_supported(ImapClient& client);
MailResult<void> uid_expunge_on(ImapClient& client, const FolderRecord& folder,
                                const std::vector<std::uint32_t>& uids);
MailResult<void> check_move_request(const FolderRecord& source, const FolderRecord& destination,
                                    const std::vector<std::uint32_t>& uids);
MailResult<void> move_messages_on(ImapClient& client, const FolderRecord& source, const FolderRecord& destination,
                                  const std::vector<std::uint32_t>& uids);
MailResult<void> append_on(ImapClient& client, const FolderRecord& folder, std::string_view raw);

}  // namespace vyr::imap
