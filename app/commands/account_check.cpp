#include "app/commands/account_commands.hpp"
#include "app/commands/account_common.hpp"
#include "libs/mail-core/account/account_config.hpp"
#include "libs/mail-smtp/smtp_connect.hpp"

namespace vyr::commands {
namespace {

using Clock = std::chrono::steady_clock;

// The configuration and password checks both commands share; nothing is contacted before them.
std::expected<std::string, CommandResponse> checked_password(const AccountConfig& cfg, const std::string& password) {
  if (auto v = validate_account_config(cfg); !v) return std::unexpected(CommandResponse::failure(v.error()));
  if (has_control_break(cfg.email) || has_control_break(cfg.imap_host) || has_control_break(cfg.smtp_host))
    return std::unexpected(detail::fail("INVALID_ARGUMENT", "邮箱/主机包含非法字符"));
  auto normalized = normalize_gmail_app_password(cfg.auth_method, password);
  if (!normalized) return std::unexpected(detail::fail_mail(normalized.error()));
  return std::move(*normalized);
}

// A login on a pool of its own, discarded with its session when the worker ends. Outer
// expected: the worker's own failure text.
asio::awaitable<std::expected<MailResult<void>, std::string>> imap_side(const AccountConfig& cfg,
                                                                       const std::string& password) {
  std::string failure;
  try {
    // Named before the await: g++ 12 mishandles lambda temporaries inside co_await expressions.
    std::function<MailResult<void>()> job = [cfg, password]() -> MailResult<void> {
      imap::ImapPool pool;
      return pool.login_password(cfg, cfg.email, password);
    };
    MailResult<void> login = co_await Runtime::shared().blocking(std::move(job));
    co_return std::expected<MailResult<void>, std::string>(std::in_place, std::move(login));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "task panicked";
  }
  co_return std::unexpected(failure);
}

MailResult<void> smtp_side_blocking(const AccountConfig& cfg, const std::string& password, Clock::time_point deadline) {
  const auto timeout = [] { return MailError::Network("SMTP authentication timeout"); };
  smtp::ConnectOptions options;
  options.deadline = deadline;
  auto conn = smtp::smtp_connect_blocking(cfg.email, password, cfg, options);
  if (!conn) {
    if (Clock::now() >= deadline) return std::unexpected(timeout());
    return std::unexpected(conn.error());
  }
  conn->transport().set_deadline(deadline);
  auto noop = conn->noop();
  const bool out_of_time = !noop && Clock::now() >= deadline;
  // QUIT is a courtesy: its outcome is ignored and it may not hold the answer up for long.
  conn->transport().set_deadline(std::min(deadline, Clock::now() + std::chrono::seconds(2)));
  (void)conn->quit();
  if (out_of_time) return std::unexpected(timeout());
  if (!noop) return std::unexpected(MailError::Network("SMTP NOOP failed"));
  return {};
}

asio::awaitable<MailResult<void>> smtp_side(const AccountConfig& cfg, const std::string& password,
                                            std::chrono::milliseconds limit) {
  // Not a coroutine: the job, with its own copies, is made before anything is awaited.
  const auto deadline = Clock::now() + limit;
  return run_blocking_job<void>(Runtime::shared(),
                                [cfg, password, deadline] { return smtp_side_blocking(cfg, password, deadline); });
}

json::Ordered side_json(std::string_view tag, const MailResult<void>& r) {
  if (r) return nullptr;
  AppError e = app_error_from_mail(r.error());
  detail::log_code(tag, e.code);
  return json::Ordered{{"code", e.code}, {"message", e.message}};
}

}  // namespace

asio::awaitable<CommandResponse> account_check(AccountConfig cfg, std::string password, AccountCheckOptions options) {
  auto secret = checked_password(cfg, password);
  if (!secret) co_return secret.error();
  password.clear();

  json::Ordered data = json::Ordered::object();
  auto imap = co_await imap_side(cfg, *secret);
  if (imap) {
    data["imap"] = side_json("[account_check] IMAP", *imap);
  } else {
    data["imap"] = json::Ordered{{"code", "INTERNAL"}, {"message", "join: " + imap.error()}};
  }
  // The SMTP side runs whatever the IMAP side answered.
  auto smtp = co_await smtp_side(cfg, *secret, options.smtp_limit);
  data["smtp"] = side_json("[account_check] SMTP", smtp);
  co_return CommandResponse::success(std::move(data));
}

asio::awaitable<CommandResponse> test_account(AccountConfig cfg, std::string password) {
  auto secret = checked_password(cfg, password);
  if (!secret) co_return secret.error();
  password.clear();
  auto imap = co_await imap_side(cfg, *secret);
  if (!imap) co_return detail::fail("INTERNAL", "join: " + imap.error());
  if (!*imap) {
    AppError e = app_error_from_mail(imap->error());
    detail::log_code("[test_account] IMAP", e.code);
    co_return CommandResponse::failure(std::move(e));
  }
  co_return CommandResponse::success(true);
}

}  // namespace vyr::commands
