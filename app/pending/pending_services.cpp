/*
 * Builds the table of long-running start-up tasks once, on first call; C++ makes this static
 * initialization thread-safe. The reminder ticker and sync supervisor slots call into their
 * subsystems, and the center notification slot finishes at once.
 */
#include "app/pending/pending_services.hpp"

#include <filesystem>
#include <system_error>

#include "app/ai/reminder_ticker.hpp"
#include "app/sync/background_sync.hpp"

namespace vyr {

PendingServices& pending_services() {
  static PendingServices table = [] {
    PendingServices p;
    auto idle = [](std::shared_ptr<AppHandle>, std::shared_ptr<AppState>) -> asio::awaitable<void> { co_return; };
    p.reminder_ticker = [](std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) -> asio::awaitable<void> {
      // Notifications go through the application handle, which stays alive with the notifier.
      struct HandleNotifier final : Notifier {
        // The notifier holds its own shared handle, so the handle stays alive for as long as the
        // ticker keeps the notifier.
        explicit HandleNotifier(std::shared_ptr<AppHandle> a) : app(std::move(a)) {}
        void show(const std::string& title, const std::string& body) override { app->notify(title, body); }
        std::shared_ptr<AppHandle> app;
      };
      // A missing handle or state ends the task immediately instead of starting the ticker.
      if (!app || !state) co_return;
      co_await reminders::reminder_ticker(std::move(state), std::make_shared<HandleNotifier>(std::move(app)),
                                          Clock::system());
    };
    p.center_notification_loop = idle;
    p.sync_supervisor_loop = [](std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) -> asio::awaitable<void> {
      co_await sync::sync_supervisor_loop(sync::application_background_context(std::move(app), std::move(state)));
    };
    return p;
  }();
  return table;
}

}  // namespace vyr
