// Account commands over the store: the account list and the configuration update.
#pragma once

#include "libs/mail-core/error/app_error.hpp"
#include "libs/mail-core/storage/account_config.hpp"

namespace vyr {

struct AppState;

namespace commands {

// The Gmail support rule shared with the configuration checks.
bool is_supported_account_config(const AccountConfig& config);

CommandResponse account_list(AppState& state);
CommandResponse account_update(AppState& state, const AccountConfig& cfg);

}  // namespace commands
}  // namespace vyr
