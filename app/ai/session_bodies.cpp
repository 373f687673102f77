#include "app/ai/session_bodies.hpp"

#include <utility>

#include "app/ai/body_helpers.hpp"
#include "app/ai/host_task.hpp"
#include "app/state.hpp"
#include "libs/common/runtime.hpp"
#include "mail-ai/hooks/assistant_hooks.hpp"

namespace vyr::ai_commands {
namespace {

using Hooks = std::shared_ptr<AssistantHooks>;

CommandResponse answer_error(const AiError& e) { return CommandResponse::failure(redact_error_message(e)); }
CommandResponse no_assistant() { return CommandResponse::failure(ai_body::no_assistant()); }

// Runs the hooks operation `op` (returning Result<T>) on the task executor and answers the value
// through `write`, or the redacted error.
template <class T, class Op, class Write>
void run_account_op(CommandArgs& args, Responder r, Op op, Write write) {
  Hooks hooks = args.state ? args.state->assistant : nullptr;
  if (!hooks) {
    r.resolve(no_assistant());
    return;
  }
  Runtime::shared().spawn([r = std::move(r), hooks, op = std::move(op), write = std::move(write)]() mutable
                          -> asio::awaitable<void> {
    // Named before the await (a temporary inside an await expression is not safe with every compiler).
    auto work = run_host_task<T>([hooks, op] { return op(*hooks); });
    auto result = co_await std::move(work);
    r.resolve(result ? write(*result) : answer_error(result.error()));
  });
}

// The value of an operation that answers nothing.
struct Done {};

}  // namespace

std::optional<CommandBody> session_command_body(std::string_view command) {
  if (command == "ai_available") {
    return CommandBody([](CommandArgs&& args, Responder r) {
      bool available = args.state && args.state->assistant && args.state->assistant->is_available();
      r.resolve(CommandResponse::success(json::Ordered(available)));
    });
  }
  if (command == "ai_login_start") {
    return CommandBody([](CommandArgs&& args, Responder r) {
      run_account_op<ai::LoginStart>(
          args, std::move(r), [](AssistantHooks& h) { return h.login_start(); },
          [](const ai::LoginStart& s) { return CommandResponse::success(s.to_json()); });
    });
  }
  if (command == "ai_login_cancel") {
    // Quick: it only sets a flag and empties the pending flow.
    return CommandBody([](CommandArgs&& args, Responder r) {
      if (!args.state || !args.state->assistant) return r.resolve(no_assistant());
      args.state->assistant->login_cancel();
      r.resolve(CommandResponse::success(json::Ordered(true)));
    });
  }
  if (command == "ai_logout") {
    return CommandBody([](CommandArgs&& args, Responder r) {
      run_account_op<Done>(
          args, std::move(r),
          [](AssistantHooks& h) -> std::expected<Done, AiError> {
            if (auto done = h.logout(); !done) return std::unexpected(done.error());
            return Done{};
          },
          [](const Done&) { return CommandResponse::success(json::Ordered(true)); });
    });
  }
  if (command == "ai_account_me") {
    return CommandBody([](CommandArgs&& args, Responder r) {
      run_account_op<ai::AccountProfile>(
          args, std::move(r), [](AssistantHooks& h) { return h.account_me(); },
          [](const ai::AccountProfile& p) { return CommandResponse::success(p.to_json()); });
    });
  }
  return std::nullopt;
}

}  // namespace vyr::ai_commands
