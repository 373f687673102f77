// The update commands in the dispatcher's body form.
#pragma once

#include <optional>
#include <string_view>

#include "app/dispatch/dispatcher.hpp"
#include "app/update/update_service.hpp"

namespace vyr::update {

std::optional<CommandBody> update_command_body(std::string_view command);

// The host view of the running application for the commands.
UpdateHost update_host(std::shared_ptr<AppHandle> app);

// The application's updater: the compiled configuration with the credential store of the vault.
std::shared_ptr<UpdateService> make_application_update_service();

}  // namespace vyr::update
