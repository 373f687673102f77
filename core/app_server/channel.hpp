// Unbounded many-producer, one-consumer channel with blocking and timed receive.
// Sending fails once the receiver is gone; receiving reports "closed" once every sender is gone
// and the queue is empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vyr::core {

template <typename T>
class Channel {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) { attach(); }
    Sender(const Sender& o) : state_(o.state_) { attach(); }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(state_, o.state_);
      return *this;
    }
    ~Sender() { release(); }

    // False when the receiver has been released (the item is dropped).
    bool send(T item) const {
      if (!state_) return false;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->queue.push_back(std::move(item));
      }
      state_->ready.notify_one();
      return true;
    }
    void release() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        --state_->senders;
      }
      state_->ready.notify_all();
      state_.reset();
    }

   private:
    void attach() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      release();
      state_ = std::move(o.state_);
      return *this;
    }
    ~Receiver() { release(); }

    // Blocks until an item arrives; nothing when every sender is gone and the queue is empty.
    std::optional<T> recv() {
      std::unique_lock lock(state_->mutex);
      state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
      return pop(lock);
    }

    enum class Status { Item, Timeout, Closed };
    // Waits at most `timeout`; `out` is set when an item arrived.
    Status recv_for(std::chrono::nanoseconds timeout, std::optional<T>& out) {
      std::unique_lock lock(state_->mutex);
      bool ready = state_->ready.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
      if (!ready) return Status::Timeout;
      out = pop(lock);
      return out ? Status::Item : Status::Closed;
    }

    // Drops queued items and makes later sends fail.
    void release() {
      if (!state_) return;
      std::deque<T> dropped;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        dropped.swap(state_->queue);
      }
      state_.reset();
    }

    explicit operator bool() const { return static_cast<bool>(state_); }

   private:
    std::optional<T> pop(std::unique_lock<std::mutex>&) {
      if (state_->queue.empty()) return std::nullopt;
      T item = std::move(state_->queue.front());
      state_->queue.pop_front();
      return item;
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace vyr::core
