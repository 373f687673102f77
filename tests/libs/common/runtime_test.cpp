#include "libs/common/runtime.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <atomic>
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
    constexpr int kJobs = 6;
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    std::atomic<int> saw_all{0};
    for (int i = 0; i < kJobs; ++i) {
      pool.submit([&] {
        std::unique_lock lock(mu);
        ++started;
        cv.notify_all();
        // Each job holds its thread until every job has started (or gives up).
        if (cv.wait_for(lock, 5s, [&] { return started == kJobs; })) ++saw_all;
      });
    }
    pool.shutdown();
    EXPECT_EQ(saw_all.load(), kJobs) << "idle threads before: " << idle;
  }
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
