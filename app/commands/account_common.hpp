// Helpers shared by the account command bodies.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/secrets/secret_store.hpp"
#include "libs/common/runtime.hpp"
#include "libs/mail-core/error/app_error.hpp"
#include "libs/mail-core/storage/account_config.hpp"
#include "libs/mail-imap/pool.hpp"

namespace vyr::commands::detail {

inline CommandResponse fail(std::string_view code, std::string_view message) {
  return CommandResponse::failure(AppError{std::string(code), std::string(message)});
}

inline CommandResponse fail_mail(const MailError& e) { return CommandResponse::failure(app_error_from_mail(e)); }

// One diagnostic line: the tag and the error's code only (never a message, host or secret).
inline void log_code(std::string_view tag, std::string_view code) {
  std::string line;
  line.append(tag).append(" ").append(code).append("\n");
  std::fputs(line.c_str(), stderr);
}

// The IMAP login of `cfg` on a worker of the blocking pool, with its own copies of the
// configuration and password. A worker that ends without a result gives Internal "join: ...".
inline asio::awaitable<MailResult<void>> login_on_worker(std::shared_ptr<imap::ImapBackend> backend,
                                                         AccountConfig cfg, std::string password) {
  return run_blocking_job<void>(Runtime::shared(), [backend, cfg, password]() -> MailResult<void> {
    if (!backend) return std::unexpected(MailError::Internal("no IMAP backend"));
    return backend->login_password(cfg, cfg.email, password);
  });
}

inline MailError vault_missing() { return MailError::Storage(std::string(kVaultUnavailable)); }

}  // namespace vyr::commands::detail
