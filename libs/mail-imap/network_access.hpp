// How the IMAP client reaches the network: the route snapshot for an account, the process-wide
// route generation and the TCP connect. The application passes the mail-core network layer; tests
// may pass their own.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "libs/mail-core/error/mail_error.hpp"
#include "libs/mail-imap/protocol/stream.hpp"

namespace vyr::imap {

enum class RouteKind : std::uint8_t { Direct, Proxy };

struct RouteInfo {
  RouteKind kind = RouteKind::Direct;
  std::uint64_t generation = 0;  // 0 for a direct route
  std::any snapshot;             // the network layer's own route snapshot
};

class NetworkAccess {
 public:
  virtual ~NetworkAccess() = default;
  // Route for an account's useProxy flag; MailProxyNotConfigured when a proxy is asked for and none is applied.
  virtual MailResult<RouteInfo> current_route(bool use_proxy) = 0;
  virtual std::uint64_t route_generation() = 0;
  // A connected blocking TCP socket (file descriptor) or the I/O error of the connect.
  virtual std::expected<std::unique_ptr<SocketStream>, IoError> connect_tcp(const RouteInfo& route,
                                                                            const std::string& host,
                                                                            std::uint16_t port) = 0;
};

}  // namespace vyr::imap
