// Provider-neutral model records: the request every body builder reads, the decoded completion,
// the failure of a provider exchange and the pieces a streamed answer contributes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/protocol/json_reader.hpp"

namespace vyr::core::model {

using Json = json::Value;  // objects keep members in byte order of their names

struct ModelMessage {
  std::string role;
  std::string content;
  std::string tool_call_id;
  static ModelMessage make(std::string_view role, std::string content) {
    return ModelMessage{std::string(role), std::move(content), {}};
  }
};

struct ModelTool {
  std::string name;
  std::string description;  // empty counts as absent
  Json parameters;          // null: no schema given
};

struct ModelAttachment {
  std::string name;
  std::string data_base64;  // inserted unchanged, never decoded
  std::string mime_type;    // empty stands for "image/png"
};

struct ModelRequest {
  std::optional<std::string> model;
  std::optional<std::string> system;
  std::vector<ModelMessage> messages;
  std::vector<ModelAttachment> attachments;
  std::vector<ModelTool> tools;
  std::optional<double> temperature;
  std::optional<std::string> reasoning_effort;
};

struct TokenUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  bool operator==(const TokenUsage&) const = default;
};

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // raw JSON text as sent
  bool operator==(const ToolCall&) const = default;
};

struct ModelCompletion {
  std::string text;
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> reasoning;
  std::optional<TokenUsage> usage;
};

enum class ModelErrorKind : std::uint8_t { Rejected, InvalidResponse, HttpStatus, ContextOverflow };

struct ModelError {
  ModelErrorKind kind = ModelErrorKind::Rejected;
  std::string message;
  bool operator==(const ModelError&) const = default;
};

inline std::unexpected<ModelError> model_error(ModelErrorKind kind, std::string message) {
  return std::unexpected(ModelError{kind, std::move(message)});
}

namespace piece {
struct TextDelta { std::string text; };
struct ReasoningDelta { std::string text; };
struct ToolCallStart { std::string id; std::string name; };
struct ToolCallArgumentsDelta { std::string id; std::string fragment; };
struct ToolCallComplete { std::string id; std::string name; std::string arguments; };
struct Finished { std::optional<TokenUsage> usage; };
}  // namespace piece

using CompletionPiece = std::variant<piece::TextDelta, piece::ReasoningDelta, piece::ToolCallStart,
                                     piece::ToolCallArgumentsDelta, piece::ToolCallComplete, piece::Finished>;

// What one stream event gives: nothing, a piece, or a failure that ends decoding.
using StepResult = std::expected<std::optional<CompletionPiece>, ModelError>;

// Applies one piece; sets `finished` on a Finished piece.
void apply_piece(ModelCompletion& completion, CompletionPiece piece, bool& finished);

// The checks every body builder runs before writing anything.
std::expected<void, ModelError> validate_model_request(const ModelRequest& request);

// An assistant turn that called tools, stored as {"content": ..., "tool_calls": [...]}.
struct StoredToolTurn {
  Json content;     // a non-empty string or null
  Json tool_calls;  // non-empty array, as stored
};
std::optional<StoredToolTurn> parse_stored_tool_turn(std::string_view content);

// Shortest decimal form that reads back to the same double ("3", "2.5", "NaN", "inf").
std::string shortest_number(double value);

// Reads one JSON text, refusing repeated member names; the error is the reader's display text.
std::expected<Json, std::string> read_strict(std::string_view text);

// ASCII lower-case copy (same byte positions).
std::string ascii_lower(std::string_view text);

}  // namespace vyr::core::model
