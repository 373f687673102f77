// The conversation of one product call: how a model turn becomes assistant messages. A turn with
// tool calls is stored as {"content": text, "tool_calls": [...]} so the history stays
// provider-neutral; the body builders read it back with parse_stored_tool_turn.
#pragma once

#include <variant>

#include "core/model/model_types.hpp"

namespace vyr::core::model {

struct TextItem { std::string text; };
struct ToolCallItem { std::string id; std::string name; std::string arguments; };
struct ReasoningItem { std::string text; };
using ModelOutputItem = std::variant<TextItem, ToolCallItem, ReasoningItem>;

struct ModelHistory {
  static void push_assistant(std::string_view text, const Json& tool_call_objects, std::vector<ModelMessage>& history);
  static std::vector<ModelMessage> append_model_output(const std::vector<ModelOutputItem>& items);
};

// True when the text is one JSON value with only white space after it and that value is an object.
bool is_json_object_text(std::string_view text, Json* parsed = nullptr);

}  // namespace vyr::core::model
