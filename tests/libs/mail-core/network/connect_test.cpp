/*
 * Tests opening TCP connections directly and through an HTTP CONNECT proxy, against loopback
 * servers run on threads, as one-shot fakes, or as a helper proxy process. set_resolver, wrapped
 * by ResolverGuard, substitutes name lookups, so fallback across several addresses and lookup
 * failures can be driven without DNS. The checks cover error kinds and messages, input validation
 * before any socket exists, the exact CONNECT request, bytes arriving together with the proxy's
 * reply, and socket options on the returned socket.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>

#include "libs/mail-core/network/connect.hpp"
#include "tests/support/net/helper_process.hpp"
#include "tests/support/net/loopback.hpp"

namespace vyr::net {
namespace {

using vyr::testing::Listener;
using vyr::testing::OneShotServer;
using vyr::testing::read_until;
using vyr::testing::write_all;

NetworkRoute proxy_route(std::uint16_t port, const char* host = "127.0.0.1") {
  return NetworkRoute{ProxyConfig{std::string("http://") + host + ":" + std::to_string(port) + "/", host, port}, 7};
}

// Loops because recv may return fewer bytes than asked. It stops early on close or error and
// returns what arrived, so a short reply shows up as a mismatch.
std::string recv_some(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// Reads SO_RCVTIMEO. A tv_sec of 0 means no receive timeout; the proxied socket is expected to
// carry 10 seconds.
timeval rcvtimeo(int fd) {
  timeval tv{};
  socklen_t len = sizeof tv;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
  return tv;
}

// Echoes every connection's bytes back until the peer closes.
class EchoServer {
 public:
  EchoServer() {
    // Serves one connection at a time. Once accept returns a negative fd, the thread ends.
    thread_ = std::thread([this] {
      for (;;) {
        int fd = listener_.accept();
        if (fd < 0) return;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) write_all(fd, std::string_view(buf, static_cast<std::size_t>(n)));
        ::close(fd);
      }
    });
  }
  ~EchoServer() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }

 private:
  Listener listener_;
  std::thread thread_;
};

void expect_round_trip(int fd) {
  // Includes 0x01, 0x02 and 0xff to check that the connection passes arbitrary bytes unchanged.
  const std::string msg = "ping \x01\x02\xff pong";
  ASSERT_TRUE(write_all(fd, msg));
  EXPECT_EQ(recv_some(fd, msg.size()), msg);
}

TEST(ConnectTcp, DirectRoundTripWithoutTimeouts) {
  EchoServer echo;
  auto sock = connect_tcp(NetworkRoute::direct(), "127.0.0.1", echo.port());
  ASSERT_TRUE(sock.has_value()) << sock.error().message;
  expect_round_trip(sock->fd());
  // A direct connection leaves no receive timeout, sets close-on-exec and stays in blocking mode.
  EXPECT_EQ(rcvtimeo(sock->fd()).tv_sec, 0);
  EXPECT_TRUE(::fcntl(sock->fd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(::fcntl(sock->fd(), F_GETFL) & O_NONBLOCK);
}

TEST(ConnectTcp, DirectByHostName) {
  EchoServer echo;
  auto by_name = connect_tcp(NetworkRoute::direct(), "localhost", echo.port());
  ASSERT_TRUE(by_name.has_value()) << by_name.error().message;
  expect_round_trip(by_name->fd());
}

TEST(ConnectTcp, BadDestinationRefusedBeforeAnySocket) {
  Listener proxy;  // would see a connection if one were attempted
  // The hosts are empty, a space, a CRLF header injection, LF, tab, DEL and an embedded NUL (a
  // three-byte string). Each one must fail with InvalidInput on both routes.
  for (std::string host : {std::string(), std::string("a b"), std::string("imap.example.com\r\nX: y"),
                           std::string("a\nb"), std::string("a\tb"), std::string("a\x7f"), std::string("a\0b", 3)}) {
    for (const auto& route : {NetworkRoute::direct(), proxy_route(proxy.port())}) {
      auto r = connect_tcp(route, host, 993);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
      EXPECT_EQ(r.error().message, "Invalid network destination");
    }
  }
  // A 50 ms poll with no readable event shows that nothing connected to the proxy listener.
  pollfd p{proxy.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 50), 0) << "the proxy was contacted";
}

TEST(ConnectTcp, RefusedCarriesTheSystemText) {
  std::uint16_t port;
  {
    Listener l;
    port = l.port();
  }
  auto r = connect_tcp(NetworkRoute::direct(), "127.0.0.1", port);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("Connection refused"), std::string::npos) << r.error().message;
  // Through a proxy that cannot be reached: the proxy leg's error, unchanged.
  auto p = connect_tcp(proxy_route(port), "example.com", 993);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message, r.error().message);
}

struct ResolverGuard {
  explicit ResolverGuard(Resolver r) { set_resolver(std::move(r)); }
  // Installing an empty resolver on scope exit restores the default lookup for the tests that
  // follow.
  ~ResolverGuard() { set_resolver({}); }
};

ResolvedAddress loopback(std::uint16_t port) {
  ResolvedAddress a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.addr);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.len = sizeof(sockaddr_in);
  return a;
}

TEST(ConnectWithDeadline, ResolverErrorsAndEmptyAnswers) {
  {
    ResolverGuard g([](const std::string&, std::uint16_t) -> std::expected<std::vector<ResolvedAddress>, IoError> {
      // A resolver error is passed through with its text unchanged.
      return std::unexpected(IoError::make(IoErrorKind::Other, "failed to lookup address information: Name or service not known"));
    });
    auto r = connect_with_deadline("mail.test", 993);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "failed to lookup address information: Name or service not known");
  }
  {
    // A successful lookup with no addresses becomes NotFound with its own message.
    ResolverGuard g([](const std::string&, std::uint16_t) { return std::expected<std::vector<ResolvedAddress>, IoError>{}; });
    auto r = connect_with_deadline("mail.test", 993);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
    EXPECT_EQ(r.error().message, "No network address found");
  }
}

// A listener whose accept queue is full drops further SYNs: a connect to it never completes.
TEST(ConnectWithDeadline, UnansweredFirstAddressGivesWayAfterThreeSeconds) {
  Listener black_hole(0);
  std::vector<std::unique_ptr<Socket>> fillers;
  // Every filler socket stays open for the whole test so the queue stays full. Socket owns each
  // fd.
  for (int fd : vyr::testing::fill_accept_queue("127.0.0.1", black_hole.port())) fillers.push_back(std::make_unique<Socket>(fd));
  ASSERT_FALSE(fillers.empty()) << "the accept queue did not fill";
  EchoServer echo;
  ResolverGuard g([&](const std::string& host, std::uint16_t) {
    EXPECT_EQ(host, "two.addresses.test");
    // The black hole comes first. The connect must give up on it and succeed on the echo address,
    // and the timing bounds of 2.9 to 10 seconds pin a per-address wait of about three seconds.
    return std::expected<std::vector<ResolvedAddress>, IoError>{
        std::vector<ResolvedAddress>{loopback(black_hole.port()), loopback(echo.port())}};
  });
  auto start = std::chrono::steady_clock::now();
  auto sock = connect_tcp(NetworkRoute::direct(), "two.addresses.test", 993);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(sock.has_value()) << sock.error().message;
  expect_round_trip(sock->fd());
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::seconds(10));
}

struct ProxyFault {
  // Each case gives the fake proxy's reply, whether it closes the connection right after, and the
  // expected error kind and text.
  const char* name;
  std::string reply;
  bool close_after;
  IoErrorKind kind;
  const char* message;
};

TEST(ConnectTcp, ProxyRepliesThatFail) {
  const ProxyFault cases[] = {
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", false,
       IoErrorKind::PermissionDenied, "Network proxy requires authentication"},
      {"407 on 1.0", "HTTP/1.0 407 x\r\n\r\n", false, IoErrorKind::PermissionDenied,
       "Network proxy requires authentication"},
      {"302", "HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\n\r\n", false, IoErrorKind::Other,
       "Network proxy rejected CONNECT tunnel"},
      {"HTTP/2.0", "HTTP/2.0 200 OK\r\n\r\n", false, IoErrorKind::Other, "Network proxy rejected CONNECT tunnel"},
      {"lower-case version", "http/1.1 200 OK\r\n\r\n", false, IoErrorKind::Other,
       "Network proxy rejected CONNECT tunnel"},
      {"no status", "HTTP/1.1\r\n\r\n", false, IoErrorKind::Other, "Network proxy rejected CONNECT tunnel"},
      {"status beyond 16 bits", "HTTP/1.1 65736 OK\r\n\r\n", false, IoErrorKind::Other,
       "Network proxy rejected CONNECT tunnel"},
      {"not UTF-8", "HTTP/1.1 200 OK\r\nX: \xff\xfe\r\n\r\n", false, IoErrorKind::Other,
       "Network proxy rejected CONNECT tunnel"},
      {"closed mid-headers", "HTTP/1.1 200 Connection established\r\nVia: x\r\n", true,
       IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"closed at once", "", true, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"headers over 16 KiB", "HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'a'), false, IoErrorKind::Other,
       "Proxy response headers too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake reads the CONNECT request up to its blank line and replies. Unless close_after is
    // set, it then blocks reading, so the client's error must come from the reply itself and not
    // from end of file.
    OneShotServer proxy([&](int fd) {
      read_until(fd, "\r\n\r\n");
      write_all(fd, c.reply);
      if (!c.close_after) read_until(fd, "never");  // hold until the client gives up
    });
    auto r = connect_tcp(proxy_route(proxy.port()), "imap.example.com", 993);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(ConnectTcp, ProxyTunnelKeepsBytesSentWithThe200) {
  std::string request;
  {
    OneShotServer proxy([&](int fd) {
      request = read_until(fd, "\r\n\r\n");
      // One write: the reply and the first bytes of the tunnelled protocol share a packet.
      write_all(fd, "HTTP/1.1 +200 Connection established\r\nProxy-Agent: x\r\n\r\n* OK IMAP ready\r\n");
      read_until(fd, "\n");
    });
    auto sock = connect_tcp(proxy_route(proxy.port()), "imap.example.com", 993);
    ASSERT_TRUE(sock.has_value()) << sock.error().message;
    EXPECT_EQ(recv_some(sock->fd(), 17), "* OK IMAP ready\r\n");
    EXPECT_EQ(rcvtimeo(sock->fd()).tv_sec, 10);
    // The fake proxy waits for a line end, and this write lets its read_until return.
    write_all(sock->fd(), "\n");
  }
  // The request is checked only after the block closes the server, since the fake proxy's callback
  // is what fills it.
  EXPECT_EQ(request, "CONNECT imap.example.com:993 HTTP/1.1\r\nHost: imap.example.com:993\r\n\r\n");
}

TEST(ConnectTcp, Ipv6DestinationIsBracketedInRequest) {
  std::string request;
  {
    OneShotServer proxy([&](int fd) {
      request = read_until(fd, "\r\n\r\n");
      write_all(fd, "HTTP/1.0 200 OK\r\n\r\n");
    });
    auto sock = connect_tcp(proxy_route(proxy.port()), "2001:db8::1", 143);
    ASSERT_TRUE(sock.has_value()) << sock.error().message;
  }
  // An IPv6 literal is bracketed in both the request line and the Host header.
  // proxy_connect_target adds brackets only to hosts containing colons.
  EXPECT_EQ(request, "CONNECT [2001:db8::1]:143 HTTP/1.1\r\nHost: [2001:db8::1]:143\r\n\r\n");
  EXPECT_EQ(proxy_connect_target("::1", 8080), "[::1]:8080");
  EXPECT_EQ(proxy_connect_target("host", 1), "host:1");
}

TEST(ConnectTcp, ThroughTinyproxyToEchoServer) {
  // A real proxy runs as a Python helper process, and its port is read back from it.
  vyr::testing::HelperProcess tinyproxy({"/usr/bin/python3", VYR_SOURCE_DIR "/tests/support/tinyproxy_server.py"});
  ASSERT_TRUE(tinyproxy.ready()) << "tinyproxy did not start";
  EchoServer echo;
  auto config = normalize_proxy_url("http://127.0.0.1:" + std::to_string(tinyproxy.port()));
  // normalize_proxy_url returns an optional inside an expected, so both layers must hold a value.
  ASSERT_TRUE(config.has_value() && config->has_value());
  set_network_proxy(*config);
  auto route = current_route(true);
  ASSERT_TRUE(route.has_value());
  // Two connections in a row through the same proxy route must both round-trip.
  for (int i = 0; i < 2; ++i) {
    auto sock = connect_tcp(*route, "127.0.0.1", echo.port());
    ASSERT_TRUE(sock.has_value()) << sock.error().message;
    expect_round_trip(sock->fd());
  }
  // Clears the process-wide proxy set above.
  set_network_proxy(std::nullopt);
}

}  // namespace
}  // namespace vyr::net
