// One model call through the agent core: start and pair a fresh core (or take the one the call's
// standby started ahead), attach it to the call's execution, open one session, send one completion
// or tool session while the core's callbacks are answered, book the core's audit entries on the
// journal's facts, check the execution again and shut the core down. Every path that started a
// core ends it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/common/json.hpp"
#include "libs/mail-core/error/app_error.hpp"
#include "mail-ai/calls/call_setup.hpp"

namespace vyr::ai {

struct ToolSpec {
  std::string name;
  std::string description;
  json::Value parameters_schema;
};

struct CompletionBudget {
  std::uint64_t context_tokens = 0;
  std::uint64_t reserved_output_tokens = 0;
  std::uint64_t max_output_tokens = 0;
  std::uint64_t l2_tokens = 0;
};
inline constexpr CompletionBudget kCompletionBudget{8192, 2048, 2048, 4096};
inline constexpr CompletionBudget kToolSessionBudget{32768, 4096, 4096, 24576};

struct CoreReply {
  std::string text;
  std::optional<json::Value> audit;
  std::uint64_t tool_rounds = 0;
};

struct CoreCallError {
  std::string state = "rejected";
  std::string reason;
  std::optional<std::string> request_ref;
  std::optional<json::Value> audit;
  // The provider's host[:port], named when the provider could not be reached.
  std::string provider_host;
  AiError to_ai_error() const;
};

struct CoreSession {
  std::string session_id;
  Scope scope;
  std::unique_ptr<corehost::CoreConnection> connection;
};

std::expected<std::string, AiError> run_text_completion(const CallSetup& call, const std::string& instruction,
                                                        const std::string& data, const CompletionBudget& budget);
std::expected<std::string, AiError> run_structured_completion(const CallSetup& call, const std::string& instruction,
                                                              const std::string& data, const CompletionBudget& budget);
std::expected<CoreReply, AiError> run_tool_session(const CallSetup& call, const std::vector<ToolSpec>& tools,
                                                   const std::string& content, const CompletionBudget& budget,
                                                   const corehost::DomainDispatcher& dispatcher);

std::expected<CoreSession, AiError> open_core_session(const CallSetup& call, const std::vector<ToolSpec>& tools,
                                                      std::uint64_t max_tool_rounds);
json::Value completion_params(const CoreSession& session, const std::string& source, const std::string& content,
                              const CompletionBudget& budget);
CoreReply parse_core_reply(const json::Value& result);
CoreCallError parse_core_error(const std::string& failure);
// Books the audit entries on their facts; then the execution's gate; then the reply or the error.
std::expected<CoreReply, AiError> record_call_outcome(const CallSetup& call,
                                                      std::expected<CoreReply, CoreCallError> outcome);
void close_core_session(CoreSession session);
std::expected<void, AiError> check_initiating_scope(const CallSetup& call, const std::optional<Scope>& initiating);

}  // namespace vyr::ai
