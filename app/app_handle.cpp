#include "app/app_handle.hpp"

#include <cstdlib>

#include "app/config/app_config.hpp"

namespace vyr {

std::expected<std::filesystem::path, std::string> default_app_data_dir() {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;  // relative values are invalid by the XDG rules and ignored
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return std::unexpected(std::string("unknown home directory"));
    base = std::filesystem::path(home) / ".local" / "share";
  }
  return base / std::string(kAppIdentifier);
}

}  // namespace vyr
