/*
 * General commands: a Gmail OAuth entry that always refuses, opening external links after a scheme
 * check, and a manual sync of one account. sync_account takes its hooks from the installed
 * services, or, when there is no sync_services hook, builds only a credential reader over the
 * secret store. Events go to the app window when there is a handle and are discarded otherwise.
 * Product activity starts only after a successful sync.
 */
#include "app/app_handle.hpp"
#include "app/commands/account_commands.hpp"
#include "app/commands/account_common.hpp"
#include "app/state.hpp"
#include "libs/common/json_record.hpp"
#include "libs/common/utf8.hpp"

namespace vyr::commands {

CommandResponse oauth_gmail_login() {
  // Gmail sign-in by OAuth is not offered: Gmail accounts use app passwords.
  return detail::fail("GMAIL_NOT_SUPPORTED", kGmailNotSupportedMessage);
}

namespace {

bool allowed_link(std::string_view url) {
  std::size_t pos = 0;
  while (pos < url.size()) {
    std::size_t next = pos;
    auto c = utf8::next(url, next);
    if (!c || !utf8::is_white_space(*c)) break;
    pos = next;
  }
  std::string head(url.substr(pos, 8));
  for (char& ch : head)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  for (std::string_view prefix : {"http://", "https://", "mailto:"})
    if (std::string_view(head).starts_with(prefix)) return true;
  return false;
}

}  // namespace

std::expected<void, std::string> open_external(AppHandle& app, const std::string& url) {
  // Control breaks are refused as well; the error echoes only a head and the size of the url, not
  // the whole url.
  if (!allowed_link(url) || has_control_break(url))
    return std::unexpected("open: 不支持的链接类型：" + json::echo_head(url) + json::echo_size(url));
  return app.open_url(url);
}

asio::awaitable<CommandResponse> sync_account(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                              std::string account_id) {
  auto services = account_command_services();
  SyncServices sync_services;
  if (services.sync_services) {
    sync_services = services.sync_services(app, state);
  } else {
    sync_services.hooks.read_credential = [state](std::string id) -> asio::awaitable<MailResult<std::string>> {
      if (!state->secret_store) co_return std::unexpected(detail::vault_missing());
      co_return co_await state->secret_store->get(std::move(id));
    };
  }
  // Stands in when there is no app handle: every event is accepted and dropped.
  struct NoWindow final : sync::EventSink {
    std::expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
  } no_window;
  std::optional<sync::AppHandleEventSink> window;
  if (app) window.emplace(*app);
  sync::EventSink& sink = window ? static_cast<sync::EventSink&>(*window) : no_window;
  auto result = co_await sync::sync_and_notify(sink, *state, std::move(account_id), sync_services.hooks,
                                               sync_services.notifier);
  if (!result) co_return CommandResponse::failure(result.error());
  // Reached only after a successful sync, and skipped when no hook is installed.
  if (services.start_product_activity) services.start_product_activity(*state, "stable", "macos", kAppVersion);
  co_return CommandResponse::success(json::Ordered{{"folders", result->folders}, {"messages", result->messages}});
}

}  // namespace vyr::commands
