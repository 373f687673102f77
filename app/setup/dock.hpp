// The application icon step of start-up: outside an app bundle the window icon is set from the
// icon compiled into the program. Its only diagnostics go to one private file.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

namespace vyr {

inline constexpr const char* kDockDiagPath = "/tmp/vyr_dock_diag.log";

// Appends `text` and a line feed to the diagnostics file. The file is opened without following a
// symbolic link, close-on-exec, created with mode 0600; every failure is ignored.
void dock_diag_log(std::string_view text, const char* path = kDockDiagPath);

// True when a component of `executable` is exactly "Contents".
bool runs_from_bundle(const std::filesystem::path& executable);

// The step: skipped inside a bundle; off the main thread it logs and skips; an icon that is not
// 32 x 32 RGBA is logged; otherwise `set_icon` is called with it. Never fails.
void set_dock_icon(const std::filesystem::path& executable, bool on_main_thread, std::span<const unsigned char> rgba,
                   const std::function<void(std::span<const unsigned char>)>& set_icon,
                   const char* diag_path = kDockDiagPath);

}  // namespace vyr
