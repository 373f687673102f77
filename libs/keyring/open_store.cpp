/*
 * Builds the credential store: the root folder is derived from HOME, and a FileVault is given that
 * root together with a KeychainStore that keeps its default time-out.
 */
#include <cstdlib>

#include "libs/keyring/file_vault.hpp"
#include "libs/keyring/legacy_secret_store.hpp"

namespace vyr::keyring {

CredentialResult<std::string> credential_root_for_home(const char* home) {
  if (!home) return std::unexpected(CredentialError{"HOME unavailable"});
  // The Linux counterpart of the user's Application Support folder.
  std::string base(home);
  // Both "/home/u" and "/home/u/" become "/home/u/.local/share", which then yields
  // "/home/u/.local/share/vyr/credentials".
  if (!base.empty() && base.back() != '/') base.push_back('/');
  base += ".local/share";
  // A relative HOME such as "home/u" is refused here, and so is an empty HOME, which leaves only
  // ".local/share".
  if (base.empty() || base.front() != '/') return std::unexpected(CredentialError{"credential root must be absolute"});
  return base + "/vyr/credentials";
}

CredentialResult<std::unique_ptr<CredentialStore>> open_credential_store() {
  auto root = credential_root_for_home(std::getenv("HOME"));
  if (!root) return std::unexpected(root.error());
  return std::unique_ptr<CredentialStore>(std::make_unique<FileVault>(std::move(*root), std::make_unique<KeychainStore>()));
}

}  // namespace vyr::keyring
