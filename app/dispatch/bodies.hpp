// The bodies the dispatcher starts with: its own three (ping, app_about, gmail_ai_consent_status)
// and a named "not built yet" slot for every body that belongs to a later subsystem
// (pending_bodies.cpp lists them all in one table).
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "app/dispatch/dispatcher.hpp"

namespace vyr::dispatch {

// The body a fresh dispatcher holds for a command of the table.
CommandBody initial_body(std::string_view command);

// The body of a built command of another module (built_bodies.cpp), if any.
std::optional<CommandBody> built_body(std::string_view command);

// The arrival hook of a built asynchronous command, if it has one (built_bodies.cpp).
std::optional<ArrivalHook> built_arrival(std::string_view command);

// The commands whose bodies are not built yet (each answers the "not built yet" failure).
std::span<const std::string_view> pending_body_names();

// The failure envelope of a slot that has no body yet.
const std::string& not_built_yet_json();

// The dispatcher's own bodies.
void body_ping(CommandArgs&& args, Responder responder);
void body_app_about(CommandArgs&& args, Responder responder);
void body_gmail_ai_consent_status(CommandArgs&& args, Responder responder);

}  // namespace vyr::dispatch
