// The dispatcher bodies of the compose commands: drafts, outgoing attachments, the send, reply
// recipients and the Sent-archive status.
//
// Every body except compose_send works on the state's store alone and is available from the
// start (compose_command_body, through the dispatcher's table of built bodies). compose_send also
// needs the delivery services (Gmail rules, assistant consent, secret store, token cache, SMTP
// sender): by default they come from the state; setup installs its own with
// register_compose_bodies(dispatcher, factory).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/compose/compose_send.hpp"
#include "app/dispatch/dispatcher.hpp"

namespace vyr {

using ComposeServicesFactory = std::function<compose::ComposeSendServices(const std::shared_ptr<AppState>&)>;

// The send's services from the state: its store and SMTP sender, the account rules, the consent
// snapshot and the secret store; OAuth tokens only when `access_token` is given.
compose::ComposeSendServices default_compose_services(
    const std::shared_ptr<AppState>& state,
    std::function<asio::awaitable<MailResult<std::string>>(const AccountConfig&)> access_token = {});

// The body of a compose command, or nothing when the name is not one of them.
std::optional<CommandBody> compose_command_body(std::string_view command, ComposeServicesFactory factory = {});

// Installs every compose body; compose_send builds its services with `factory` (default: from the
// state). Returns false when a name is missing from the command table.
bool register_compose_bodies(Dispatcher& dispatcher, ComposeServicesFactory factory = {});

}  // namespace vyr
