/*
 * Adapts the mail-core network layer to the IMAP client's NetworkAccess interface. current_route
 * wraps the layer's route in a RouteInfo whose std::any keeps the layer's own route, and
 * connect_tcp takes that route back out to open the socket. Pass connect_tcp a RouteInfo that came
 * from current_route.
 */
#include "libs/mail-imap/mail_network.hpp"

#include "libs/mail-core/network/connect.hpp"
#include "libs/mail-core/network/proxy.hpp"

namespace vyr::imap {

MailResult<RouteInfo> MailNetworkAccess::current_route(bool use_proxy) {
  auto route = net::current_route(use_proxy);
  if (!route) return std::unexpected(route.error());
  RouteInfo info;
  info.kind = route->is_direct() ? RouteKind::Direct : RouteKind::Proxy;
  // A direct route always gets generation 0, so only proxy routes carry a generation.
  info.generation = route->is_direct() ? 0 : route->generation;
  info.snapshot = *route;
  return info;
}

std::uint64_t MailNetworkAccess::route_generation() { return net::route_generation(); }

std::expected<std::unique_ptr<SocketStream>, IoError> MailNetworkAccess::connect_tcp(const RouteInfo& route,
                                                                                     const std::string& host,
                                                                                     std::uint16_t port) {
  // A RouteInfo not built by current_route holds no net::NetworkRoute, so the pointer any_cast
  // yields null and the connect goes direct.
  const auto* snapshot = std::any_cast<net::NetworkRoute>(&route.snapshot);
  net::NetworkRoute fallback = net::NetworkRoute::direct();
  auto socket = net::connect_tcp(snapshot ? *snapshot : fallback, host, port);
  if (!socket) {
    const auto& e = socket.error();
    // Of the error kind, only a timeout survives, as a flag.
    return std::unexpected(IoError{e.message, e.kind == net::IoErrorKind::TimedOut});
  }
  return std::make_unique<SocketStream>(socket->release());
}

}  // namespace vyr::imap
