// Commitments in one conversation with one contact: the thread's messages become one prompt for
// the summarizer model, whose JSON answer is read into well-formed commitments of high confidence.
// Each commitment names the message it was made in (asked of the model and checked against the
// thread; the newest message used in the prompt when the model names none or another).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/mail-core/error/app_error.hpp"
#include "libs/mail-core/storage/commitments.hpp"
#include "mail-ai/execution/scope.hpp"

namespace vyr::ai {

class MailAiHooks;

struct ThreadMessage {
  std::string id;
  std::string date;  // RFC 3339 with its offset; empty when the message has none
  std::string body;  // at most 1000 characters
  bool from_me = false;
  bool operator==(const ThreadMessage&) const = default;
};

inline constexpr std::size_t kThreadPromptMessages = 10;
inline constexpr std::size_t kThreadBodyChars = 1000;
inline constexpr std::uint8_t kMinCommitmentConfidence = 80;

inline constexpr std::string_view kCommitmentInstruction = "你是承诺抽取器，只输出 JSON。";

// The wrapped prompt over the first ten messages ("<content>\n...\n</content>").
std::string commitment_prompt(const std::string& contact, const std::vector<ThreadMessage>& messages);

// The commitments of a model reply: an unreadable reply gives none. `messages` are those the
// prompt was built from (their count may exceed ten; only the first ten were shown).
std::vector<store::Commitment> read_commitment_reply(std::string_view reply, const std::string& contact,
                                                     const std::vector<ThreadMessage>& messages);

// The whole extraction through the summarizer slot; `initiating` (when given) must still be the
// scope of the thread's mailbox.
std::expected<std::vector<store::Commitment>, AiError> extract_commitments_from_thread(
    MailAiHooks& hooks, const std::string& contact, const std::vector<ThreadMessage>& messages,
    const std::optional<Scope>& initiating);

}  // namespace vyr::ai
