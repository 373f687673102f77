#include "libs/common/marked_mutex.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vyr {
namespace {

TEST(MarkedMutex, GuardGivesTheValueAndUnlocks) {
  MarkedMutex<std::vector<int>> m;
  {
    auto [guard, marked] = m.lock();
    EXPECT_FALSE(marked);
    guard->push_back(1);
    EXPECT_FALSE(m.try_lock().has_value());
  }
  auto again = m.try_lock();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->guard->size(), 1u);
  EXPECT_FALSE(again->marked);
}

TEST(MarkedMutex, UnwindingWhileHoldingSetsTheMarkForever) {
  MarkedMutex<int> m(5);
  try {
    auto [guard, marked] = m.lock();
    *guard = 6;
    throw std::runtime_error("half way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_marked());
  auto [guard, marked] = m.lock();  // still lockable, value as left
  EXPECT_TRUE(marked);
  EXPECT_EQ(*guard, 6);
}

TEST(MarkedMutex, GuardTakenDuringUnwindingDoesNotMarkOnNormalRelease) {
  MarkedMutex<int> m;
  struct Cleanup {
    MarkedMutex<int>& m;
    ~Cleanup() {
      // Taken and released while an exception is already in flight: the scope that holds it ends
      // normally, so nothing is marked.
      auto [guard, marked] = m.lock();
      *guard = 1;
    }
  };
  try {
    Cleanup c{m};
    throw 1;
  } catch (int) {
  }
  EXPECT_FALSE(m.is_marked());
}

TEST(MarkedMutex, MovedGuardReleasesOnce) {
  MarkedMutex<int> m;
  {
    auto locked = m.lock();
    auto moved = std::move(locked.guard);
    *moved = 3;
  }
  auto l = m.try_lock();
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(*l->guard, 3);
  EXPECT_FALSE(l->marked);
}

// with_lock runs the body under the lock and gives its result; on a marked mutex the body never
// runs and the marked answer is given instead; a body that throws marks the mutex.
TEST(MarkedMutex, WithLockRunsTheBodyOrAnswersTheMark) {
  using Result = std::expected<int, std::string>;
  MarkedMutex<int> m(1);
  auto marked_answer = [] { return std::unexpected(std::string("marked")); };
  int runs = 0;
  auto body = [&](int& v) -> Result {
    ++runs;
    EXPECT_FALSE(m.try_lock().has_value());  // held while the body runs
    return ++v;
  };
  EXPECT_EQ(m.with_lock(body, marked_answer), Result(2));
  EXPECT_TRUE(m.try_lock().has_value());  // released on return
  EXPECT_THROW(m.with_lock([](int&) -> Result { throw std::runtime_error("half way"); }, marked_answer),
               std::runtime_error);
  EXPECT_TRUE(m.is_marked());
  EXPECT_EQ(m.with_lock(body, marked_answer), Result(std::unexpected(std::string("marked"))));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(*m.lock().guard, 2);
}

TEST(MarkedMutex, SerialisesWriters) {
  MarkedMutex<long> m(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) ++*m.lock().guard;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(*m.lock().guard, 80000);
  EXPECT_FALSE(m.is_marked());
}

TEST(MarkedMutex, MarkCanBeSetWithoutUnwinding) {
  MarkedMutex<int> m;
  m.mark();
  EXPECT_TRUE(m.lock().marked);
}

}  // namespace
}  // namespace vyr
