// The application's two doors to the credential vault. Both name a secret by one key and store it
// under the application's service name, so a secret written through one is read through the other.
// Neither caches anything: every call opens the vault and runs one complete vault operation.
//
//   SecretStore store{"com.brovane.mail", Runtime::shared()};          // jobs run on its blocking pool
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

#include <functional>

#include "libs/common/runtime.hpp"

#include "libs/keyring/credential_store.hpp"
#include "libs/mail-core/error/mail_error.hpp"

namespace vyr {

inline constexpr std::string_view kVaultUnavailable =
    "credential storage unavailable; sign in again if legacy migration is required";

// open_credential_store with its failure as MailError::Storage (the vault's text dropped).
MailResult<std::unique_ptr<keyring::CredentialStore>> open_secret_store();

// Runs `job` on the runtime's blocking pool and resumes the caller with its result; a job that
// throws, or is abandoned by a cancelled task or a stopping runtime, completes with Internal "join: "
// and the failure's text.
template <class T>
asio::awaitable<MailResult<T>> run_blocking_job(Runtime& runtime, std::function<MailResult<T>()> job) {
  std::string failure;
  try {
    co_return co_await runtime.blocking(std::move(job));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "task panicked";
  }
  co_return std::unexpected(MailError::Internal("join: " + failure));
}

class SecretStore {
 public:
  SecretStore(std::string service, Runtime& runtime) : service_(std::move(service)), runtime_(&runtime) {}

  asio::awaitable<MailResult<void>> set(std::string key, std::string value) const;
  asio::awaitable<MailResult<std::string>> get(std::string key) const;
  asio::awaitable<MailResult<void>> remove(std::string key) const;

  const std::string& service() const { return service_; }

 private:
  std::string service_;
  Runtime* runtime_;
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
