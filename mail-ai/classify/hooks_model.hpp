// The classification's model side on the assistant hooks object: its summarizer slot, its
// installation and mailbox directory, one mailbox execution and structured completion per chunk
// through the agent core.
#pragma once

#include "mail-ai/classify/classify_messages.hpp"

namespace vyr::ai {

class MailAiHooks;

class HooksClassifyModel final : public ClassifyModel {
 public:
  explicit HooksClassifyModel(MailAiHooks& hooks) : hooks_(hooks) {}
  std::expected<SlotConfig, AiError> summarizer_slot() override;
  bool host_installed() override;
  std::vector<std::expected<std::string, std::string>> message_mailboxes(const std::vector<std::string>& ids) override;
  std::expected<CallSetup, AiError> begin_chunk(const SlotConfig& slot, const std::string& mailbox,
                                                const std::optional<Scope>& initiating) override;
  std::expected<std::string, AiError> complete(const CallSetup& call, const std::string& instruction,
                                               const std::string& data) override;

 private:
  MailAiHooks& hooks_;
};

}  // namespace vyr::ai
