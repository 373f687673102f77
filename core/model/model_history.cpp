/*
 * Turns a model's output items into assistant history messages. append_model_output groups each
 * text with the tool calls that follow it and hands every group to push_assistant, which writes
 * either plain text or the stored {"content", "tool_calls"} form.
 */
#include "core/model/model_history.hpp"

#include "libs/common/utf8.hpp"

namespace vyr::core::model {

bool is_json_object_text(std::string_view text, Json* parsed) {
  json::ReadOptions options;
  auto doc = json::read_document(text, options);
  if (!doc || !doc->value.is_object()) return false;
  if (parsed) *parsed = std::move(doc->value);
  return true;
}

void ModelHistory::push_assistant(std::string_view text, const Json& tool_call_objects,
                                  std::vector<ModelMessage>& history) {
  std::string t(utf8::trim(text));
  bool has_calls = tool_call_objects.is_array() && !tool_call_objects.empty();
  // Whitespace-only text with no calls adds no message, so the flush that runs before the first
  // item never writes anything.
  if (t.empty() && !has_calls) return;
  std::string content;
  if (has_calls) {
    content = "{\"content\":";
    json::append_string(content, t);
    content += ",\"tool_calls\":";
    json::append_compact(content, tool_call_objects);
    content += '}';
  } else {
    content = std::move(t);
  }
  history.push_back(ModelMessage{"assistant", std::move(content), {}});
}

std::vector<ModelMessage> ModelHistory::append_model_output(const std::vector<ModelOutputItem>& items) {
  std::vector<ModelMessage> out;
  std::string pending_text;
  Json pending = Json::array();
  for (const auto& item : items) {
    if (auto* t = std::get_if<TextItem>(&item)) {
      push_assistant(pending_text, pending, out);
      pending = Json::array();
      pending_text = t->text;
    } else if (auto* c = std::get_if<ToolCallItem>(&item)) {
      // Arguments that are not a JSON object are stored as "{}", and reasoning items are dropped.
      // Example: [Text a, Call x, Text b] gives a turn holding text a with call x, then a plain
      // message b.
      std::string args = is_json_object_text(c->arguments) ? c->arguments : std::string("{}");
      pending.push_back(Json{{"function", Json{{"arguments", args}, {"name", c->name}}}, {"id", c->id}, {"type", "function"}});
    }
  }
  push_assistant(pending_text, pending, out);
  return out;
}

}  // namespace vyr::core::model
