// The credential library: an encrypted file vault (file_vault.hpp) that lazily takes over secrets
// from the legacy desktop secret service (legacy_secret_store.hpp).
//
//   auto store = open_credential_store();          // reads HOME; touches no file
//   (*store)->set("com.brovane.mail", "acct-1", "secret");
//   auto v = (*store)->get("com.brovane.mail", "acct-1");   // optional<string>: none = no such secret
//   (*store)->remove("com.brovane.mail", "acct-1");          // leaves a tombstone
//
// Every operation is complete in itself (lock, read, change, write, unlock); nothing is cached.
// Errors carry fixed texts (see file_vault.hpp) or the text of the failing system call; never a
// secret.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vyr::keyring {

struct CredentialError {
  std::string message;
  bool operator==(const CredentialError&) const = default;
};

template <class T>
using CredentialResult = std::expected<T, CredentialError>;

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual CredentialResult<void> set(std::string_view service, std::string_view account, std::string_view value) = 0;
  virtual CredentialResult<std::optional<std::string>> get(std::string_view service, std::string_view account) = 0;
  // Marks the secret as absent (the operation the original names `delete`).
  virtual CredentialResult<void> remove(std::string_view service, std::string_view account) = 0;
};

// A FileVault rooted at $HOME/.local/share/vyr/credentials with the desktop secret service as its
// legacy source. Fails with "HOME unavailable" or "credential root must be absolute".
CredentialResult<std::unique_ptr<CredentialStore>> open_credential_store();

// The vault root for a HOME value (raw bytes), or the failure above.
CredentialResult<std::string> credential_root_for_home(const char* home);

}  // namespace vyr::keyring
