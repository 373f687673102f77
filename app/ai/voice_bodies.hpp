// The voice dictation commands and the managed-service status command: each calls one operation of
// the assistant hooks in AppState (which own the voice capture slot), on the blocking pool unless it
// is quick, and answers one envelope.
#pragma once

#include <optional>
#include <string_view>

#include "app/dispatch/dispatcher.hpp"

namespace vyr::ai_commands {

// The body for `ai_voice_start`, `ai_voice_finish`, `ai_voice_cancel`, `ai_voice_disclosures` or
// `ai_managed_status`; nothing for another name.
std::optional<CommandBody> voice_command_body(std::string_view command);

}  // namespace vyr::ai_commands
