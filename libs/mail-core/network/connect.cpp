/*
 * Opens outbound TCP sockets, either straight to the destination or through an HTTP CONNECT
 * tunnel. connect_tcp checks the destination text, then takes connect_with_deadline for a direct
 * route or connect_via_proxy for a proxied one. connect_via_proxy itself reaches the proxy through
 * connect_with_deadline before it sends CONNECT and reads the reply status. connect_with_deadline
 * resolves through the process-wide resolver, or getaddrinfo when none is installed, and tries
 * each address with connect_one under a per-attempt budget inside one overall deadline. The only
 * shared state is the installed resolver, guarded by a mutex.
 */
#include "libs/mail-core/network/connect.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

namespace vyr::net {
namespace {

// Guards g_resolver. set_resolver writes it and active_resolver reads it, from any thread.
std::mutex g_resolver_lock;
Resolver g_resolver;

// Returns a copy taken under the lock, so a resolver installed meanwhile cannot change or destroy
// the function during a lookup that is already running.
Resolver active_resolver() {
  std::lock_guard guard(g_resolver_lock);
  return g_resolver;
}

// Rejects an empty host and any control byte, space or DEL, so the name cannot split the CONNECT
// request line or its Host header; bytes 0x80 and up pass.
bool valid_destination(std::string_view host) {
  if (host.empty()) return false;
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

// Reads the file status flags and writes them back with only O_NONBLOCK changed; false when either
// fcntl call fails, with errno then holding the reason.
bool set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

using Clock = std::chrono::steady_clock;

// Connects without blocking past attempt_end. The socket is made non-blocking, connect is started,
// and poll waits for writability; on success the socket is switched back to blocking before it is
// returned.
std::expected<Socket, IoError> connect_one(const ResolvedAddress& a, Clock::time_point attempt_end) {
  int fd = ::socket(a.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  Socket sock(fd);
  if (!set_blocking(fd, false)) return std::unexpected(IoError::from_errno(errno));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    if (!set_blocking(fd, true)) return std::unexpected(IoError::from_errno(errno));
    return sock;
  }
  // EINPROGRESS is the normal result of a non-blocking connect; any other errno is a real refusal
  // or error.
  if (errno != EINPROGRESS) return std::unexpected(IoError::from_errno(errno));
  for (;;) {
    auto now = Clock::now();
    if (now >= attempt_end) return std::unexpected(IoError::make(IoErrorKind::TimedOut, "connection timed out"));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(attempt_end - now).count();
    // Rounds a sub-millisecond remainder up to 1 so poll does not spin with a zero timeout, and
    // clamps to INT_MAX because poll takes an int.
    if (left < 1) left = 1;
    if (left > INT_MAX) left = INT_MAX;
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) continue;  // re-check the budget
    // On an error or hang-up, SO_ERROR holds the connect failure (for example ECONNREFUSED), and
    // that becomes the returned error.
    if (p.revents & (POLLERR | POLLHUP)) {
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(IoError::from_errno(errno));
      if (err != 0) return std::unexpected(IoError::from_errno(err));
      return std::unexpected(IoError::make(IoErrorKind::Other, "no error set after POLLHUP"));
    }
    if (p.revents & POLLOUT) {
      if (!set_blocking(fd, true)) return std::unexpected(IoError::from_errno(errno));
      return sock;
    }
  }
}

// Sets both the receive and send timeouts in whole seconds; a later recv or send that blocks
// longer fails with EAGAIN or EWOULDBLOCK.
bool set_timeouts(int fd, std::chrono::seconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count());
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// Strict UTF-8 check: lead bytes C0, C1 and F5 and up are refused, as are overlong forms,
// surrogates D800 to DFFF and values over 10FFFF. Example: C3 A9 gives n 2 and cp (0x03 << 6) |
// 0x29 = 0xE9, which is accepted; E0 80 80 decodes to 0, below 0x800, and is refused.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c < 0xE0) ? 2 : (c >= 0xE0 && c < 0xF0) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    char32_t cp = n == 1 ? c : c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += n;
  }
  return true;
}

