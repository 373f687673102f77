// The body of a "product-contract" thread: checks a call's params and rights, finds its session,
// runs the call runner and posts the one answer of the request to the serving loop.
#pragma once

#include <memory>

#include "core/app_server/server.hpp"
#include "core/tools/call_records.hpp"

namespace vyr::core {

struct CallParams {
  std::string session_id;
  ProductScope scope;
  std::string source;
  std::string content;
  std::optional<std::string> overlay;
  Budget budget;
};

// Reads {"session_id","scope","source","content","overlay"?,"budget"}; the budget may also be an
// array of its four values.
std::expected<CallParams, std::string> read_call_params(const Value& params);

Value call_result_json(const CallResult& result, const std::vector<AuditEntry>& audit);
// data of the call error: {"audit", "reason", "request_ref"?, "state"}
Value call_error_data(const ProductError* error, std::string_view reason, const std::vector<AuditEntry>& audit);

void product_call_worker(EventSender events, Request request, std::shared_ptr<ProductContext> context);

}  // namespace vyr::core
