// Where transport workers get the signed-in account's token for managed model requests, and renew
// it once the service refused it. Workers never see the refresh token.
//
// Renewals are serialised by the account refresh lock (shared with sign-in, sign-out and the other
// users of the account tokens); a worker refused with a token another worker already replaced gets
// the new token without a second refresh. A rotated pair is saved to the vault and installed in
// the session slot whenever the slot still holds the session it was refreshed from, even when the
// execution was cancelled meanwhile: the old refresh token is spent either way.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "mail-ai/account/account.hpp"
#include "mail-ai/execution/execution.hpp"

namespace vyr::corehost {

class ManagedCredentials {
 public:
  ManagedCredentials(std::shared_ptr<ai::SessionSlot> session, std::shared_ptr<const ai::AccountContext> account,
                     std::shared_ptr<std::mutex> refresh_lock, std::shared_ptr<ai::Execution> execution)
      : session_(std::move(session)),
        account_(std::move(account)),
        refresh_lock_(std::move(refresh_lock)),
        execution_(std::move(execution)) {}
  virtual ~ManagedCredentials() = default;

  // The current access token, or a failure text (the gate's, "session lock", "login revoked").
  virtual std::expected<std::string, std::string> access_token();
  // A valid token after `stale` was refused, or a failure text.
  virtual std::expected<std::string, std::string> refresh(const std::string& stale);

 private:
  std::shared_ptr<ai::SessionSlot> session_;
  std::shared_ptr<const ai::AccountContext> account_;
  std::shared_ptr<std::mutex> refresh_lock_;
  std::shared_ptr<ai::Execution> execution_;
};

}  // namespace vyr::corehost
