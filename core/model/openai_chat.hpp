// Chat completions protocol: request body with provider families, body reader, stream chunk reader.
#pragma once

#include <map>

#include "core/model/model_types.hpp"

namespace vyr::core::model {

struct ChatAdapterSettings {
  std::string base_url;
  std::optional<std::string> model;
};

enum class ChatProviderFamily : std::uint8_t { Ark, DeepSeek, Moonshot, MiniMax, DashScope, BigModel, Other };

ChatProviderFamily chat_provider_family(std::string_view base_url);
bool is_seed_thinking_model(std::string_view model);
Json data_url_part(const ModelAttachment& attachment);
std::string remove_think_blocks(std::string_view text);
std::expected<Json, ModelError> chat_completions_request_body(const ModelRequest& request,
                                                              const ChatAdapterSettings& settings);

std::expected<ModelCompletion, ModelError> parse_chat_completion_body(std::string_view body);

struct StreamToolCallDelta {
  std::uint32_t index = 0;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};
struct StreamChoice {
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::vector<StreamToolCallDelta> tool_calls;
  std::optional<std::string> finish_reason;
};
struct StreamErrorDto {
  std::optional<std::string> message;
  std::optional<std::string> code;
};
struct StreamChunk {
  std::vector<StreamChoice> choices;
  std::optional<TokenUsage> usage;
  std::optional<StreamErrorDto> error;
};
std::expected<StreamChunk, std::string> read_stream_chunk(std::string_view payload);

// State of one streamed chat answer: open tool calls by the provider's index.
struct ChatStreamState {
  struct OpenCall {
    std::string id;
    std::string name;
    bool started = false;
  };
  std::map<std::uint32_t, OpenCall> open_calls;
};

// One chat SSE event into its pieces (several may come from one chunk).
std::expected<std::vector<CompletionPiece>, ModelError> read_chat_event(std::string_view event_text,
                                                                        ChatStreamState& state);

}  // namespace vyr::core::model
