/*
 * Adapts the classification model interface to the assistant hooks object. Each method forwards to
 * the hooks' summarizer slot, host, call host or agent-core calls and keeps no state beyond the
 * hooks reference.
 */
#include "mail-ai/classify/hooks_model.hpp"

#include "mail-ai/calls/core_calls.hpp"
#include "mail-ai/hooks/mail_ai_hooks.hpp"

namespace vyr::ai {

std::expected<SlotConfig, AiError> HooksClassifyModel::summarizer_slot() { return hooks_.summarizer_slot(); }

bool HooksClassifyModel::host_installed() { return hooks_.host().installed() != nullptr; }

std::vector<std::expected<std::string, std::string>> HooksClassifyModel::message_mailboxes(
    const std::vector<std::string>& ids) {
  auto directory = hooks_.call_host().directory;
  // Without a directory, every id gets the same failure text, so the answer still holds one entry
  // per id in order.
  if (!directory) return {ids.size(), std::unexpected(std::string("mailbox unavailable"))};
  return directory->message_mailboxes(ids);
}

std::expected<CallSetup, AiError> HooksClassifyModel::begin_chunk(const SlotConfig& slot, const std::string& mailbox,
                                                                  const std::optional<Scope>& initiating) {
  // The call is opened on the summarizer slot under the "classify_batch" name for the given
  // mailbox.
  auto call = begin_mailbox_call(hooks_.call_host(), ModelSlot::Summarizer, slot, "classify_batch", mailbox);
  if (!call) return std::unexpected(call.error());
  // The scope is checked only on a call that began; a failed check is returned in place of the
  // setup.
  if (auto checked = check_initiating_scope(*call, initiating); !checked) return std::unexpected(checked.error());
  return call;
}

std::expected<std::string, AiError> HooksClassifyModel::complete(const CallSetup& call, const std::string& instruction,
                                                                 const std::string& data) {
  return run_structured_completion(call, instruction, data, kCompletionBudget);
}

}  // namespace vyr::ai
