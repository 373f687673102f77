// The product contract: the handshake, shutdown, the session methods and the refusals of every
// other request that the serving loop does not hand to a call worker.
#pragma once

#include <array>
#include <string_view>

#include "core/app_server/product_context.hpp"
#include "core/protocol/envelope.hpp"

namespace vyr::core {

inline constexpr std::array<std::string_view, 8> kContractMethods{
    "initialize", "shutdown", "session/open", "session/close", "session/cancel",
    "text/complete", "structured/complete", "tool/session"};

inline constexpr std::string_view kServerName = "vyr-core-mail";

struct DispatchOutcome {
  Response response;
  bool stop = false;
};

// {"code": -32602, "message": "invalid params", "data": {"reason": reason}}
RpcError invalid_params_error(std::string_view reason);
Value invalid_params_data(std::string_view reason);

// The request's trace when it holds visible text, else a fresh product id.
std::string reply_trace(const std::optional<std::string>& trace);

Value initialize_result(const ProductContext& context);

class ProductContract {
 public:
  static DispatchOutcome dispatch(ProductContext& context, Request request);
};

}  // namespace vyr::core
