// Injectable time and randomness.
//
// `Clock` gives wall-clock time (for stored timestamps and expiries) and monotonic time (for time-outs
// and back-offs); `Sleeper` waits; `Entropy` fills buffers from the operating system's random source
// (getentropy) and reports failure as an error value, never falling back to a time-based seed.
// The `system()` instances are process-wide and thread-safe. `FakeClock` and `FakeEntropy` let tests
// drive expiries, back-offs and identifiers without waiting: sleeping on a FakeClock advances it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <span>
#include <system_error>
#include <vector>

namespace vyr {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;

  // Milliseconds since the Unix epoch (the form stored in the database).
  std::int64_t now_millis() const;
  // Seconds since the Unix epoch.
  std::int64_t now_seconds() const;

  static Clock& system();
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;

  static Sleeper& system();
};

class Entropy {
 public:
  virtual ~Entropy() = default;
  // Fills `out` entirely or fails (errno value of the failing call); never returns partial data.
  virtual std::expected<void, std::error_code> fill(std::span<std::byte> out) = 0;

  static Entropy& system();
};

// A clock that only moves when told to (or when something sleeps on it). Thread-safe.
class FakeClock final : public Clock, public Sleeper {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start =
                         std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));

  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point monotonic() const override;
  // Advances both times by `duration` and records it in `sleeps()`.
  void sleep_for(std::chrono::nanoseconds duration) override;

  void advance(std::chrono::nanoseconds duration);
  void set_now(std::chrono::system_clock::time_point t);  // wall clock only; monotonic never goes back
  std::vector<std::chrono::nanoseconds> sleeps() const;

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point mono_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

// Deterministic bytes for tests: a counter-based sequence starting at `seed`, or a failure on demand.
class FakeEntropy final : public Entropy {
 public:
  explicit FakeEntropy(std::uint8_t seed = 0) : next_(seed) {}
  std::expected<void, std::error_code> fill(std::span<std::byte> out) override;
  void fail_with(std::error_code error);  // every later fill fails with `error` (a default code clears)

 private:
  std::mutex mutex_;
  std::uint8_t next_;
  std::error_code failure_;
};

}  // namespace vyr
