/*
 * Maps each MailClass to its lowercase stored name and back. Lookup is an exact, case-sensitive
 * comparison that returns none for any other text.
 */
#include "mail-ai/hooks/mail_class.hpp"

namespace vyr::ai {

std::string_view mail_class_name(MailClass value) {
  switch (value) {
    case MailClass::Important: return "important";
    case MailClass::Notification: return "notification";
    case MailClass::Newsletter: return "newsletter";
    case MailClass::Promotion: return "promotion";
  }
  // Reached only for a value outside the four enumerators, such as one cast from a stray byte,
  // which is then named "important".
  return "important";
}

std::optional<MailClass> mail_class_from_name(std::string_view name) {
  if (name == "important") return MailClass::Important;
  if (name == "notification") return MailClass::Notification;
  if (name == "newsletter") return MailClass::Newsletter;
  if (name == "promotion") return MailClass::Promotion;
  return std::nullopt;
}

}  // namespace vyr::ai
