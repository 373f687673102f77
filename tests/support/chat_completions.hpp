// Scripted answers of an OpenAI-compatible chat-completions provider for the loopback service
// (account_service.hpp): a tool call, or a text reply (optionally late).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vyr::testing {

inline nlohmann::json chat_tool_call(const std::string& id, const std::string& name, const nlohmann::json& args) {
  nlohmann::json call{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args.dump()}}}};
  nlohmann::json body{{"choices", {{{"message", {{"content", nullptr}, {"tool_calls", {call}}}}, {"finish_reason", "tool_calls"}}}}};
  return {{"status", 200}, {"body", body.dump()}};
}

inline nlohmann::json chat_text_reply(const std::string& text, int delay_ms = 0) {
  nlohmann::json body{{"choices", {{{"message", {{"content", text}}}, {"finish_reason", "stop"}}}},
                      {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 3}, {"total_tokens", 8}}}};
  nlohmann::json a{{"status", 200}, {"body", body.dump()}};
  if (delay_ms) a["delay_ms"] = delay_ms;
  return a;
}

}  // namespace vyr::testing
