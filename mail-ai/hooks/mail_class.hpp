// The four classes the assistant sorts mail into, with their stored names.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vyr::ai {

enum class MailClass : std::uint8_t { Important = 0, Notification = 1, Newsletter = 2, Promotion = 3 };

// "important", "notification", "newsletter", "promotion".
std::string_view mail_class_name(MailClass value);
// Exactly one of those names (case-sensitive); none otherwise.
std::optional<MailClass> mail_class_from_name(std::string_view name);

}  // namespace vyr::ai
