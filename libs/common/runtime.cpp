#include "libs/common/runtime.hpp"

#include <malloc.h>

#include <mutex>

#include <openssl/crypto.h>

#include <algorithm>

namespace vyr {

namespace {

// OpenSSL frees its global state in an exit handler unless told otherwise. Blocking jobs (a login's
// TLS handshake, a read) may still run on the pool's threads when the process exits, and would then
// use freed state and crash the exit. The process ends anyway, so OpenSSL leaves its state alone.
// Only OpenSSL's first initialisation decides this, hence a load-time constructor.
[[gnu::constructor]] void keep_openssl_state_through_exit() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace

BlockingPool::BlockingPool(Limits limits)
    : max_threads_(std::max<std::size_t>(1, limits.max_threads)),
      min_threads_(std::min(limits.min_threads, max_threads_)),
      keep_alive_(limits.keep_alive) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(std::move_only_function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  queue_.push_back(std::move(job));
  // A woken thread stays counted as idle until it has taken a job, so the idle count alone would let
  // jobs submitted back to back all count on one thread and wait behind each other (behind a login
  // that waits on a silent server, for one). A thread starts whenever the waiting jobs outnumber the
  // threads that take one next without waiting for anything: the idle ones, and those that have
  // finished a job and are coming back for another. A thread whose keep-alive ran out has left the
  // idle count under this lock, so it is never counted on.
  if (queue_.size() > idle_ + returning_.load(std::memory_order_relaxed) && threads_.size() < max_threads_) {
    auto self = threads_.emplace(threads_.end());
    try {
      // The new thread takes the lock first thing, so it sees its handle in place.
      *self = std::thread([this, self] { worker(self); });
    } catch (...) {
      threads_.erase(self);
      throw;
    }
  } else {
    wake_.notify_one();
  }
  return true;
}

// Idle threads wait without a deadline, which keeps a hand-over as cheap as it can be. One of them
// at a time, the watcher, waits until the end of the current keep-alive window; the pool counts the
// fewest threads that stood idle during the window (the idle count when it began, lowered whenever
// a thread took a job). That many were never needed for the whole keep-alive: at the window's end
// they are asked to leave, down to the floor. So threads idle since a burst end within two
// keep-alives.
void BlockingPool::worker(Threads::iterator self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (queue_.empty() && !stopping_) {
      if (retire_ > 0 && threads_.size() > min_threads_) {
        --retire_;
        // Leaves the pool. Threads that ended before are joined here, outside the lock (they have
        // nothing left to do but return); this one is joined by the next to end, or by shutdown.
        Threads earlier;
        earlier.swap(ended_);
        ended_.splice(ended_.end(), threads_, self);
        lock.unlock();
        for (auto& t : earlier) t.join();
        return;
      }
      retire_ = 0;  // none above the floor is left to leave
      ++idle_;
      if (!watching_ && threads_.size() > min_threads_) {
        watching_ = true;
        if (window_end_ == Clock::time_point{}) {
          window_end_ = Clock::now() + keep_alive_;
          fewest_idle_ = idle_;
        }
        const bool ended = wake_.wait_until(lock, window_end_) == std::cv_status::timeout ||
                           Clock::now() >= window_end_;
        watching_ = false;
        --idle_;
        if (ended && queue_.empty() && !stopping_) {
          retire_ = std::min(fewest_idle_, threads_.size() - min_threads_);
          window_end_ = {};
          // The ones asked to leave, and one to watch the next window.
          if (retire_ > 0) wake_.notify_all();
        }
      } else {
        wake_.wait(lock);
        --idle_;
      }
    }
    if (queue_.empty()) return;  // stopping, nothing left
    // Demand came back: a thread asked to leave that has not yet gone stays instead.
    if (retire_ > 0) --retire_;
    fewest_idle_ = std::min(fewest_idle_, idle_);
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release what the job holds before taking the lock again
    returning_.fetch_add(1, std::memory_order_relaxed);
    lock.lock();
    returning_.fetch_sub(1, std::memory_order_relaxed);
  }
}

void BlockingPool::shutdown() {
  Threads threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
    threads.splice(threads.end(), ended_);
  }
  wake_.notify_all();
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    // A job that shuts the pool down runs on one of its threads, which cannot join itself.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
  // A job queued while the last threads were leaving still runs.
  std::unique_lock lock(mutex_);
  while (!queue_.empty()) {
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::size_t BlockingPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

namespace {
// glibc gives each thread that allocates concurrently an arena of its own, up to 8 per core, and an
// arena keeps what was freed in it. The task threads, the blocking pool and the parse threads of a
// catch-up would each hold tens of MB that way; four shared arenas keep the peak near what is live.
void cap_malloc_arenas() {
  static std::once_flag once;
  std::call_once(once, [] { (void)mallopt(M_ARENA_MAX, 4); });
}
}  // namespace

Runtime::Runtime(Options options)
    : io_(static_cast<int>(options.worker_threads ? options.worker_threads
                                                  : std::max(2u, std::thread::hardware_concurrency()))),
      pool_(BlockingPool::Limits{.max_threads = options.max_blocking_threads,
                                 .min_threads = options.min_blocking_threads,
                                 .keep_alive = options.blocking_keep_alive}) {
  cap_malloc_arenas();
  std::size_t n = options.worker_threads ? options.worker_threads : std::max(2u, std::thread::hardware_concurrency());
  work_.emplace(io_.get_executor());
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

Runtime& Runtime::shared() {
  // Never destroyed: tasks may still run while static objects are torn down at exit.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(io_, std::move(task), &Runtime::report_task_failure);
}

void Runtime::report_task_failure(std::exception_ptr error) {
  if (error) std::fputs("[runtime] a task ended with an exception\n", stderr);
}

void Runtime::shutdown() {
  std::lock_guard lock(shutdown_mutex_);
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  // Started jobs finish; their completions queue on the stopped context and are destroyed with it.
  pool_.shutdown();
}

}  // namespace vyr
