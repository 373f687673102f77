/*
 * Wraps an OpenSSL client session over an owned socket. TlsContext::make builds the shared
 * SSL_CTX, TlsStream::connect runs the handshake, and read_some and write_all then move data in
 * chunks of at most 1 MiB. Each of these loops on SSL_get_error, retrying EINTR and calling wait
 * on WANT_READ or WANT_WRITE; wait polls a non-blocking socket until the stored deadline, or reads
 * a blocking socket's return as its expired time-out. Failures become TlsFailure values, and the
 * helpers that build them empty OpenSSL's thread-local error queue, so a later call never reports
 * a stale error.
 */
#include "libs/mail-core/network/tls_stream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace vyr::net {
namespace {

// Blocks SIGPIPE on this thread for one TLS operation and discards a SIGPIPE raised meanwhile (one
// already pending before is left alone), so a write to a closed peer fails with EPIPE instead.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // Notes a SIGPIPE that was already pending before blocking, so the destructor leaves that one
    // to be delivered once the old mask returns.
    already_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (!already_pending_) {
      timespec zero{0, 0};
      int saved = errno;
      // A zero time-out drains each SIGPIPE raised during the operation without waiting; errno is
      // saved because sigtimedwait sets EAGAIN once none is left.
      while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
      }
      errno = saved;
    }
    // The old mask comes back only after the drain, so no discarded SIGPIPE is delivered.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_{}, old_{};
  bool already_pending_ = false;
};

constexpr int kChunk = 1 << 20;

// SSL_read and SSL_write take an int length; n = 3,000,000 is clamped to 1,048,576, and the
// callers loop for the rest.
int chunk_of(std::size_t n) { return static_cast<int>(n > static_cast<std::size_t>(kChunk) ? kChunk : n); }

// The first queued library error (reason and full line); the queue is emptied.
void take_library_error(TlsFailure& f) {
  unsigned long e = ERR_get_error();
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(e);
    // When there is no reason string, the full error line serves as the reason too.
    f.reason = reason ? reason : buf;
    f.detail = buf;
    // An unexpected EOF overrides the kind the caller set, e.g. Protocol from library_failure
    // becomes Truncated.
    if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
      f.kind = TlsFailure::Kind::Truncated;
  }
  // Only the first error is kept; clearing the rest keeps the next operation from reading them as
  // its own.
  ERR_clear_error();
}

TlsFailure library_failure() {
  TlsFailure f;
  f.kind = TlsFailure::Kind::Protocol;
  take_library_error(f);
  return f;
}

TlsFailure os_failure(int err) {
  TlsFailure f;
  f.kind = TlsFailure::Kind::Os;
  f.os_error = err;
  return f;
}

TlsFailure of_kind(TlsFailure::Kind kind) {
  TlsFailure f;
  f.kind = kind;
  return f;
}

// inet_pton takes an IPv6 literal only without brackets; anything it rejects is handled as a DNS
// name.
bool is_ip_literal(const std::string& host) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

std::expected<void, IoError> set_timeout(int fd, int opt, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  // 2500 ms gives 2 s and 500000 µs; a zero value means the socket never times out.
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace

std::expected<void, IoError> set_socket_timeouts(int fd, std::chrono::milliseconds recv,
                                                 std::chrono::milliseconds send) {
  // The receive time-out is set first; if that fails, the send time-out is left as it was.
  if (auto r = set_timeout(fd, SO_RCVTIMEO, recv); !r) return r;
  return set_timeout(fd, SO_SNDTIMEO, send);
}

std::expected<void, IoError> set_recv_timeout(int fd, std::chrono::milliseconds recv) {
  return set_timeout(fd, SO_RCVTIMEO, recv);
}

std::expected<void, TlsFailure> wait_ready(int fd, bool for_write, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected(of_kind(TlsFailure::Kind::TimedOut));
    // One millisecond is added because the cast truncates, so poll does not end before the
    // deadline: with 2.4 ms left it waits 3 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    // Each poll is capped at 60 s; a poll time-out (rc 0) or EINTR rechecks the deadline, while
    // any event, error or hang-up included, ends the wait and leaves the next TLS call to report
    // it.
    int rc = ::poll(&p, 1, static_cast<int>(left > 60'000 ? 60'000 : left));
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return std::unexpected(os_failure(errno));
  }
}

