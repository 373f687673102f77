// A NetworkAccess for tests: connects straight to the IPv4 address of the host name, and lets a
// test say whether a proxy is applied and move the route generation, as changing the proxy
// setting would.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "libs/mail-imap/network_access.hpp"

namespace vyr::imap::testing {

class TestNetwork final : public NetworkAccess {
 public:
  std::atomic<bool> proxy_applied{true};
  std::atomic<std::uint64_t> generation{1};

  MailResult<RouteInfo> current_route(bool use_proxy) override {
    if (!use_proxy) return RouteInfo{RouteKind::Direct, 0, {}};
    if (!proxy_applied) return std::unexpected(MailError::MailProxyNotConfigured());
    return RouteInfo{RouteKind::Proxy, generation.load(), {}};
  }
  std::uint64_t route_generation() override { return generation.load(); }

  std::expected<std::unique_ptr<SocketStream>, IoError> connect_tcp(const RouteInfo&, const std::string& host,
                                                                    std::uint16_t port) override {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res)
      return std::unexpected(IoError{"failed to lookup address information: " + host, false});
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
    int err = errno;
    freeaddrinfo(res);
    if (rc != 0) {
      ::close(fd);
      return std::unexpected(io_error_from_errno(err));
    }
    return std::make_unique<SocketStream>(fd);
  }
};

}  // namespace vyr::imap::testing
