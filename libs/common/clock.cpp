/*
 * Implements the system and fake sources of time, sleep and randomness behind the abstract
 * interfaces. Each `system()` accessor returns a function-local static, built on first use and
 * shared by every caller. `FakeClock` keeps a wall time and a monotonic time under one mutex:
 * `sleep_for` and `advance` move both forward, and `set_now` moves only the wall time.
 * `FakeEntropy` hands out bytes from a wrapping 8-bit counter until a failure code is set.
 */
#include "libs/common/clock.hpp"

#include <cerrno>
#include <thread>

#include <unistd.h>

namespace vyr {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }
};

class SystemSleeper final : public Sleeper {
 public:
  void sleep_for(std::chrono::nanoseconds duration) override {
    // Zero or negative durations return at once without waiting.
    if (duration > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(duration);
  }
};

class SystemEntropy final : public Entropy {
 public:
  std::expected<void, std::error_code> fill(std::span<std::byte> out) override {
    // getentropy serves at most 256 bytes per call.
    while (!out.empty()) {
      // Each call asks for at most 256 bytes, so a 600-byte buffer takes three calls of 256, 256
      // and 88 bytes.
      std::size_t n = std::min<std::size_t>(out.size(), 256);
      if (::getentropy(out.data(), n) != 0) {
        int err = errno;
        // An interrupted call is retried with the same chunk; any other errno is returned as a
        // generic-category error code.
        if (err == EINTR) continue;
        return std::unexpected(std::error_code(err, std::generic_category()));
      }
      // The view moves past a chunk only after that chunk succeeds.
      out = out.subspan(n);
    }
    return {};
  }
};

}  // namespace

std::int64_t Clock::now_millis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

std::int64_t Clock::now_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

Sleeper& Sleeper::system() {
  static SystemSleeper sleeper;
  return sleeper;
}

Entropy& Entropy::system() {
  static SystemEntropy entropy;
  return entropy;
}

FakeClock::FakeClock(std::chrono::system_clock::time_point start)
    : wall_(start), mono_(std::chrono::steady_clock::time_point(std::chrono::hours(1))) {}

std::chrono::system_clock::time_point FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

std::chrono::steady_clock::time_point FakeClock::monotonic() const {
  std::lock_guard lock(mutex_);
  return mono_;
}

void FakeClock::sleep_for(std::chrono::nanoseconds duration) {
  std::lock_guard lock(mutex_);
  sleeps_.push_back(duration);
  // Every duration is recorded, even a zero or negative one, but only positive ones move the
  // clocks, so monotonic time never goes back.
  if (duration > std::chrono::nanoseconds::zero()) {
    // Nanoseconds are cast to each clock's own duration type, which truncates if that clock's tick
    // is coarser.
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
    mono_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
  }
}

void FakeClock::advance(std::chrono::nanoseconds duration) {
  std::lock_guard lock(mutex_);
  if (duration > std::chrono::nanoseconds::zero()) {
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
    mono_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
  }
}

void FakeClock::set_now(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mutex_);
  wall_ = t;
}

std::vector<std::chrono::nanoseconds> FakeClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

std::expected<void, std::error_code> FakeEntropy::fill(std::span<std::byte> out) {
  std::lock_guard lock(mutex_);
  // A non-default error code makes every fill fail before `out` is touched; a default code
  // converts to false and lets fills succeed again.
  if (failure_) return std::unexpected(failure_);
  // `next_` is 8 bits wide and wraps, so seed 254 fills three bytes as 254, 255, 0.
  for (auto& b : out) b = static_cast<std::byte>(next_++);
  return {};
}

void FakeEntropy::fail_with(std::error_code error) {
  std::lock_guard lock(mutex_);
  failure_ = error;
}

}  // namespace vyr
