// What commands, the setup hook and background tasks may ask of the desktop shell, with no GTK or
// WebKit type in sight: events both ways, the application data directory, the main window, the
// save dialog, the opener and desktop notifications. The GTK implementation lives in app/shell/;
// tests use a fake.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vyr {

// A native event listener; receives the payload as JSON text. Runs on the main thread.
using EventCallback = std::function<void(const std::string& payload_json)>;

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends `event` with a JSON payload to every web view and to the native listeners of that event.
  // Any thread; delivery happens on the main thread, in emit order.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  virtual std::uint64_t listen(std::string event, EventCallback callback) = 0;
  virtual void unlisten(std::uint64_t id) = 0;

  // The application data directory: $XDG_DATA_HOME (default ~/.local/share) + "/com.brovane.mail".
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;

  // Un-minimises, shows and focuses the window "main"; nothing when there is none. Any thread.
  virtual void focus_main_window() = 0;

  // Whether the window "main" has the keyboard focus; none when there is no such window or the
  // question could not be answered (the main loop did not answer in time). Any thread.
  virtual std::optional<bool> main_window_has_focus() { return std::nullopt; }

  // Asks the user where to save a file (modal, on the main thread; a worker calling this waits).
  // No value: the user cancelled.
  virtual std::expected<std::optional<std::filesystem::path>, std::string> save_file_dialog(
      std::string proposed_name) = 0;

  // Opens a URL with the desktop's handler, passed as one argument (never through a shell).
  virtual std::expected<void, std::string> open_url(std::string url) = 0;

  // Shows a desktop notification; failures (no notification service) are ignored.
  virtual void notify(std::string title, std::string body) = 0;

  // Sets the application's window icon from 32 x 32 RGBA pixels (main thread).
  virtual void set_window_icon(std::span<const unsigned char> rgba) = 0;

  // Whether the caller runs on the main (event-loop) thread.
  virtual bool on_main_thread() const = 0;

  // Asks the event loop to exit with `code`; false when the request cannot be delivered.
  virtual bool request_exit(int code) { return false; }
};

// The application data directory by the environment rules above.
std::expected<std::filesystem::path, std::string> default_app_data_dir();

}  // namespace vyr
