/*
 * Builds the rule list: the hooks' seed rules first, then each stored row that label_rule_from_row
 * accepts, in row order.
 */
#include "app/ai/label_rules.hpp"

#include "libs/mail-core/storage/labels.hpp"
#include "mail-ai/hooks/assistant_hooks.hpp"

namespace vyr {

std::vector<ai::LabelRule> load_label_rules(store::Connection& conn, AssistantHooks& hooks) {
  std::vector<ai::LabelRule> rules = hooks.seed_rules();
  auto rows = store::load_label_rules(conn);
  // A failed table read returns the seed rules alone.
  if (!rows) return rules;
  for (auto& row : *rows) {
    if (auto rule = ai::label_rule_from_row(std::move(row))) rules.push_back(std::move(*rule));
  }
  return rules;
}

}  // namespace vyr
