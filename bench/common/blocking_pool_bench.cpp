// The blocking pool as commands use it: jobs handed to a pool whose threads wait idle, alone or in a
// burst, and the round trip of a task that awaits a blocking job. Each figure is the time from the
// first submit until every job of the burst has run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "libs/common/runtime.hpp"

namespace {

using namespace std::chrono_literals;

// Starts `n` threads in the pool and lets them fall idle.
void warm(vyr::BlockingPool& pool, int n) {
  std::latch all(n);
  for (int i = 0; i < n; ++i) pool.submit([&] { all.arrive_and_wait(); });
  all.wait();
  std::this_thread::sleep_for(20ms);
}

struct Done {
  std::mutex mu;
  std::condition_variable cv;
  int left = 0;
  void one() {
    std::lock_guard lock(mu);
    if (--left == 0) cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return left == 0; });
  }
};

// A burst of `range(1)` short jobs to a pool with `range(0)` idle threads.
void BM_BurstToIdlePool(benchmark::State& state) {
  const int idle = static_cast<int>(state.range(0));
  const int burst = static_cast<int>(state.range(1));
  vyr::BlockingPool pool(64);
  warm(pool, idle);
  Done done;
  for (auto _ : state) {
    done.left = burst;
    for (int i = 0; i < burst; ++i) pool.submit([&] { done.one(); });
    done.wait();
  }
  state.counters["threads"] = static_cast<double>(pool.thread_count());
  state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(BM_BurstToIdlePool)->ArgsProduct({{1, 4, 16}, {1, 2, 8, 32}})->UseRealTime();

// A burst of jobs that each hold their thread for 1 ms (a short store or socket wait): what a
// command queued behind another's wait costs.
void BM_BurstOfWaitsToIdlePool(benchmark::State& state) {
  const int idle = static_cast<int>(state.range(0));
  const int burst = static_cast<int>(state.range(1));
  vyr::BlockingPool pool(64);
  warm(pool, idle);
  Done done;
  for (auto _ : state) {
    done.left = burst;
    for (int i = 0; i < burst; ++i)
      pool.submit([&] {
        std::this_thread::sleep_for(1ms);
        done.one();
      });
    done.wait();
  }
  state.counters["threads"] = static_cast<double>(pool.thread_count());
}
BENCHMARK(BM_BurstOfWaitsToIdlePool)->ArgsProduct({{1, 4}, {2, 8}})->UseRealTime()->Unit(benchmark::kMillisecond);

// One task awaiting one blocking job through the runtime, the path of every store command.
void BM_AwaitBlockingRoundTrip(benchmark::State& state) {
  vyr::Runtime rt({.worker_threads = 2});
  for (auto _ : state) {
    int v = rt.block_on([&]() -> asio::awaitable<int> { co_return co_await rt.blocking([] { return 1; }); }());
    benchmark::DoNotOptimize(v);
  }
  state.counters["threads"] = static_cast<double>(rt.blocking_pool().thread_count());
}
BENCHMARK(BM_AwaitBlockingRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
