// Outbound TCP connections, direct or through the HTTP CONNECT proxy.
//
//   auto route = current_route(account.use_proxy);            // proxy.hpp; MailProxyNotConfigured
//   auto sock  = connect_tcp(*route, "imap.example.com", 993); // std::expected<Socket, IoError>
//
// connect_tcp refuses an empty destination or one holding a byte 0x00-0x20 or 0x7F
// ("Invalid network destination") before any socket opens. Direct: connect_with_deadline. Proxied:
// connects to the proxy, sends "CONNECT host:port HTTP/1.1" + "Host:" (IPv6 in brackets), reads the
// reply one byte at a time (bytes after the header block stay in the socket for the tunnelled
// protocol), 2xx = tunnel, 407 = PermissionDenied "Network proxy requires authentication", else
// Other "Network proxy rejected CONNECT tunnel". A proxied socket keeps 10 s SO_RCVTIMEO/SO_SNDTIMEO;
// callers set their own. connect_with_deadline: one 10 s deadline including resolution, at most
// 3 s per address, the returned socket is blocking with no time-outs. Sockets are close-on-exec;
// Linux has no SO_NOSIGPIPE, so writers use MSG_NOSIGNAL (SIGPIPE is ignored process-wide anyway).
//
// Error texts: time-outs "connection timed out" (attempt budget) and "operation timed out (os error
// N)" (socket time-outs); resolver failures "failed to lookup address information: <text>"; other
// system errors "<strerror> (os error N)". Blocking: run on worker threads only.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/mail-core/network/io_error.hpp"
#include "libs/mail-core/network/proxy.hpp"
#include "libs/mail-core/network/socket.hpp"

namespace vyr::net {

inline constexpr std::chrono::milliseconds kConnectDeadline{10'000};
inline constexpr std::chrono::milliseconds kConnectAttemptBudget{3'000};
inline constexpr std::chrono::seconds kProxyReplyTimeout{10};
inline constexpr std::size_t kProxyReplyLimit = 16384;

std::expected<Socket, IoError> connect_tcp(const NetworkRoute& route, std::string_view host, std::uint16_t port);
std::expected<Socket, IoError> connect_with_deadline(std::string_view host, std::uint16_t port);

// "host:port", the host in brackets when it contains a colon.
std::string proxy_connect_target(std::string_view host, std::uint16_t port);

struct ResolvedAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
};
// Name resolution used by connect_with_deadline. The default is getaddrinfo (literal addresses
// without a lookup). Tests install their own to give a name several addresses.
using Resolver = std::function<std::expected<std::vector<ResolvedAddress>, IoError>(const std::string& host,
                                                                                      std::uint16_t port)>;
std::expected<std::vector<ResolvedAddress>, IoError> system_resolve(const std::string& host, std::uint16_t port);
// Installs a resolver for the whole process; an empty function restores the system one.
void set_resolver(Resolver resolver);

}  // namespace vyr::net
