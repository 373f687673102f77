// Settling a managed model request whose outcome was left open: ask the managed service what
// became of it, check the answer belongs to that very request and product, and store the answer
// on the fact's reconciliation (its state is never changed). Never retried, never refreshes tokens.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "libs/common/json.hpp"
#include "libs/mail-core/error/app_error.hpp"
#include "mail-ai/execution/execution.hpp"
#include "mail-ai/transport/http_transport.hpp"

namespace vyr::ai {

struct ReconcileHost {
  HostState* host = nullptr;
  std::string account_origin;
  std::shared_ptr<HttpTransport> transport;
};

std::expected<json::Value, AiError> reconcile_managed_request(const ReconcileHost& hooks, const std::string& reference);

}  // namespace vyr::ai
