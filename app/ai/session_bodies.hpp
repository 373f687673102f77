// The assistant account commands: whether the assistant exists, browser sign-in start and cancel,
// sign-out and the signed-in identity. Thin: each calls its hooks operation (the ones that wait
// for the account service through the task executor) and writes the envelope.
#pragma once

#include <optional>
#include <string_view>

#include "app/dispatch/dispatcher.hpp"

namespace vyr::ai_commands {

// The body for `ai_available`, `ai_login_start`, `ai_login_cancel`, `ai_logout` or
// `ai_account_me`; nothing for another name.
std::optional<CommandBody> session_command_body(std::string_view command);

}  // namespace vyr::ai_commands
