// The process-wide Google-token lock: one asynchronous mutex, without data, that serialises the
// commands changing an account's stored record and credentials (account addition, removal and
// re-authentication). Waiters are suspended tasks, served in the order they asked; the lock is
// never marked failed and waiting for it cannot fail.
//
//   auto guard = co_await lock_google_tokens();   // held until `guard` is destroyed
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

namespace vyr {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release();
    bool owns_lock() const { return owner_ != nullptr; }

   private:
    AsyncMutex* owner_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Resumes the caller on its own executor once the lock is its own.
  asio::awaitable<Guard> lock();
  // Takes the lock only when it is free now.
  std::optional<Guard> try_lock();
  bool locked() const;
  std::size_t waiting() const;

 private:
  void unlock();

  mutable std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::move_only_function<void()>> waiters_;
};

// The one Google-token lock of the process, created on first use and never destroyed.
AsyncMutex& google_token_lock();
asio::awaitable<AsyncMutex::Guard> lock_google_tokens();

}  // namespace vyr
