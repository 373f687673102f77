/*
 * Maps the rule-kind and label-source enums to and from their JSON and stored names. It converts
 * rules, outcomes, suggestions and correction results to JSON, reads suggestions from JSON, and
 * converts rules to and from store rows. The name tables are indexed by the enum's numeric value,
 * so their order must follow the enum declarations. The parsers return the enum whose index holds
 * the matching name.
 */
#include "mail-ai/classify/label_types.hpp"

namespace vyr::ai {
namespace {

// Index i names RuleKind(i), following the values 0, 1 and 2; the stored table keeps the same
// order.
constexpr std::string_view kKindNames[] = {"fromAddr", "fromDomain", "subjectRegex"};
constexpr std::string_view kKindStored[] = {"from_addr", "from_domain", "subject_regex"};
// Ordered by LabelSource value: Rule 0, Llm 1, User 2, Fallback 3.
constexpr std::string_view kSourceNames[] = {"rule", "llm", "user", "fallback"};

}  // namespace

std::string_view rule_kind_name(RuleKind k) { return kKindNames[std::size_t(k)]; }
std::string_view rule_kind_stored_name(RuleKind k) { return kKindStored[std::size_t(k)]; }

std::optional<RuleKind> parse_rule_kind(std::string_view name) {
  // The name must match exactly, including case, so "FromAddr" or "from_addr" gives nothing here.
  for (std::size_t i = 0; i < 3; ++i)
    if (kKindNames[i] == name) return RuleKind(i);
  return std::nullopt;
}

std::optional<RuleKind> parse_stored_rule_kind(std::string_view name) {
  for (std::size_t i = 0; i < 3; ++i)
    if (kKindStored[i] == name) return RuleKind(i);
  return std::nullopt;
}

std::string_view label_source_name(LabelSource s) { return kSourceNames[std::size_t(s)]; }

json::Ordered LabelRule::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["id"] = id;
  o["accountId"] = account_id;
  o["kind"] = rule_kind_name(kind);
  o["value"] = value;
  o["class"] = mail_class_name(mail_class);
  o["builtin"] = builtin;
  o["hits"] = hits;
  return o;
}

json::Ordered ClassifyOutcome::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["messageId"] = message_id;
  o["class"] = mail_class_name(mail_class);
  o["source"] = label_source_name(source);
  o["ruleId"] = rule_id;
  o["reason"] = reason;
  return o;
}

json::Ordered RuleSuggestion::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["kind"] = rule_kind_name(kind);
  o["value"] = value;
  o["class"] = mail_class_name(mail_class);
  o["count"] = count;
  o["sampleMessageIds"] = sample_message_ids;
  return o;
}

std::optional<RuleSuggestion> RuleSuggestion::from_json(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto kind = text("kind");
  auto cls = text("class");
  auto value = text("value");
  auto count = v.find("count");
  auto samples = v.find("sampleMessageIds");
  // Each key must be present with the right JSON type; count must be an unsigned integer, so a
  // negative or fractional count rejects the object.
  if (!kind || !cls || !value || count == v.end() || !count->is_number_unsigned() || samples == v.end() ||
      !samples->is_array())
    return std::nullopt;
  RuleSuggestion s;
  auto k = parse_rule_kind(*kind);
  auto c = mail_class_from_name(*cls);
  // Counts above UINT32_MAX are refused rather than truncated: 4294967296 gives nothing. An
  // unknown kind or class name is also refused.
  if (!k || !c || count->get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
  s.kind = *k;
  s.mail_class = *c;
  s.value = std::move(*value);
  s.count = std::uint32_t(count->get<std::uint64_t>());
  for (const auto& id : *samples) {
    // One non-string entry rejects the whole suggestion, not only that id.
    if (!id.is_string()) return std::nullopt;
    s.sample_message_ids.push_back(id.get<std::string>());
  }
  return s;
}

json::Ordered CorrectionResult::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["outcome"] = outcome.to_json();
  // An absent suggestion is written as JSON null, so the key is always present.
  o["suggestion"] = suggestion ? suggestion->to_json() : json::Ordered(nullptr);
  return o;
}

// The row is taken by value so its strings can be moved into the rule.
std::optional<LabelRule> label_rule_from_row(store::LabelRuleRow row) {
  auto kind = parse_stored_rule_kind(row.match_kind);
  auto cls = mail_class_from_name(row.label);
  // A row whose stored kind or label fails to parse yields no rule.
  if (!kind || !cls) return std::nullopt;
  return LabelRule{std::move(row.id), std::move(row.account_id), *kind, std::move(row.match_value), *cls, row.builtin,
                   row.hits};
}

store::LabelRuleRow label_rule_row(const LabelRule& rule) {
  // The kind is written in its snake_case stored form and the class by its class name.
  return store::LabelRuleRow{rule.id,
                             rule.account_id,
                             std::string(rule_kind_stored_name(rule.kind)),
                             rule.value,
                             std::string(mail_class_name(rule.mail_class)),
                             rule.builtin,
                             rule.hits,
                             0};
}

}  // namespace vyr::ai
