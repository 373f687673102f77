// The bodies the dispatcher starts with: its own three (ping, app_about, gmail_ai_consent_status)
// and those of the other modules (built_bodies.cpp). Every command of the table has one.
#pragma once

#include <optional>
#include <string_view>

#include "app/dispatch/dispatcher.hpp"

namespace vyr::dispatch {

// The body a fresh dispatcher holds for a command of the table: the dispatcher's own or
// built_body's; nothing for a name that has none.
std::optional<CommandBody> initial_body(std::string_view command);

// The body of a command of another module (built_bodies.cpp), if any.
std::optional<CommandBody> built_body(std::string_view command);

// The arrival hook of a built asynchronous command, if it has one (built_bodies.cpp).
std::optional<ArrivalHook> built_arrival(std::string_view command);

// The dispatcher's own bodies.
void body_ping(CommandArgs&& args, Responder responder);
void body_app_about(CommandArgs&& args, Responder responder);
void body_gmail_ai_consent_status(CommandArgs&& args, Responder responder);

}  // namespace vyr::dispatch
