/*
 * Exercises TlsContext and TlsStream against an OpenSSL server on loopback. Each TlsServer runs a
 * server-side handshake with the test certificate and then a small script; a test dials it with
 * connect_with_deadline and wraps the socket with TlsStream::connect. The cases cover the checks
 * on name and trust store, a missing CA file, a minimum protocol version, stream ends with and
 * without close_notify, time-outs on blocking and non-blocking sockets, and writes to a closed
 * peer. Outcomes are judged mostly by TlsFailure's kind, and by text only where a fixed prefix is
 * expected.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include <openssl/ssl.h>

#include "libs/mail-core/network/connect.hpp"
#include "libs/mail-core/network/tls_stream.hpp"
#include "tests/support/net/loopback.hpp"
#include "tests/support/net/test_cert.hpp"

namespace vyr::net {
namespace {

using namespace std::chrono_literals;
using K = TlsFailure::Kind;

using vyr::testing::TestCert;

// One TLS connection served by `script` after the handshake (skipped when the handshake fails).
class TlsServer {
 public:
  // A max_version of 0 leaves OpenSSL's default ceiling; a constant such as TLS1_2_VERSION caps
  // what the server offers. A failed SSL_accept skips the script and only frees the objects, so
  // the failure is seen on the client side alone.
  explicit TlsServer(std::function<void(SSL*, int fd)> script, int max_version = 0)
      : server_([script = std::move(script), max_version](int fd) {
          // The server's own writes (a TLS 1.3 session ticket, an alert) can meet a client that has
          // already gone: that must fail the write, not end the test process with SIGPIPE.
          sigset_t pipe;
          sigemptyset(&pipe);
          sigaddset(&pipe, SIGPIPE);
          // pthread_sigmask blocks SIGPIPE only for the calling thread, leaving the process-wide
          // disposition as it was.
          pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
          const auto& c = TestCert::get();
          SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
          SSL_CTX_use_certificate_file(ctx, c.cert.c_str(), SSL_FILETYPE_PEM);
          SSL_CTX_use_PrivateKey_file(ctx, c.key.c_str(), SSL_FILETYPE_PEM);
          if (max_version) SSL_CTX_set_max_proto_version(ctx, max_version);
          SSL* ssl = SSL_new(ctx);
          SSL_set_fd(ssl, fd);
          if (SSL_accept(ssl) == 1) script(ssl, fd);
          SSL_free(ssl);
          SSL_CTX_free(ctx);
        }) {
    // Touches the shared certificate before any connection is served.
    TestCert::get();
  }
  std::uint16_t port() const { return server_.port(); }

 private:
  vyr::testing::OneShotServer server_;
};

// A failed dial records a test failure and returns a default-constructed Socket, so the caller's
// next step fails instead of the helper.
Socket dial(std::uint16_t port) {
  auto s = connect_with_deadline("127.0.0.1", port);
  EXPECT_TRUE(s.has_value());
  return s ? std::move(*s) : Socket();
}

// An empty ca_file is replaced by the test certificate, so callers set only the fields they vary.
TlsContext context(TlsSettings settings = {}) {
  if (settings.ca_file.empty()) settings.ca_file = TestCert::get().cert;
  auto ctx = TlsContext::make(settings);
  EXPECT_TRUE(ctx.has_value()) << ctx.error();
  return std::move(*ctx);
}

// Reads until a clean end (0) or any failure and returns what came before; the failure itself is
// dropped, so tests that care how the stream ended read directly.
std::string read_all(TlsStream& tls) {
  std::string out;
  char buf[64];
  for (;;) {
    auto n = tls.read_some(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Echoes one SSL_read's worth and sends close_notify, so the client's read_all ends on a clean 0.
void echo_line(SSL* ssl, int) {
  char buf[256];
  int n = SSL_read(ssl, buf, sizeof buf);
  if (n > 0) SSL_write(ssl, buf, n);
  SSL_shutdown(ssl);
}

TEST(TlsStream, TrustAndHostChecks) {
  struct Case {
    const char* host;
    bool test_ca;
    bool ok;
  } cases[] = {
      {"localhost", true, true},
      {"127.0.0.1", true, true},         // IP literals are checked against the IP names
      {"other.example", true, false},    // a name the certificate does not carry
      {"localhost", false, false},       // a chain outside the trust store
  };
  ::setenv("SSL_CERT_FILE", "/nonexistent-ca.pem", 1);
  ::setenv("SSL_CERT_DIR", "/nonexistent-ca-dir", 1);
  // With SSL_CERT_FILE and SSL_CERT_DIR pointing nowhere, the default trust store is empty, so the
  // case without the test CA fails verification on any machine.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + (c.test_ca ? " with the test CA" : " without"));
    TlsServer server(echo_line);
    // TlsSettings{path} sets ca_file, its first member; TlsSettings{} keeps the defaults, which
    // now find no certificates.
    auto ctx = TlsContext::make(c.test_ca ? TlsSettings{TestCert::get().cert} : TlsSettings{});
    ASSERT_TRUE(ctx.has_value());
    auto tls = TlsStream::connect(*ctx, dial(server.port()), c.host);
    if (!c.ok) {
      ASSERT_FALSE(tls.has_value());
      EXPECT_EQ(tls.error().kind, K::Verify);
      // Verify failures carry OpenSSL's reason after this fixed prefix.
      EXPECT_TRUE(tls.error().reason.starts_with("certificate verify failed: ")) << tls.error().reason;
      continue;
    }
    ASSERT_TRUE(tls.has_value()) << tls.error().reason;
    ASSERT_TRUE(tls->write_all("ping\r\n").has_value());
    EXPECT_EQ(read_all(*tls), "ping\r\n");
  }
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
}

TEST(TlsStream, MissingCaFileIsATrustStoreError) {
  auto ctx = TlsContext::make(TlsSettings{"/nonexistent/ca.pem"});
  ASSERT_FALSE(ctx.has_value());
  EXPECT_TRUE(ctx.error().starts_with("tls trust store: ")) << ctx.error();
}

TEST(TlsStream, MinimumVersionRefusesAnOlderServer) {
  {
    TlsServer server(echo_line, TLS1_2_VERSION);
    // The client requires TLS 1.3 while the server stops at 1.2, so the handshake fails as
    // Protocol with a non-empty detail; the second server shows that the same server passes with
    // the default minimum.
    auto tls = TlsStream::connect(context({.ca_file = {}, .min_version = TlsVersion::Tls13}), dial(server.port()), "localhost");
    ASSERT_FALSE(tls.has_value());
    EXPECT_EQ(tls.error().kind, K::Protocol);
    EXPECT_FALSE(tls.error().detail.empty());
  }
  TlsServer server(echo_line, TLS1_2_VERSION);
  auto tls = TlsStream::connect(context(), dial(server.port()), "localhost");
  ASSERT_TRUE(tls.has_value()) << tls.error().reason;
}

TEST(TlsStream, EndWithAndWithoutCloseNotify) {
  {
    TlsServer server([](SSL* ssl, int) {
      SSL_write(ssl, "bye", 3);
      SSL_shutdown(ssl);
    });
    auto tls = TlsStream::connect(context(), dial(server.port()), "localhost");
    ASSERT_TRUE(tls.has_value());
    EXPECT_EQ(read_all(*tls), "bye");
    // Reading again after a clean end, here into a zero-sized buffer, still gives 0 rather than an
    // error.
    auto again = tls->read_some(nullptr, 0);
    EXPECT_TRUE(again.has_value() && *again == 0);
  }
  TlsServer server([](SSL* ssl, int fd) {
    SSL_write(ssl, "cut", 3);
    ::shutdown(fd, SHUT_RDWR);  // no close_notify
  });
  auto tls = TlsStream::connect(context(), dial(server.port()), "localhost");
  ASSERT_TRUE(tls.has_value());
  char buf[16];
  auto first = tls->read_some(buf, sizeof buf);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::string(buf, *first), "cut");
  // The TCP close without close_notify comes back as Truncated, unlike the clean 0 above.
  auto end = tls->read_some(buf, sizeof buf);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().kind, K::Truncated);
}

TEST(TlsStream, TimeOutsOfBlockingAndNonBlockingSockets) {
  // The server waits on a single byte and never writes, so the client's read gets nothing until
  // its time-out.
  auto silent = [](SSL* ssl, int) {
    char c;
    SSL_read(ssl, &c, 1);  // until the client goes away
  };
  {
    // Blocking: the socket's receive time-out.
    TlsServer server(silent);
    Socket s = dial(server.port());
    // Both socket time-outs are 200 ms; the blocking read must turn their expiry into TimedOut.
    ASSERT_TRUE(set_socket_timeouts(s.fd(), 200ms, 200ms).has_value());
    auto tls = TlsStream::connect(context(), std::move(s), "localhost");
    ASSERT_TRUE(tls.has_value());
    char buf[8];
    auto r = tls->read_some(buf, sizeof buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, K::TimedOut);
  }
  {
    // Non-blocking: the stream's deadline.
    TlsServer server(silent);
    Socket s = dial(server.port());
    ::fcntl(s.fd(), F_SETFL, ::fcntl(s.fd(), F_GETFL, 0) | O_NONBLOCK);
    // The context first: loading the trust store takes seconds under the sanitizers, and an
    // argument list may be evaluated in any order, so it must not eat into the handshake's deadline.
    TlsContext ctx = context();
    // A 5 s deadline covers the handshake; the short one is set only once the handshake is done.
    auto tls = TlsStream::connect(ctx, std::move(s), "localhost", std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(tls.has_value()) << static_cast<int>(tls.error().kind);
    // The new deadline, 200 ms from now, governs the following read on the non-blocking socket.
    tls->set_deadline(std::chrono::steady_clock::now() + 200ms);
    char buf[8];
    auto r = tls->read_some(buf, sizeof buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, K::TimedOut);
  }
  // A peer that accepts and never answers the handshake.
  vyr::testing::Listener mute;
  // The handshake's own reads meet the 200 ms receive time-out and must also fail as TimedOut.
  Socket s = dial(mute.port());
  ASSERT_TRUE(set_socket_timeouts(s.fd(), 200ms, 200ms).has_value());
  auto tls = TlsStream::connect(context(), std::move(s), "localhost");
  ASSERT_FALSE(tls.has_value());
  EXPECT_EQ(tls.error().kind, K::TimedOut);
}

TEST(TlsStream, WriteToAClosedPeerFailsWithoutSigpipe) {
  // The default disposition would end the process on SIGPIPE.
  auto old = ::signal(SIGPIPE, SIG_DFL);
  // Closes both directions right after the handshake, so the client's writes go to a dead peer.
  TlsServer server([](SSL*, int fd) { ::shutdown(fd, SHUT_RDWR); });
  auto tls = TlsStream::connect(context(), dial(server.port()), "localhost");
  ASSERT_TRUE(tls.has_value());
  std::string block(64 * 1024, 'x');
  std::expected<void, TlsFailure> w;
  // Up to 200 writes of 64 KiB, 12.5 MiB in all, stopping at the first failure; the early writes
  // can still fit in socket buffers before the peer's close comes back.
  for (int i = 0; i < 200 && w; ++i) w = tls->write_all(block);
  ::signal(SIGPIPE, old);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind, K::Os);
  // Either errno may appear, depending on whether the peer's reset reaches the client before the
  // failing write.
  EXPECT_TRUE(w.error().os_error == EPIPE || w.error().os_error == ECONNRESET) << w.error().os_error;
}

}  // namespace
}  // namespace vyr::net
