// Blocking byte streams under the IMAP client: a plain socket and the shared TLS stream over that socket.
// Socket time-outs (SO_RCVTIMEO / SO_SNDTIMEO) bound every read and write.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "libs/mail-core/network/tls_stream.hpp"

namespace vyr::imap {

// An I/O failure with a stable text ("operation timed out (os error 11)", "Connection reset by peer (os error 104)").
struct IoError {
  std::string text;
  bool timed_out = false;  // the socket time-out expired (EAGAIN / EWOULDBLOCK)
};

// Renders errno as the network layer does; EAGAIN/EWOULDBLOCK/ETIMEDOUT become "operation timed out (os error N)".
IoError io_error_from_errno(int err);

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at most n bytes; 0 means the peer closed the stream.
  virtual std::expected<std::size_t, IoError> read_some(char* buf, std::size_t n) = 0;
  virtual std::expected<void, IoError> write_all(std::string_view data) = 0;
  virtual int fd() const = 0;
  // Bytes already read from the socket by the TLS layer but not yet returned (for STARTTLS checks).
  virtual bool is_tls() const { return false; }
};

// The socket time-outs of the shared TLS stream's blocking mode, rendered as IoError.
std::expected<void, IoError> set_socket_timeouts(int fd, std::chrono::milliseconds recv,
                                                 std::chrono::milliseconds send);
std::expected<void, IoError> set_recv_timeout(int fd, std::chrono::milliseconds recv);

class SocketStream final : public Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() override;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;
  std::expected<std::size_t, IoError> read_some(char* buf, std::size_t n) override;
  std::expected<void, IoError> write_all(std::string_view data) override;
  int fd() const override { return fd_; }
  int release() { int f = fd_; fd_ = -1; return f; }

 private:
  int fd_;
};

// Outcome of a TLS handshake that did not complete.
struct TlsHandshakeError {
  bool would_block = false;     // the receive time-out expired in the middle of the handshake
  bool interrupted = false;     // the peer went away or the socket failed during the handshake
  std::string library_text;     // the TLS library's description of the failure
};

using TlsOptions = net::TlsSettings;

// The shared TLS stream (libs/mail-core/network/tls_stream.hpp) as an IMAP byte stream.
class TlsStream final : public Stream {
 public:
  // Runs the handshake over `socket` for `server_name`; the socket is owned by the stream.
  static std::expected<std::unique_ptr<TlsStream>, TlsHandshakeError> handshake(
      const net::TlsContext& ctx, std::unique_ptr<SocketStream> socket, const std::string& server_name);
  std::expected<std::size_t, IoError> read_some(char* buf, std::size_t n) override;
  std::expected<void, IoError> write_all(std::string_view data) override;
  int fd() const override { return tls_.fd(); }
  bool is_tls() const override { return true; }

 private:
  explicit TlsStream(net::TlsStream tls) : tls_(std::move(tls)) {}
  net::TlsStream tls_;
};

}  // namespace vyr::imap
