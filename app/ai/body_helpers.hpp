// Shared parts of the assistant's command bodies: running a body's work on a blocking worker, and
// refusing a command that needs the assistant when the application has none.
#pragma once

#include <utility>

#include "app/dispatch/bodies.hpp"
#include "app/state.hpp"
#include "libs/common/runtime.hpp"
#include "libs/mail-core/error/app_error.hpp"

namespace vyr::ai_body {

// The usual answer of a command that needs the assistant when there is none.
inline AppError no_assistant() { return AppError{"AI_NOT_AVAILABLE", "当前构建不支持 AI 助手"}; }

// Runs `work` (returning a CommandResponse) on a blocking worker and answers with it.
template <class Work>
void answer_blocking(Responder r, Work work) {
  Runtime::shared().spawn([r = std::move(r), work = std::move(work)]() mutable -> asio::awaitable<void> {
    CommandResponse response = co_await Runtime::shared().blocking(std::move(work));
    r.resolve(response);
  });
}

// A body that needs the hooks: `missing` (AI_NOT_AVAILABLE) without them, else `f`.
template <class F>
CommandBody with_hooks(F f, AppError missing = no_assistant()) {
  return [f, missing = std::move(missing)](CommandArgs&& a, Responder r) {
    if (!a.state || !a.state->assistant) return r.resolve(CommandResponse::failure(missing));
    f(std::move(a), std::move(r));
  };
}

}  // namespace vyr::ai_body
