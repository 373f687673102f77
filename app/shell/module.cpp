// The desktop application as a loadable module: vyr-mail loads it only when it starts the window,
// so the command-line modes never pay for loading the GTK and WebKit libraries.
#include <filesystem>

#include "app/shell/builder.hpp"
#include "mail-ai/corehost/core_pairing.hpp"

extern "C" __attribute__((visibility("default"))) int vyr_mail_run(int argc, char** argv, const char* resource_root) {
  // The module keeps its own copy of the process values; main recorded the directory first.
  if (resource_root != nullptr) vyr::corehost::set_resource_root(std::filesystem::path(resource_root));
  vyr::run(argc, argv);
}
