#include "app/ai/google_token_lock.hpp"
#include "app/commands/account_commands.hpp"
#include "app/commands/account_common.hpp"
#include "app/state.hpp"
#include "libs/mail-core/account/account_config.hpp"
#include "libs/mail-core/storage/accounts.hpp"

namespace vyr::commands {

bool has_control_break(std::string_view text) { return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos; }

namespace {

using detail::fail;

// Steps after the configuration checks; every failure is a mail error.
asio::awaitable<MailResult<void>> add_locked(AppState& state, std::shared_ptr<AppState> keep, const AccountConfig& cfg,
                                             const std::string& password) {
  auto all = with_store(state, [](store::Connection& conn) { return store::list_accounts(conn); });
  if (!all) co_return std::unexpected(all.error());
  const std::optional<AccountConfig> existing = take_account_by_id(std::move(*all), cfg.id);
  // A Gmail account is never replaced in place; another account of the same id is.
  if (existing && (is_gmail_account(*existing) || is_gmail_account(cfg)))
    co_return std::unexpected(MailError::InvalidArgument("Account already exists"));

  // On success the session stays in the pool under the account's id, for the sync to reuse.
  if (auto r = co_await detail::login_on_worker(keep->imap_backend, cfg, password); !r) co_return r;

  if (!state.secret_store) co_return std::unexpected(detail::vault_missing());
  if (auto r = co_await state.secret_store->set(cfg.id, password); !r) co_return r;

  co_return with_store(state, [&](store::Connection& conn) { return store::upsert_account(conn, cfg); });
}

}  // namespace

asio::awaitable<CommandResponse> account_add(std::shared_ptr<AppState> state, AccountConfig cfg, std::string password) {
  if (auto v = validate_account_config(cfg); !v) co_return CommandResponse::failure(v.error());
  auto normalized = normalize_gmail_app_password(cfg.auth_method, password);
  if (!normalized) co_return detail::fail_mail(normalized.error());
  password.clear();
  // An account without an id could never be removed again.
  if (cfg.id.empty()) co_return fail("INVALID_ARGUMENT", "id 不能为空");
  if (cfg.email.empty() || cfg.imap_host.empty() || cfg.smtp_host.empty())
    co_return fail("INVALID_ARGUMENT", "邮箱/主机不能为空");
  // A line break or NUL in an address or host name would reach protocol lines and stored rows.
  if (has_control_break(cfg.email) || has_control_break(cfg.imap_host) || has_control_break(cfg.smtp_host) ||
      has_control_break(cfg.id))
    co_return fail("INVALID_ARGUMENT", "邮箱/主机包含非法字符");
  if (normalized->empty()) co_return fail("INVALID_ARGUMENT", "密码/授权码不能为空");

  MailResult<void> done;
  {
    auto guard = co_await lock_google_tokens();
    done = co_await add_locked(*state, state, cfg, *normalized);
  }
  if (!done) {
    AppError err = app_error_from_mail(done.error());
    detail::log_code("[account_add]", err.code);
    co_return CommandResponse::failure(std::move(err));
  }
  state->accounts_generation.fetch_add(1, std::memory_order_relaxed);
  co_return CommandResponse::success(serialize_account_config(cfg));
}

}  // namespace vyr::commands
