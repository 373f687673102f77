/*
 * Implements a first-come, first-served asynchronous mutex. lock() either takes a free lock at
 * once or queues a resume callback. unlock(), reached only through a Guard's release, hands the
 * lock straight to the oldest queued waiter by posting that waiter to its own executor.
 */
#include "app/ai/google_token_lock.hpp"

#include <asio.hpp>

namespace vyr {

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = o.owner_;
    o.owner_ = nullptr;
  }
  return *this;
}

void AsyncMutex::Guard::release() {
  // std::exchange nulls owner_ before unlock runs, so a second release, or the destructor after an
  // explicit release, does nothing.
  if (owner_) std::exchange(owner_, nullptr)->unlock();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this](auto handler) {
        auto resume = [h = std::move(handler)]() mutable {
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, std::move(h));
        };
        std::unique_lock lock(mutex_);
        if (!locked_) {
          locked_ = true;
          lock.unlock();
          // Even a free lock resumes the caller by posting to its associated executor, never by
          // continuing inline.
          resume();
          return;
        }
        waiters_.emplace_back(std::move(resume));
      },
      asio::use_awaitable);
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

bool AsyncMutex::locked() const {
  std::lock_guard lock(mutex_);
  return locked_;
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void AsyncMutex::unlock() {
  std::move_only_function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Ownership passes straight to the first waiter; the lock never looks free in between.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // The waiter is resumed outside mutex_, and locked_ stays true for it.
  next();
}

AsyncMutex& google_token_lock() {
  // Allocated once and never deleted, so no destructor for it runs at process exit.
  static AsyncMutex* lock = new AsyncMutex();
  return *lock;
}

asio::awaitable<AsyncMutex::Guard> lock_google_tokens() { return google_token_lock().lock(); }

}  // namespace vyr
