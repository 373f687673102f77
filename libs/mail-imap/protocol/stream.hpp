// Blocking byte streams under the IMAP client: a plain socket and OpenSSL TLS over that socket.
// Socket time-outs (SO_RCVTIMEO / SO_SNDTIMEO) bound every read and write.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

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

struct TlsOptions {
  std::string ca_file;  // extra trust anchors (tests); empty: the system store (SSL_CERT_FILE honoured)
};

// A client TLS context with default settings: system trust store, chain and host-name checks, SNI.
std::expected<std::shared_ptr<SSL_CTX>, std::string> make_client_tls_context(const TlsOptions& options);

class TlsStream final : public Stream {
 public:
  // Runs the handshake over `socket` for `server_name`; the socket is owned by the stream.
  static std::expected<std::unique_ptr<TlsStream>, TlsHandshakeError> handshake(
      std::shared_ptr<SSL_CTX> ctx, std::unique_ptr<SocketStream> socket, const std::string& server_name);
  ~TlsStream() override;
  std::expected<std::size_t, IoError> read_some(char* buf, std::size_t n) override;
  std::expected<void, IoError> write_all(std::string_view data) override;
  int fd() const override { return socket_->fd(); }
  bool is_tls() const override { return true; }

 private:
  TlsStream(std::shared_ptr<SSL_CTX> ctx, std::unique_ptr<SocketStream> socket, SSL* ssl)
      : ctx_(std::move(ctx)), socket_(std::move(socket)), ssl_(ssl) {}
  std::shared_ptr<SSL_CTX> ctx_;
  std::unique_ptr<SocketStream> socket_;
  SSL* ssl_;
};

}  // namespace vyr::imap
