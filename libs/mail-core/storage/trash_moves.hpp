// Moves to the account's Trash queued for the server: the local message is marked deleted at once
// (folder counters follow) and the move itself is made by the next replay over an IMAP session,
// after the folder's UIDVALIDITY proves the UID still names the same message.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "libs/mail-core/storage/db.hpp"
#include "libs/mail-core/storage/flags.hpp"

namespace vyr::store {

// The kind of a queued move to Trash in pending_ops (payload {"uidValidity": n}).
inline constexpr std::string_view kTrashMoveKind = "move_trash_v1";

// Inside the caller's transaction: deleted = 1 on the message (counters moved by the change) and
// its move queued. The target must satisfy can_queue().
MailResult<void> queue_trash_move(Connection& conn, std::string_view id, const FlagChangeTarget& target);

struct TrashMove {
  std::string op_id;
  std::string folder_id;
  std::uint32_t uid = 0;
  std::uint32_t uid_validity = 0;         // 0: the payload cannot be read
  std::optional<std::string> message_pk;  // the local row, when it still exists
};

// The account's queued moves to Trash, oldest first.
MailResult<std::vector<TrashMove>> pending_trash_moves(Connection& conn, std::string_view account_id);

}  // namespace vyr::store