std::expected<TlsContext, std::string> TlsContext::make(const TlsSettings& settings) {
  // Clears stale errors so that library_failure reports only this call's.
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) return std::unexpected("tls context: " + library_failure().reason);
  std::shared_ptr<SSL_CTX> ctx(raw, SSL_CTX_free);
  int min = settings.min_version == TlsVersion::Tls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  if (SSL_CTX_set_min_proto_version(raw, min) != 1) return std::unexpected("tls context: " + library_failure().reason);
  // With no callback, a failed verification ends the handshake.
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(raw) != 1)
    return std::unexpected("tls trust store: " + library_failure().reason);
  if (!settings.ca_file.empty() && SSL_CTX_load_verify_locations(raw, settings.ca_file.c_str(), nullptr) != 1)
    return std::unexpected("tls trust store: " + library_failure().reason);
  // With partial writes, SSL_write may send only part of a chunk, which write_all absorbs by
  // dropping just what was sent.
  SSL_CTX_set_mode(raw, SSL_MODE_AUTO_RETRY | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return TlsContext(std::move(ctx));
}

TlsStream::TlsStream(std::shared_ptr<SSL_CTX> ctx, Socket socket, SSL* ssl, bool nonblocking, Deadline deadline)
    : ctx_(std::move(ctx)), socket_(std::move(socket)), ssl_(ssl), nonblocking_(nonblocking), deadline_(deadline) {}

TlsStream::TlsStream(TlsStream&& o) noexcept
    : ctx_(std::move(o.ctx_)),
      socket_(std::move(o.socket_)),
      ssl_(std::exchange(o.ssl_, nullptr)),
      nonblocking_(o.nonblocking_),
      deadline_(o.deadline_) {}

TlsStream& TlsStream::operator=(TlsStream&& o) noexcept {
  if (this != &o) {
    // The session is freed before the socket it was bound to is replaced.
    if (ssl_) SSL_free(ssl_);
    ssl_ = std::exchange(o.ssl_, nullptr);
    socket_ = std::move(o.socket_);
    ctx_ = std::move(o.ctx_);
    nonblocking_ = o.nonblocking_;
    deadline_ = o.deadline_;
  }
  return *this;
}

TlsStream::~TlsStream() {
  // After the body, members go in reverse order: the socket closes, then the context reference
  // drops.
  if (ssl_) SSL_free(ssl_);
}

std::expected<void, TlsFailure> TlsStream::wait(bool for_write, int saved_errno) {
  if (nonblocking_) return wait_ready(socket_.fd(), for_write, deadline_);
  // On a blocking socket nothing is waited for: EAGAIN, EWOULDBLOCK or no errno count as the
  // expired socket time-out, and any other errno as an Os failure.
  if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK || saved_errno == 0)
    return std::unexpected(of_kind(TlsFailure::Kind::TimedOut));
  return std::unexpected(os_failure(saved_errno));
}

