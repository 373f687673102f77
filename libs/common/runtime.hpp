// The shared asynchronous runtime.
//
// One multi-thread Asio `io_context` runs the asynchronous tasks (C++20 coroutines, `asio::awaitable`);
// a separate, elastic pool of threads runs blocking jobs (SQLite, file and socket work that blocks) so
// that they never hold up the task threads. Both live until `shutdown()`.
//
// - `spawn(task)` starts a detached task; nobody waits for it. An exception that leaves it is reported
//   on standard error with the tag "[runtime]" (without its text) and dropped.
// - `co_await runtime.blocking(job)` runs `job` on the blocking pool and resumes the task on its own
//   executor with the job's result (or rethrows the job's exception). A job that has started always runs
//   to completion: when its awaiting task is cancelled (for example by a time-out raced against it) the
//   task resumes at once with `asio::error::operation_aborted` and the job's result is dropped when it
//   finishes.
// - `block_on(task)` runs a task from a thread outside the runtime and waits for its result.
// - `shutdown()` stops the task threads (suspended tasks are destroyed without resuming), lets every
//   started or queued blocking job finish, and joins all threads. It must not be called from a runtime
//   thread. The destructor calls it.
//
// `Runtime::shared()` is the process-wide instance, created on first use and never destroyed; the
// application calls `Runtime::shared().shutdown()` before it exits.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace vyr {

// Threads started on demand, up to a cap; a job waits only when the cap is reached and every thread
// is busy, then in order. Threads left idle for a keep-alive end, as long as more than the floor of
// threads remain (within two keep-alives), so a burst does not hold its threads for the life of the
// process.
class BlockingPool {
 public:
  struct Limits {
    std::size_t max_threads = 64;
    std::size_t min_threads = 2;                         // idle threads kept however long they wait
    std::chrono::milliseconds keep_alive{10'000};        // idle time after which a thread above them ends
  };

  explicit BlockingPool(std::size_t max_threads) : BlockingPool(Limits{.max_threads = max_threads}) {}
  explicit BlockingPool(Limits limits);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // False (and the job is destroyed unrun) once shutdown has begun.
  bool submit(std::move_only_function<void()> job);
  // Refuses new jobs, runs every queued job, joins the threads. Idempotent.
  void shutdown();
  // Threads that have not ended.
  std::size_t thread_count() const;
  // Threads waiting for a job.
  std::size_t idle_count() const;

 private:
  using Threads = std::list<std::thread>;
  void worker(Threads::iterator self);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> queue_;
  Threads threads_;
  // Threads that ended after their keep-alive, joined by the next one that ends or by shutdown.
  Threads ended_;
  std::size_t idle_ = 0;
  // Threads that have finished a job and wait only for the lock to take the next.
  std::atomic<std::size_t> returning_{0};
  std::size_t max_threads_;
  std::size_t min_threads_;
  std::chrono::milliseconds keep_alive_;
  bool stopping_ = false;
  // The keep-alive window (see worker()): its end (none while no window runs), whether an idle
  // thread waits for that end, the fewest threads idle during it, and how many are asked to leave.
  using Clock = std::chrono::steady_clock;
  Clock::time_point window_end_{};
  bool watching_ = false;
  std::size_t fewest_idle_ = 0;
  std::size_t retire_ = 0;
};

class Runtime {
 public:
  struct Options {
    std::size_t worker_threads = 0;         // 0: the number of processors (at least 2)
    std::size_t max_blocking_threads = 64;  // cap of the blocking pool
    std::size_t min_blocking_threads = 2;   // idle threads the pool keeps
    std::chrono::milliseconds blocking_keep_alive{10'000};  // idle time after which a thread above them ends
  };

  Runtime() : Runtime(Options{}) {}
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  static Runtime& shared();

  asio::io_context& context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  bool running_in_this_thread() const { return io_.get_executor().running_in_this_thread(); }

  void spawn(asio::awaitable<void> task);
  template <class F>
    requires std::is_invocable_r_v<asio::awaitable<void>, F>
  void spawn(F&& factory) {
    asio::co_spawn(io_, std::forward<F>(factory), &Runtime::report_task_failure);
  }

  // Runs `job` on the blocking pool without awaiting it.
  bool spawn_blocking(std::move_only_function<void()> job) { return pool_.submit(std::move(job)); }

  template <class F>
  auto blocking(F job) -> asio::awaitable<std::invoke_result_t<F&>>;

  template <class T>
  T block_on(asio::awaitable<T> task) {
    if (running_in_this_thread()) {
      std::fputs("[runtime] block_on called from a runtime thread\n", stderr);
      std::abort();
    }
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  void shutdown();

  BlockingPool& blocking_pool() { return pool_; }

 private:
  static void report_task_failure(std::exception_ptr error);

  mutable asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  BlockingPool pool_;
  std::mutex shutdown_mutex_;
  bool stopped_ = false;
};

namespace detail {

// Completion of one blocking job: whichever of "job finished" and "task cancelled" comes first
// completes the handler; the other finds it taken.
template <class Handler>
struct BlockingState {
  std::mutex mutex;
  std::optional<Handler> handler;
  asio::cancellation_slot slot;

  std::optional<Handler> take() {
    std::lock_guard lock(mutex);
    std::optional<Handler> h = std::move(handler);
    handler.reset();
    return h;
  }
};

}  // namespace detail

template <class F>
auto Runtime::blocking(F job) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Result = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto initiate = [this, job = std::move(job)](auto handler) mutable {
    using Handler = decltype(handler);
    using State = detail::BlockingState<Handler>;
    auto state = std::make_shared<State>();
    auto executor = asio::get_associated_executor(handler, io_.get_executor());
    state->slot = asio::get_associated_cancellation_slot(handler);
    state->handler.emplace(std::move(handler));
    auto complete = [state, executor](std::exception_ptr error, std::optional<Result> value) {
      asio::post(executor, [state, error = std::move(error), value = std::move(value)]() mutable {
        auto h = state->take();
        if (!h) return;
        if (state->slot.is_connected()) state->slot.clear();
        (*h)(std::move(error), std::move(value));
      });
    };
    if (state->slot.is_connected()) {
      std::weak_ptr<State> weak = state;
      state->slot.assign([weak, executor](asio::cancellation_type) {
        auto s = weak.lock();
        if (!s) return;
        // The task goes on at once; the job keeps running and its result is dropped.
        asio::post(executor, [s]() mutable {
          auto h = s->take();
          if (!h) return;
          if (s->slot.is_connected()) s->slot.clear();
          (*h)(std::make_exception_ptr(std::system_error(asio::error::operation_aborted)),
               std::optional<Result>());
        });
      });
    }
    bool queued = pool_.submit([job = std::move(job), complete]() mutable {
      std::exception_ptr error;
      std::optional<Result> value;
      try {
        if constexpr (std::is_void_v<R>) {
          job();
          value.emplace();
        } else {
          value.emplace(job());
        }
      } catch (...) {
        error = std::current_exception();
      }
      // The exception travels by move: one owner at a time, across threads.
      complete(std::move(error), std::move(value));
    });
    if (!queued) complete(std::make_exception_ptr(std::system_error(asio::error::shut_down)), std::nullopt);
  };
  std::optional<Result> result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<Result>)>(
          std::move(initiate), asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace vyr
