/*
 * Relays loopback TCP connections to a fixed target port and, when armed, severs all of them once
 * a chosen number of server-to-client bytes has passed. The constructor binds a listener on a
 * kernel-chosen loopback port and starts an acceptor thread. Each accepted client gets a Link
 * holding its own outbound socket and a relay thread that copies both directions. The remaining_
 * counter is shared by every relay thread and decremented with compare-exchange, so only the
 * thread whose chunk reaches the cut point calls cut_all. links_ and threads_ are guarded by
 * mutex_.
 */
#include "tests/support/cut_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vyr::testing {

// Both sockets of one relayed connection. cut records that shutdown already happened, so cut_all
// and relay's exit path never shut down twice. The destructor closes the descriptors when the last
// shared owner, either links_ or the relay thread, lets go.
struct CutRelay::Link {
  int client = -1;
  int server = -1;
  std::atomic<bool> cut{false};
  ~Link() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
};

namespace {

// Loops because send may write fewer bytes than asked. MSG_NOSIGNAL turns a write to a closed peer
// into an error return instead of SIGPIPE; any zero or negative result ends the copy.
bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

CutRelay::CutRelay(std::uint16_t target_port) : target_port_(target_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("relay: cannot listen on 127.0.0.1");
  // The bind above left sin_port at zero, so the kernel picked a free port; getsockname reads it
  // back into port_.
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // The wake pipe is the only way the destructor can interrupt the acceptor's poll, which has no
  // time-out.
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("relay: pipe failed");
  acceptor_ = std::thread([this] { accept_loop(); });
}

CutRelay::~CutRelay() {
  // stopping_ is set before the wake byte, so the acceptor sees it when poll returns. The acceptor
  // is joined before cut_all and before walking threads_, so no link or thread is added
  // afterwards.
  stopping_ = true;
  (void)!::write(wake_[1], "x", 1);
  acceptor_.join();
  cut_all();
  for (auto& t : threads_) t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

// Example: cut_after(100), then server chunks of 60 and 70 bytes. The first leaves 40; the second
// forwards only 40 bytes and triggers the cut.
void CutRelay::cut_after(std::uint64_t bytes) { remaining_ = static_cast<std::int64_t>(bytes); }

void CutRelay::cut_all() {
  std::lock_guard lk(mutex_);
  for (auto& l : links_) {
    // exchange makes each link's shutdown happen once, even if its relay thread is exiting at the
    // same moment.
    if (l->cut.exchange(true)) continue;
    ::shutdown(l->client, SHUT_RDWR);
    ::shutdown(l->server, SHUT_RDWR);
    ++cuts_;
  }
  // Clearing drops the list's ownership only; each relay thread keeps its own shared_ptr until it
  // returns.
  links_.clear();
}

void CutRelay::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (stopping_) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    auto link = std::make_shared<Link>();
    link->client = client;
    link->server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(target_port_);
    // On failure the local link is destroyed here, and its destructor closes both client and
    // server.
    if (::connect(link->server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;  // link closes both
    int one = 1;
    ::setsockopt(link->client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(link->server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lk(mutex_);
    links_.push_back(link);
    // The thread is created under the lock, so the destructor's join loop sees every thread.
    threads_.emplace_back([this, link] { relay(link); });
  }
}

void CutRelay::relay(std::shared_ptr<Link> link) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    pollfd fds[2] = {{link->client, POLLIN, 0}, {link->server, POLLIN, 0}};
    // The 200 ms time-out lets the loop recheck cut and stopping_ even when no data flows.
    if (::poll(fds, 2, 200) < 0) break;
    if (link->cut || stopping_) break;
    // POLLHUP and POLLERR are routed into recv, which then returns 0 or an error and ends the
    // loop.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(link->client, buf.data(), buf.size(), 0);
      if (n <= 0 || !write_all(link->server, buf.data(), static_cast<std::size_t>(n))) break;
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(link->server, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      std::size_t pass = static_cast<std::size_t>(n);
      bool cut_now = false;
      std::int64_t left = remaining_.load();
      // A negative value means not armed: the loop is skipped and the whole chunk passes.
      while (left >= 0) {
        std::int64_t after = left - static_cast<std::int64_t>(pass);
        if (after > 0) {
          if (remaining_.compare_exchange_weak(left, after)) break;
          continue;
        }
        // This chunk reaches or passes the cut point: setting -1 disarms, and only left bytes go
        // through. A weak compare-exchange may fail spuriously; it reloads left and the loop
        // retries.
        if (remaining_.compare_exchange_weak(left, -1)) {
          pass = static_cast<std::size_t>(left);  // the data up to the cut point still goes through
          cut_now = true;
          break;
        }
      }
      server_bytes_ += pass;
      if (pass > 0 && !write_all(link->client, buf.data(), pass)) break;
      if (cut_now) {
        cut_all();
        break;
      }
    }
  }
  // A connection that ended by itself is closed on both sides.
  std::lock_guard lk(mutex_);
  if (!link->cut.exchange(true)) {
    ::shutdown(link->client, SHUT_RDWR);
    ::shutdown(link->server, SHUT_RDWR);
  }
  // links_ may already have been cleared by cut_all, in which case erase finds nothing.
  std::erase(links_, link);
}

}  // namespace vyr::testing
