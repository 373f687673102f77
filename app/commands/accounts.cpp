/*
 * Account listing, the configuration update, and the session cleanup that follows an edit.
 * account_update does its read, Gmail rules, proxy check and write under one store lock, and bumps
 * accounts_generation only after the write succeeds. update_account then ends the pooled IMAP
 * sessions the edited account no longer fits. is_supported_account_config is the Gmail rule that
 * both the list and the update consult.
 */
#include "app/commands/accounts.hpp"

#include "app/commands/account_commands.hpp"
#include "app/secrets/secret_store.hpp"
#include "app/state.hpp"
#include "libs/common/runtime.hpp"
#include "libs/mail-core/account/account_config.hpp"
#include "libs/mail-core/network/proxy.hpp"
#include "libs/mail-core/storage/accounts.hpp"

namespace vyr::commands {
namespace {

constexpr const char* kGmailNotSupported = "当前版本暂不支持 Gmail，请使用其他邮箱。";

CommandResponse fail(const char* code, std::string message) {
  return CommandResponse::failure(AppError{code, std::move(message)});
}

// An update of a Gmail account may not move it to another mailbox or sign-in.
bool gmail_update_allowed(const AccountConfig& stored, const AccountConfig& cfg) {
  // These identity fields must match in every case: email, IMAP host, port and TLS, and SMTP host.
  if (cfg.email != stored.email || cfg.imap_host != stored.imap_host || cfg.imap_port != stored.imap_port ||
      cfg.imap_tls != stored.imap_tls || cfg.smtp_host != stored.smtp_host)
    return false;
  // A stored app-password account whose new config is still supported may change SMTP port, TLS or
  // route, but must stay on app passwords. For example, only smtp_port changed is allowed. Any
  // other account must keep its auth method and SMTP settings unchanged.
  if (stored.auth_method == AuthMethod::GmailAppPassword && is_supported_account_config(cfg)) {
    if (cfg.auth_method != AuthMethod::GmailAppPassword) return false;
  } else if (cfg.auth_method != stored.auth_method || cfg.smtp_tls != stored.smtp_tls ||
             cfg.smtp_port != stored.smtp_port || cfg.smtp_route != stored.smtp_route) {
    return false;
  }
  if (cfg.oauth.has_value() != stored.oauth.has_value()) return false;
  // Reading stored->oauth is reached only when both configs have oauth present; provider and
  // client id must both match.
  if (cfg.oauth && (cfg.oauth->provider != stored.oauth->provider || cfg.oauth->client_id != stored.oauth->client_id))
    return false;
  return true;
}

}  // namespace

// An app-password account passes only through the app-password config check. Any other method
// fails with the GmailDirect route. Otherwise an account passes unless it is recognised as Gmail.
bool is_supported_account_config(const AccountConfig& config) {
  if (config.auth_method == AuthMethod::GmailAppPassword) return is_gmail_app_password_config(config);
  if (config.smtp_route == SmtpRoute::GmailDirect) return false;
  return !is_gmail_account(config);
}

CommandResponse account_list(AppState& state) {
  auto accounts =
      store::with_store_for_command(state.store, [](store::Connection& conn) { return store::list_accounts(conn); });
  if (!accounts) return CommandResponse::failure(accounts.error());
  json::Ordered out = json::Ordered::array();
  for (auto& a : *accounts) {
    // Shown as disabled only; the stored row keeps its own value.
    if (!is_supported_account_config(a)) a.disabled = true;
    out.push_back(serialize_account_config(a));
  }
  return CommandResponse::success(std::move(out));
}

CommandResponse account_update(AppState& state, const AccountConfig& cfg) {
  // An account without an id could never be removed again; line breaks would reach protocol lines.
  if (cfg.id.empty()) return fail("INVALID_ARGUMENT", "id 不能为空");
  // Checked outside the lock, so a bad value never takes the store lock.
  if (has_control_break(cfg.email) || has_control_break(cfg.imap_host) || has_control_break(cfg.smtp_host) ||
      has_control_break(cfg.id))
    return fail("INVALID_ARGUMENT", "邮箱/主机包含非法字符");
  // Held across read, checks and write so no one sees a state in between. The failure answer,
  // if any.
  std::optional<CommandResponse> failed = state.store.with_lock(
      [&](store::Connection& conn) -> std::optional<CommandResponse> {
        // The lookup runs inside the lock, so the stored row cannot change between this read and
        // the upsert.
        auto all = store::list_accounts(conn);
        if (!all) return CommandResponse::failure(app_error_from_mail(all.error()));
        auto stored = take_account_by_id(std::move(*all), cfg.id);

        // Checked before existence: a GmailDirect route without app-password auth is refused even
        // for an unknown id.
        if (cfg.auth_method != AuthMethod::GmailAppPassword && cfg.smtp_route == SmtpRoute::GmailDirect)
          return fail("INVALID_ARGUMENT", "Direct Gmail SMTP requires a Gmail app-password account");
        if (!stored) {
          // A new Gmail id gets GMAIL_NOT_SUPPORTED before the NotFound below, so the answer names
          // Gmail.
          if (is_gmail_account(cfg)) return fail("GMAIL_NOT_SUPPORTED", kGmailNotSupported);
        } else if ((is_gmail_account(*stored) || is_gmail_account(cfg)) && !gmail_update_allowed(*stored, cfg)) {
          return fail("GMAIL_NOT_SUPPORTED", kGmailNotSupported);
        }
        // An update replaces a stored account; it never creates one (that is account_add's, which
        // proves the password first).
        if (!stored) return CommandResponse::failure(app_error_from_mail(MailError::NotFound("account")));
        // Only when the proxy is newly turned on must a route resolve first; its error is returned
        // and nothing is written.
        if (cfg.use_proxy && !stored->use_proxy) {
          auto route = net::current_route(true);
          if (!route) return CommandResponse::failure(app_error_from_mail(route.error()));
        }
        auto w = store::upsert_account(conn, cfg);
        if (!w) return CommandResponse::failure(app_error_from_mail(w.error()));
        return std::nullopt;
      },
      [] { return std::optional(CommandResponse::failure(store::store_busy_app_error())); });
  if (failed) return std::move(*failed);
  state.accounts_generation.fetch_add(1, std::memory_order_relaxed);
  // Echoes the submitted cfg rather than re-reading the row.
  return CommandResponse::success(serialize_account_config(cfg));
}

asio::awaitable<void> end_stale_sessions(std::shared_ptr<AppState> state, std::vector<AccountConfig> accounts) {
  std::shared_ptr<imap::ImapBackend> backend = state->imap_backend;
  // No backend or an empty list does nothing and starts no worker job.
  if (!backend || accounts.empty()) co_return;
  // The job owns a copy of the backend pointer and the accounts, so they outlive this frame. The
  // job's result is ignored.
  std::function<MailResult<void>()> job = [backend, accounts = std::move(accounts)]() -> MailResult<void> {
    for (const auto& a : accounts) backend->remove_session_unless_for(a);
    return {};
  };
  (void)co_await run_blocking_job<void>(Runtime::shared(), std::move(job));
}

asio::awaitable<CommandResponse> update_account(std::shared_ptr<AppState> state, AccountConfig cfg) {
  // Sessions are ended only after a successful update; a failed answer leaves the pool untouched.
  CommandResponse response = account_update(*state, cfg);
  if (response.ok()) {
    std::vector<AccountConfig> edited(1, cfg);
    co_await end_stale_sessions(state, std::move(edited));
  }
  co_return response;
}

}  // namespace vyr::commands
