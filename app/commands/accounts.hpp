// Account commands over the store: the account list and the configuration update.
#pragma once

#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "libs/mail-core/error/app_error.hpp"
#include "libs/mail-core/storage/account_config.hpp"

namespace vyr {

struct AppState;

namespace commands {

// The Gmail support rule shared with the configuration checks.
bool is_supported_account_config(const AccountConfig& config);

CommandResponse account_list(AppState& state);
CommandResponse account_update(AppState& state, const AccountConfig& cfg);

// Logs out, on a worker, every pooled IMAP session that these accounts would no longer use (after
// an account edit or a proxy change), so that the next use logs in with the new settings.
asio::awaitable<void> end_stale_sessions(std::shared_ptr<AppState> state, std::vector<AccountConfig> accounts);

// account_update, then the end of the account's session when the edit changed how it logs in.
asio::awaitable<CommandResponse> update_account(std::shared_ptr<AppState> state, AccountConfig cfg);

}  // namespace commands
}  // namespace vyr
