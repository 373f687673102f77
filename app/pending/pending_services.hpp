// Services that start-up calls whose subsystems are not built yet, reached through this one table
// (like the command slots). Each slot has a default that does nothing harmful; the subsystem that
// builds the service fills its slot in `pending_services()`.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "app/app_handle.hpp"

namespace vyr {

struct AppState;

struct PendingServices {
  // Long-running tasks on the shared runtime; each runs for the life of the process and reaches
  // AppState through the application handle's owner.
  using Task = std::function<asio::awaitable<void>(std::shared_ptr<AppHandle>, std::shared_ptr<AppState>)>;
  Task reminder_ticker;
  Task center_notification_loop;
  Task sync_supervisor_loop;
};

// The process-wide table; slots not yet provided hold the defaults.
PendingServices& pending_services();

}  // namespace vyr
