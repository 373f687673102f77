// The small channels between a dictation and its capture thread.
//
// `Control`: one sender, one receiver of empty messages; a message means "finish", the sender being
// dropped means "cancel". Waits with a time limit are measured on an injectable clock, so tests drive
// the capture's 20 + 10 second limits without waiting.
// `OneShot<T>`: one value or nothing; the receiver learns that the sender was dropped without a value.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "libs/common/clock.hpp"

namespace vyr::voice {

// How often a timed wait looks at the injected clock again while nothing arrives.
inline constexpr std::chrono::milliseconds kClockPoll{5};

enum class ControlEvent { Message, Timeout, Disconnected, Empty };

class ControlSender;
class ControlReceiver;

struct ControlShared {
  std::mutex mutex;
  std::condition_variable changed;
  int messages = 0;
  bool sender_gone = false;
  bool receiver_gone = false;
};

class ControlSender {
 public:
  explicit ControlSender(std::shared_ptr<ControlShared> s) : s_(std::move(s)) {}
  ControlSender(ControlSender&&) noexcept = default;
  ControlSender& operator=(ControlSender&& o) noexcept {
    if (this != &o) { drop(); s_ = std::move(o.s_); }
    return *this;
  }
  ~ControlSender() { drop(); }
  // False when the receiver is gone.
  bool send() {
    std::lock_guard lock(s_->mutex);
    if (s_->receiver_gone) return false;
    ++s_->messages;
    s_->changed.notify_all();
    return true;
  }
  void drop() {
    if (!s_) return;
    { std::lock_guard lock(s_->mutex); s_->sender_gone = true; }
    s_->changed.notify_all();
    s_.reset();
  }

 private:
  std::shared_ptr<ControlShared> s_;
};

class ControlReceiver {
 public:
  explicit ControlReceiver(std::shared_ptr<ControlShared> s) : s_(std::move(s)) {}
  ControlReceiver(ControlReceiver&&) noexcept = default;
  ~ControlReceiver() { drop(); }
  void drop() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    s_->receiver_gone = true;
    s_.reset();
  }
  // Without waiting: Message, Disconnected or Empty. A message waiting beside a dropped sender counts.
  ControlEvent try_recv() {
    std::lock_guard lock(s_->mutex);
    return take_locked(ControlEvent::Empty);
  }
  // Waits at most `limit` on `clock`.
  ControlEvent recv_for(const Clock& clock, std::chrono::nanoseconds limit) {
    const auto deadline = clock.monotonic() + limit;
    std::unique_lock lock(s_->mutex);
    for (;;) {
      if (s_->messages > 0 || s_->sender_gone) return take_locked(ControlEvent::Timeout);
      if (clock.monotonic() >= deadline) return ControlEvent::Timeout;
      s_->changed.wait_for(lock, kClockPoll);
    }
  }

 private:
  ControlEvent take_locked(ControlEvent none) {
    if (s_->messages > 0) { --s_->messages; return ControlEvent::Message; }
    if (s_->sender_gone) return ControlEvent::Disconnected;
    return none;
  }
  std::shared_ptr<ControlShared> s_;
};

inline std::pair<ControlSender, ControlReceiver> control_channel() {
  auto s = std::make_shared<ControlShared>();
  return {ControlSender(s), ControlReceiver(s)};
}

template <class T>
struct OneShotShared {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<OneShotShared<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) { drop(); s_ = std::move(o.s_); }
    return *this;
  }
  ~OneShotSender() { drop(); }
  // False (and the value dropped) when the receiver is gone.
  bool send(T value) {
    if (!s_) return false;
    bool delivered = false;
    {
      std::lock_guard lock(s_->mutex);
      if (!s_->receiver_gone) { s_->value.emplace(std::move(value)); delivered = true; }
    }
    drop();
    return delivered;
  }
  bool receiver_gone() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mutex);
    return s_->receiver_gone;
  }
  void drop() {
    if (!s_) return;
    { std::lock_guard lock(s_->mutex); s_->sender_gone = true; }
    s_->changed.notify_all();
    s_.reset();
  }

 private:
  std::shared_ptr<OneShotShared<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<OneShotShared<T>> s) : s_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) { drop(); s_ = std::move(o.s_); }
    return *this;
  }
  ~OneShotReceiver() { drop(); }
  void drop() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    s_->receiver_gone = true;
    s_->value.reset();
    s_.reset();
  }
  // Blocks until a value arrives (returned) or the sender is dropped without one (nullopt).
  std::optional<T> recv() {
    std::unique_lock lock(s_->mutex);
    s_->changed.wait(lock, [&] { return s_->value.has_value() || s_->sender_gone; });
    return std::exchange(s_->value, std::nullopt);
  }
  // Closed: the sender is gone (with or without a value). Without waiting.
  bool closed() const {
    std::lock_guard lock(s_->mutex);
    return s_->sender_gone;
  }
  std::shared_ptr<OneShotShared<T>> shared() const { return s_; }

 private:
  std::shared_ptr<OneShotShared<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<OneShotShared<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace vyr::voice
