// Command bodies of other modules that are built, adapted to the dispatcher's body form. A module
// whose body is ready adds its line here and removes the name from pending_bodies.cpp.
#include "app/center/center_bodies.hpp"
#include "app/commands/account_bodies.hpp"
#include "app/commands/mail_bodies.hpp"
#include "app/commands/mail_change_bodies.hpp"
#include "app/compose/compose_bodies.hpp"
#include "app/dispatch/bodies.hpp"
#include "app/network_settings.hpp"
#include "app/state.hpp"

namespace vyr::dispatch {

std::optional<CommandBody> built_body(std::string_view command) {
  if (auto body = commands::mail_command_body(command)) return body;
  if (auto body = commands::account_command_body(command)) return body;
  if (auto body = commands::mail_change_command_body(command)) return body;
  if (auto body = compose_command_body(command)) return body;
  if (auto body = center::center_command_body(command)) return body;
  if (command == "network_settings_get") {
    return CommandBody([](CommandArgs&& args, Responder r) { r.resolve(network_settings_get(args.state->store)); });
  }
  if (command == "network_settings_save") {
    return CommandBody([](CommandArgs&& args, Responder r) {
      ProxySettings settings;
      if (const json::Value* v = args.value("settings")) settings.proxyUrl = v->value("proxyUrl", std::string());
      r.resolve(network_settings_save(args.state->store, settings));
    });
  }
  return std::nullopt;
}

}  // namespace vyr::dispatch
