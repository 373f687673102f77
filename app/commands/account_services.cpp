#include <mutex>

#include "app/commands/account_commands.hpp"

namespace vyr::commands {
namespace {

std::mutex& services_mutex() {
  static std::mutex m;
  return m;
}
AccountCommandServices& services() {
  static AccountCommandServices s;
  return s;
}

}  // namespace

void install_account_command_services(AccountCommandServices s) {
  std::lock_guard lock(services_mutex());
  services() = std::move(s);
}

AccountCommandServices account_command_services() {
  std::lock_guard lock(services_mutex());
  return services();
}

}  // namespace vyr::commands
