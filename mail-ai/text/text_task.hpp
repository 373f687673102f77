// The text operations on a piece of mail text (three rewrites, a polish and translation), each one
// model completion with the summarizer slot, and the account's translation switch that gates
// translation: read or set at the account service, cached in the credential store for offline
// reads, and guarded during a translation by the translation generation and the execution epoch.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/common/json.hpp"
#include "libs/mail-core/error/app_error.hpp"
#include "mail-ai/account/account.hpp"
#include "mail-ai/calls/call_preparation.hpp"
#include "mail-ai/calls/core_calls.hpp"
#include "mail-ai/hooks/settings_types.hpp"

namespace vyr::ai {

enum class TextOp : std::uint8_t { RewriteFormal = 0, RewriteFriendly = 1, RewriteConcise = 2, Polish = 3, Translate = 4 };
std::optional<TextOp> text_op_from_name(std::string_view name);

struct TextTask {
  std::string text;
  std::vector<GlossaryTerm> glossary;
  std::optional<std::string> target_lang;
  TextOp op = TextOp::RewriteFormal;
};

// The language a task is handled for: its target language trimmed, "en-US" when absent or blank.
std::string text_target_lang(const TextTask& task);

// The answer about the account's translation switch.
struct TranslationAccess {
  bool available = false;  // the setting could be determined (service or cache)
  bool enabled = false;
  bool online = false;     // the service answered just now
  friend bool operator==(const TranslationAccess&, const TranslationAccess&) = default;
  json::Ordered to_json() const;  // {"available", "enabled", "online"}
};

inline constexpr std::size_t kTextMaxChars = 8000;
inline constexpr std::string_view kTranslationChanged = "翻译授权已变更，请重试";

struct TextPrompt {
  std::string instruction;
  std::string data;
};
// The operation's instruction with the output rule, the target language (translation only) and
// the glossary block; the first 8000 characters of the text inside the content block.
TextPrompt build_text_prompt(const TextTask& task);

// One text completion of a prepared call (run_text_completion unless a test replaces it).
using TextCompletion = std::function<std::expected<std::string, AiError>(
    const CallSetup&, const std::string& instruction, const std::string& data, const CompletionBudget&)>;

// The model's answer trimmed; AI_LLM when it is empty. Completion errors pass unchanged.
std::expected<std::string, AiError> complete_text_task(const CallSetup& call, const TextTask& task,
                                                       const TextCompletion& completion);

enum class TranslationMode { Read, SetOff, SetOn };

// What the translation setting uses of the hooks object.
struct TranslationHost {
  std::shared_ptr<SessionSlot> session;
  std::shared_ptr<const AccountContext> account;
  std::shared_ptr<std::mutex> account_lock;
  std::shared_ptr<std::atomic<std::uint64_t>> generation;  // grows when the setting is off or refused
};

// "translation-preference:" + origin + ":" + device id.
std::string translation_cache_key(const AccountContext& account, const AccountSession& session);

// Reads or sets the switch at the account service under the account lock, refreshing the tokens
// once on an unauthorised answer. A read falls back to the cached value when the service cannot be
// reached and reports all flags false for a missing or refused account.
std::expected<TranslationAccess, AiError> fetch_translation_setting(const TranslationHost& host, TranslationMode mode);

// The check a running translation repeats before each provider request: the generation and the
// epoch still hold the values they had when the translation began.
std::function<std::expected<void, std::string>()> translation_guard(std::shared_ptr<std::atomic<std::uint64_t>> generation,
                                                                    std::shared_ptr<ExecutionControl> control,
                                                                    std::uint64_t generation_at_start,
                                                                    std::uint64_t epoch_at_start);

// What a transform uses of the hooks object.
struct TextHost {
  TranslationHost translation;
  std::shared_ptr<ExecutionControl> control;
  std::function<std::expected<SlotConfig, AiError>()> summarizer;
  CallHost call;
  TextCompletion completion;
};

// One text operation; with a mailbox the call runs bound to it. Translation first checks the
// signed-in account and its switch (online only) and then runs under the translation guard.
std::expected<std::string, AiError> run_text_transform(const TextHost& host, const TextTask& task,
                                                       const std::optional<std::string>& mailbox);

}  // namespace vyr::ai
