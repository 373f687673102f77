#include "app/pending/pending_services.hpp"

#include <filesystem>
#include <system_error>

#include "app/sync/background_sync.hpp"

namespace vyr {

PendingServices& pending_services() {
  static PendingServices table = [] {
    PendingServices p;
    auto idle = [](std::shared_ptr<AppHandle>, std::shared_ptr<AppState>) -> asio::awaitable<void> { co_return; };
    p.reminder_ticker = idle;
    p.center_notification_loop = idle;
    p.sync_supervisor_loop = [](std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) -> asio::awaitable<void> {
      co_await sync::sync_supervisor_loop(sync::application_background_context(std::move(app), std::move(state)));
    };
    return p;
  }();
  return table;
}

}  // namespace vyr
