// Building the assistant hooks at start-up: the vault and the mailbox directory adapted to the
// assistant layer's interfaces, the hooks object with the stored account session, and the host
// installation with its core probe.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "app/mailbox_directory.hpp"
#include "app/secrets/secret_store.hpp"
#include "mail-ai/hooks/mail_ai_hooks.hpp"

namespace vyr {

// The vault's synchronous access as the assistant layer's SecretAccess.
class VaultSecretAccess final : public ai::SecretAccess {
 public:
  explicit VaultSecretAccess(CredentialAccess access) : access_(std::move(access)) {}
  std::expected<std::optional<std::string>, std::string> get(std::string_view name) const override {
    return access_.get(name);
  }
  std::expected<void, std::string> set(std::string_view name, std::string_view value) const override {
    return access_.set(name, value);
  }
  std::expected<void, std::string> remove(std::string_view name) const override { return access_.remove(name); }

 private:
  CredentialAccess access_;
};

// The application's mailbox directory as the assistant layer's.
class AssistantMailboxes final : public ai::MailboxDirectory {
 public:
  explicit AssistantMailboxes(std::shared_ptr<const vyr::MailboxDirectory> inner) : inner_(std::move(inner)) {}
  std::expected<std::vector<std::string>, std::string> eligible_mailboxes() const override {
    return inner_->eligible_mailboxes();
  }
  std::expected<std::optional<ai::AiConfig>, std::string> require_consent(const std::string& id) const override {
    return inner_->require_consent(id);
  }
  std::expected<bool, std::string> gmail_probe_clear() const override { return inner_->gmail_probe_clear(); }
  std::expected<bool, std::string> gmail_probe_hit() const override { return inner_->gmail_probe_hit(); }
  std::expected<std::string, std::string> message_mailbox(const std::string& message_id) const override {
    return inner_->message_mailbox(message_id);
  }
  std::vector<std::expected<std::string, std::string>> message_mailboxes(const std::vector<std::string>& ids) const override {
    return inner_->message_mailboxes(ids);
  }

 private:
  std::shared_ptr<const vyr::MailboxDirectory> inner_;
};

struct AssistantSetup {
  std::string account_origin;                      // settled origin
  std::shared_ptr<const ai::SecretAccess> credentials;
  std::filesystem::path data_dir;
  std::string store_path;                          // vyr-mail.db, for the mailbox directory
  corehost::SpawnOptions spawn;                    // the process's own core unless a test sets it
};

// Builds the hooks (session slot filled from the stored session) and installs the host. A host
// that cannot be installed leaves the hooks marked unavailable and is reported on standard error
// ("[mail-ai][install] " and the error); the application runs on.
std::shared_ptr<ai::MailAiHooks> build_assistant_hooks(const AssistantSetup& setup);

}  // namespace vyr
