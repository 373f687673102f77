/*
 * Maps each account command name to a dispatcher body that reads that command's arguments and
 * either answers at once or spawns the command's coroutine on the shared runtime, which resolves
 * the same responder when it finishes. Bodies that need a configuration decode it first with
 * read_cfg, which answers INVALID_ARGUMENT itself on failure, so the body returns without spawning
 * anything.
 */
#include "app/commands/account_bodies.hpp"

#include "app/app_handle.hpp"
#include "app/commands/account_commands.hpp"
#include "app/state.hpp"
#include "libs/common/runtime.hpp"
#include "libs/mail-core/account/account_config.hpp"

namespace vyr::commands {
namespace {

// Runs a command's coroutine on the shared runtime and answers with its envelope.
asio::awaitable<void> answer(asio::awaitable<CommandResponse> task, Responder responder) {
  // The responder was moved into this coroutine frame, so it stays alive until the task's response
  // is ready.
  CommandResponse response = co_await std::move(task);
  responder.resolve(response);
}

void spawn_answer(asio::awaitable<CommandResponse> task, Responder responder) {
  Runtime::shared().spawn(answer(std::move(task), std::move(responder)));
}

// The `cfg` argument, already checked by the dispatcher; a decoding failure still answers.
std::optional<AccountConfig> read_cfg(const CommandArgs& a, Responder& r) {
  const json::Value* v = a.value("cfg");
  // Starting from the missing-field error lets an absent `cfg` and a failed decode share one
  // failure path.
  std::expected<AccountConfig, std::string> cfg = std::unexpected(std::string("missing field `cfg`"));
  if (v) cfg = deserialize_account_config(*v);
  if (!cfg) {
    r.resolve(CommandResponse::failure(AppError{"INVALID_ARGUMENT", cfg.error()}));
    return std::nullopt;
  }
  return std::move(*cfg);
}

}  // namespace

std::optional<CommandBody> account_command_body(std::string_view command) {
  if (command == "account_add") {
    return CommandBody([](CommandArgs&& a, Responder r) {
      auto cfg = read_cfg(a, r);
      // read_cfg has already resolved r here, so returning keeps the command from being answered
      // twice.
      if (!cfg) return;
      spawn_answer(account_add(a.state, std::move(*cfg), a.text("password")), std::move(r));
    });
  }
  if (command == "account_delete") {
    return CommandBody(
        [](CommandArgs&& a, Responder r) { spawn_answer(account_delete(a.state, a.text("id")), std::move(r)); });
  }
  if (command == "account_reauthenticate") {
    return CommandBody([](CommandArgs&& a, Responder r) {
      spawn_answer(account_reauthenticate(a.state, a.text("id"), a.text("password")), std::move(r));
    });
  }
  if (command == "account_check" || command == "test_account") {
    // This is computed once when the body is built, so one lambda serves both names; only
    // account_check reads checkId.
    const bool check = command == "account_check";
    return CommandBody([check](CommandArgs&& a, Responder r) {
      auto cfg = read_cfg(a, r);
      if (!cfg) return;
      if (check) {
        AccountCheckOptions options;
        // An absent checkId becomes "", which account_check treats as an unnamed check that cannot
        // be cancelled.
        options.check_id = a.opt_text("checkId").value_or("");
        spawn_answer(account_check(std::move(*cfg), a.text("password"), std::move(options)), std::move(r));
      } else {
        spawn_answer(test_account(std::move(*cfg), a.text("password")), std::move(r));
      }
    });
  }
  if (command == "account_check_cancel") {
    return CommandBody(
        [](CommandArgs&& a, Responder r) { r.resolve(CommandResponse::success(account_check_cancel(a.text("checkId")))); });
  }
  if (command == "oauth_gmail_login") {
    return CommandBody([](CommandArgs&&, Responder r) { r.resolve(oauth_gmail_login()); });
  }
  if (command == "open_external") {
    return CommandBody([](CommandArgs&& a, Responder r) {
      // Without an application handle there is no opener, so the call is rejected instead of
      // resolved with an error envelope.
      if (!a.app) {
        r.reject("open: no application handle");
        return;
      }
      auto opened = open_external(*a.app, a.text("url"));
      if (!opened) {
        r.reject(opened.error());
        return;
      }
      // Success carries no data, only JSON null.
      r.resolve_json("null");
    });
  }
  if (command == "sync_account") {
    return CommandBody([](CommandArgs&& a, Responder r) {
      spawn_answer(sync_account(a.state, a.app, a.text("accountId")), std::move(r));
    });
  }
  return std::nullopt;
}

}  // namespace vyr::commands
