#include "app/setup/setup.hpp"

#include <atomic>
#include <cstdio>
#include <system_error>

#include "app/center/center.hpp"
#include "app/center/notifications.hpp"
#include "app/ai/ai_settings.hpp"
#include "app/ai/assistant_setup.hpp"
#include "mail-ai/voice/dictation.hpp"
#include "mail-ai/voice/portaudio_input.hpp"
#include "app/compose/compose_bodies.hpp"
#include "app/commands/account_commands.hpp"
#include "app/config/app_config.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/mailbox_directory.hpp"
#include "app/network_settings.hpp"
#include "app/pending/pending_services.hpp"
#include "app/setup/account_origin.hpp"
#include "app/setup/deep_link.hpp"
#include "app/setup/dock.hpp"
#include "app/secrets/secret_store.hpp"
#include "app/state.hpp"
#include "app/commands/account_commands.hpp"
#include "app/sync/new_mail.hpp"
#include "app/sync/oauth_tokens.hpp"
#include "app/sync/production_hooks.hpp"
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

void spawn_task(const PendingServices::Task& task, std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
  Runtime::shared().spawn([task, app, state]() -> asio::awaitable<void> { co_await task(app, state); });
}

}  // namespace

bool on_deep_link(AppHandle& app, const std::string& payload_json) {
  if (!is_deep_link_payload(payload_json)) return false;
  app.focus_main_window();
  return true;
}

bool spawn_reminder_ticker(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
  static std::atomic<bool> spawned{false};
  if (spawned.exchange(true)) return false;
  spawn_task(pending_services().reminder_ticker, std::move(app), std::move(state));
  return true;
}

std::expected<std::shared_ptr<AppState>, SetupFailure> setup(std::shared_ptr<AppHandle> app, Dispatcher& dispatcher,
                                                             const SetupInputs& in) {
  PendingServices& pending = pending_services();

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
  // Dictation shares the hooks' account session, execution control and account lock; the
  // microphone is opened only when a dictation starts.
  state->voice = std::make_shared<voice::VoiceService>(voice::VoiceDeps{
      hooks->account_origin(), ai::make_service_transports().single, hooks->account_context(),
      hooks->host().session(), hooks->host().control(), hooks->refresh_lock(), voice::make_portaudio_input()});
  // Sign-in start and sign-out drop a running dictation.
  hooks->attach_voice_slot(state->voice->slot());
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
  pending.center_notification_loop = [center_runtime](std::shared_ptr<AppHandle> a, std::shared_ptr<AppState> s) {
    return center::run_center_notifications(std::move(a), std::move(s), center_runtime);
  };
  // The account commands: the token cache a removal clears, and the hooks of an on-demand sync.
  commands::install_account_command_services(commands::default_account_command_services());

  // 15-18. Background tasks.
  spawn_reminder_ticker(app, state);
  std::size_t restored = restore_ai_settings(*state);
  if (restored != 0) std::fprintf(stderr, "[settings] restored %zu item(s)\n", restored);
  spawn_task(pending.center_notification_loop, app, state);
  spawn_task(pending.sync_supervisor_loop, app, state);

  // 19. Deep links bring the window forward.
  std::weak_ptr<AppHandle> weak = app;
  app->listen("deep-link://new-url", [weak](const std::string& payload) {
    if (auto a = weak.lock()) on_deep_link(*a, payload);
  });
  return state;
}

}  // namespace vyr
