/*
 * Keeps one process-wide set of account command services behind a mutex.
 * install_account_command_services replaces the set, and account_command_services hands out a
 * copy, so a caller keeps working on its snapshot even if a later install changes the set. Until
 * something is installed, the stored set is default-constructed. default_account_command_services
 * builds the usual set: token-cache eviction, sync services that depend on whether an app handle
 * exists, and assistant product activity.
 */
#include <mutex>

#include "app/commands/account_commands.hpp"
#include "app/state.hpp"
#include "app/sync/background_sync.hpp"
#include "app/sync/oauth_tokens.hpp"
#include "app/sync/production_hooks.hpp"
#include "mail-ai/hooks/assistant_hooks.hpp"

namespace vyr::commands {
namespace {

// Function-local statics are built on first call, so the mutex and the set exist before any
// install or read touches them.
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

AccountCommandServices default_account_command_services() {
  AccountCommandServices s;
  // Returns success when there is no token cache. Returns Internal "token lock" when the cache
  // lock comes back marked. Erasing a key that is not cached is no error.
  s.forget_cached_token = [](AppState& state, std::string_view key) -> MailResult<void> {
    if (!state.oauth_token_cache) return {};
    auto [tokens, marked] = state.oauth_token_cache->tokens().lock();
    if (marked) return std::unexpected(MailError::Internal("token lock"));
    tokens->erase(std::string(key));
    return {};
  };
  s.sync_services = [](std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
    SyncServices out;
    // With an app handle, both hooks and notifier come from the application background context;
    // without one, only the production hooks are set and the notifier keeps its default.
    if (app) {
      auto ctx = sync::application_background_context(std::move(app), std::move(state));
      out.hooks = ctx->hooks;
      out.notifier = ctx->notifier;
    } else {
      out.hooks = sync::production_sync_hooks(*state);
    }
    return out;
  };
  s.start_product_activity = [](AppState& state, std::string_view channel, std::string_view platform,
                                std::string_view version) {
    if (state.assistant) {
      state.assistant->start_product_activity(std::string(channel), std::string(platform), std::string(version));
    }
  };
  return s;
}

}  // namespace vyr::commands
