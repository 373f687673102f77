#include "app/setup/setup.hpp"

#include <atomic>
#include <cstdio>
#include <system_error>

#include "app/center/center.hpp"
#include "app/center/notifications.hpp"
#include "app/ai/ai_settings.hpp"
#include "app/ai/assistant_setup.hpp"
#include "app/ai/reminder_ticker.hpp"
#include "app/compose/compose_bodies.hpp"
#include "app/commands/account_commands.hpp"
#include "app/config/app_config.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/mailbox_directory.hpp"
#include "app/network_settings.hpp"
#include "app/setup/account_origin.hpp"
#include "app/setup/deep_link.hpp"
#include "app/setup/dock.hpp"
#include "app/secrets/secret_store.hpp"
#include "app/state.hpp"
#include "app/commands/account_commands.hpp"
#include "app/sync/new_mail.hpp"
#include "app/sync/oauth_tokens.hpp"
#include "app/sync/production_hooks.hpp"
#include "app/sync/background_sync.hpp"
#include "app/sync/sync_lock.hpp"
#include "libs/mail-imap/pool.hpp"
#include "libs/mail-smtp/smtp_sender.hpp"
#include "libs/common/json.hpp"
#include "libs/common/runtime.hpp"
#include "libs/mail-core/error/app_error.hpp"
#include "libs/mail-core/network/proxy.hpp"
#include "libs/mail-core/storage/schema.hpp"

