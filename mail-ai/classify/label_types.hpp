// The records of message classification: the four classes, label rules and their kinds, the
// messages handed over for classification, the decided outcomes, user corrections and the rule
// suggestions made from them, with the JSON forms the page sees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/common/json.hpp"
#include "libs/mail-core/storage/labels.hpp"
#include "mail-ai/hooks/mail_class.hpp"

namespace vyr::ai {

inline constexpr MailClass kMailClasses[] = {MailClass::Important, MailClass::Notification, MailClass::Newsletter,
                                             MailClass::Promotion};

enum class RuleKind : std::uint8_t { FromAddr = 0, FromDomain = 1, SubjectRegex = 2 };
std::string_view rule_kind_name(RuleKind k);         // "fromAddr", "fromDomain", "subjectRegex"
std::string_view rule_kind_stored_name(RuleKind k);  // "from_addr", "from_domain", "subject_regex"
std::optional<RuleKind> parse_rule_kind(std::string_view json_name);
std::optional<RuleKind> parse_stored_rule_kind(std::string_view stored_name);

enum class LabelSource : std::uint8_t { Rule = 0, Llm = 1, User = 2, Fallback = 3 };
std::string_view label_source_name(LabelSource s);  // "rule", "llm", "user", "fallback"

struct LabelRule {
  std::string id;          // "seed-..." for built-in rules, "r-" + 16 hex digits for confirmed ones
  std::string account_id;  // empty: every account
  RuleKind kind = RuleKind::FromAddr;
  std::string value;
  MailClass mail_class = MailClass::Important;
  bool builtin = false;
  std::uint32_t hits = 0;
  // {"id","accountId","kind","value","class","builtin","hits"}
  json::Ordered to_json() const;
  friend bool operator==(const LabelRule&, const LabelRule&) = default;
};

// A stored rule row as a rule; none when its kind or class is unknown (the row stays in the table).
std::optional<LabelRule> label_rule_from_row(store::LabelRuleRow row);
// The row form of a rule (created_at 0 for the built-in ones, which are never stored).
store::LabelRuleRow label_rule_row(const LabelRule& rule);

// One message to classify: id, from_addr, from_name, subject, preview, has_attachments of an
// unlabelled message, as the store lists them.
using ClassifyItem = store::UnlabelledMessage;

struct ClassifyOutcome {
  std::string message_id;
  std::string rule_id;  // the deciding rule for source rule, else empty
  std::string reason;
  MailClass mail_class = MailClass::Important;
  LabelSource source = LabelSource::Rule;
  // {"messageId","class","source","ruleId","reason"}
  json::Ordered to_json() const;
  friend bool operator==(const ClassifyOutcome&, const ClassifyOutcome&) = default;
};

struct LabelCorrection {
  std::string message_id;
  std::string from_addr;
  MailClass mail_class = MailClass::Important;
  friend bool operator==(const LabelCorrection&, const LabelCorrection&) = default;
};

struct RuleSuggestion {
  RuleKind kind = RuleKind::FromAddr;
  std::string value;
  MailClass mail_class = MailClass::Important;
  std::uint32_t count = 0;
  std::vector<std::string> sample_message_ids;
  // {"kind","value","class","count","sampleMessageIds"}
  json::Ordered to_json() const;
  // From the page's object (already checked for its keys and types); nothing when a name is unknown.
  static std::optional<RuleSuggestion> from_json(const json::Value& v);
  friend bool operator==(const RuleSuggestion&, const RuleSuggestion&) = default;
};

// The corrections of one sender, as the rule suggestions read them.
struct SenderCorrections {
  std::string from_addr;
  std::vector<LabelCorrection> corrections;
};

struct CorrectionResult {
  ClassifyOutcome outcome;
  std::optional<RuleSuggestion> suggestion;
  json::Ordered to_json() const;  // {"outcome", "suggestion" (or null)}
};

}  // namespace vyr::ai
