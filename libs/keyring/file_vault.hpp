// FileVault: secrets at rest in one JSON file, each value sealed on its own with AES-256-GCM.
//
// Files in the root (folders 0700, files 0600):
//   credentials.lock  empty; flock'ed exclusively for the whole of every operation
//   credentials.enc   {"entries":{"<service>\u001f<account>": "enc:v2:<hex>" | null}} (null = tombstone)
//   machine-id        32 hex digits: 16 random bytes; key = SHA-256(those bytes || 16-byte label)
// A value is "enc:v2:" + hex(nonce 12 || ciphertext || tag 16) with the entry key as associated
// data ("enc:v1:" values, still read, used the service name). The file is replaced by write to a
// temporary file, fsync, rename, fsync of the folder. A key the vault has never seen is asked of the
// legacy store once, under the lock; its answer (value or tombstone) is recorded.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/keyring/credential_store.hpp"

namespace vyr::keyring {

// Entry key -> encrypted value, or none for a tombstone.
using VaultEntries = std::map<std::string, std::optional<std::string>>;

class FileVault final : public CredentialStore {
 public:
  FileVault(std::string root, std::unique_ptr<CredentialStore> legacy)
      : root_(std::move(root)), legacy_(std::move(legacy)) {}

  CredentialResult<void> set(std::string_view service, std::string_view account, std::string_view value) override;
  CredentialResult<std::optional<std::string>> get(std::string_view service, std::string_view account) override;
  CredentialResult<void> remove(std::string_view service, std::string_view account) override;

  const std::string& root() const { return root_; }

 private:
  std::string root_;
  std::unique_ptr<CredentialStore> legacy_;
};

// Building blocks, exposed for tests and tools.
std::string entry_key(std::string_view service, std::string_view account);
std::string hex_encode(std::string_view bytes);
std::optional<std::string> hex_decode(std::string_view text);
CredentialResult<VaultEntries> parse_vault(std::string_view bytes);
std::string serialize_vault(const VaultEntries& entries);
CredentialResult<VaultEntries> read_vault(const std::string& root);
CredentialResult<void> write_file_atomically(const std::string& path, std::string_view bytes);
CredentialResult<std::string> encrypt_credential(const std::string& root, const VaultEntries& entries,
                                                 std::string_view service, std::string_view account,
                                                 std::string_view value);
CredentialResult<std::string> decrypt_credential(const std::string& root, const VaultEntries& entries,
                                                 std::string_view service, std::string_view account,
                                                 std::string_view stored);
// Seals with an explicit key and nonce (the vault's own cipher step).
std::optional<std::string> seal_value(const std::string& key, std::string_view nonce, std::string_view aad,
                                      std::string_view plaintext, std::string_view prefix);
// The AES key for a 16-byte machine identifier.
std::string derive_vault_key(std::string_view machine_id_bytes);

}  // namespace vyr::keyring
