/*
 * Builds a sender-rule suggestion from the user's label corrections and turns a confirmed
 * suggestion into a rule with a deterministic id. classify_correction and suggestions_for_senders
 * both go through suggest_rule_from_corrections. That function compares senders by bare address
 * and needs two distinct corrected message ids. rule_from_suggestion checks the suggestion again
 * and names the rule with confirmed_rule_id, so confirming the same kind and value twice gives the
 * same id.
 */
#include "mail-ai/classify/suggestions.hpp"

#include <algorithm>
#include <cstdio>

#include "libs/common/utf8.hpp"
#include "mail-ai/classify/label_rules.hpp"

namespace vyr::ai {

std::optional<RuleSuggestion> suggest_rule_from_corrections(const std::string& from_addr,
                                                            const std::vector<LabelCorrection>& corrections) {
  const std::string sender = bare_address(from_addr);
  // A sender that normalises to empty text gives no suggestion.
  if (sender.empty()) return std::nullopt;
  std::vector<const LabelCorrection*> kept;
  std::vector<std::string> ids;
  for (const auto& c : corrections) {
    if (bare_address(c.from_addr) != sender) continue;
    kept.push_back(&c);
    // A repeated message id still counts toward the class tally in kept, but only once toward ids
    // and the count.
    if (std::find(ids.begin(), ids.end(), c.message_id) == ids.end()) ids.push_back(c.message_id);
  }
  if (ids.size() < 2) return std::nullopt;
  // The class with most entries wins; on a tie the one met first.
  std::size_t counts[4] = {};
  for (const auto* c : kept) ++counts[std::size_t(c->mail_class)];
  // Example: classes Newsletter, Promotion, Promotion, Newsletter give 2 each; Newsletter, met
  // first, stays because a later class must exceed it, not equal it.
  MailClass winner = kept.front()->mail_class;
  for (const auto* c : kept)
    if (counts[std::size_t(c->mail_class)] > counts[std::size_t(winner)]) winner = c->mail_class;
  RuleSuggestion s;
  s.kind = RuleKind::FromAddr;
  s.value = sender;
  s.mail_class = winner;
  s.count = std::uint32_t(std::min<std::size_t>(ids.size(), UINT32_MAX));
  // Up to three sample ids, in the order first seen.
  s.sample_message_ids.assign(ids.begin(), ids.begin() + std::min<std::size_t>(3, ids.size()));
  return s;
}

CorrectionResult classify_correction(const LabelCorrection& correction, std::vector<LabelCorrection> corrections) {
  // Any earlier correction of the same message is removed first, so that message counts once and
  // with its new class.
  std::erase_if(corrections, [&](const LabelCorrection& c) { return c.message_id == correction.message_id; });
  corrections.push_back(correction);
  CorrectionResult out;
  out.outcome = ClassifyOutcome{correction.message_id, "", "", correction.mail_class, LabelSource::User};
  out.suggestion = suggest_rule_from_corrections(correction.from_addr, corrections);
  return out;
}

std::vector<RuleSuggestion> suggestions_for_senders(const std::vector<SenderCorrections>& senders) {
  std::vector<RuleSuggestion> out;
  for (const auto& s : senders)
    if (auto r = suggest_rule_from_corrections(s.from_addr, s.corrections)) out.push_back(std::move(*r));
  return out;
}

std::string confirmed_rule_id(RuleKind kind, const std::string& account_id, const std::string& value) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto feed = [&](std::string_view bytes) {
    for (unsigned char c : bytes) {
      h ^= c;
      h *= 0x100000001b3ull;
    }
  };
  feed(rule_kind_stored_name(kind));
  // The NUL separators keep ("ab", "c") and ("a", "bc") from hashing alike.
  feed(std::string_view("\0", 1));
  feed(account_id);
  feed(std::string_view("\0", 1));
  feed(value);
  char hex[17];
  // %016llx zero-pads to 16 lower-case digits; the 17-byte buffer leaves room for the terminator.
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return "r-" + std::string(hex);
}

std::expected<LabelRule, AiError> rule_from_suggestion(const RuleSuggestion& s) {
  if (utf8::trim(s.value).empty()) return std::unexpected(AiError{"INVALID_ARGUMENT", "规则匹配值不能为空"});
  // The count is checked again because a suggestion can arrive from the page's JSON.
  if (s.count < 2)
    return std::unexpected(AiError{"INVALID_ARGUMENT", "纠正次数不足，无法生成规则（这是人确认动作的入口）"});
  LabelRule r;
  // Confirmed rules get an empty account, so their id depends only on kind and value.
  r.id = confirmed_rule_id(s.kind, "", s.value);
  r.value = s.value;
  r.kind = s.kind;
  r.mail_class = s.mail_class;
  return r;
}

}  // namespace vyr::ai
