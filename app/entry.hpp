// The entry of vyr-mail: records the resource directory, then looks at the first argument only.
// "--build-info" prints the build record, "--verify-package" runs the core pairing checks, anything
// else starts the desktop application through `run`.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "app/config/app_config.hpp"

namespace vyr {

// Runs `fn` on a thread of its own with an 8 MiB stack and waits for it. Returns false when the
// thread cannot be started.
bool run_on_big_stack(const std::function<void()>& fn);

// Builds the application context on an 8 MiB-stack thread; ends the process with status 101 when
// the thread cannot start or the build fails there.
AppContext build_app_context_on_own_thread();

// The resource directory as the shell defines it: inside an app bundle (".../Contents/MacOS/exe")
// the bundle's "Resources" folder, otherwise the executable's own folder.
std::optional<std::filesystem::path> resolve_resource_dir(const std::filesystem::path& executable);

// "Error: " + the text in double quotes with backslash escapes, as main reports its failures.
std::string quoted_error_line(std::string_view text);

// The whole of main. `run` starts the application and does not return in production.
int app_main(int argc, char** argv, const std::function<int()>& run, std::ostream& out, std::ostream& err);

}  // namespace vyr
