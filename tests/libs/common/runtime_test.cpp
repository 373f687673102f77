#include "libs/common/runtime.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>

namespace vyr {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

TEST(Runtime, SpawnedTasksRunOnTheWorkerThreads) {
  Runtime rt({.worker_threads = 2});
  std::promise<bool> ran;
  rt.spawn([&]() -> asio::awaitable<void> {
    ran.set_value(rt.running_in_this_thread());
    co_return;
  });
  auto f = ran.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(Runtime, BlockingJobRunsOffTheTaskThreadsAndReturnsItsResult) {
  Runtime rt({.worker_threads = 2});
  auto result = rt.block_on([&]() -> asio::awaitable<std::pair<int, bool>> {
    bool job_on_task_thread = true;
    int v = co_await rt.blocking([&] {
      job_on_task_thread = rt.running_in_this_thread();
      return 41 + 1;
    });
    // Resumed on a task thread again.
    EXPECT_TRUE(rt.running_in_this_thread());
    co_return std::pair{v, job_on_task_thread};
  }());
  EXPECT_EQ(result.first, 42);
  EXPECT_FALSE(result.second);
}

TEST(Runtime, BlockingJobExceptionReachesTheAwaitingTask) {
  Runtime rt({.worker_threads = 1});
  std::string caught = rt.block_on([&]() -> asio::awaitable<std::string> {
    try {
      co_await rt.blocking([]() -> void { throw std::runtime_error("disk full"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  }());
  EXPECT_EQ(caught, "disk full");
}

TEST(Runtime, CancelledAwaitResumesAtOnceButTheStartedJobCompletes) {
  Runtime rt({.worker_threads = 2});
  std::promise<void> job_done;
  std::atomic<bool> release{false};
  auto start = std::chrono::steady_clock::now();
  auto which = rt.block_on([&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    auto r = co_await (rt.blocking([&] {
                         while (!release.load()) std::this_thread::sleep_for(1ms);
                         job_done.set_value();
                         return 7;
                       }) ||
                       timer.async_wait(asio::use_awaitable));
    co_return r.index();
  }());
  EXPECT_EQ(which, 1u);  // the time-out won
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto done = job_done.get_future();
  EXPECT_EQ(done.wait_for(20ms), std::future_status::timeout);  // still running, not abandoned
  release = true;
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST(Runtime, ShutdownWaitsForStartedBlockingJobs) {
  std::atomic<bool> finished{false};
  std::latch started(1);
  {
    Runtime rt({.worker_threads = 1});
    rt.spawn([&]() -> asio::awaitable<void> {
      co_await rt.blocking([&] {
        started.count_down();
        std::this_thread::sleep_for(100ms);
        finished = true;
      });
    });
    started.wait();
    rt.shutdown();
    EXPECT_TRUE(finished.load());
  }
  EXPECT_TRUE(finished.load());
}

TEST(Runtime, BlockingPoolGrowsSoJobsThatWaitOnEachOtherFinish) {
  Runtime rt({.worker_threads = 1, .max_blocking_threads = 32});
  constexpr int kJobs = 16;
  std::latch all_running(kJobs);
  std::atomic<int> done{0};
  std::promise<void> finished;
  for (int i = 0; i < kJobs; ++i) {
    rt.spawn([&]() -> asio::awaitable<void> {
      co_await rt.blocking([&] { all_running.arrive_and_wait(); });
      if (++done == kJobs) finished.set_value();
    });
  }
  EXPECT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_GE(rt.blocking_pool().thread_count(), static_cast<std::size_t>(kJobs));
}

// Waits until `n` threads of the pool wait for work.
bool idle_within(const BlockingPool& pool, std::size_t n, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (pool.idle_count() != n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Submits six jobs back to back; each holds its thread until all six have started (or gives up after
// a few seconds). Returns how many saw all six running.
int six_back_to_back(BlockingPool& pool) {
  constexpr int kJobs = 6;
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    std::atomic<int> saw_all{0};
    std::latch done{kJobs};
  } s;
  for (int i = 0; i < kJobs; ++i) {
    pool.submit([&s] {
      {
        std::unique_lock lock(s.mu);
        ++s.started;
        s.cv.notify_all();
        if (s.cv.wait_for(lock, 5s, [&] { return s.started == kJobs; })) ++s.saw_all;
      }
      s.done.count_down();
    });
  }
  s.done.wait();
  return s.saw_all.load();
}

// Jobs submitted back to back to a pool with idle threads each get a thread at once, however many
// idle threads there are: none waits behind another (a job that waits on a silent server, say).
TEST(BlockingPool, JobsSubmittedBackToBackAllStartAtOnceWhateverTheIdleThreads) {
  for (std::size_t idle : {1u, 2u, 3u}) {
    BlockingPool pool(64);
    {
      // Warm the pool to `idle` threads, all waiting.
      std::latch warm(static_cast<std::ptrdiff_t>(idle));
      for (std::size_t i = 0; i < idle; ++i) pool.submit([&] { warm.arrive_and_wait(); });
      ASSERT_TRUE(idle_within(pool, idle, 5s)) << idle;
    }
    EXPECT_EQ(six_back_to_back(pool), 6) << "idle threads before: " << idle;
  }
}

// Threads of this process that the kernel still runs.
std::size_t live_tasks() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

template <class Done>
bool within(std::chrono::milliseconds limit, Done done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A burst that drives the pool to its cap (every thread held while 3,000 quick jobs queue behind
// them) leaves no more threads than the floor once they have been idle for the keep-alive: the
// threads really end, every job has run, and jobs handed over back to back still start at once.
TEST(BlockingPool, ThreadsAboveTheFloorEndAfterTheKeepAliveAndNoJobIsLost) {
  constexpr auto kKeepAlive = 300ms;
  constexpr std::size_t kCap = 64, kFloor = 2;
  Runtime rt({.worker_threads = 1, .max_blocking_threads = kCap, .min_blocking_threads = kFloor,
              .blocking_keep_alive = kKeepAlive});
  BlockingPool own({.max_threads = kCap, .min_threads = kFloor, .keep_alive = kKeepAlive});
  for (BlockingPool* pool : {&own, &rt.blocking_pool()}) {
    const std::size_t tasks_before = live_tasks();
    std::latch holding(kCap);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> ran{0};
    for (std::size_t i = 0; i < kCap; ++i)
      pool->submit([&, released] {
        holding.count_down();
        released.wait();
        ++ran;
      });
    holding.wait();
    constexpr int kQuick = 3000;
    for (int i = 0; i < kQuick; ++i) pool->submit([&] { ++ran; });
    EXPECT_EQ(pool->thread_count(), kCap);
    EXPECT_GE(live_tasks(), tasks_before + kCap);
    release.set_value();
    ASSERT_TRUE(within(5s, [&] { return ran.load() == static_cast<int>(kCap) + kQuick; })) << ran.load();

    // Back to the floor within the keep-alive and a margin, and it stays there.
    EXPECT_TRUE(within(kKeepAlive + 3s, [&] { return pool->thread_count() == kFloor; })) << pool->thread_count();
    EXPECT_TRUE(within(3s, [&] { return live_tasks() <= tasks_before + kFloor; })) << live_tasks() << " " << tasks_before;
    std::this_thread::sleep_for(kKeepAlive * 2);
    EXPECT_EQ(pool->thread_count(), kFloor);
    EXPECT_TRUE(idle_within(*pool, kFloor, 1s));

    // Jobs handed over back to back still each get a thread at once.
    EXPECT_EQ(six_back_to_back(*pool), 6);
  }
  own.shutdown();
  rt.shutdown();
}

// A pool with idle threads reuses them rather than starting more.
TEST(BlockingPool, SpacedJobsReuseAnIdleThread) {
  BlockingPool pool(64);
  for (int i = 0; i < 20; ++i) {
    std::promise<void> ran;
    pool.submit([&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
    ASSERT_TRUE(idle_within(pool, pool.thread_count(), 5s));
  }
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(Runtime, ATaskThatThrowsDoesNotStopTheRuntime) {
  Runtime rt({.worker_threads = 1});
  rt.spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  });
  int v = rt.block_on([]() -> asio::awaitable<int> { co_return 5; }());
  EXPECT_EQ(v, 5);
}

TEST(Runtime, BlockingAfterShutdownIsRefused) {
  Runtime rt({.worker_threads = 1});
  rt.blocking_pool().shutdown();
  std::string what = rt.block_on([&]() -> asio::awaitable<std::string> {
    try {
      co_await rt.blocking([] { return 1; });
    } catch (const std::system_error& e) {
      co_return e.code() == asio::error::shut_down ? "shut down" : "other";
    }
    co_return "ran";
  }());
  EXPECT_EQ(what, "shut down");
}

TEST(Runtime, SharedInstanceIsOne) {
  EXPECT_EQ(&Runtime::shared(), &Runtime::shared());
  EXPECT_EQ(Runtime::shared().block_on([]() -> asio::awaitable<int> { co_return 3; }()), 3);
}

}  // namespace
}  // namespace vyr
