// A fault-injecting TCP relay on 127.0.0.1: forwards every accepted connection to a target port
// on 127.0.0.1 and, when armed, cuts the connections in the middle of the server's data (a
// network failure mid-fetch, at a byte position the test chooses). TLS passes through untouched.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vyr::testing {

class CutRelay {
 public:
  explicit CutRelay(std::uint16_t target_port);
  ~CutRelay();
  CutRelay(const CutRelay&) = delete;
  CutRelay& operator=(const CutRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // Once `bytes` more bytes have gone from the server to the clients, every open connection is
  // cut (both directions shut down, the rest of the data dropped). One-shot; later connections
  // are relayed normally.
  void cut_after(std::uint64_t bytes);
  std::uint64_t server_bytes() const { return server_bytes_.load(); }
  std::uint64_t cuts() const { return cuts_.load(); }

 private:
  struct Link;
  void accept_loop();
  void relay(std::shared_ptr<Link> link);
  void cut_all();

  std::uint16_t target_port_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<std::int64_t> remaining_{-1};  // bytes until the cut; negative when not armed
  std::atomic<std::uint64_t> server_bytes_{0};
  std::atomic<std::uint64_t> cuts_{0};
  std::mutex mutex_;
  std::vector<std::shared_ptr<Link>> links_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace vyr::testing
