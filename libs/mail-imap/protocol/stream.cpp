/*
 * Adapts the network library's sockets and TLS sessions to the IMAP Stream interface, translating
 * the library's error kinds into IoError with a timed-out flag. SocketStream reads and writes a
 * raw descriptor with recv and send. TlsStream::handshake hands a connected socket's descriptor to
 * the TLS layer and wraps the session it gets back. Its reads and writes map TLS failures onto the
 * same IoError shape.
 */
#include "libs/mail-imap/protocol/stream.hpp"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include "libs/mail-core/network/io_error.hpp"

namespace vyr::imap {

// Keeps the message, and sets timed_out only for the library's TimedOut kind.
static IoError imap_io_error(const net::IoError& e) { return {e.message, e.kind == net::IoErrorKind::TimedOut}; }

IoError io_error_from_errno(int err) { return imap_io_error(net::IoError::from_errno(err)); }

std::expected<void, IoError> set_socket_timeouts(int fd, std::chrono::milliseconds recv,
                                                 std::chrono::milliseconds send) {
  if (auto r = net::set_socket_timeouts(fd, recv, send); !r) return std::unexpected(imap_io_error(r.error()));
  return {};
}

std::expected<void, IoError> set_recv_timeout(int fd, std::chrono::milliseconds recv) {
  if (auto r = net::set_recv_timeout(fd, recv); !r) return std::unexpected(imap_io_error(r.error()));
  return {};
}

SocketStream::~SocketStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, IoError> SocketStream::read_some(char* buf, std::size_t n) {
  for (;;) {
    // Returns whatever recv gives, including 0 when the peer has closed. EINTR retries, and any
    // other error becomes an IoError.
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    return std::unexpected(io_error_from_errno(errno));
  }
}

std::expected<void, IoError> SocketStream::write_all(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL keeps a write to a closed peer from raising SIGPIPE. A partial send is resumed
    // with the remaining bytes.
    ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(r));
  }
  return {};
}

std::expected<std::unique_ptr<TlsStream>, TlsHandshakeError> TlsStream::handshake(
    const net::TlsContext& ctx, std::unique_ptr<SocketStream> socket, const std::string& server_name) {
  using K = net::TlsFailure::Kind;
  // The socket's descriptor is passed to net::Socket for the TLS connection.
  auto tls = net::TlsStream::connect(ctx, net::Socket(socket->release()), server_name);
  if (tls) return std::unique_ptr<TlsStream>(new TlsStream(std::move(*tls)));
  const net::TlsFailure& f = tls.error();
  TlsHandshakeError out;
  // A timeout sets would_block, and an OS error or early close sets interrupted. Truncation,
  // verification and protocol failures carry only the library's reason text.
  switch (f.kind) {
    case K::TimedOut:
      out.would_block = true;
      out.library_text = "handshake blocked";
      break;
    case K::Os:
      out.interrupted = true;
      out.library_text = io_error_from_errno(f.os_error).text;
      break;
    case K::Closed:
      out.interrupted = true;
      out.library_text = "unexpected end of file";
      break;
    case K::Truncated:
    case K::Verify:
    case K::Protocol:
      out.library_text = f.reason;
      break;
  }
  return std::unexpected(out);
}

std::expected<std::size_t, IoError> TlsStream::read_some(char* buf, std::size_t n) {
  using K = net::TlsFailure::Kind;
  auto r = tls_.read_some(buf, n);
  if (r) return *r;
  switch (r.error().kind) {
    // A TLS timeout is reported as the EAGAIN errno error, the same form a socket receive timeout
    // takes.
    case K::TimedOut: return std::unexpected(io_error_from_errno(EAGAIN));
    case K::Os: return std::unexpected(io_error_from_errno(r.error().os_error));
    case K::Closed:
    case K::Truncated: return 0;  // an end without close_notify counts as the peer closing the stream
    case K::Verify:
    case K::Protocol: break;
  }
  // Verification and protocol failures fall through to a generic error prefixed with "tls read: ".
  return std::unexpected(IoError{"tls read: " + r.error().reason, false});
}

std::expected<void, IoError> TlsStream::write_all(std::string_view data) {
  using K = net::TlsFailure::Kind;
  auto r = tls_.write_all(data);
  if (r) return {};
  if (r.error().kind == K::TimedOut) return std::unexpected(io_error_from_errno(EAGAIN));
  if (r.error().kind == K::Os) return std::unexpected(io_error_from_errno(r.error().os_error));
  return std::unexpected(IoError{"tls write: " + r.error().reason, false});
}

}  // namespace vyr::imap
