// Classification of a batch of messages: the rule pass first, then the summarizer model in chunks
// of at most 10 messages (one prompt line each) for what no rule decided.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "libs/common/clock.hpp"
#include "libs/mail-core/error/app_error.hpp"
#include "mail-ai/calls/call_preparation.hpp"
#include "mail-ai/classify/label_types.hpp"
#include "mail-ai/privacy/activity_log.hpp"

namespace vyr::ai {

inline constexpr std::size_t kClassifyChunk = 10;
inline constexpr std::size_t kClassifyPreviewChars = 200;
inline constexpr std::uint8_t kClassifyActivityKind = 8;

// What a classification run needs of the assistant: the summarizer slot, the installation, the
// mailbox of a message and one model call per chunk.
class ClassifyModel {
 public:
  virtual ~ClassifyModel() = default;
  virtual std::expected<SlotConfig, AiError> summarizer_slot() = 0;
  virtual bool host_installed() = 0;
  // The mailbox that holds each message when the assistant may use it (a plain failure text
  // otherwise), one answer per id in order.
  virtual std::vector<std::expected<std::string, std::string>> message_mailboxes(const std::vector<std::string>& ids) = 0;
  // Starts one chunk's model execution on the mailbox and checks it against the initiating scope;
  // an error here ends the whole run.
  virtual std::expected<CallSetup, AiError> begin_chunk(const SlotConfig& slot, const std::string& mailbox,
                                                        const std::optional<Scope>& initiating) = 0;
  // The model's reply text; an error drops only this chunk.
  virtual std::expected<std::string, AiError> complete(const CallSetup& call, const std::string& instruction,
                                                       const std::string& data) = 0;
};

struct ClassifyRun {
  // Rule outcomes first in item order, then the model's chunk by chunk.
  std::vector<ClassifyOutcome> outcomes;
  // An error that ended the model part (no summarizer, no installation, mailbox refusal, a refused
  // execution); `outcomes` then hold the rule outcomes, which stand on their own.
  std::optional<AiError> failure;
  // Why the last dropped chunk was dropped (model error or unreadable reply), and how many items
  // the dropped chunks held.
  std::optional<AiError> chunk_error;
  std::size_t dropped_items = 0;
};

// The error a chunk whose reply cannot be read is dropped with.
AiError unreadable_classification();

// The prompt data of one chunk: the wrapped instruction and message lines.
std::string classification_prompt(const std::vector<const ClassifyItem*>& chunk);

// The verdicts of a reply for exactly these ids, in chunk order; nothing when the reply cannot be
// read, a class is unknown, or the ids are not exactly the chunk's.
std::optional<std::vector<MailClass>> read_classification_reply(const std::string& text,
                                                                const std::vector<const ClassifyItem*>& chunk);

ClassifyRun classify_messages(ClassifyModel& model, ActivityLog& log, const Clock& clock,
                              const std::vector<ClassifyItem>& items, const std::vector<LabelRule>& rules,
                              const std::optional<Scope>& initiating);

}  // namespace vyr::ai
