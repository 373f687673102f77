// The dispatcher bodies of the account commands of account_commands.hpp.
#pragma once

#include <optional>
#include <string_view>

#include "app/dispatch/dispatcher.hpp"

namespace vyr::commands {

// The body of one of these commands, or nothing when the name is not one of them.
std::optional<CommandBody> account_command_body(std::string_view command);

}  // namespace vyr::commands
