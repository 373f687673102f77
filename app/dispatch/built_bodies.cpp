// Command bodies of other modules, adapted to the dispatcher's body form: each module answers the
// bodies of its own commands and has one line here.
#include "app/center/center_bodies.hpp"
#include "app/ai/voice_bodies.hpp"
#include "app/ai/ai_bodies.hpp"
#include "app/ai/session_bodies.hpp"
#include "app/ai/text_bodies.hpp"
#include "app/ai/mail_checks_bodies.hpp"
#include "app/ai/chat_bodies.hpp"
#include "app/ai/calendar_bodies.hpp"
#include "app/ai/commitment_bodies.hpp"
#include "app/ai/contact_bodies.hpp"
#include "app/ai/classify_bodies.hpp"
#include "app/ai/send_bodies.hpp"
#include "app/ai/search_bodies.hpp"
#include "app/commands/account_bodies.hpp"
#include "app/commands/accounts.hpp"
#include "app/commands/mail_bodies.hpp"
#include "app/commands/mail_change_bodies.hpp"
#include "app/compose/compose_bodies.hpp"
#include "app/dispatch/bodies.hpp"
#include "app/network_settings.hpp"
#include "app/state.hpp"
#include "libs/common/runtime.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "app/update/update_bodies.hpp"

namespace vyr::dispatch {
namespace {

// Waits for the work to finish, then answers with the response that was prepared before the work
// began. The answer therefore reports the save, not the outcome of the work.
asio::awaitable<void> answer_after(asio::awaitable<void> work, CommandResponse response, Responder responder) {
  co_await std::move(work);
  responder.resolve(response);
}

}  // namespace

std::optional<CommandBody> initial_body(std::string_view command) {
  // The dispatcher's own three bodies are checked first; every other name falls through to
  // built_body.
  if (command == "ping") return CommandBody(body_ping);
  if (command == "app_about") return CommandBody(body_app_about);
  if (command == "gmail_ai_consent_status") return CommandBody(body_gmail_ai_consent_status);
  return built_body(command);
}

std::optional<CommandBody> built_body(std::string_view command) {
  // Modules are asked in this order and the first body returned wins, so a name answered by two
  // modules gets the earlier one.
  if (auto body = commands::mail_command_body(command)) return body;
  if (auto body = commands::account_command_body(command)) return body;
  if (auto body = commands::mail_change_command_body(command)) return body;
  if (auto body = compose_command_body(command)) return body;
  if (auto body = update::update_command_body(command)) return body;
  if (auto body = center::center_command_body(command)) return body;
  if (auto body = ai_commands::voice_command_body(command)) return body;
  if (auto body = ai_command_body(command)) return body;
  if (auto body = ai_commands::session_command_body(command)) return body;
  if (auto body = ai_commands::text_command_body(command)) return body;
  if (auto body = mail_checks_command_body(command)) return body;
  if (auto body = chat_command_body(command)) return body;
  if (auto body = calendar_command_body(command)) return body;
  if (auto body = commitment_command_body(command)) return body;
  if (auto body = contact_command_body(command)) return body;
  if (auto body = ai_commands::classify_command_body(command)) return body;
  if (auto body = send_command_body(command)) return body;
  if (auto body = ai_commands::search_command_body(command)) return body;
  if (command == "network_settings_get") {
    // Reads through args.state, which the table's AppState need for this command supplies.
    return CommandBody([](CommandArgs&& args, Responder r) { r.resolve(network_settings_get(args.state->store)); });
  }
  if (command == "network_settings_save") {
    return CommandBody([](CommandArgs&& args, Responder r) {
      ProxySettings settings;
      // If settings is absent, proxyUrl keeps its default. If the proxyUrl member is missing, it
      // is saved as an empty string.
      if (const json::Value* v = args.value("settings")) settings.proxyUrl = v->value("proxyUrl", std::string());
      CommandResponse saved = network_settings_save(args.state->store, settings);
      std::vector<AccountConfig> accounts;
      if (saved.ok()) {
        // Accounts are listed only after a successful save and only when the lock reports no mark.
        // A failed listing yields no accounts.
        auto [guard, marked] = args.state->store.lock();
        if (!marked) accounts = store::list_accounts(*guard).value_or(std::vector<AccountConfig>{});
      }
      // With no accounts there are no sessions to end, so the answer is sent at once on the
      // calling thread.
      if (accounts.empty()) {
        r.resolve(saved);
        return;
      }
      // Sessions through the previous proxy end before the answer; the next use takes the new route.
      Runtime::shared().spawn(answer_after(commands::end_stale_sessions(args.state, std::move(accounts)),
                                           std::move(saved), std::move(r)));
    });
  }
  // A name no module answers has no built body.
  return std::nullopt;
}

// Arrival hooks come only from the chat module.
std::optional<ArrivalHook> built_arrival(std::string_view command) { return chat_command_arrival(command); }

}  // namespace vyr::dispatch
