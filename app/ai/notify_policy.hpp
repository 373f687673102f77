// The assistant's notification policy for newly synchronised mail: the strictness in force, the
// label rules (built-in first, then the stored ones) and the hooks' new-mail decision.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "app/sync/new_mail.hpp"
#include "mail-ai/hooks/assistant_hooks.hpp"

namespace vyr {

// The built-in label rules; by default the hooks' seed rules.
using BuiltinLabelRules = std::function<std::vector<store::LabelRuleRow>()>;

class HooksNotifyPolicy final : public sync::NotifyPolicy {
 public:
  HooksNotifyPolicy(std::shared_ptr<AssistantHooks> hooks, BuiltinLabelRules builtin = {})
      : hooks_(std::move(hooks)), builtin_(std::move(builtin)) {}

  bool is_available() override;
  asio::awaitable<std::expected<sync::NotifyStrictness, AppError>> notify_strictness() override;
  // A failing hooks call shows every candidate, as without the assistant.
  std::vector<sync::NotifyDecision> decide(const std::vector<sync::PolicyCandidate>& candidates,
                                           const std::vector<sync::LabelRule>& rules,
                                           sync::NotifyStrictness strictness) override;
  MailResult<std::vector<sync::LabelRule>> load_label_rules(store::Connection& conn) override;

 private:
  std::shared_ptr<AssistantHooks> hooks_;
  BuiltinLabelRules builtin_;
};

}  // namespace vyr
