#include "app/commands/mail_change_bodies.hpp"

// g++ 12 reports a false mismatched-new-delete on asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/app_handle.hpp"
#include "app/commands/attachment_save.hpp"
#include "app/commands/mail_mark.hpp"
#include "app/commands/mail_move.hpp"
#include "app/state.hpp"
#include "libs/common/runtime.hpp"

namespace vyr::commands {
namespace {

// Runs `work` as a task of the shared runtime and answers with its envelope. The task keeps the
// state alive; a responder dropped without an answer still answers (INTERNAL).
template <class Work>
void answer_async(Responder responder, Work work) {
  auto shared = std::make_shared<Responder>(std::move(responder));
  Runtime::shared().spawn([shared, work = std::move(work)]() mutable -> asio::awaitable<void> {
    shared->resolve(co_await work());
  });
}

}  // namespace

std::optional<CommandBody> mail_change_command_body(std::string_view command) {
  if (command == "mail_mark") {
    return CommandBody([](CommandArgs&& a, Responder r) {
      FlagChange change{a.opt_bool("seen"), a.opt_bool("flagged"), a.opt_bool("deleted")};
      auto state = a.state;
      // The local part runs now; only the delivery to an open session needs the runtime.
      auto local = mark_locally(*state, a.texts("messageIds"), change);
      if (!local) return r.resolve(CommandResponse::failure(local.error()));
      if (local->accounts.empty()) return r.resolve(CommandResponse::success(local->count));
      answer_async(std::move(r), [state, count = local->count, accounts = std::move(local->accounts)]() mutable
                                     -> asio::awaitable<CommandResponse> {
        co_await deliver_marked(*state, std::move(accounts));
        co_return CommandResponse::success(count);
      });
    });
  }
  if (command == "mail_move") {
    return CommandBody([](CommandArgs&& a, Responder r) {
      auto state = a.state;
      auto destination = a.text("destination") == "inbox" ? MoveDestination::Inbox : MoveDestination::Trash;
      answer_async(std::move(r), [state, ids = a.texts("messageIds"), destination]() mutable
                                     -> asio::awaitable<CommandResponse> {
        co_return co_await mail_move(*state, std::move(ids), destination, move_sync_hooks(*state));
      });
    });
  }
  if (command == "mail_attachment_save") {
    return CommandBody([](CommandArgs&& a, Responder r) {
      auto state = a.state;
      auto app = a.app;
      auto shared = std::make_shared<Responder>(std::move(r));
      Runtime::shared().spawn([state, app, shared, id = a.text("messageId"),
                               name = a.text("filename")]() mutable -> asio::awaitable<void> {
        auto out = co_await mail_attachment_save(*state, *app, std::move(id), std::move(name));
        if (out) shared->resolve(*out);
        else shared->reject(std::move(out.error()));
      });
    });
  }
  return std::nullopt;
}

}  // namespace vyr::commands
