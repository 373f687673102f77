// The one shared context of the core: the built-in binding, the handshake state, the session
// table, the host bridge and the call runner.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "core/app_server/host_rpc.hpp"
#include "core/app_server/product_host.hpp"
#include "core/app_server/sessions.hpp"
#include "core/packs/packs.hpp"
#include "core/packs/token_estimator.hpp"
#include "core/tools/call_records.hpp"

namespace vyr::core {

enum class ContextState : std::uint8_t { New = 0, Initialized = 1, Closed = 2, ShutDown = 3 };

struct Capabilities {
  bool text = true;
  bool domain_tools = true;
};

// The handshake state behind its lock. `poisoned` is set when a holder failed while updating it;
// it is never cleared.
struct ContextStateCell {
  std::mutex mutex;
  ContextState state = ContextState::New;
  bool poisoned = false;
};

struct ProductContext {
  std::string contract;
  ProductProfile profile = ProductProfile::Mail;
  ProductPackManifest pack;
  std::shared_ptr<IssuedCallbacks> issued;
  std::shared_ptr<HostRpcClient> host_rpc;
  std::shared_ptr<ProductHost> transport_host;
  std::shared_ptr<ProductHost> tool_host;
  std::shared_ptr<ProductSessions> sessions;
  std::shared_ptr<const TokenEstimator> estimator;
  std::shared_ptr<CallRunner> runner;  // absent: calls are refused as not enabled
  Capabilities capabilities;
  ContextStateCell state;
};

// Builds the mail pack and the context in state New.
std::expected<std::shared_ptr<ProductContext>, PackError> build_product_context();

}  // namespace vyr::core
