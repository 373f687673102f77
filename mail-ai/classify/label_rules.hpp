// Label rules: the built-in seed rules, compiling a rule list once for many messages, and the
// first-match rule pass over one message's sender and subject.
//
// Subject patterns run on RE2 (linear time, bounded memory), so a user's pattern can never hang
// the new-mail path; a pattern RE2 refuses is dropped and counted.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mail-ai/classify/label_types.hpp"

namespace re2 {
class RE2;
}

namespace vyr::ai {

// Memory bound of one compiled subject pattern, and of all of them searched together.
inline constexpr std::int64_t kSubjectPatternMaxMem = 1 << 20;
inline constexpr std::int64_t kSubjectPatternSetMaxMem = 16 << 20;

// The 25 built-in rules in their fixed order (builtin true, hits 0).
std::vector<LabelRule> seed_label_rules();

// The bracketed address of a display form ("Ann <A@X.org>" -> "a@x.org"), or the trimmed text,
// fully lower-cased.
std::string bare_address(std::string_view text);

struct CompiledRule {
  LabelRule rule;
  std::shared_ptr<const re2::RE2> pattern;  // subjectRegex rules only
};

// A rule list ready for many messages: the rules in order plus lookups by address and domain, so a
// message costs one lookup per domain label and the patterns before the first hit.
class CompiledRules {
 public:
  const std::vector<CompiledRule>& rules() const { return rules_; }
  std::size_t dropped() const { return dropped_; }
  struct PatternSet;

 private:
  friend CompiledRules compile_label_rules(const std::vector<LabelRule>& rules);
  friend std::optional<ClassifyOutcome> apply_label_rules(const CompiledRules&, std::string_view, std::string_view,
                                                         std::string_view);
  std::vector<CompiledRule> rules_;
  std::size_t dropped_ = 0;
  std::unordered_map<std::string, std::size_t> by_address_;  // bare address -> first rule position
  std::unordered_map<std::string, std::size_t> by_domain_;   // rule domain -> first rule position
  std::vector<std::size_t> patterns_;                        // positions of subjectRegex rules
  // All patterns in one automaton (entry i is patterns_[i]): one pass over a subject answers which
  // of them match. Absent when it could not be built; the patterns are then tried one by one.
  std::shared_ptr<const PatternSet> pattern_set_;
};

// Keeps the rules in order; a subject pattern that does not compile is dropped and counted.
CompiledRules compile_label_rules(const std::vector<LabelRule>& rules);

// The first rule (in list order) that matches decides: fromAddr on the bare sender address,
// fromDomain on the sender's domain or a subdomain of it, subjectRegex anywhere in the subject.
std::optional<ClassifyOutcome> apply_label_rules(const CompiledRules& compiled, std::string_view message_id,
                                                 std::string_view from_addr, std::string_view subject);

}  // namespace vyr::ai
