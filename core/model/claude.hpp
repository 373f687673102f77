// Messages protocol: request body with thinking budget, stream event step and body reader.
#pragma once

#include <map>

#include "core/model/model_types.hpp"

namespace vyr::core::model {

struct ClaudeSettings {
  std::optional<std::string> model;
  std::uint32_t max_tokens = 0;
};

// Thinking budget for an effort word (Unicode lower-cased, compared whole).
std::optional<std::uint32_t> claude_thinking_budget(std::string_view effort);

std::expected<Json, ModelError> claude_request_body(const ModelRequest& request, const ClaudeSettings& settings);

// Per-answer state of the stream step.
struct MessagesStreamState {
  std::uint32_t prompt_tokens_seen = 0;
  std::map<std::uint32_t, std::string> block_ids;
};

StepResult read_messages_event(std::string_view event_text, MessagesStreamState& state);

std::expected<ModelCompletion, ModelError> parse_claude_body(std::string_view body);

}  // namespace vyr::core::model
