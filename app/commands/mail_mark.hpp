// mail_mark: sets the read, star and deleted flags of up to 1000 messages in the local store at
// once and queues each change for the server ("set_flags_v1"). It then replays the queue of every
// account it touched, but only over an IMAP session that is already open: marking never opens a
// connection and never fails because a server is unreachable.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "libs/mail-core/error/app_error.hpp"

namespace vyr {

struct AppState;

namespace commands {

inline constexpr std::size_t kMailMarkMaxIds = 1000;

struct FlagChange {
  std::optional<bool> seen;
  std::optional<bool> flagged;
  std::optional<bool> deleted;
};

struct LocalMarkResult {
  std::uint32_t count = 0;               // messages whose flags were written
  std::set<std::string> accounts;        // accounts with new queued changes, ascending
};

// Argument checks and the local store work; no network. An AppError ends the command.
std::expected<LocalMarkResult, AppError> mark_locally(AppState& state, const std::vector<std::string>& ids,
                                                      const FlagChange& change);

// Replays the queued changes of each account over an open session; failures are logged, never
// returned (the changes wait for the next sync pass).
asio::awaitable<void> deliver_marked(AppState& state, std::set<std::string> accounts);

// The whole command: local marking, then delivery; answers the count.
asio::awaitable<CommandResponse> mail_mark(AppState& state, std::vector<std::string> ids, FlagChange change);

}  // namespace commands
}  // namespace vyr
