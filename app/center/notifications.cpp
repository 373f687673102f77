/*
 * Connects the mail-center client to the new-mail notification loop. center_api_caller wraps
 * center_api_call as the loop's request call, runs it on the shared runtime's blocking pool and
 * converts each Cached answer into the loop's CenterCached form. run_center_notifications builds
 * the outputs (event sink, desktop notifier, optional policy) and installs runtime->inbox_check,
 * so each answer handed to it starts a poll_center_inbox coroutine. It then awaits
 * center_notification_loop.
 */
#include "app/center/notifications.hpp"

// g++ 12 reports a false mismatched-new-delete on asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/ai/notify_policy.hpp"
#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "app/sync/notifier.hpp"
#include "app/sync/sync_events.hpp"
#include "libs/common/runtime.hpp"

namespace vyr::center {
namespace {

sync::CenterCached to_poll_answer(const Cached& c) {
  sync::CenterCached out;
  out.offline = c.offline;
  out.data = c.data;
  // A cached_at that does not parse as RFC 3339 becomes 0 instead of failing the answer.
  out.cached_at = sync::parse_rfc3339_millis(c.cached_at).value_or(0);
  return out;
}

}  // namespace

sync::CenterApiCall center_api_caller(std::shared_ptr<AppState> state, std::shared_ptr<Runtime> runtime) {
  return [state, runtime](const std::string& account_id,
                          sync::CenterRequest request) -> asio::awaitable<std::expected<sync::CenterCached, AppError>> {
    // The job captures its own copies of the id and the request, because the blocking pool runs it
    // outside this frame.
    auto job = [state, runtime, account_id, request = std::move(request)]() -> std::expected<sync::CenterCached, AppError> {
      auto answer = center_api_call(*state, *runtime, account_id, request);
      if (!answer) return std::unexpected(answer.error());
      return to_poll_answer(*answer);
    };
    try {
      // An exception from the blocking run becomes an INTERNAL error with the generic text, so the
      // loop always receives a result.
      co_return co_await ::vyr::Runtime::shared().blocking(std::move(job));
    } catch (const std::exception&) {
      co_return std::unexpected(AppError{"INTERNAL", std::string(kGenericText)});
    }
  };
}

asio::awaitable<void> run_center_notifications(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                               std::shared_ptr<Runtime> runtime) {
  struct Outputs {
    std::shared_ptr<AppHandle> app;
    sync::AppHandleEventSink sink;
    ::vyr::AppHandleNotifier desktop;
    std::shared_ptr<sync::NotifyPolicy> policy;  // the assistant's notification filter, when present
    // sink and desktop are built from *app. This works because app is declared first and members
    // are initialised in declaration order.
    Outputs(std::shared_ptr<AppHandle> a, std::shared_ptr<sync::NotifyPolicy> p)
        : app(std::move(a)), sink(*app), desktop(*app), policy(std::move(p)) {}
  };
  std::shared_ptr<sync::NotifyPolicy> policy;
  if (state->assistant) policy = std::make_shared<HooksNotifyPolicy>(state->assistant);
  auto outputs = std::make_shared<Outputs>(std::move(app), std::move(policy));
  // out holds raw pointers into *outputs. The policy pointer is null when there is no assistant.
  const sync::NewMailOutputs out{&outputs->sink, &outputs->desktop, outputs->policy.get()};
  std::weak_ptr<AppState> weak = state;
  runtime->inbox_check = [outputs, out, weak](const std::string& account_id, const Request& request, const Cached& answer) {
    // state is held weakly, so the hook does not keep it alive; once it is gone, checks are
    // dropped.
    auto st = weak.lock();
    if (!st) return;
    ::vyr::Runtime::shared().spawn(
        [](sync::NewMailOutputs o, std::shared_ptr<AppState> s, std::shared_ptr<Outputs> keep, std::string id, Request r,
           sync::CenterCached a) -> asio::awaitable<void> {
          (void)keep;
          // keep holds outputs for the coroutine's whole life, since o points into it.
          co_await sync::poll_center_inbox(o, *s, std::move(id), r, a);
        }(out, st, outputs, account_id, request, to_poll_answer(answer)));
  };
  co_await sync::center_notification_loop(out, state, center_api_caller(state, runtime));
}

}  // namespace vyr::center