std::expected<TlsStream, TlsFailure> TlsStream::connect(const TlsContext& context, Socket socket,
                                                        const std::string& host, Deadline deadline) {
  SigpipeGuard no_sigpipe;
  ERR_clear_error();
  int fl = ::fcntl(socket.fd(), F_GETFL, 0);
  // The mode is read once here; changing O_NONBLOCK later does not change how the stream waits.
  bool nonblocking = fl >= 0 && (fl & O_NONBLOCK) != 0;
  SSL* ssl = SSL_new(context.ctx_.get());
  if (!ssl) return std::unexpected(library_failure());
  // From here on the stream owns the session and the socket, so every early return below frees the
  // one and closes the other.
  TlsStream stream(context.ctx_, std::move(socket), ssl, nonblocking, deadline);
  if (SSL_set_fd(ssl, stream.fd()) != 1) return std::unexpected(library_failure());
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // IP literals are checked against the certificate's IP addresses and send no SNI; DNS names get
  // SNI and a host-name check.
  if (is_ip_literal(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return std::unexpected(library_failure());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1)
      return std::unexpected(library_failure());
  }
  for (;;) {
    // Zeroing errno keeps a value left by earlier calls from being read as this handshake's.
    errno = 0;
    int rc = SSL_connect(ssl);
    if (rc == 1) return stream;
    int err = SSL_get_error(ssl, rc);
    int saved = errno;
    if (err == SSL_ERROR_SYSCALL && saved == EINTR) continue;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ||
        (err == SSL_ERROR_SYSCALL && (saved == EAGAIN || saved == EWOULDBLOCK))) {
      ERR_clear_error();
      auto w = stream.wait(err == SSL_ERROR_WANT_WRITE, saved);
      if (!w) return std::unexpected(w.error());
      continue;
    }
    // The verify result is checked before the error kind, so a rejected certificate comes back as
    // Verify with OpenSSL's text rather than as Protocol.
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      TlsFailure f = of_kind(TlsFailure::Kind::Verify);
      f.reason = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
      f.detail = f.reason;
      return std::unexpected(f);
    }
    if (err == SSL_ERROR_SSL) return std::unexpected(library_failure());
    ERR_clear_error();
    // A syscall failure with no errno is reported as Closed: the handshake was cut short.
    return std::unexpected(saved ? os_failure(saved) : of_kind(TlsFailure::Kind::Closed));
  }
}

std::expected<std::size_t, TlsFailure> TlsStream::read_some(char* buf, std::size_t n) {
  SigpipeGuard no_sigpipe;
  for (;;) {
    errno = 0;
    ERR_clear_error();
    int k = SSL_read(ssl_, buf, chunk_of(n));
    if (k > 0) return static_cast<std::size_t>(k);
    int err = SSL_get_error(ssl_, k);
    int saved = errno;
    // ZERO_RETURN means the peer's close_notify arrived; it is returned as 0, like a plain close.
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      auto w = wait(err == SSL_ERROR_WANT_WRITE, saved);
      if (!w) return std::unexpected(w.error());
      continue;
    }
    if (err == SSL_ERROR_SYSCALL) {
      if (saved == EINTR) continue;
      if (saved == 0) return 0;  // the socket closed with no TLS error pending
      if (saved == EAGAIN || saved == EWOULDBLOCK) {
        auto w = wait(false, saved);
        if (!w) return std::unexpected(w.error());
        continue;
      }
      ERR_clear_error();
      return std::unexpected(os_failure(saved));
    }
    // Any other error, including an unexpected EOF the library flags, goes through
    // library_failure.
    return std::unexpected(library_failure());
  }
}

std::expected<void, TlsFailure> TlsStream::write_all(std::string_view data) {
  SigpipeGuard no_sigpipe;
  while (!data.empty()) {
    errno = 0;
    ERR_clear_error();
    int k = SSL_write(ssl_, data.data(), chunk_of(data.size()));
    if (k > 0) {
      // With partial writes k may be smaller than the chunk; only the bytes sent are dropped, so 3
      // MiB takes at least three SSL_write calls.
      data.remove_prefix(static_cast<std::size_t>(k));
      continue;
    }
    int err = SSL_get_error(ssl_, k);
    int saved = errno;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      auto w = wait(err == SSL_ERROR_WANT_WRITE, saved);
      if (!w) return std::unexpected(w.error());
      continue;
    }
    if (err == SSL_ERROR_SYSCALL) {
      if (saved == EINTR) continue;
      if (saved == EAGAIN || saved == EWOULDBLOCK) {
        auto w = wait(true, saved);
        if (!w) return std::unexpected(w.error());
        continue;
      }
      ERR_clear_error();
      // Without an errno, the socket reported the end of the stream, hence Closed.
      return std::unexpected(saved ? os_failure(saved) : of_kind(TlsFailure::Kind::Closed));
    }
    if (err == SSL_ERROR_ZERO_RETURN) {
      ERR_clear_error();
      return std::unexpected(of_kind(TlsFailure::Kind::Closed));
    }
    return std::unexpected(library_failure());
  }
  return {};
}

void TlsStream::close_notify() {
  if (!ssl_) return;
  SigpipeGuard no_sigpipe;
  // One SSL_shutdown call sends close_notify and returns without reading the peer's; its result is
  // ignored.
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

}  // namespace vyr::net
