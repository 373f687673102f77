// Command bodies that belong to later subsystems and are not built yet. Each name below is a slot
// that answers {"ok":false,"error":{"code":"INTERNAL","message":"not built yet"}} until its owner
// registers the real body (Dispatcher::register_body) and removes the name from this table.
#include <algorithm>
#include <array>

#include "app/dispatch/bodies.hpp"

namespace vyr::dispatch {
namespace {

// Every command has its body; a command added to the table later waits here for its owner.
constexpr std::array<std::string_view, 0> kPendingBodies{};

}  // namespace

std::span<const std::string_view> pending_body_names() { return kPendingBodies; }

const std::string& not_built_yet_json() {
  static const std::string text = CommandResponse::failure({"INTERNAL", "not built yet"}).to_json();
  return text;
}

CommandBody initial_body(std::string_view command) {
  if (command == "ping") return body_ping;
  if (command == "app_about") return body_app_about;
  if (command == "gmail_ai_consent_status") return body_gmail_ai_consent_status;
  if (auto body = built_body(command)) return std::move(*body);
  // Every other command starts as its named slot. A command missing from the table above answers
  // the same failure, so a forgotten registration is never mistaken for a working body.
  return [](CommandArgs&&, Responder responder) { responder.resolve_json(not_built_yet_json()); };
}

}  // namespace vyr::dispatch
