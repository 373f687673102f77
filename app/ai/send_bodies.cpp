/*
 * Builds the dispatcher bodies for the four assistant send and execution-journal commands, and
 * installs them. Each body first checks that the state carries an assistant and reads its
 * arguments. It then either answers at once (execution facts) or hands an awaitable task to
 * answer_with, which runs it on the shared runtime. Draft sends and reconciliation get their
 * delivery services from the given factory, or from default_ai_delivery_services when the factory
 * is empty. These services are built once per call and shared with the task through a shared
 * pointer, so the task keeps them alive.
 */
#include "app/ai/send_bodies.hpp"

// g++ 12 reports a false mismatched-new-delete on asio coroutine frames of these coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>

#include "app/ai/body_helpers.hpp"
#include "app/ai/host_task.hpp"
#include "app/state.hpp"
#include "libs/common/runtime.hpp"
#include "mail-ai/hooks/assistant_hooks.hpp"

namespace vyr {
namespace {

// The names register_send_bodies walks, in this order, asking send_command_body for each one.
constexpr std::array<std::string_view, 4> kSendCommands = {"ai_confirm_draft", "ai_send_draft", "ai_execution_facts",
                                                           "ai_execution_reconcile"};

// Failure response for an assistant error, with its message passed through redact_error_message
// before it is shown.
CommandResponse fail(const AiError& e) { return CommandResponse::failure(redact_error_message(e)); }
using ai_body::no_assistant;

// Runs the command's task on the shared runtime and answers with its response; a caller outside
// the runtime (a headless harness) gets its answer before the call returns.
void answer_with(Responder responder, std::function<asio::awaitable<CommandResponse>()> task) {
  Runtime& runtime = Runtime::shared();
  // Off the runtime's own thread, block_on runs the task to completion, so the responder is
  // resolved before answer_with returns.
  if (!runtime.running_in_this_thread()) {
    responder.resolve(runtime.block_on(task()));
    return;
  }
  // On the runtime's thread the responder moves into a shared pointer, so the spawned coroutine
  // owns it after this call returns and resolves it when the task finishes.
  auto shared = std::make_shared<Responder>(std::move(responder));
  runtime.spawn([shared, task = std::move(task)]() -> asio::awaitable<void> { shared->resolve(co_await task()); });
}

// The request argument; the dispatcher has read its shape already, this reads its values.
std::optional<ai::SendRequest> read_request(const CommandArgs& a) {
  // Both a missing "req" and a value that from_json rejects give nothing; each caller turns that
  // into a rejection naming the argument and command.
  const json::Value* v = a.value("req");
  if (!v) return std::nullopt;
  auto r = ai::SendRequest::from_json(*v);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

std::optional<CommandBody> send_command_body(std::string_view command, AiDeliveryFactory factory) {
  // Confirmation runs hooks->confirm_draft through run_host_task. The hooks pointer is copied into
  // the task so the assistant outlives the call, and the returned token string becomes the success
  // payload.
  if (command == "ai_confirm_draft") {
    return CommandBody([](CommandArgs&& a, Responder r) {
      if (!a.state || !a.state->assistant) return r.resolve(CommandResponse::failure(no_assistant()));
      auto request = read_request(a);
      if (!request) return r.reject(invalid_args_text("req", "ai_confirm_draft", "invalid SendRequest"));
      std::shared_ptr<AssistantHooks> hooks = a.state->assistant;
      answer_with(std::move(r), [hooks, req = std::move(*request)]() -> asio::awaitable<CommandResponse> {
        auto task = run_host_task<std::string>([hooks, req] { return hooks->confirm_draft(req); });
        auto token = co_await std::move(task);
        co_return token ? CommandResponse::success(*token) : fail(token.error());
      });
    });
  }
  if (command == "ai_send_draft") {
    return CommandBody([factory](CommandArgs&& a, Responder r) {
      if (!a.state || !a.state->assistant) return r.resolve(CommandResponse::failure(no_assistant()));
      auto request = read_request(a);
      if (!request) return r.reject(invalid_args_text("req", "ai_send_draft", "invalid SendRequest"));
      // The services are built here and held by a shared pointer that the task captures, because
      // deliver_ai_draft takes them by reference across its suspensions.
      auto services = std::make_shared<const AiDeliveryServices>(factory ? factory(a.state)
                                                                          : default_ai_delivery_services(a.state));
      answer_with(std::move(r), [state = a.state, services, req = std::move(*request)]() -> asio::awaitable<CommandResponse> {
        auto decision = co_await deliver_ai_draft(state, req, *services);
        co_return decision ? CommandResponse::success(decision->to_json()) : CommandResponse::failure(decision.error());
      });
    });
  }
  if (command == "ai_execution_facts") {
    return CommandBody([](CommandArgs&& a, Responder r) {
      if (!a.state || !a.state->assistant) return r.resolve(CommandResponse::failure(no_assistant()));
      // Answered synchronously on the caller's thread; an absent accountId becomes the empty
      // string. The facts are written out and parsed again into the ordered JSON the response
      // carries.
      auto facts = a.state->assistant->execution_facts(a.opt_text("accountId").value_or(std::string()));
      if (!facts) return r.resolve(fail(facts.error()));
      r.resolve(CommandResponse::success(json::Ordered::parse(json::write(*facts))));
    });
  }
  if (command == "ai_execution_reconcile") {
    return CommandBody([factory](CommandArgs&& a, Responder r) {
      if (!a.state || !a.state->assistant) return r.resolve(CommandResponse::failure(no_assistant()));
      auto services = std::make_shared<const AiDeliveryServices>(factory ? factory(a.state)
                                                                          : default_ai_delivery_services(a.state));
      // The reference is read as required text before the task starts. The mail-center runtime
      // travels with the task for the center route of reconciliation.
      answer_with(std::move(r), [state = a.state, runtime = a.runtime, services,
                                 reference = a.text("reference")]() -> asio::awaitable<CommandResponse> {
        auto answer = co_await reconcile_ai_send(state, runtime, reference, *services);
        co_return answer ? CommandResponse::success(json::Ordered::parse(json::write(*answer)))
                         : CommandResponse::failure(answer.error());
      });
    });
  }
  return std::nullopt;
}

bool register_send_bodies(Dispatcher& dispatcher, AiDeliveryFactory factory) {
  // The result turns false only when the dispatcher refuses a registration. A name without a body
  // is skipped and leaves the result unchanged.
  bool ok = true;
  for (std::string_view name : kSendCommands) {
    auto body = send_command_body(name, factory);
    if (body) ok = dispatcher.register_body(name, std::move(*body)) && ok;
  }
  return ok;
}

}  // namespace vyr
