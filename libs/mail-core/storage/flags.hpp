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

enum class QueueOutcome { Queued, Skipped };

MailResult<std::optional<MessageFlags>> get_message_flags(Connection& conn, std::string_view id);
// Writes all four flags (deleted forced while a move confirmation holds) and moves the folder
// counters by the change; a missing message is no failure.
MailResult<void> set_message_flags(Connection& conn, std::string_view id, MessageFlags wanted);
MailResult<bool> is_move_confirmed(Connection& conn, std::string_view id);
// Records that the messages left `folder` on the server; all or none (one transaction).
MailResult<void> confirm_message_move(Connection& conn, const FolderRecord& folder, const std::vector<std::string>& ids);
MailResult<std::optional<MessageIdentity>> message_identity(Connection& conn, std::string_view id);
// Applies the wanted flags locally and queues them for the server (one transaction).
MailResult<QueueOutcome> queue_flag_change(Connection& conn, std::string_view id, MessageFlags wanted);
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
