// Replay of queued moves to Trash (the bulk clean-up queues them): over an existing session, the
// messages of each folder whose UIDVALIDITY still proves their UIDs are moved to the account's
// Trash in one command, and the move is recorded locally as confirmed. A move whose folder is
// gone or whose UIDVALIDITY changed is dropped (the UID may name another message now); the local
// message stays hidden.
#pragma once

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "app/state.hpp"
#include "libs/mail-core/error/mail_error.hpp"

namespace vyr::sync {

struct TrashReplayReport {
  std::uint32_t moved = 0;    // moved on the server, operation removed
  std::uint32_t dropped = 0;  // identity unproven or folder gone: operation removed, nothing moved
};

// Callers hold the account's sync lock. Does nothing without a session for the account; an
// account without a Trash folder keeps its moves queued.
asio::awaitable<MailResult<TrashReplayReport>> replay_trash_moves(AppState& state, std::string account_id);

}  // namespace vyr::sync
