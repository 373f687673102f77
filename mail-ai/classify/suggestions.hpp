// Learning from the user's corrections: the correction outcome, a sender rule suggested once two
// or more distinct messages of one sender were corrected, and the rule a confirmed suggestion
// becomes (a rule is only ever made when the user confirms one).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "libs/mail-core/error/app_error.hpp"
#include "mail-ai/classify/label_types.hpp"

namespace vyr::ai {

std::optional<RuleSuggestion> suggest_rule_from_corrections(const std::string& from_addr,
                                                            const std::vector<LabelCorrection>& corrections);

// The user's outcome for the message and the sender's suggestion over the corrections with this
// one in place of any earlier correction of the same message.
CorrectionResult classify_correction(const LabelCorrection& correction, std::vector<LabelCorrection> corrections);

std::vector<RuleSuggestion> suggestions_for_senders(const std::vector<SenderCorrections>& senders);

// "r-" + 16 lower-case hexadecimal digits of the 64-bit FNV-1a hash of the rule's kind, account and
// value (separated by NUL bytes), so one value under two kinds gives two rules.
std::string confirmed_rule_id(RuleKind kind, const std::string& account_id, const std::string& value);

// The rule a confirmed suggestion becomes; INVALID_ARGUMENT for a blank value or fewer than two
// corrections.
std::expected<LabelRule, AiError> rule_from_suggestion(const RuleSuggestion& suggestion);

}  // namespace vyr::ai
