/*
 * Maps command names to dispatcher bodies. Most bodies call a synchronous command and resolve the
 * responder at once. account_update parses its "cfg" argument first and, if that succeeds, spawns
 * update_account on the shared runtime; answer resolves the responder when the task ends. An
 * unknown name yields nullopt.
 */
#include "app/commands/mail_bodies.hpp"

#include "app/commands/accounts.hpp"
#include "app/commands/mail_read.hpp"
#include "libs/mail-core/account/account_config.hpp"
#include "app/state.hpp"
#include "libs/common/runtime.hpp"

namespace vyr::commands {
namespace {

// Owns the responder for the task's whole life and resolves it once the awaited command finishes.
asio::awaitable<void> answer(asio::awaitable<CommandResponse> task, Responder responder) {
  CommandResponse response = co_await std::move(task);
  responder.resolve(response);
}

}  // namespace

std::optional<CommandBody> mail_command_body(std::string_view command) {
  if (command == "folder_list") {
    return CommandBody([](CommandArgs&& a, Responder r) { r.resolve(folder_list(*a.state, a.text("accountId"))); });
  }
  if (command == "mail_list") {
    return CommandBody([](CommandArgs&& a, Responder r) {
      // A missing offset or limit is passed as 0; what 0 means is left to mail_list.
      r.resolve(mail_list(*a.state, a.text("accountId"), a.text("folderId"), a.opt_u32("offset").value_or(0),
                          a.opt_u32("limit").value_or(0)));
    });
  }
  if (command == "mail_unread_page") {
    return CommandBody([](CommandArgs&& a, Responder r) {
      r.resolve(mail_unread_page(*a.state, a.text("accountId"), a.text("folderId")));
    });
  }
  if (command == "mail_get_body") {
    return CommandBody([](CommandArgs&& a, Responder r) {
      r.resolve(mail_get_body(*a.state, a.text("messageId"), a.flag("allowRemote")));
    });
  }
  if (command == "account_list") {
    return CommandBody([](CommandArgs&& a, Responder r) { r.resolve(account_list(*a.state)); });
  }
  if (command == "account_update") {
    return CommandBody([](CommandArgs&& a, Responder r) {
      const json::Value* v = a.value("cfg");
      // Starts as the missing-field error, so an absent cfg and a failed parse both end in the
      // same INVALID_ARGUMENT answer.
      std::expected<AccountConfig, std::string> cfg = std::unexpected(std::string("missing field `cfg`"));
      if (v) cfg = deserialize_account_config(*v);
      if (!cfg) {
        r.resolve(CommandResponse::failure(AppError{"INVALID_ARGUMENT", cfg.error()}));
        return;
      }
      // The responder moves into the spawned task, so this body returns before the update is done.
      Runtime::shared().spawn(answer(update_account(a.state, std::move(*cfg)), std::move(r)));
    });
  }
  return std::nullopt;
}

}  // namespace vyr::commands
