// Outside text met by the classification: a model's reply for a chunk (read against the chunk's
// ids), a user's subject pattern matched against a subject, and an activity summary line through
// the privacy filter. Nothing may crash, and text the filter leaves alone stays alone on a second pass.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mail-ai/classify/classify_messages.hpp"
#include "mail-ai/classify/label_rules.hpp"
#include "mail-ai/privacy/redaction.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<vyr::ai::ClassifyItem> items(3);
  items[0].id = "m1";
  items[1].id = "m2";
  items[2].id = text.substr(0, 8);
  std::vector<const vyr::ai::ClassifyItem*> chunk = {&items[0], &items[1], &items[2]};
  (void)vyr::ai::read_classification_reply(text, chunk);

  const std::size_t cut = size / 2;
  std::vector<vyr::ai::LabelRule> rules = {
      {"r-1", "", vyr::ai::RuleKind::SubjectRegex, text.substr(0, cut), vyr::ai::MailClass::Promotion, false, 0},
      {"r-2", "", vyr::ai::RuleKind::FromDomain, text.substr(0, cut), vyr::ai::MailClass::Newsletter, false, 0},
      {"r-3", "", vyr::ai::RuleKind::SubjectRegex, "(?i)" + text.substr(cut), vyr::ai::MailClass::Important, false, 0}};
  auto compiled = vyr::ai::compile_label_rules(rules);
  (void)vyr::ai::apply_label_rules(compiled, "m", text.substr(cut), text.substr(cut));

  std::string redacted = vyr::ai::redact_sensitive_text(text);
  (void)vyr::ai::mask_email(text);
  if (redacted == text && vyr::ai::redact_sensitive_text(redacted) != redacted) __builtin_trap();
  return 0;
}