// The one error for every reply that is malformed or not accepted; only 407 gets its own.
IoError rejected() { return IoError::make(IoErrorKind::Other, "Network proxy rejected CONNECT tunnel"); }

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Status of the proxy's reply block, or the failure.
std::expected<std::uint16_t, IoError> parse_connect_status(std::string_view block) {
  // Example: for "HTTP/1.1 200 Connection established\r\n\r\n", only the first line is read and
  // split into at most two words, "HTTP/1.1" and "200", giving 200.
  if (!valid_utf8(block)) return std::unexpected(rejected());
  std::string_view line = block.substr(0, block.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size() && words.size() < 2) {
    while (i < line.size() && ascii_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !ascii_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  if (words.size() < 2 || (words[0] != "HTTP/1.1" && words[0] != "HTTP/1.0")) return std::unexpected(rejected());
  std::string_view code = words[1];
  // A leading plus is accepted, so "+407" parses as 407. Digits are accumulated with a stop above
  // 65535, so "70000" is rejected before the cast could wrap.
  if (code.starts_with('+')) code.remove_prefix(1);
  if (code.empty()) return std::unexpected(rejected());
  std::uint32_t v = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return std::unexpected(rejected());
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::unexpected(rejected());
  }
  return static_cast<std::uint16_t>(v);
}

// Loops until every byte is written, because send may write fewer. MSG_NOSIGNAL turns a closed
// peer into EPIPE instead of SIGPIPE.
std::expected<void, IoError> send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<Socket, IoError> connect_via_proxy(const ProxyConfig& proxy, std::string_view host, std::uint16_t port) {
  auto sock = connect_with_deadline(proxy.host, proxy.port);
  if (!sock) return sock;
  int fd = sock->fd();
  // These 10 s timeouts bound the CONNECT exchange and stay on the returned socket.
  if (!set_timeouts(fd, kProxyReplyTimeout)) return std::unexpected(IoError::from_errno(errno));
  std::string target = proxy_connect_target(host, port);
  // Example: host "::1" and port 993 give "CONNECT [::1]:993 HTTP/1.1\r\nHost: [::1]:993\r\n\r\n".
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  if (auto sent = send_all(fd, request); !sent) return std::unexpected(sent.error());

  // One byte per read: whatever follows the header block belongs to the tunnelled protocol.
  std::string block;
  block.reserve(256);
  for (;;) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError::make(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    block.push_back(c);
    // Only an exact CR LF CR LF ends the block; a reply with bare LF lines keeps reading until the
    // limit, the peer closing or the timeout.
    if (block.size() >= 4 && block.ends_with("\r\n\r\n")) break;
    if (block.size() >= kProxyReplyLimit)
      return std::unexpected(IoError::make(IoErrorKind::Other, "Proxy response headers too large"));
  }
  auto status = parse_connect_status(block);
  if (!status) return std::unexpected(status.error());
  // Any 2xx opens the tunnel, and the socket is returned with its read position just after the
  // blank line.
  if (*status >= 200 && *status <= 299) return sock;
  if (*status == 407)
    return std::unexpected(IoError::make(IoErrorKind::PermissionDenied, "Network proxy requires authentication"));
  return std::unexpected(rejected());
}

}  // namespace

// Brackets any host holding a colon, such as an IPv6 literal: "::1" with 8080 gives "[::1]:8080",
// and "mail.example" with 993 gives "mail.example:993".
std::string proxy_connect_target(std::string_view host, std::uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  return out + ":" + std::to_string(port);
}

std::expected<std::vector<ResolvedAddress>, IoError> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  std::string service = std::to_string(port);
  addrinfo* res = nullptr;
  // A literal address needs no lookup.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  // If the numeric parse fails, the host is looked up as a name; AI_NUMERICSERV stays because the
  // service is always digits.
  if (rc != 0) {
    hints.ai_flags = AI_NUMERICSERV;
    res = nullptr;
    rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  }
  if (rc != 0) {
    // EAI_SYSTEM keeps its cause in errno, so that text is used instead of gai_strerror's.
    std::string text = rc == EAI_SYSTEM ? IoError::from_errno(errno).message : std::string(::gai_strerror(rc));
    return std::unexpected(IoError::make(IoErrorKind::Other, "failed to lookup address information: " + text));
  }
  std::vector<ResolvedAddress> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    // Only IPv4 and IPv6 entries are kept. An empty list is still returned as success, and
    // connect_with_deadline then reports "No network address found".
    if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
    ResolvedAddress a;
    std::memcpy(&a.addr, p->ai_addr, p->ai_addrlen);
    a.len = p->ai_addrlen;
    out.push_back(a);
  }
  ::freeaddrinfo(res);
  return out;
}

void set_resolver(Resolver resolver) {
  std::lock_guard guard(g_resolver_lock);
  g_resolver = std::move(resolver);
}

std::expected<Socket, IoError> connect_with_deadline(std::string_view host, std::uint16_t port) {
  const auto deadline = Clock::now() + kConnectDeadline;  // resolution counts against it
  // This is the error returned when no attempt runs, because there are no addresses or the
  // deadline passed during resolution; otherwise the last attempt's error replaces it.
  IoError last = IoError::make(IoErrorKind::NotFound, "No network address found");
  Resolver resolver = active_resolver();
  std::string h(host);
  auto addrs = resolver ? resolver(h, port) : system_resolve(h, port);
  if (!addrs) return std::unexpected(addrs.error());
  for (const auto& a : *addrs) {
    auto now = Clock::now();
    if (now >= deadline) break;
    // Each address gets the lesser of 3 s and the time left. If resolution took 8.5 s, the first
    // attempt has 1.5 s, and no later address is tried once the 10 s are gone.
    auto budget = std::min<Clock::duration>(deadline - now, kConnectAttemptBudget);
    auto sock = connect_one(a, now + budget);
    if (sock) return sock;
    last = sock.error();
  }
  return std::unexpected(last);
}

// The host check runs before either route, so an invalid destination never opens a socket, not
// even to the proxy.
std::expected<Socket, IoError> connect_tcp(const NetworkRoute& route, std::string_view host, std::uint16_t port) {
  if (!valid_destination(host))
    return std::unexpected(IoError::make(IoErrorKind::InvalidInput, "Invalid network destination"));
  if (!route.proxy) return connect_with_deadline(host, port);
  return connect_via_proxy(*route.proxy, host, port);
}

}  // namespace vyr::net
