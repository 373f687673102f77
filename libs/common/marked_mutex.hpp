// MarkedMutex<T>: a mutex that owns the value it protects and carries a failure mark.
//
// A guard that is destroyed during stack unwinding (an exception left the scope that held it) sets the
// mark: the protected value may be half-updated. The mark is never cleared. Every later taker still
// gets the lock and learns whether the mark is set, and decides what to do (most callers answer with a
// fixed "lock" error; some go on with the value). The value is reached only through a guard.
//
//   MarkedMutex<Store> store{...};
//   auto [guard, marked] = store.lock();
//   if (marked) return std::unexpected(MailError::internal("storage lock"));
//   guard->query(...);
//
// or, for the common "run this, or answer the mark's error" shape:
//
//   return store.with_lock([&](Store& s) { return s.query(...); },
//                          [] { return std::unexpected(MailError::internal("storage lock")); });
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace vyr {

template <class T>
class MarkedMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        exceptions_ = other.exceptions_;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    T& get() const { return owner_->value_; }

   private:
    friend class MarkedMutex;
    explicit Guard(MarkedMutex* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    void release() noexcept {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->marked_.store(true, std::memory_order_release);
      owner_->mutex_.unlock();
      owner_ = nullptr;
    }

    MarkedMutex* owner_;
    int exceptions_;
  };

  struct Locked {
    Guard guard;
    bool marked;  // the mark was set when the lock was taken
  };

  MarkedMutex() = default;
  explicit MarkedMutex(T value) : value_(std::move(value)) {}
  template <class... Args>
  explicit MarkedMutex(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  MarkedMutex(const MarkedMutex&) = delete;
  MarkedMutex& operator=(const MarkedMutex&) = delete;

  // Blocks until the lock is held.
  Locked lock() {
    mutex_.lock();
    return Locked{Guard(this), is_marked()};
  }

  // Takes the lock only if it is free at once.
  std::optional<Locked> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    return Locked{Guard(this), is_marked()};
  }

  // Runs `body(value)` under the lock and returns what it returns. When the mark is set the body
  // does not run and `on_marked()` is returned instead (converted to the body's result type).
  template <class Body, class OnMarked>
  auto with_lock(Body&& body, OnMarked&& on_marked) -> std::invoke_result_t<Body&, T&> {
    auto [guard, marked] = lock();
    if (marked) return std::forward<OnMarked>(on_marked)();
    return body(*guard);
  }

  bool is_marked() const { return marked_.load(std::memory_order_acquire); }

  // Sets the mark without unwinding: for code that finds the value broken while holding the lock.
  void mark() { marked_.store(true, std::memory_order_release); }

 private:
  std::mutex mutex_;
  std::atomic<bool> marked_{false};
  T value_{};
};

}  // namespace vyr
