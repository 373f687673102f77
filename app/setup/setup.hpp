// The setup hook: runs once on the main thread when the event loop is ready, before any command is
// served. Opens and migrates the store, applies the stored proxy, settles the account-service
// origin, builds AppState and hands it to the dispatcher, starts the background tasks and listens
// for deep links. Either every step succeeds or start-up stops.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "app/app_handle.hpp"

namespace vyr {

class Dispatcher;
struct AppState;

struct SetupFailure {
  // The whole line written on standard error before the process ends with status 101.
  std::string line;
};

struct SetupInputs {
  std::filesystem::path executable;                 // for the bundle test of the icon step
  std::span<const unsigned char> icon_rgba;         // the compiled application icon
  std::optional<std::string> account_base_url_env;  // VYR_ACCOUNT_BASE_URL when set
};

std::expected<std::shared_ptr<AppState>, SetupFailure> setup(std::shared_ptr<AppHandle> app, Dispatcher& dispatcher,
                                                             const SetupInputs& in);

// "deep-link://new-url": a JSON array of absolute URLs focuses the main window; anything else
// does nothing. Returns whether the window was asked to come forward.
bool on_deep_link(AppHandle& app, const std::string& payload_json);

// Spawns the reminder ticker at most once per process; later calls return without spawning.
// Returns whether this call spawned it.
bool spawn_reminder_ticker(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state);

}  // namespace vyr
