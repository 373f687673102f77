// The account commands that prove, store, remove or test credentials, and the small general
// commands beside them (Gmail OAuth sign-in refusal, opener, on-demand sync).
//
//   co_await account_add(state, cfg, password)             login probe, vault, row; {ok, data: cfg}
//   co_await account_delete(state, id)                     every keyed item of the account; {ok, data: true}
//   co_await account_reauthenticate(state, id, password)   login probe, vault; {ok, data: true}
//   co_await account_check(cfg, password)                  {ok, data: {imap: null|error, smtp: null|error}}
//   account_check_cancel(check_id)                         stops a running check; whether one ran
//   co_await test_account(cfg, password)                   {ok, data: true} or the IMAP error
//   oauth_gmail_login()                                    always GMAIL_NOT_SUPPORTED
//   open_external(app, url)                                nothing, or the refusal / opener text
//   co_await sync_account(state, app, account_id)          {ok, data: {folders, messages}}
//
// The Google-token lock (app/ai/google_token_lock.hpp) serialises add, delete and re-authenticate.
// `accounts_generation` grows by one after each successful add, delete and re-authenticate.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/sync/sync_events.hpp"
#include "libs/mail-core/error/app_error.hpp"
#include "libs/mail-core/storage/account_config.hpp"

namespace vyr {

struct AppState;
class AppHandle;

namespace commands {

inline constexpr std::string_view kGmailNotSupportedMessage = "当前版本暂不支持 Gmail，请使用其他邮箱。";
inline constexpr std::string_view kAppVersion = "0.3.0";

// What the account commands need from services built elsewhere, installed once by the setup code
// (tests install doubles). Every member may be empty:
// - forget_cached_token: removes one entry of the in-memory access-token cache (a marked cache
//   lock is the mail error Internal "token lock"); empty when the process keeps no such cache.
// - sync_services: the hooks of the account sync pass and the new-mail notifier for one on-demand
//   sync; empty gives hooks that read the password from the secret store and no notifier.
// - start_product_activity: records one product activity (channel, platform, version).
struct SyncServices {
  sync::SyncHooks hooks;
  sync::NewMailNotifier notifier;
};
struct AccountCommandServices {
  std::function<MailResult<void>(AppState&, std::string_view key)> forget_cached_token;
  std::function<SyncServices(std::shared_ptr<AppHandle>, std::shared_ptr<AppState>)> sync_services;
  std::function<void(AppState&, std::string_view channel, std::string_view platform, std::string_view version)>
      start_product_activity;
};
void install_account_command_services(AccountCommandServices services);
AccountCommandServices account_command_services();

// The application's services: the state's token cache, and the background sync's pass hooks and
// new-mail notifier.
AccountCommandServices default_account_command_services();

asio::awaitable<CommandResponse> account_add(std::shared_ptr<AppState> state, AccountConfig cfg, std::string password);
asio::awaitable<CommandResponse> account_delete(std::shared_ptr<AppState> state, std::string id);
asio::awaitable<CommandResponse> account_reauthenticate(std::shared_ptr<AppState> state, std::string id,
                                                        std::string password);

struct AccountCheckOptions {
  std::chrono::milliseconds smtp_limit{30'000};  // the whole SMTP side
  std::string check_id;                          // the name account_check_cancel stops it by; "" for none
};
// A check under the name of a check still running is refused (INVALID_ARGUMENT) before anything
// is contacted; a name is free again once its check has answered.
asio::awaitable<CommandResponse> account_check(AccountConfig cfg, std::string password,
                                               AccountCheckOptions options = {});
// Stops the running check named `check_id`: its open connections are shut at once, a side not yet
// started is skipped, and the check answers CANCELLED. False when no check of that name runs.
bool account_check_cancel(std::string_view check_id);
asio::awaitable<CommandResponse> test_account(AccountConfig cfg, std::string password);

CommandResponse oauth_gmail_login();

// Admits "http://", "https://" and "mailto:" links (leading white space and ASCII case ignored for
// the test) without NUL, CR or LF, and hands the URL unchanged, as one argument, to the opener.
std::expected<void, std::string> open_external(AppHandle& app, const std::string& url);

asio::awaitable<CommandResponse> sync_account(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                              std::string account_id);

// A text unsafe in a host name or address: NUL, CR or LF anywhere.
bool has_control_break(std::string_view text);

}  // namespace commands
}  // namespace vyr
