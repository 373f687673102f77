// KeychainStore: the legacy secret source, items of the desktop Secret Service (libsecret) whose
// attributes "service" and "account" hold the two names of the store operation (the form that
// `secret-tool store service S account A` writes).
//
// `get` never prompts and never fails for want of a service: without a session bus, without a
// Secret Service on it, or when it does not answer within a short time-out, the answer is "nothing".
// Item that is locked (it would need the user to unlock it): "读取钥匙串 失败：SecItem 状态码 -25308";
// item data that are not UTF-8: "钥匙串条目不是合法 UTF-8".
#pragma once

#include <chrono>

#include "libs/keyring/credential_store.hpp"

namespace vyr::keyring {

class KeychainStore final : public CredentialStore {
 public:
  explicit KeychainStore(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) : timeout_(timeout) {}

  CredentialResult<void> set(std::string_view service, std::string_view account, std::string_view value) override;
  CredentialResult<std::optional<std::string>> get(std::string_view service, std::string_view account) override;
  CredentialResult<void> remove(std::string_view service, std::string_view account) override;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace vyr::keyring
