// The application's NetworkAccess: the process-wide proxy route and connect_tcp of mail-core.
#pragma once

#include "libs/mail-imap/network_access.hpp"

namespace vyr::imap {

class MailNetworkAccess final : public NetworkAccess {
 public:
  MailResult<RouteInfo> current_route(bool use_proxy) override;
  std::uint64_t route_generation() override;
  std::expected<std::unique_ptr<SocketStream>, IoError> connect_tcp(const RouteInfo& route, const std::string& host,
                                                                    std::uint16_t port) override;
};

}  // namespace vyr::imap
