#include "libs/mail-imap/protocol/stream.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "libs/mail-core/network/io_error.hpp"

namespace vyr::imap {

IoError io_error_from_errno(int err) {
  auto e = net::IoError::from_errno(err);
  return {e.message, e.kind == net::IoErrorKind::TimedOut};
}

static std::expected<void, IoError> set_timeout(int fd, int opt, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) != 0) return std::unexpected(io_error_from_errno(errno));
  return {};
}

std::expected<void, IoError> set_socket_timeouts(int fd, std::chrono::milliseconds recv,
                                                 std::chrono::milliseconds send) {
  if (auto r = set_timeout(fd, SO_RCVTIMEO, recv); !r) return r;
  return set_timeout(fd, SO_SNDTIMEO, send);
}

std::expected<void, IoError> set_recv_timeout(int fd, std::chrono::milliseconds recv) {
  return set_timeout(fd, SO_RCVTIMEO, recv);
}

SocketStream::~SocketStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, IoError> SocketStream::read_some(char* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    return std::unexpected(io_error_from_errno(errno));
  }
}

std::expected<void, IoError> SocketStream::write_all(std::string_view data) {
  while (!data.empty()) {
    ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(r));
  }
  return {};
}

static std::string take_ssl_error_text() {
  unsigned long e = ERR_get_error();
  std::string text;
  while (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(e);
    if (text.empty()) text = reason ? reason : buf;
    e = ERR_get_error();
  }
  return text;
}

std::expected<std::shared_ptr<SSL_CTX>, std::string> make_client_tls_context(const TlsOptions& options) {
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) return std::unexpected("tls context: " + take_ssl_error_text());
  std::shared_ptr<SSL_CTX> ctx(raw, SSL_CTX_free);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(raw) != 1) return std::unexpected("tls trust store: " + take_ssl_error_text());
  if (!options.ca_file.empty() && SSL_CTX_load_verify_locations(raw, options.ca_file.c_str(), nullptr) != 1)
    return std::unexpected("tls trust store: " + take_ssl_error_text());
  SSL_CTX_set_mode(raw, SSL_MODE_AUTO_RETRY);
  return ctx;
}

std::expected<std::unique_ptr<TlsStream>, TlsHandshakeError> TlsStream::handshake(
    std::shared_ptr<SSL_CTX> ctx, std::unique_ptr<SocketStream> socket, const std::string& server_name) {
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx.get());
  if (!ssl) return std::unexpected(TlsHandshakeError{false, false, take_ssl_error_text()});
  SSL_set_fd(ssl, socket->fd());
  // Server name indication and host-name (or IP address) verification.
  in6_addr a6{};
  in_addr a4{};
  bool is_ip = inet_pton(AF_INET, server_name.c_str(), &a4) == 1 || inet_pton(AF_INET6, server_name.c_str(), &a6) == 1;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, server_name.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), server_name.size());
  }
  for (;;) {
    errno = 0;
    int r = SSL_connect(ssl);
    if (r == 1) break;
    int err = SSL_get_error(ssl, r);
    int saved_errno = errno;
    TlsHandshakeError out;
    if (err == SSL_ERROR_SYSCALL && saved_errno == EINTR) continue;
    if ((err == SSL_ERROR_SYSCALL || err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) &&
        (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK)) {
      out.would_block = true;
      out.library_text = "handshake blocked";
    } else if (err == SSL_ERROR_SSL) {
      long vr = SSL_get_verify_result(ssl);
      std::string lib = take_ssl_error_text();
      if (vr != X509_V_OK) lib = std::string("certificate verify failed: ") + X509_verify_cert_error_string(vr);
      out.library_text = lib;
    } else {
      out.interrupted = true;
      out.library_text = saved_errno ? io_error_from_errno(saved_errno).text : "unexpected end of file";
    }
    ERR_clear_error();
    SSL_free(ssl);
    return std::unexpected(out);
  }
  return std::unique_ptr<TlsStream>(new TlsStream(std::move(ctx), std::move(socket), ssl));
}

TlsStream::~TlsStream() {
  // Dropping a session closes the connection without a TLS close_notify round trip.
  SSL_free(ssl_);
}

std::expected<std::size_t, IoError> TlsStream::read_some(char* buf, std::size_t n) {
  for (;;) {
    errno = 0;
    ERR_clear_error();
    int r = SSL_read(ssl_, buf, static_cast<int>(n > 0x40000000 ? 0x40000000 : n));
    if (r > 0) return static_cast<std::size_t>(r);
    int err = SSL_get_error(ssl_, r);
    int saved = errno;
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err == SSL_ERROR_SYSCALL) {
      if (saved == EINTR) continue;
      if (saved == 0) return 0;  // peer closed without close_notify
      return std::unexpected(io_error_from_errno(saved));
    }
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (saved == EAGAIN || saved == EWOULDBLOCK || saved == 0) return std::unexpected(io_error_from_errno(EAGAIN));
      return std::unexpected(io_error_from_errno(saved));
    }
    std::string text = take_ssl_error_text();
    // An unexpected EOF from OpenSSL 3 counts as the peer closing the stream.
    if (text.find("unexpected eof") != std::string::npos) return 0;
    return std::unexpected(IoError{"tls read: " + text, false});
  }
}

std::expected<void, IoError> TlsStream::write_all(std::string_view data) {
  while (!data.empty()) {
    errno = 0;
    ERR_clear_error();
    int chunk = static_cast<int>(data.size() > 0x40000000 ? 0x40000000 : data.size());
    int r = SSL_write(ssl_, data.data(), chunk);
    if (r > 0) {
      data.remove_prefix(static_cast<std::size_t>(r));
      continue;
    }
    int err = SSL_get_error(ssl_, r);
    int saved = errno;
    if (err == SSL_ERROR_SYSCALL && saved == EINTR) continue;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE || saved == EAGAIN)
      return std::unexpected(io_error_from_errno(EAGAIN));
    if (err == SSL_ERROR_SYSCALL && saved) return std::unexpected(io_error_from_errno(saved));
    return std::unexpected(IoError{"tls write: " + take_ssl_error_text(), false});
  }
  return {};
}

}  // namespace vyr::imap
