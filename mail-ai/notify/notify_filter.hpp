// The notification filter: for each newly arrived message, whether it deserves a desktop
// notification under the user's strictness, with a short reason. No model, no store: pure
// functions over the candidates (callable from any thread, including the sync routine).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-ai/hooks/mail_class.hpp"
#include "libs/common/json.hpp"
#include "libs/mail-core/storage/labels.hpp"
#include "mail-ai/hooks/settings_types.hpp"

namespace vyr::ai {


// One message to judge.
struct NotifyCandidate {
  std::string message_id;
  std::string from_addr;
  std::string subject;
  std::string preview;
  std::optional<MailClass> mail_class;  // none: the message has no label
  bool is_contact = false;              // the sender is a known correspondent
};

// The decision for one candidate.
struct NotifyVerdict {
  bool notify = false;
  std::string reason;
  bool operator==(const NotifyVerdict&) const = default;
  json::Ordered to_json() const;  // {"notify", "reason"}
};

// The decision table; the first matching line wins.
NotifyVerdict notify_decision(const NotifyCandidate& candidate, NotifyStrictness strictness);
std::vector<NotifyVerdict> notify_decisions(const std::vector<NotifyCandidate>& candidates, NotifyStrictness strictness);

// A candidate from the command's record ({"messageId", "fromAddr", "subject", "preview", "class"?,
// "isContact"}), already checked by the dispatcher; missing members read as empty.
NotifyCandidate notify_candidate_from_json(const json::Value& value);

// What the label rules say of unlabelled messages: given the rules (built-in first, then stored)
// and the candidates, the class of the first rule that matches each candidate (none when no rule
// matches or the candidate needs none). Rules that do not compile are left out silently.
using LabelRuleClassifier = std::function<std::vector<std::optional<MailClass>>(
    const std::vector<store::LabelRuleRow>& rules, const std::vector<NotifyCandidate>& candidates)>;

// The new-mail step: unlabelled candidates take the class the rules give them (for this decision
// only; nothing is stored), labelled ones keep theirs, then the decision table. Without a
// classifier the candidates are judged as they are.
std::vector<NotifyVerdict> notify_new_mail_decisions(std::vector<NotifyCandidate> candidates,
                                                     const std::vector<store::LabelRuleRow>& rules,
                                                     NotifyStrictness strictness,
                                                     const LabelRuleClassifier& classifier);

}  // namespace vyr::ai
