// The command bodies of the smart inbox: classifying a folder's unlabelled messages, the user's
// corrections, the four class groups, and the label rules (list, delete, suggestions, confirm).
#pragma once

#include <optional>
#include <string_view>

#include "app/dispatch/dispatcher.hpp"

namespace vyr::ai_commands {

std::optional<CommandBody> classify_command_body(std::string_view command);

// At most this many unlabelled messages, newest first, per classification command.
inline constexpr std::uint32_t kClassifyBatchLimit = 100;

}  // namespace vyr::ai_commands
