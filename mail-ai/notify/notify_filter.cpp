/*
 * Decides for each new message whether it gets a notification, walking a fixed table. Strictness
 * all always notifies, and contacts-only follows the contact flag. Smart mode stops at a known
 * class other than Important, then tries action words, question marks and question markers in the
 * subject and preview, then the contact flag. The new-mail path first fills missing classes from
 * the label rules when a classifier is given, and commands build candidates from loosely typed
 * JSON.
 */
#include "mail-ai/notify/notify_filter.hpp"

#include <array>

#include "libs/mail-core/text/unicode_text.hpp"

namespace vyr::ai {
namespace {

// Searched in this order: the first one found is named in the reason.
constexpr std::array<std::string_view, 30> kActionWords = {
    "请确认", "请审批", "请回复", "请查看", "请尽快", "需要你", "待你", "已到期", "截止", "报价",
    "合同", "发票", "付款", "对账", "验收", "面试", "会议", "开会", "action required", "please confirm",
    "please review", "please approve", "response needed", "due date", "invoice", "overdue", "deadline", "sign",
    "approve", "urgent"};

// Plain substrings of the lower-cased text: "how" also matches inside "show".
constexpr std::array<std::string_view, 18> kQuestionMarkers = {
    "吗", "呢", "是否", "能否", "可否", "什么时候", "为什么", "如何", "多少", "哪", "?", "when", "why", "how",
    "what", "which", "where", "who"};

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace

json::Ordered NotifyVerdict::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["notify"] = notify;
  o["reason"] = reason;
  return o;
}

NotifyVerdict notify_decision(const NotifyCandidate& c, NotifyStrictness strictness) {
  switch (strictness) {
    case NotifyStrictness::All: return {true, "strictness=all"};
    case NotifyStrictness::ContactsOnly:
      return c.is_contact ? NotifyVerdict{true, "contacts-only + 联系人"} : NotifyVerdict{false, "contacts-only + 非联系人"};
    case NotifyStrictness::Smart: break;
  }
  // A message with no class goes on to the text checks; only a known class other than Important
  // ends here, naming that class in the reason.
  if (c.mail_class && *c.mail_class != MailClass::Important)
    return {false, "smart: 非重要（" + std::string(mail_class_name(*c.mail_class)) + "）"};
  std::string text;
  text.reserve(c.subject.size() + 1 + c.preview.size());
  // The single space keeps a word from matching across the end of the subject and the start of the
  // preview.
  text.append(c.subject).append(" ").append(c.preview);
  // Words and markers are matched in the lower-cased text, so English ones match in any case.
  const std::string lower = mailtext::to_lower_full(text);
  for (auto word : kActionWords)
    if (contains(lower, word)) return {true, "smart: 行动词「" + std::string(word) + "」"};
  // Question marks are looked for in the original text, both the ASCII and the full-width form.
  if (contains(text, "?") || contains(text, "？")) return {true, "smart: 疑问句"};
  for (auto marker : kQuestionMarkers)
    if (contains(lower, marker)) return {true, "smart: 疑问句"};
  // In smart mode the contact flag counts only after every text signal has failed.
  if (c.is_contact) return {true, "smart: 来自联系人"};
  return {false, "smart: 重要但无行动信号"};
}

std::vector<NotifyVerdict> notify_decisions(const std::vector<NotifyCandidate>& candidates, NotifyStrictness strictness) {
  std::vector<NotifyVerdict> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) out.push_back(notify_decision(c, strictness));
  return out;
}

NotifyCandidate notify_candidate_from_json(const json::Value& v) {
  NotifyCandidate c;
  // A non-object gives a candidate with empty texts, no class and not a contact.
  if (!v.is_object()) return c;
  auto text = [&](const char* key) {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  c.message_id = text("messageId");
  c.from_addr = text("fromAddr");
  c.subject = text("subject");
  c.preview = text("preview");
  // A missing or non-string class leaves the candidate unlabelled; a string goes through
  // mail_class_from_name.
  if (auto it = v.find("class"); it != v.end() && it->is_string()) c.mail_class = mail_class_from_name(it->get<std::string>());
  if (auto it = v.find("isContact"); it != v.end() && it->is_boolean()) c.is_contact = it->get<bool>();
  return c;
}

std::vector<NotifyVerdict> notify_new_mail_decisions(std::vector<NotifyCandidate> candidates,
                                                     const std::vector<store::LabelRuleRow>& rules,
                                                     NotifyStrictness strictness,
                                                     const LabelRuleClassifier& classifier) {
  bool any_unlabelled = false;
  for (const auto& c : candidates) any_unlabelled = any_unlabelled || !c.mail_class;
  // The classifier runs only when it exists, at least one candidate lacks a class and there is at
  // least one rule.
  if (classifier && any_unlabelled && !rules.empty()) {
    auto classes = classifier(rules, candidates);
    // Candidates arrive by value, so filling them leaves the caller's copies alone; only
    // unlabelled ones take an answer, and a shorter answer list leaves the remaining candidates as
    // they were.
    for (std::size_t i = 0; i < candidates.size() && i < classes.size(); ++i)
      if (!candidates[i].mail_class) candidates[i].mail_class = classes[i];
  }
  return notify_decisions(candidates, strictness);
}

}  // namespace vyr::ai
