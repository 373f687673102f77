#include "libs/mail-core/oauth/token_client.hpp"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <memory>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "libs/common/json.hpp"
#include "libs/mail-core/network/connect.hpp"
#include "libs/mail-core/network/proxy.hpp"

namespace vyr::oauth {
namespace {

// Blocks SIGPIPE on this thread while the TLS stream writes to a socket the peer may have closed,
// and swallows a SIGPIPE raised meanwhile, so a write failure comes back as an error value.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    already_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (!already_pending_) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_{}, old_{};
  bool already_pending_ = false;
};

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

std::string openssl_error_text() {
  unsigned long e = ERR_get_error();
  std::string text;
  if (e == 0) return "unknown TLS error";
  const char* reason = ERR_reason_error_string(e);
  text = reason ? reason : "TLS error " + std::to_string(e);
  ERR_clear_error();
  return text;
}

net::IoError ssl_io_error(SSL* ssl, int rc) {
  int err = SSL_get_error(ssl, rc);
  if (err == SSL_ERROR_SYSCALL && errno != 0) return net::IoError::from_errno(errno);
  if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0))
    return net::IoError::make(net::IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  return net::IoError::make(net::IoErrorKind::Other, openssl_error_text());
}

class TlsReader final : public ByteReader {
 public:
  explicit TlsReader(SSL* ssl) : ssl_(ssl) {}
  std::expected<std::size_t, net::IoError> read(char* buf, std::size_t n) override {
    for (;;) {
      errno = 0;
      int k = SSL_read(ssl_, buf, static_cast<int>(n > (1u << 30) ? (1u << 30) : n));
      if (k > 0) return static_cast<std::size_t>(k);
      int err = SSL_get_error(ssl_, k);
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      if (err == SSL_ERROR_SYSCALL && errno == EINTR) continue;
      if (err == SSL_ERROR_SYSCALL && errno == 0) return 0;  // closed without close_notify
      return std::unexpected(ssl_io_error(ssl_, k));
    }
  }

 private:
  SSL* ssl_;
};

bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

MailResult<std::string> post_token_request(bool use_proxy, std::string_view token_url, std::string_view form_body,
                                           const TokenRequestOptions& options) {
  constexpr std::string_view scheme = "https://";
  if (!token_url.starts_with(scheme)) return std::unexpected(MailError::InvalidArgument("token url must be https"));
  std::string_view rest = token_url.substr(scheme.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::unexpected(MailError::InvalidArgument("token url must be https"));
  std::string_view authority = rest.substr(0, slash);
  std::string host(authority.substr(0, authority.find(':')));  // a written port is ignored
  std::string path(rest.substr(slash + 1));

  auto route = net::current_route(use_proxy);
  if (!route) return std::unexpected(route.error());
  auto sock = net::connect_tcp(*route, host, options.port);
  if (!sock) return std::unexpected(MailError::Network("token endpoint: " + sock.error().message));

  timeval tv{15, 0};
  if (::setsockopt(sock->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(sock->fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return std::unexpected(MailError::Network(net::IoError::from_errno(errno).message));

  SigpipeGuard no_sigpipe;
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1)
    return std::unexpected(MailError::Tls(openssl_error_text()));
  SSL_CTX_set_default_verify_paths(ctx.get());  // system store; SSL_CERT_FILE / SSL_CERT_DIR when set
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), sock->fd()) != 1) return std::unexpected(MailError::Tls(openssl_error_text()));
  if (is_ip_literal(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) != 1)
      return std::unexpected(MailError::Tls(openssl_error_text()));
  } else {
    if (SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1 || SSL_set1_host(ssl.get(), host.c_str()) != 1)
      return std::unexpected(MailError::Tls(openssl_error_text()));
  }

  errno = 0;
  int rc = SSL_connect(ssl.get());
  if (rc != 1) {
    long verify = SSL_get_verify_result(ssl.get());
    int err = SSL_get_error(ssl.get(), rc);
    std::string text;
    if (verify != X509_V_OK) {
      text = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
      ERR_clear_error();
    } else if (err == SSL_ERROR_SSL) {
      text = openssl_error_text();
    } else {
      text = "the handshake process was interrupted";
      ERR_clear_error();
    }
    return std::unexpected(MailError::Tls("token tls: " + text));
  }

  std::string request = "POST /" + path + " HTTP/1.1\r\nHost: " + host +
                        "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(form_body.size()) + "\r\nConnection: close\r\n\r\n";
  request.append(form_body);
  std::string_view pending = request;
  while (!pending.empty()) {
    errno = 0;
    int n = SSL_write(ssl.get(), pending.data(), static_cast<int>(pending.size() > (1u << 30) ? (1u << 30) : pending.size()));
    if (n > 0) {
      pending.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (SSL_get_error(ssl.get(), n) == SSL_ERROR_SYSCALL && errno == EINTR) continue;
    auto e = ssl_io_error(ssl.get(), n);
    ::explicit_bzero(request.data(), request.size());
    return std::unexpected(MailError::Network(e.message));
  }
  // The form carries the code verifier or a refresh token: wipe the copy.
  ::explicit_bzero(request.data(), request.size());

  TlsReader reader(ssl.get());
  auto body = read_token_reply(reader);
  SSL_shutdown(ssl.get());
  ERR_clear_error();
  return body;
}

MailResult<OAuthTokens> parse_token_response(std::string_view body) {
  json::ReadOptions options;
  options.refuse_duplicates = false;  // the last of repeated members counts
  auto parsed = json::read(body, options);
  if (!parsed) return std::unexpected(MailError::Auth("token parse: " + parsed.error().display()));
  const json::Value& v = *parsed;
  if (v.is_object()) {
    if (auto err = v.find("error"); err != v.end()) {
      std::string text = err->is_string() ? err->get<std::string>() : std::string();
      auto desc = v.find("error_description");
      text += ": ";
      text += (desc != v.end() && desc->is_string()) ? desc->get<std::string>() : std::string("unknown");
      return std::unexpected(MailError::Auth(std::move(text)));
    }
  }
  auto access = v.is_object() ? v.find("access_token") : v.end();
  if (!v.is_object() || access == v.end() || !access->is_string()) return std::unexpected(MailError::Auth("no access_token"));
  OAuthTokens t;
  t.access_token = access->get<std::string>();
  if (auto it = v.find("refresh_token"); it != v.end() && it->is_string()) t.refresh_token = it->get<std::string>();
  if (auto it = v.find("expires_in"); it != v.end()) {
    if (it->is_number_unsigned()) t.expires_in = it->get<std::uint64_t>();
    else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) t.expires_in = static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  if (auto it = v.find("token_type"); it != v.end() && it->is_string()) t.token_type = it->get<std::string>();
  if (auto it = v.find("id_token"); it != v.end() && it->is_string()) t.id_token = it->get<std::string>();
  return t;
}

}  // namespace vyr::oauth
