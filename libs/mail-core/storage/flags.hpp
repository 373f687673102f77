// Flags, move confirmations and the queue of flag changes waiting for the IMAP server.
#pragma once

#include <optional>
#include <vector>

#include "libs/mail-core/storage/envelopes.hpp"
#include "libs/mail-core/storage/folders.hpp"
#include "libs/mail-core/storage/messages.hpp"

namespace vyr::store {

// Payload of a queued flag change: {"uidValidity":N,"flags":{...},"rawSha256":"hex"|null}.
struct PendingFlags {
  std::uint32_t uid_validity = 0;
  std::optional<std::string> raw_sha256;
  MessageFlags flags;
  bool operator==(const PendingFlags&) const = default;
};

struct PendingOp {
  std::string id;
  std::string account_id;
  std::string kind;
  std::uint32_t uid = 0;
  std::string folder_id;
  std::optional<std::string> payload;
  std::uint32_t retries = 0;
  bool operator==(const PendingOp&) const = default;
};

struct MessageIdentity {
  std::string account_id;
  std::string folder_id;
  std::uint32_t uid = 0;
  std::uint32_t uid_validity = 0;
  bool operator==(const MessageIdentity&) const = default;
};

// Everything queueing a flag change needs of one message, read in one statement: its flags, where
// it lives, its folder's UIDVALIDITY (none when the folder is gone), whether its move away was
// confirmed for that UIDVALIDITY, and its raw bytes.
struct FlagChangeTarget {
  MessageFlags flags;
  std::string account_id;
  std::string folder_id;
  std::uint32_t uid = 0;
  std::optional<std::uint32_t> uid_validity;
  bool moved = false;
  std::optional<Bytes> raw;
  // A change can be queued: the folder is known and the message was not confirmed as moved away.
  bool can_queue() const { return uid_validity.has_value() && !moved; }
};

// A folder's stored message whose flags the server's may replace during a flag refresh.
struct RefreshableFlags {
  std::uint32_t uid = 0;
  std::string id;
  MessageFlags flags;
  bool moved = false;  // confirmed as moved away for the folder's current UIDVALIDITY
};

MailResult<std::optional<MessageFlags>> get_message_flags(Connection& conn, std::string_view id);
// Writes all four flags (deleted forced while a move confirmation holds) and moves the folder
// counters by the change; a missing message is no failure.
MailResult<void> set_message_flags(Connection& conn, std::string_view id, MessageFlags wanted);
MailResult<bool> is_move_confirmed(Connection& conn, std::string_view id);
// Records that the messages left `folder` on the server; all or none (one transaction).
MailResult<void> confirm_message_move(Connection& conn, const FolderRecord& folder, const std::vector<std::string>& ids);
MailResult<std::optional<MessageIdentity>> message_identity(Connection& conn, std::string_view id);
MailResult<std::optional<FlagChangeTarget>> flag_change_target(Connection& conn, std::string_view id);
// Writes the wanted flags to one message, queues them for the server (replacing an older queued
// change of the message) and moves the folder's counters by the change, inside the caller's
// transaction. The target must satisfy can_queue().
MailResult<void> queue_flag_change(Connection& conn, std::string_view id, const FlagChangeTarget& target,
                                   const MessageFlags& wanted);
// The messages of a folder with UIDs in [first, last] that have no queued flag change or move
// (a queued local change wins over the server's flags until it is replayed).
MailResult<std::vector<RefreshableFlags>> refreshable_flags(Connection& conn, std::string_view folder_id,
                                                            std::uint32_t first, std::uint32_t last);
// Every queued operation of an account, whatever its kind.
MailResult<void> delete_pending_ops_of_account(Connection& conn, std::string_view account_id);
MailResult<std::vector<PendingOp>> list_pending_ops(Connection& conn, std::string_view account_id);
MailResult<bool> pending_op_exists(Connection& conn, std::string_view op_id);
MailResult<void> delete_pending_op(Connection& conn, std::string_view op_id);
// Retires an operation whose message the server no longer has (marks the message deleted).
MailResult<void> complete_pending_op(Connection& conn, std::string_view op_id);

std::string pending_flags_json(const PendingFlags& p);
// Reads a payload written by pending_flags_json; failures are Storage through json_error.
MailResult<PendingFlags> parse_pending_flags(std::string_view text);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
// 32 lower-case hex digits of the clock in nanoseconds; strictly increasing within the process,
// so that ids taken faster than the clock ticks stay distinct.
std::string new_op_id();

}  // namespace vyr::store
