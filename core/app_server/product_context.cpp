/*
 * Builds the shared context: it selects the product layers, records the mail profile and the pack
 * manifest, and passes one IssuedCallbacks and one HostRpcClient to both ProductHost objects and
 * the session table. runner is left unset, and the state starts as New.
 */
#include "core/app_server/product_context.hpp"

namespace vyr::core {

std::expected<std::shared_ptr<ProductContext>, PackError> build_product_context() {
  auto pack = select_product_layers(true);
  if (!pack) return std::unexpected(pack.error());
  auto ctx = std::make_shared<ProductContext>();
  ctx->contract = std::string(kCoreContract);
  ctx->profile = ProductProfile::Mail;
  ctx->pack = pack->manifest();
  ctx->issued = std::make_shared<IssuedCallbacks>();
  ctx->host_rpc = std::make_shared<HostRpcClient>(ctx->issued);
  ctx->transport_host = std::make_shared<ProductHost>(ctx->host_rpc);
  ctx->tool_host = std::make_shared<ProductHost>(ctx->host_rpc);
  ctx->sessions = std::make_shared<ProductSessions>(ctx->transport_host, ctx->tool_host, ctx->issued);
  ctx->estimator = std::make_shared<HeuristicTokenEstimator>();
  return ctx;
}

}  // namespace vyr::core
