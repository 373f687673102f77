// The model-backed suggestion work of the assistant hooks: the one-sentence digest of unread mail
// over every authorised mailbox, and the three-section summary of one mail thread read through a
// ScopedMailAccess. Both send their prompt to the summarizer model through the agent core.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "libs/mail-core/error/app_error.hpp"
#include "mail-ai/calls/call_setup.hpp"
#include "mail-ai/digest/digest_types.hpp"
#include "mail-ai/text/thread_text.hpp"
#include "mail-ai/hooks/settings_types.hpp"

namespace vyr {
class ScopedMailAccess;
}

namespace vyr::ai {

class MailAiHooks;

inline constexpr std::size_t kThreadTextChars = 8000;
inline constexpr std::uint32_t kThreadQueryLimit = 10;
inline constexpr std::size_t kDigestPreviewChars = 120;

// Sender characters plus preview characters (each preview counted up to 120).
std::uint64_t digest_chars(const DigestInput& input);
std::string digest_prompt(const DigestInput& input);
// "mailspace:" + hex SHA-256 of the compact JSON array of the keys (sorted, duplicates dropped).
std::expected<std::string, AiError> mailspace_resource(const std::vector<std::string>& sorted_keys);


struct ThreadPrompt {
  std::string prompt;
  std::uint32_t messages = 0;
};
// Reads the anchor and up to ten messages of its subject through the access and builds the prompt
// (thread text cut to 8000 characters).
std::expected<ThreadPrompt, AiError> build_thread_prompt(ScopedMailAccess& access, const std::string& anchor_id);
std::string thread_summary_prompt(std::uint32_t messages, std::string_view thread_text);

// One completion whose content carries its own instruction (the digest's sentence, the summary's
// three sections): a neutral instruction that asks for the answer only, the glossary block, and
// the prompt as data. An empty answer is AI_LLM.
std::expected<std::string, AiError> complete_prompt_task(const CallSetup& call, const std::string& prompt,
                                                         const std::vector<GlossaryTerm>& glossary);

// Runs `job` on a thread of its own and waits for it; an exception that leaves the job is
// INTERNAL "summary thread panicked", never a process abort.
std::expected<std::string, AiError> run_on_own_thread(std::function<std::expected<std::string, AiError>()> job);

std::expected<DigestResult, AiError> run_daily_digest(MailAiHooks& hooks, const DigestInput& input,
                                                      const std::vector<GlossaryTerm>& glossary);
std::expected<ThreadSummary, AiError> run_thread_summary(MailAiHooks& hooks, const std::string& anchor_id,
                                                         ScopedMailAccess& access,
                                                         const std::vector<GlossaryTerm>& glossary);

}  // namespace vyr::ai
