// The dispatcher bodies of the mail commands (accounts, folders, lists, bodies, flags, moves).
#pragma once

#include <optional>
#include <string_view>

#include "app/dispatch/dispatcher.hpp"

namespace vyr::commands {

// The body of a mail command, or nothing when the name is not one of them.
std::optional<CommandBody> mail_command_body(std::string_view command);

}  // namespace vyr::commands
