// A loopback HTTP peer that accepts every connection and reads each request whole (head and
// Content-Length body), answers the first requests with canned replies and never answers any later
// one: the connection stays open, silent, until the server is destroyed. For tests of what a client
// does while a service hangs.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/net/loopback.hpp"

namespace vyr::testing {

class StallingServer {
 public:
  // `replies`: whole HTTP responses, sent to the first requests in the order they arrive.
  explicit StallingServer(std::vector<std::string> replies = {}) : replies_(std::move(replies)) {
    thread_ = std::thread([this] { run(); });
  }
  ~StallingServer() {
    stop_.store(true);
    thread_.join();
  }
  StallingServer(const StallingServer&) = delete;
  StallingServer& operator=(const StallingServer&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

  // The request lines ("POST /path HTTP/1.1") of the requests read whole so far.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Connections the client has closed so far.
  int hangups() const { return hangups_.load(); }
  // Waits until `n` requests were read whole; false when `limit` passed first.
  bool wait_requests(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  }

 private:
  struct Connection {
    int fd = -1;
    std::string buffer;
    bool closed = false;
  };

  // One whole request at the start of `buffer`: its length, or 0 while it is incomplete.
  static std::size_t whole_request(const std::string& buffer) {
    auto end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    std::string head = buffer.substr(0, end);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t length = 0;
    if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::stoul(head.substr(at + 17, head.find("\r\n", at + 2) - at - 17));
    return buffer.size() >= end + 4 + length ? end + 4 + length : 0;
  }

  void run() {
    std::vector<Connection> connections;
    while (!stop_.load()) {
      std::vector<pollfd> fds{{listener_.fd(), POLLIN, 0}};
      for (const auto& c : connections) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int fd = listener_.accept();
        if (fd >= 0) connections.push_back({fd, {}});
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Connection& c = connections[i - 1];
        char chunk[16384];
        ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
        if (n <= 0) {  // the client hung up
          c.closed = true;
          hangups_.fetch_add(1);
          continue;
        }
        c.buffer.append(chunk, static_cast<std::size_t>(n));
        while (std::size_t size = whole_request(c.buffer)) {
          std::string line = c.buffer.substr(0, c.buffer.find("\r\n"));
          c.buffer.erase(0, size);
          std::size_t index;
          {
            std::lock_guard lock(mutex_);
            index = requests_.size();
            requests_.push_back(line);
            changed_.notify_all();
          }
          if (index < replies_.size()) write_all(c.fd, replies_[index]);
        }
      }
      std::erase_if(connections, [](const Connection& c) {
        if (c.closed) ::close(c.fd);
        return c.closed;
      });
    }
    for (auto& c : connections) ::close(c.fd);
  }

  Listener listener_;
  std::vector<std::string> replies_;
  std::atomic<bool> stop_{false};
  std::atomic<int> hangups_{0};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace vyr::testing