namespace vyr {
namespace fs = std::filesystem;

namespace {

SetupFailure hook_failure(const std::string& display) {
  return {"Failed to setup app: error encountered during setup hook: " + display};
}

// A task on the shared runtime that runs for the life of the process.
void spawn_task(std::function<asio::awaitable<void>()> task) {
  Runtime::shared().spawn([task = std::move(task)]() -> asio::awaitable<void> { co_await task(); });
}

// Reminder notifications go through the application handle, which stays alive with the notifier.
struct HandleNotifier final : Notifier {
  explicit HandleNotifier(std::shared_ptr<AppHandle> a) : app(std::move(a)) {}
  void show(const std::string& title, const std::string& body) override { app->notify(title, body); }
  std::shared_ptr<AppHandle> app;
};

}  // namespace

bool on_deep_link(AppHandle& app, const std::string& payload_json) {
  if (!is_deep_link_payload(payload_json)) return false;
  app.focus_main_window();
  return true;
}

bool spawn_reminder_ticker(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
  static std::atomic<bool> spawned{false};
  if (spawned.exchange(true)) return false;
  if (!app || !state) return true;
  spawn_task([app = std::move(app), state = std::move(state)]() -> asio::awaitable<void> {
    co_await reminders::reminder_ticker(state, std::make_shared<HandleNotifier>(app), Clock::system());
  });
  return true;
}

std::expected<std::shared_ptr<AppState>, SetupFailure> setup(std::shared_ptr<AppHandle> app, Dispatcher& dispatcher,
                                                             const SetupInputs& in) {
  // 1. Application icon (outside a bundle only).
  set_dock_icon(in.executable, app->on_main_thread(), in.icon_rgba,
                [&](std::span<const unsigned char> rgba) { app->set_window_icon(rgba); });

  // 2. Application data directory.
  auto dir = app->app_data_dir();
  if (!dir) return std::unexpected(hook_failure(dir.error()));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(hook_failure(ec.message()));

  // 3. Main store: WAL, foreign keys, migrated to the current schema.
  fs::path db_path = *dir / "vyr-mail.db";
  auto opened = store::open_store(db_path.string());
  if (!opened) return std::unexpected(hook_failure(opened.error().to_string()));
  store::Connection& conn = *opened;

  // 4. Stored network proxy. An invalid stored value does not stop the application: it runs with
  // no proxy, so accounts that require one fail closed until the user saves a valid value.
  if (auto r = apply_stored_network_settings(conn); !r) {
    net::set_network_proxy(std::nullopt);
    std::fprintf(stderr, "[network] stored proxy not applied, running without proxy: %s\n", r.error().code.c_str());
  }

  // 7. Account-service origin: this build accepts only the built-in production origin.
  std::optional<std::string_view> env;
  if (in.account_base_url_env) env = *in.account_base_url_env;
  auto origin = settle_account_origin(env, account_service_origin());
  if (!origin) return std::unexpected(SetupFailure{"Invalid VYR account environment: " + origin.error()});

  // 10. Data directory text.
  fs::path data_dir = db_path.parent_path();
  if (data_dir.empty()) {
    return std::unexpected(hook_failure(AiError{"INTERNAL", "mail data directory unavailable"}.to_string()));
  }

  // 11-12. The assistant hooks and their host: the core is probed once; when it is missing or
  // broken the application runs on with the assistant marked unavailable.
  AssistantSetup assistant;
  assistant.account_origin = *origin;
  assistant.credentials = std::make_shared<VaultSecretAccess>(CredentialAccess(std::string(kAppIdentifier)));
  assistant.data_dir = data_dir;
  assistant.store_path = db_path.string();
  auto hooks = build_assistant_hooks(assistant);

  // 13-14. AppState, handed to the dispatcher.
  // The connection moves into AppState behind its mutex.
  auto state = std::make_shared<AppState>(std::move(*opened));
  // The shared service objects every command and background task reaches through AppState.
  state->secret_store = std::make_shared<SecretStore>(std::string(kAppIdentifier), Runtime::shared());
  state->imap_backend = std::make_shared<imap::ImapPool>();
  state->smtp_sender = std::make_shared<smtp::SmtpSender>(Runtime::shared());
  state->account_sync_locks = std::make_shared<AccountSyncLocks>();
  state->oauth_token_cache = std::make_shared<OAuthTokenCache>();
  state->assistant = hooks;
  // The send's delivery services: account rules, consent snapshot, secret store, token cache and
  // SMTP sender of the state (held weakly: the services must not keep the state alive).
  register_compose_bodies(dispatcher, [](const std::shared_ptr<AppState>& st) {
    std::weak_ptr<AppState> weak = st;
    return default_compose_services(st, [weak](const AccountConfig& a) -> asio::awaitable<MailResult<std::string>> {
      auto locked = weak.lock();
      if (!locked) co_return std::unexpected(MailError::Internal("lock"));
      co_return co_await valid_access_token(*locked, a);
    });
  });
  dispatcher.manage(state);
  // The mail-center client's pending logins and record lock; its notification loop.
  auto center_runtime = std::make_shared<center::Runtime>();
  center_runtime->product_activity = [hooks](std::string_view channel, std::string_view platform,
                                             std::string_view version) {
    hooks->start_product_activity(std::string(channel), std::string(platform), std::string(version));
  };
  dispatcher.manage(center_runtime);
  // The account commands: the token cache a removal clears, and the hooks of an on-demand sync.
  commands::install_account_command_services(commands::default_account_command_services());

  // 15-18. Background tasks.
  spawn_reminder_ticker(app, state);
  std::size_t restored = restore_ai_settings(*state);
  if (restored != 0) std::fprintf(stderr, "[settings] restored %zu item(s)\n", restored);
  spawn_task([app, state, center_runtime]() -> asio::awaitable<void> {
    co_await center::run_center_notifications(app, state, center_runtime);
  });
  spawn_task([app, state]() -> asio::awaitable<void> {
    co_await sync::sync_supervisor_loop(sync::application_background_context(app, state));
  });

  // 19. Deep links bring the window forward.
  std::weak_ptr<AppHandle> weak = app;
  app->listen("deep-link://new-url", [weak](const std::string& payload) {
    if (auto a = weak.lock()) on_deep_link(*a, payload);
  });
  return state;
}

}  // namespace vyr
