// A headless harness around the dispatcher: calls commands the way the shell does, without a
// window, and collects the answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/dispatch/dispatcher.hpp"

namespace vyr::test {

// Holds the tasks of asynchronous commands until the test runs them.
class ManualSpawner {
 public:
  TaskSpawner spawner() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    };
  }
  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }
  void run_all() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
};

// One call's answers; counts them to prove "exactly once".
struct Answer {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
  InvokeOutcome outcome;

  InvokeResolver resolver() {
    return [this](InvokeOutcome o) {
      std::lock_guard lock(mutex);
      ++count;
      outcome = std::move(o);
      cv.notify_all();
    };
  }
  bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return count > 0; });
  }
};

// A stand-in for a managed state a test does not exercise: a non-null handle the dispatcher can
// hand to a body, which must never be dereferenced (only the table's state checks see it).
template <class T>
std::shared_ptr<T> placeholder_state() {
  static auto anchor = std::make_shared<int>(0);
  return std::shared_ptr<T>(anchor, reinterpret_cast<T*>(anchor.get()));
}

struct Harness {
  ManualSpawner tasks;
  Dispatcher dispatcher{tasks.spawner()};

  // Calls a command with a JSON payload and runs its task if it started one.
  InvokeOutcome call(std::string_view name, std::string json_payload = "{}") {
    Answer answer;
    dispatcher.invoke_handler(name, InvokePayload{InvokePayload::Kind::Json, std::move(json_payload)},
                              answer.resolver());
    tasks.run_all();
    answer.wait();
    return answer.outcome;
  }
};

}  // namespace vyr::test
