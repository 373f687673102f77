// The dispatcher bodies of the mail commands that change mail: flags, moves, attachment saving.
#pragma once

#include <optional>
#include <string_view>

#include "app/dispatch/dispatcher.hpp"

namespace vyr::commands {

// The body of one of those commands, or nothing when the name is not one of them.
std::optional<CommandBody> mail_change_command_body(std::string_view command);

}  // namespace vyr::commands
