// The dispatcher bodies of the mail-center commands.
#pragma once

#include <optional>
#include <string_view>

#include "app/dispatch/dispatcher.hpp"

namespace vyr::center {

// The body of a mail-center command, or nothing when the name is not one of them. Every body but
// "center_accounts" runs its call as one job on the runtime's blocking pool (network, vault and
// store work that blocks).
std::optional<CommandBody> center_command_body(std::string_view command);

}  // namespace vyr::center
