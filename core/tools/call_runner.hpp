// The product call runner: prepares the layered conversation of a call, runs provider rounds
// through the session's transport and, in tool sessions, tool rounds through its dispatch.
#pragma once

#include <set>

#include "core/app_server/sessions.hpp"
#include "core/model/model_types.hpp"
#include "core/tools/call_records.hpp"

namespace vyr::core {

inline constexpr std::size_t kToolResultCut = 100000;

class ProductCallRunner final : public CallRunner {
 public:
  std::expected<CallResult, ProductError> execute_product_call(const std::shared_ptr<ProductSession>& session,
                                                               const CallInput& input, CallMode mode) override;
  std::expected<CallResult, ProductError> execute_tool_session(const std::shared_ptr<ProductSession>& session,
                                                               const CallInput& input) override;
};

// {"source":..,"content":..} in that member order.
std::string l2_context(std::string_view source, std::string_view content);

// "pmr-" and the SHA-256 of session id, counter (8 bytes little-endian), operation word and body.
std::string request_reference(std::string_view session_id, std::uint64_t counter, std::string_view operation,
                              std::string_view body);

// The content of the tool message after one dispatch.
std::string tool_message_content(const std::string& call_id, const std::string& tool, const DomainToolOutcome& outcome);

}  // namespace vyr::core
