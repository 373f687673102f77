#include "app/ai/voice_bodies.hpp"

#include <utility>

#include "app/state.hpp"
#include "libs/common/runtime.hpp"
#include "mail-ai/hooks/assistant_hooks.hpp"
#include "mail-ai/voice/capture.hpp"

namespace vyr::ai_commands {
namespace {

CommandResponse answer_error(const AiError& e) { return CommandResponse::failure(redact_error_message(e)); }

// Runs `op(hooks)` on the blocking pool (the operations wait on the microphone and the network)
// and answers with its response. Without the assistant hooks the answer is VOICE_UNAVAILABLE.
template <class Op>
void run_blocking(CommandArgs& args, Responder r, Op op) {
  std::shared_ptr<AssistantHooks> hooks = args.state ? args.state->assistant : nullptr;
  if (!hooks) {
    r.resolve(answer_error(voice::voice_unavailable_error()));
    return;
  }
  auto job = [hooks, r = std::move(r), op = std::move(op)]() mutable { r.resolve(op(*hooks)); };
  // A pool that refuses the job (shutting down) drops it, and the dropped responder answers INTERNAL.
  Runtime::shared().spawn_blocking(std::move(job));
}

}  // namespace

std::optional<CommandBody> voice_command_body(std::string_view command) {
  if (command == "ai_voice_start") {
    return CommandBody([](CommandArgs&& args, Responder r) {
      run_blocking(args, std::move(r), [id = args.text("id"), reviews = args.texts("reviews")](AssistantHooks& h) {
        auto started = h.voice_start(id, reviews);
        return started ? CommandResponse::success() : answer_error(started.error());
      });
    });
  }
  if (command == "ai_voice_finish") {
    return CommandBody([](CommandArgs&& args, Responder r) {
      run_blocking(args, std::move(r), [id = args.text("id")](AssistantHooks& h) {
        auto text = h.voice_finish(id);
        return text ? CommandResponse::success(json::Ordered(*text)) : answer_error(text.error());
      });
    });
  }
  if (command == "ai_voice_cancel") {
    // Quick: it only takes the voice capture slot's lock.
    return CommandBody([](CommandArgs&& args, Responder r) {
      if (args.state && args.state->assistant) args.state->assistant->voice_cancel(args.text("id"));
      r.resolve(CommandResponse::success());
    });
  }
  if (command == "ai_voice_disclosures") {
    return CommandBody([](CommandArgs&& args, Responder r) {
      run_blocking(args, std::move(r), [](AssistantHooks& h) {
        auto list = h.voice_disclosures();
        if (!list) return answer_error(list.error());
        json::Ordered out = json::Ordered::array();
        for (const auto& d : *list) out.push_back(ai::disclosure_json(d));
        return CommandResponse::success(std::move(out));
      });
    });
  }
  if (command == "ai_managed_status") {
    return CommandBody([](CommandArgs&& args, Responder r) {
      run_blocking(args, std::move(r), [](AssistantHooks& h) {
        auto status = h.managed_status();
        return status ? CommandResponse::success(status->to_json()) : answer_error(status.error());
      });
    });
  }
  return std::nullopt;
}

}  // namespace vyr::ai_commands
