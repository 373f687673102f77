/*
 * Connects callers to the credential vault in two ways. SecretStore puts each vault operation in a
 * job for the runtime's blocking pool, while CredentialAccess runs the same operations on the
 * caller's thread. Both open the vault on every call and swap the vault's failure texts for their
 * own fixed texts.
 */
#include "app/secrets/secret_store.hpp"

namespace vyr {

MailResult<std::unique_ptr<keyring::CredentialStore>> open_secret_store() {
  auto store = keyring::open_credential_store();
  // The vault's own error is dropped; callers see only kVaultUnavailable.
  if (!store) return std::unexpected(MailError::Storage(std::string(kVaultUnavailable)));
  return std::move(*store);
}

// The operations build their job and hand back run_blocking_job's awaitable without being
// coroutines themselves: g++ 12 mishandles lambdas that move coroutine parameters into captures.
asio::awaitable<MailResult<void>> SecretStore::set(std::string key, std::string value) const {
  return run_blocking_job<void>(
      *runtime_, std::function<MailResult<void>()>([service = service_, key = std::move(key), value = std::move(value)]() -> MailResult<void> {
        auto vault = open_secret_store();
        if (!vault) return std::unexpected(vault.error());
        if (!(*vault)->set(service, key, value)) return std::unexpected(MailError::Storage("credential save failed"));
        return {};
      }));
}

asio::awaitable<MailResult<std::string>> SecretStore::get(std::string key) const {
  return run_blocking_job<std::string>(
      *runtime_, std::function<MailResult<std::string>()>([service = service_, key = std::move(key)]() -> MailResult<std::string> {
        auto vault = open_secret_store();
        if (!vault) return std::unexpected(vault.error());
        auto value = (*vault)->get(service, key);
        // A missing secret and an unreadable vault both send the user to sign in again.
        if (!value || !*value) return std::unexpected(MailError::NeedsReauth());
        return std::move(**value);
      }));
}

asio::awaitable<MailResult<void>> SecretStore::remove(std::string key) const {
  return run_blocking_job<void>(
      *runtime_, std::function<MailResult<void>()>([service = service_, key = std::move(key)]() -> MailResult<void> {
        auto vault = open_secret_store();
        if (!vault) return std::unexpected(vault.error());
        if (!(*vault)->remove(service, key)) return std::unexpected(MailError::Storage("credential removal failed"));
        return {};
      }));
}

std::expected<std::optional<std::string>, std::string> CredentialAccess::get(std::string_view key) const {
  auto vault = keyring::open_credential_store();
  if (!vault) return std::unexpected(std::string("credential unavailable; sign in again"));
  auto value = (*vault)->get(service_, key);
  // Only a read failure is an error here; a missing secret comes back as an empty optional.
  if (!value) return std::unexpected(std::string("credential unavailable; sign in again"));
  return std::move(*value);
}

std::expected<void, std::string> CredentialAccess::set(std::string_view key, std::string_view value) const {
  auto vault = keyring::open_credential_store();
  // A vault that cannot open and a failed write give the same text.
  if (!vault || !(*vault)->set(service_, key, value)) return std::unexpected(std::string("credential save failed"));
  return {};
}

std::expected<void, std::string> CredentialAccess::remove(std::string_view key) const {
  auto vault = keyring::open_credential_store();
  if (!vault || !(*vault)->remove(service_, key)) return std::unexpected(std::string("credential removal failed"));
  return {};
}

}  // namespace vyr
