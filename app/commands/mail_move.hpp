// mail_move: moves up to 1000 messages of one folder to the account's Trash, or from the Trash back
// to the Inbox, on the server at once. Under the account's sync lock it opens (or reuses) the IMAP
// session, writes queued flag changes first so none is lost with the old UIDs, moves, records the
// confirmed move locally, and then refreshes the account with one sync pass.
#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/sync/sync_pass.hpp"
#include "libs/mail-core/error/app_error.hpp"

namespace vyr::commands {

inline constexpr std::size_t kMailMoveMaxIds = 1000;

enum class MoveDestination { Trash, Inbox };

// The sync services the move and its refresh pass use (credential, OAuth token, replay, ...).
// Until the application's own set is wired in, this holds the flag replay stage.
sync::SyncHooks move_sync_hooks(AppState& state);

asio::awaitable<CommandResponse> mail_move(AppState& state, std::vector<std::string> ids, MoveDestination destination,
                                           sync::SyncHooks hooks);

}  // namespace vyr::commands
