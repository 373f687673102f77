// The assistant task executor ("AI host executor"): hands one bound assistant operation to the
// shared runtime's blocking pool and answers its result exactly once. The operation runs on one
// blocking worker from start to end (core processes, pipes, provider waits), never on a task
// thread; an exception that leaves it becomes AI_TASK without any of its text.
//
//   auto r = co_await run_host_task<ai::ConnectionTest>(
//       [hooks, slot, cfg] { return hooks->test_connection(slot, cfg); });
#pragma once

#include <expected>
#include <functional>
#include <utility>

#include <asio.hpp>

#include "libs/common/runtime.hpp"
#include "libs/mail-core/error/app_error.hpp"

namespace vyr {

inline AiError host_executor_unavailable() { return AiError{"INTERNAL", "AI host executor unavailable"}; }
inline AiError host_task_unconfirmed() { return AiError{"AI_TASK", "AI task ended without a confirmed result"}; }

// The shared runtime when the calling task runs on it; null otherwise.
inline Runtime* current_host_runtime() {
  Runtime& rt = Runtime::shared();
  return rt.running_in_this_thread() ? &rt : nullptr;
}

// Runs `operation` once on `runtime`'s blocking pool (null: INTERNAL "AI host executor
// unavailable", nothing started). The operation's own error passes unchanged.
template <class T, class Op>
asio::awaitable<std::expected<T, AiError>> run_host_task_on(Runtime* runtime, Op operation) {
  if (runtime == nullptr) co_return std::unexpected(host_executor_unavailable());
  std::expected<T, AiError> out = std::unexpected(host_task_unconfirmed());
  // Named before the await: a temporary inside a co_await expression is not safe with every
  // compiler this builds with.
  auto job = [op = std::move(operation)]() mutable -> std::expected<T, AiError> {
    try {
      return op();
    } catch (...) {
      // The payload is dropped: nothing of it may reach the user.
      return std::unexpected(host_task_unconfirmed());
    }
  };
  try {
    out = co_await runtime->blocking(std::move(job));
  } catch (...) {
    out = std::unexpected(host_task_unconfirmed());  // the pool shut down or the task was cancelled
  }
  co_return out;
}

// Looks up the current runtime when called (on the awaiting task's thread).
template <class T, class Op>
asio::awaitable<std::expected<T, AiError>> run_host_task(Op operation) {
  return run_host_task_on<T>(current_host_runtime(), std::move(operation));
}

}  // namespace vyr
