// g++ 12 reports a false mismatched-new-delete on the asio coroutine frames of these commands.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/ai/google_token_lock.hpp"
#include "app/commands/account_commands.hpp"
#include "app/commands/account_common.hpp"
#include "app/commands/account_purge.hpp"
#include "app/state.hpp"
#include "libs/mail-core/account/account_config.hpp"
#include "libs/mail-core/storage/accounts.hpp"

namespace vyr::commands {
namespace {

// Vault key of an account's Google agent secret: this prefix plus the account id. delete_locked
// removes it and also evicts it from the token cache.
inline constexpr std::string_view kGoogleAgentSecretPrefix = "google-agent:";
// Checked in bytes before the token lock is taken: 65,536 is accepted, 65,537 is rejected as
// InvalidArgument.
inline constexpr std::size_t kMaxPasswordBytes = 65'536;

// Logs the pooled session out and drops it, on a worker: the LOGOUT exchange blocks.
asio::awaitable<MailResult<void>> drop_session(std::shared_ptr<imap::ImapBackend> backend, std::string id) {
  // The backend and id are captured by value so the job owns them on the worker. A null backend
  // just yields success.
  return run_blocking_job<void>(Runtime::shared(), [backend, id]() -> MailResult<void> {
    if (backend) backend->remove_session(id);
    return {};
  });
}

// Removal order: the pooled session, the two vault secrets, the two cached tokens, then the store
// rows. The first failure ends the coroutine with its error. A failed logout is ignored and never
// stops the removal. Runs under the Google token lock taken by account_delete.
asio::awaitable<MailResult<void>> delete_locked(std::shared_ptr<AppState> state, const std::string& id) {
  (void)co_await drop_session(state->imap_backend, id);

  if (!state->secret_store) co_return std::unexpected(detail::vault_missing());
  if (auto r = co_await state->secret_store->remove(id); !r) co_return r;
  const std::string agent_key = std::string(kGoogleAgentSecretPrefix) + id;
  if (auto r = co_await state->secret_store->remove(agent_key); !r) co_return r;

  // Copied under the services mutex. Without a forget_cached_token hook, token eviction is skipped
  // rather than failing.
  auto services = account_command_services();
  if (services.forget_cached_token) {
    if (auto r = services.forget_cached_token(*state, agent_key); !r) co_return r;
    if (auto r = services.forget_cached_token(*state, id); !r) co_return r;
  }

  // The store rows last: while anything above fails, the account stays listed and can be removed
  // again.
  co_return with_store(*state, [&](store::Connection& conn) { return purge_account_rows(conn, id); });
}

// Proves the new password with a real IMAP login against the stored configuration, and only then
// replaces the vault secret. A wrong password therefore never overwrites the stored one.
asio::awaitable<MailResult<void>> reauthenticate_locked(std::shared_ptr<AppState> state, const std::string& id,
                                                        const std::string& password) {
  auto all = with_store(*state, [](store::Connection& conn) { return store::list_accounts(conn); });
  if (!all) co_return std::unexpected(all.error());
  std::optional<AccountConfig> stored = take_account_by_id(std::move(*all), id);
  if (!stored) co_return std::unexpected(MailError::NotFound("account"));
  // An invalid stored config is refused as GMAIL_NOT_SUPPORTED, and an OAuth2 account answers
  // NeedsReauth, because only password accounts are reauthenticated here.
  if (!validate_account_config(*stored)) co_return std::unexpected(MailError::Auth("GMAIL_NOT_SUPPORTED"));
  if (stored->auth_method == AuthMethod::OAuth2) co_return std::unexpected(MailError::NeedsReauth());
  auto normalized = normalize_gmail_app_password(stored->auth_method, password);
  if (!normalized) co_return std::unexpected(normalized.error());

  (void)co_await drop_session(state->imap_backend, id);
  // The normalized password is used both for this login and for the secret stored below.
  auto login = co_await detail::login_on_worker(state->imap_backend, *stored, *normalized);
  if (!login) {
    // A worker lost without a result is reported with this command's own text.
    if (login.error().kind() == MailErrorKind::Internal && login.error().text().starts_with("join: "))
      co_return std::unexpected(MailError::Internal("login task failed"));
    co_return login;
  }
  // The vault is checked only after the login succeeded.
  if (!state->secret_store) co_return std::unexpected(detail::vault_missing());
  MailResult<void> stored_secret = co_await state->secret_store->set(id, *normalized);
  co_return stored_secret;
}

}  // namespace

asio::awaitable<CommandResponse> account_delete(std::shared_ptr<AppState> state, std::string id) {
  // An empty id is refused before the token lock is taken.
  if (id.empty()) co_return detail::fail("INVALID_ARGUMENT", "id 不能为空");
  MailResult<void> done;
  {
    // The guard lives only in this block, so the lock is released before the response is built and
    // the generation is bumped.
    auto guard = co_await lock_google_tokens();
    done = co_await delete_locked(state, id);
  }
  if (!done) co_return detail::fail_mail(done.error());
  // Bumped only when the removal succeeded; readers compare the counter to notice that the account
  // list changed.
  state->accounts_generation.fetch_add(1, std::memory_order_relaxed);
  co_return CommandResponse::success(true);
}

asio::awaitable<CommandResponse> account_reauthenticate(std::shared_ptr<AppState> state, std::string id,
                                                        std::string password) {
  if (password.empty() || password.size() > kMaxPasswordBytes)
    co_return detail::fail_mail(MailError::InvalidArgument("password required"));
  MailResult<void> done;
  {
    // Same locking as account_delete: the lock is held only across reauthenticate_locked.
    auto guard = co_await lock_google_tokens();
    done = co_await reauthenticate_locked(state, id, password);
  }
  if (!done) co_return detail::fail_mail(done.error());
  state->accounts_generation.fetch_add(1, std::memory_order_relaxed);
  co_return CommandResponse::success(true);
}

}  // namespace vyr::commands
