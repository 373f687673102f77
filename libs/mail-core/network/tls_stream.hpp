// The client TLS stream every mail connection uses (IMAP, SMTP, the OAuth token request).
//
//   auto ctx = TlsContext::make(settings);                        // std::expected<TlsContext, std::string>
//   auto tls = TlsStream::connect(*ctx, std::move(socket), host); // std::expected<TlsStream, TlsFailure>
//   tls->write_all(bytes);  auto n = tls->read_some(buf, size);   // n == 0: the peer closed the stream
//
// Context: TLS 1.2 or newer (TlsSettings::min_version), peer verification against the system trust
// store (SSL_CERT_FILE / SSL_CERT_DIR honoured) plus TlsSettings::ca_file when set. Handshake: SNI and
// a host-name check for DNS names (no partial wildcards), an IP-address check for IP literals.
//
// Time-outs follow the socket's mode, read once when the stream is made:
// - a blocking socket relies on its SO_RCVTIMEO / SO_SNDTIMEO (set_socket_timeouts); an expired
//   time-out is TlsFailure::Kind::TimedOut;
// - a non-blocking socket waits with poll until the stream's deadline (set_deadline; none by
//   default); a passed deadline is TimedOut.
//
// SIGPIPE: the library writes with write(2); every operation blocks SIGPIPE on the calling thread
// and discards one raised meanwhile, so a write to a closed peer comes back as an Os failure (EPIPE)
// whatever the process's signal disposition.
//
// Ownership: the stream owns the socket (closed with it) and holds the context alive. Dropping a
// stream closes the connection without a close_notify; close_notify() sends one first.
// Blocking: run on worker threads only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "libs/mail-core/network/io_error.hpp"
#include "libs/mail-core/network/socket.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace vyr::net {

enum class TlsVersion : std::uint8_t { Tls12, Tls13 };

struct TlsSettings {
  std::string ca_file;                         // extra trust anchors (tests); empty: the system store only
  TlsVersion min_version = TlsVersion::Tls12;  // the oldest protocol version accepted
};

// A failed TLS operation. The callers render it in their own protocol's words.
struct TlsFailure {
  enum class Kind : std::uint8_t {
    TimedOut,   // the socket time-out or the stream's deadline expired
    Closed,     // the socket reported the end of the stream (a write to a closed stream, a handshake cut short)
    Truncated,  // the peer closed the connection without a close_notify, as the library reports it
    Os,         // a socket error: os_error
    Verify,     // the peer's certificate failed verification: reason "certificate verify failed: <why>"
    Protocol,   // any other failure the library reports
  };
  Kind kind = Kind::Protocol;
  int os_error = 0;     // Os: the errno value
  std::string reason;   // the library's reason text ("wrong version number"); Verify: as above
  std::string detail;   // the library's full error line ("error:0A00010B:SSL routines::wrong version number")
};

// A shared, immutable client context.
class TlsContext {
 public:
  // Fails with "tls context: <reason>" or "tls trust store: <reason>".
  static std::expected<TlsContext, std::string> make(const TlsSettings& settings = {});

 private:
  explicit TlsContext(std::shared_ptr<SSL_CTX> ctx) : ctx_(std::move(ctx)) {}
  std::shared_ptr<SSL_CTX> ctx_;
  friend class TlsStream;
};

class TlsStream {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Runs the handshake for `host` over `socket`. On failure the socket is closed.
  static std::expected<TlsStream, TlsFailure> connect(const TlsContext& context, Socket socket,
                                                      const std::string& host, Deadline deadline = Deadline::max());

  TlsStream(TlsStream&&) noexcept;
  TlsStream& operator=(TlsStream&&) noexcept;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;
  ~TlsStream();

  // At most n bytes. 0: the peer ended the stream (close_notify, or the socket closed with no TLS
  // error pending). An end without close_notify that the library notices is Truncated.
  std::expected<std::size_t, TlsFailure> read_some(char* buf, std::size_t n);
  std::expected<void, TlsFailure> write_all(std::string_view data);
  // Sends close_notify (best effort, does not wait for the peer's).
  void close_notify();

  void set_deadline(Deadline d) { deadline_ = d; }
  int fd() const { return socket_.fd(); }

 private:
  TlsStream(std::shared_ptr<SSL_CTX> ctx, Socket socket, SSL* ssl, bool nonblocking, Deadline deadline);
  // After SSL_ERROR_WANT_READ / WANT_WRITE: waits on a non-blocking socket, else reports the
  // expired socket time-out.
  std::expected<void, TlsFailure> wait(bool for_write, int saved_errno);

  std::shared_ptr<SSL_CTX> ctx_;
  Socket socket_;
  SSL* ssl_ = nullptr;
  bool nonblocking_ = false;
  Deadline deadline_ = Deadline::max();
};

// Waits until `fd` is readable (or writable) or `deadline` passes (TimedOut); poll errors are Os.
std::expected<void, TlsFailure> wait_ready(int fd, bool for_write, std::chrono::steady_clock::time_point deadline);

// SO_RCVTIMEO and SO_SNDTIMEO of a blocking socket.
std::expected<void, IoError> set_socket_timeouts(int fd, std::chrono::milliseconds recv, std::chrono::milliseconds send);
std::expected<void, IoError> set_recv_timeout(int fd, std::chrono::milliseconds recv);

}  // namespace vyr::net
