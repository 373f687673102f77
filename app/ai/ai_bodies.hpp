// The command bodies of the assistant's configuration: model slots and keys, the connection test,
// autonomy, notification strictness, the settings rows, the glossary, cloud-review revocation, the
// Gmail consent, the Google agent, and execution cancel and pending drafts. Thin: each reads its
// arguments, calls the hooks (slow work through the task executor) and writes the envelope.
#pragma once

#include <optional>
#include <string_view>

#include "app/dispatch/dispatcher.hpp"

namespace vyr {

std::optional<CommandBody> ai_command_body(std::string_view command);

}  // namespace vyr
