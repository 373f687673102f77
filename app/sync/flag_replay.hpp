// Replay of queued flag changes: writes the flags the user set locally (mail_mark queues them as
// "set_flags_v1" operations) to the IMAP server over an existing session, only after proving that
// the message on the server is still the message the user saw (same UIDVALIDITY, or the same
// SHA-256 of the raw bytes when no UIDVALIDITY was known).
//
// A change that cannot be settled now (its folder is gone, its payload is unreadable, its identity
// cannot be proven) is parked: it stays queued for reconciliation, it and the later changes of the
// same message are skipped for this replay, and the replay goes on with the other messages, so one
// bad row never blocks an account. Server and store failures still end the replay.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "app/state.hpp"
#include "libs/mail-core/error/mail_error.hpp"

namespace vyr::sync {

struct FlagReplayReport {
  std::uint32_t written = 0;  // flags stored on the server, operation removed
  std::uint32_t retired = 0;  // message gone from the server: marked deleted locally, operation removed
  std::uint32_t reset = 0;    // folder identity changed: folder reset, its operations dropped
  std::uint32_t parked = 0;   // left queued for reconciliation (this replay skipped them)
  std::uint32_t trash_moved = 0;  // queued moves to Trash made on the server
};

// Replays the account's queued flag changes in creation order, then its queued moves to Trash.
// Callers hold the account's sync lock.
// Does nothing when the IMAP backend has no session for the account (never logs in). `allow_reset`:
// a folder whose UIDVALIDITY changed is reset (sync pass, mail_move) instead of parked (mail_mark).
asio::awaitable<MailResult<FlagReplayReport>> replay_pending_flags(AppState& state, std::string account_id,
                                                                   bool allow_reset);

// The sync pass's replay stage (allow_reset true): the report goes to standard error when changes
// were parked. `state` must outlive the returned function.
std::function<asio::awaitable<MailResult<void>>(const std::string& account_id)> flag_replay_hook(AppState& state);

}  // namespace vyr::sync
