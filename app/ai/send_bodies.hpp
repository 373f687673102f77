// The commands of assistant draft sends and of the execution journal: ai_confirm_draft,
// ai_send_draft, ai_execution_facts and ai_execution_reconcile.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/ai/send_delivery.hpp"
#include "app/dispatch/dispatcher.hpp"

namespace vyr {

using AiDeliveryFactory = std::function<AiDeliveryServices(const std::shared_ptr<AppState>&)>;

// The body of one of the four commands (delivery services from `factory`, by default from the
// state), or nothing for another name.
std::optional<CommandBody> send_command_body(std::string_view command, AiDeliveryFactory factory = {});

// Installs the four bodies with the given services; false when a name is missing from the table.
bool register_send_bodies(Dispatcher& dispatcher, AiDeliveryFactory factory);

}  // namespace vyr
