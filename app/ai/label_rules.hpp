// The label rules in force: the assistant's built-in rules first, then the rules the user
// confirmed (stored in label_rules, oldest first). Shared by classification, the rule commands
// and the new-mail notifications.
#pragma once

#include <vector>

#include "libs/mail-core/storage/db.hpp"
#include "mail-ai/classify/label_types.hpp"

namespace vyr {

class AssistantHooks;

// Never fails: a table that cannot be read gives the built-in rules alone, and a stored row whose
// kind or class is unknown is left out (and left in the table). The caller holds the store mutex.
std::vector<ai::LabelRule> load_label_rules(store::Connection& conn, AssistantHooks& hooks);

}  // namespace vyr
