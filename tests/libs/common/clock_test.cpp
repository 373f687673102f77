/*
 * Checks that the fake clock moves its wall and monotonic times only through sleeps, `advance` and
 * `set_now`, and that it records each sleep it is asked for. Also checks that the system clock and
 * sleeper track real time, and that the system entropy source fills a buffer larger than one
 * chunk.
 */
#include "libs/common/clock.hpp"

#include <gtest/gtest.h>

#include <array>

namespace vyr {
namespace {

using namespace std::chrono_literals;

// The -5 ms request is recorded as asked, yet neither time moves for it.
TEST(FakeClock, SleepingAdvancesBothTimesAndIsRecorded) {
  FakeClock clock;
  auto wall = clock.now();
  auto mono = clock.monotonic();
  Sleeper& sleeper = clock;
  sleeper.sleep_for(1500ms);
  sleeper.sleep_for(-5ms);  // nothing moves backwards
  EXPECT_EQ(clock.now() - wall, 1500ms);
  EXPECT_EQ(clock.monotonic() - mono, 1500ms);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{1500ms, -5ms}));
  // `set_now` rewinds only the wall time; the monotonic time keeps its 1500 ms lead.
  clock.set_now(wall);
  EXPECT_EQ(clock.now(), wall);
  EXPECT_EQ(clock.monotonic() - mono, 1500ms);
  // Back at its starting wall time the fake reports 1'700'000'000 s, and 250 ms later `now_millis`
  // is that value times 1000 plus 250.
  EXPECT_EQ(clock.now_seconds(), 1'700'000'000);
  clock.advance(250ms);
  EXPECT_EQ(clock.now_millis(), 1'700'000'000'250);
}

// Only a lower bound on the elapsed monotonic time is checked, since a real sleep may overrun.
TEST(SystemClock, MonotonicNeverGoesBackAndWallIsNearNow) {
  Clock& c = Clock::system();
  auto a = c.monotonic();
  Sleeper::system().sleep_for(2ms);
  EXPECT_GE(c.monotonic() - a, 2ms);
  auto diff = c.now() - std::chrono::system_clock::now();
  EXPECT_LT(std::chrono::abs(diff), 1s);
}

TEST(SystemEntropy, FillsLargeBuffersCompletely) {
  std::array<std::byte, 1000> a{}, b{};
  ASSERT_TRUE(Entropy::system().fill(a).has_value());
  ASSERT_TRUE(Entropy::system().fill(b).has_value());
  EXPECT_NE(a, b);
  // The tail beyond the first 256-byte chunk is filled too.
  int zeros = 0;
  // The arrays start zeroed, so an unfilled tail would show 100 zeros. Random bytes give about
  // 100/256, or 0.4, zeros, so a limit of 20 separates the two cases.
  for (std::size_t i = 900; i < 1000; ++i) zeros += a[i] == std::byte{0};
  EXPECT_LT(zeros, 20);
}

}  // namespace
}  // namespace vyr
