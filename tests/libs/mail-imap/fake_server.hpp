// A scripted IMAP server on 127.0.0.1 for faults a real server does not produce. It accepts one
// connection and runs the test's script on it in a thread of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "libs/mail-imap/network_access.hpp"
#include "libs/mail-imap/protocol/stream.hpp"
#include "tests/support/net/test_cert.hpp"

namespace vyr::imap::testing {

using TestCert = ::vyr::testing::TestCert;

class FakeConn {
 public:
  // Takes ownership of an accepted socket; the destructor frees the TLS objects and closes the
  // descriptor.
  explicit FakeConn(int fd) : fd_(fd) {}
  ~FakeConn() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Performs the server side of a TLS handshake on the already accepted socket with the shared
  // test certificate. If the handshake fails, closed_ is set and every later send is dropped.
  void start_tls() {
    const auto& c = TestCert::get();
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, c.cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, c.key.c_str(), SSL_FILETYPE_PEM);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_accept(ssl_) != 1) closed_ = true;
  }

  // MSG_NOSIGNAL keeps a write to a client that has already gone from raising SIGPIPE in the test
  // process. Send results are ignored, so a script cannot tell a short write.
  void send(const std::string& data) {
    if (closed_) return;
    if (ssl_) SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    else (void)::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
  }

  // One line without its line end; empty when the client went away.
  std::string read_line() {
    // Reads one byte per call so that no bytes beyond the line end are consumed from the socket or
    // the TLS buffer. A partial line cut off by EOF is returned but not recorded in lines.
    std::string line;
    char c;
    for (;;) {
      int n = ssl_ ? SSL_read(ssl_, &c, 1) : static_cast<int>(::recv(fd_, &c, 1, 0));
      if (n <= 0) {
        closed_ = true;
        return line;
      }
      if (c == '\n') break;
      line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    return line;
  }

  // Loops until n bytes have arrived or the peer closes or errors; the result is then shortened to
  // what arrived, so callers must check its size.
  std::string read_bytes(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      int r = ssl_ ? SSL_read(ssl_, out.data() + got, static_cast<int>(n - got))
                   : static_cast<int>(::recv(fd_, out.data() + got, n - got, 0));
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }

  // Reads a command line and returns its tag.
  std::string command(std::string* text = nullptr) {
    // "a1 LOGIN u p" gives tag "a1" and text "LOGIN u p"; a line with no space becomes the whole
    // tag with empty text, and a closed connection gives an empty tag.
    std::string line = read_line();
    auto sp = line.find(' ');
    if (text) *text = sp == std::string::npos ? "" : line.substr(sp + 1);
    return line.substr(0, sp);
  }

  void close() {
    // Shuts the socket down without closing it, so the client sees EOF while the descriptor stays
    // owned until the destructor.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

  // Only complete lines are recorded, with CR and LF stripped; FakeServer::finish hands this out
  // after the thread has ended.
  std::vector<std::string> lines;  // every line received

 private:
  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool closed_ = false;
};

class FakeServer {
 public:
  using Script = std::function<void(FakeConn&)>;

  explicit FakeServer(Script script, bool tls = false) {
    // Binds loopback with port zero from the zeroed address, so the kernel picks a free port,
    // which getsockname then reads back into port_.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Loads the test certificate on the constructing thread, before the accept thread's start_tls
    // calls get again.
    if (tls) TestCert::get();
    thread_ = std::thread([this, script = std::move(script), tls] {
      // Accepts exactly one client; the other backlog slots are never served. conn_ is written
      // only on this thread and read in finish after the join.
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      conn_ = std::make_unique<FakeConn>(fd);
      if (tls) conn_->start_tls();
      script(*conn_);
    });
  }
  // Shutting down the listening socket makes a pending accept fail, so the thread returns through
  // the fd < 0 check and the join cannot hang on a client that never connected.
  ~FakeServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
  }
  std::uint16_t port() const { return port_; }
  // Waits for the script to end and gives the lines it received.
  std::vector<std::string> finish() {
    // Joining first keeps conn_ from being read while the script thread still writes it; with no
    // accepted client the result is empty.
    if (thread_.joinable()) thread_.join();
    return conn_ ? conn_->lines : std::vector<std::string>{};
  }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::unique_ptr<FakeConn> conn_;
};

// Connects every destination to one local port (the fake server's).
class FixedNetwork final : public NetworkAccess {
 public:
  explicit FixedNetwork(std::uint16_t port) : port_(port) {}
  // A default route with a constant generation of zero, so the client never sees a route change.
  MailResult<RouteInfo> current_route(bool) override { return RouteInfo{}; }
  std::uint64_t route_generation() override { return 0; }
  std::expected<std::unique_ptr<SocketStream>, IoError> connect_tcp(const RouteInfo&, const std::string&,
                                                                    std::uint16_t) override {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      // errno is saved before close, which may overwrite it.
      int err = errno;
      ::close(fd);
      return std::unexpected(io_error_from_errno(err));
    }
    // The connected descriptor is handed to SocketStream; on failure it was closed above.
    return std::make_unique<SocketStream>(fd);
  }

 private:
  std::uint16_t port_;
};

}  // namespace vyr::imap::testing
