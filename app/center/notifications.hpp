// The mail-center client's part in new-mail notifications: the request call of the 60 s inbox
// loop, and the check of every inbox listing the page itself asks for.
#pragma once

#include <memory>

#include <asio.hpp>

#include "app/center/center.hpp"

namespace vyr::center {

// The loop's request call: center_api_call, run on the blocking pool.
sync::CenterApiCall center_api_caller(std::shared_ptr<AppState> state, std::shared_ptr<Runtime> runtime);

// Starts the notification loop for the application (its window and notifier) and installs the
// page's inbox check on `runtime`. Runs for the life of the process.
asio::awaitable<void> run_center_notifications(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                               std::shared_ptr<Runtime> runtime);

}  // namespace vyr::center
