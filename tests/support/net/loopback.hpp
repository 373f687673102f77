// Loopback TCP helpers for tests: a listener on 127.0.0.1 (or ::1) with a free port, a port that
// refuses connections, a listener's accept queue filled so that further connects go unanswered, and a
// scripted one-connection server run on a thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <vector>
#include <string>
#include <thread>

namespace vyr::testing {

class Listener {
 public:
  explicit Listener(int backlog = 16, bool ipv6 = false) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin6_port);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
    ::listen(fd_, backlog);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
  int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 nobody listens on: bound and never listening, so connections to it are
// refused, and held while the object lives so no other server can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Fills the accept queue of a listener (listen backlog 0) at `address`:`port` that never accepts:
// connects without waiting until one connection has completed, which fills the queue, so that the
// kernel drops the SYNs of any later connect. Returns the filler sockets (the caller closes them);
// empty when no connection completed within two seconds.
inline std::vector<int> fill_accept_queue(const char* address, std::uint16_t port, int fillers = 4) {
  std::vector<int> fds;
  std::vector<pollfd> polled;
  for (int i = 0; i < fillers; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fds.push_back(fd);
    polled.push_back({fd, POLLOUT, 0});
  }
  if (::poll(polled.data(), polled.size(), 2000) <= 0) {
    for (int fd : fds) ::close(fd);
    return {};
  }
  return fds;
}

inline std::string read_until(int fd, std::string_view end, std::size_t limit = 65536) {
  std::string out;
  char c;
  while (out.size() < limit && ::recv(fd, &c, 1, 0) == 1) {
    out.push_back(c);
    if (out.ends_with(end)) break;
  }
  return out;
}

inline bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Serves exactly one connection with `script` on a thread; joined on destruction.
class OneShotServer {
 public:
  explicit OneShotServer(std::function<void(int fd)> script, bool ipv6 = false) : listener_(16, ipv6) {
    thread_ = std::thread([this, script = std::move(script)] {
      int fd = listener_.accept();
      if (fd < 0) return;
      script(fd);
      ::close(fd);
    });
  }
  ~OneShotServer() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }

 private:
  Listener listener_;
  std::thread thread_;
};

}  // namespace vyr::testing
