// The command bodies of the assistant's checks on local mail: the notification filter, the bulk
// clean-up by sender, the unsubscribe information and the phishing score and review.
#pragma once

#include <optional>
#include <string_view>

#include "app/dispatch/dispatcher.hpp"

namespace vyr {

std::optional<CommandBody> mail_checks_command_body(std::string_view command);

// The most senders one clean-up may name.
inline constexpr std::size_t kCleanupMaxSenders = 200;
// A sender needs this many messages in the folder to be offered as a group.
inline constexpr std::uint32_t kCleanupMinCount = 5;

}  // namespace vyr
