// The model's phishing review of one message: the summarizer is asked for a small JSON verdict
// bound to the mailbox that holds the message. A reply that cannot be read is reported as
// "unavailable", a verdict of its own, never as a clean message.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libs/common/json.hpp"
#include "libs/mail-core/error/app_error.hpp"

namespace vyr::ai {

class MailAiHooks;

enum class PhishVerdict : std::uint8_t { Phishing, Clean, Unavailable };
std::string_view phish_verdict_name(PhishVerdict verdict);

struct PhishReview {
  PhishVerdict verdict = PhishVerdict::Unavailable;
  std::string reason;  // at most 120 characters; empty when unavailable
  bool is_phishing() const { return verdict == PhishVerdict::Phishing; }
  bool operator==(const PhishReview&) const = default;
  // {"isPhishing": bool (null when unavailable), "reason", "verdict"}
  json::Ordered to_json() const;
};

inline constexpr std::string_view kPhishInstruction =
    "Review the mail for phishing indicators. Reply ONLY with JSON {isPhishing,reason}.";
inline constexpr std::size_t kPhishReasonChars = 120;

// The reply text read from its first "{" to its last "}" as {isPhishing?: bool, reason?: string}
// (duplicate keys refused, unknown keys ignored). Unreadable: verdict Unavailable.
PhishReview read_phish_reply(std::string_view reply);

// "<subject>...</subject>\n<body>...</body>", both whole.
std::string phish_review_data(std::string_view subject, std::string_view body);

// One entry of the assistant's activity log: kind, operation, amount, message.
using ActivityRecorder =
    std::function<void(std::uint32_t kind, std::string_view operation, std::uint64_t amount, std::string message)>;

// The whole review through the hooks' summarizer slot, host and mailbox directory. Failures before
// the reply (slot, host, scope, call) are returned and record nothing.
std::expected<PhishReview, AiError> run_phish_review(MailAiHooks& hooks, const ActivityRecorder& record,
                                                     const std::string& message_id, const std::string& subject,
                                                     const std::string& body);

}  // namespace vyr::ai
