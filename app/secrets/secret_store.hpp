// The application's two doors to the credential vault. Both name a secret by one key and store it
// under the application's service name, so a secret written through one is read through the other.
// Neither caches anything: every call opens the vault and runs one complete vault operation.
//
//   SecretStore store{"com.brovane.mail", blocking_pool.get_executor()};
//   MailResult<std::string> pw = co_await store.get(account_id);   // missing or unreadable: NeedsReauth
//   co_await store.set(account_id, password);                       // Storage "credential save failed"
//   co_await store.remove(account_id);                              // Storage "credential removal failed"
//   An unopenable vault (HOME unset or relative) gives Storage "credential storage unavailable; sign in
//   again if legacy migration is required"; a job that ends without a result Internal "join: ...".
//
//   CredentialAccess access{"com.brovane.mail"};                    // synchronous, for worker threads
//   access.get(key)    -> optional secret, or "credential unavailable; sign in again"
//   access.set(key, v) -> or "credential save failed";  access.remove(key) -> or "credential removal failed"
//
// The vault's own failure texts never leave these objects.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <functional>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "libs/keyring/credential_store.hpp"
#include "libs/mail-core/error/mail_error.hpp"

namespace vyr {

inline constexpr std::string_view kVaultUnavailable =
    "credential storage unavailable; sign in again if legacy migration is required";

// open_credential_store with its failure as MailError::Storage (the vault's text dropped).
MailResult<std::unique_ptr<keyring::CredentialStore>> open_secret_store();

// Runs `job` on `pool` and resumes the caller with its result; a job that throws (or is abandoned
// by a stopping pool) completes with Internal "join: " and the failure's text.
template <class T>
asio::awaitable<MailResult<T>> run_blocking_job(asio::any_io_executor pool, std::function<MailResult<T>()> job) {
  using Signature = void(std::string, MailResult<T>);
  auto [failure, result] = co_await asio::async_initiate<decltype(asio::use_awaitable), Signature>(
      [pool](auto handler, std::function<MailResult<T>()> work) {
        auto state = std::make_shared<decltype(handler)>(std::move(handler));
        asio::post(pool, [state, work = std::move(work)]() mutable {
          std::string failure;
          MailResult<T> r = std::unexpected(MailError::Internal(std::string()));
          try {
            r = work();
          } catch (const std::exception& e) {
            failure = e.what();
          } catch (...) {
            failure = "task panicked";
          }
          auto ex = asio::get_associated_executor(*state);
          asio::dispatch(ex, [state, failure = std::move(failure), r = std::move(r)]() mutable {
            std::move (*state)(std::move(failure), std::move(r));
          });
        });
      },
      asio::use_awaitable, std::move(job));
  if (!failure.empty()) co_return std::unexpected(MailError::Internal("join: " + failure));
  co_return std::move(result);
}

class SecretStore {
 public:
  SecretStore(std::string service, asio::any_io_executor blocking_pool)
      : service_(std::move(service)), pool_(std::move(blocking_pool)) {}

  asio::awaitable<MailResult<void>> set(std::string key, std::string value) const;
  asio::awaitable<MailResult<std::string>> get(std::string key) const;
  asio::awaitable<MailResult<void>> remove(std::string key) const;

  const std::string& service() const { return service_; }

 private:
  std::string service_;
  asio::any_io_executor pool_;
};

class CredentialAccess {
 public:
  explicit CredentialAccess(std::string service) : service_(std::move(service)) {}

  std::expected<std::optional<std::string>, std::string> get(std::string_view key) const;
  std::expected<void, std::string> set(std::string_view key, std::string_view value) const;
  std::expected<void, std::string> remove(std::string_view key) const;

  const std::string& service() const { return service_; }

 private:
  std::string service_;
};

}  // namespace vyr
