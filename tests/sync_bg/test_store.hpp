// A throwaway store and the small recording doubles the background-sync tests share.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/state.hpp"
#include "app/sync/notifier.hpp"
#include "app/sync/sync_events.hpp"
#include "libs/common/runtime.hpp"
#include "libs/mail-core/storage/schema.hpp"

namespace vyr::sync::testing {

// Blocks until the coroutine finishes on the shared runtime and returns its value, so tests can
// call async code directly.
template <class T>
T run(asio::awaitable<T> task) {
  return Runtime::shared().block_on(std::move(task));
}

class TempStore {
 public:
  explicit TempStore(const std::string& name) {
    // The pid plus this counter keeps folders distinct across stores in one process and across
    // test processes; for example, the second store named "x" in pid 42 gets vyr-sync-bg-42-x-2.
    static int serial = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("vyr-sync-bg-" + std::to_string(::getpid()) + "-" + name + "-" + std::to_string(++serial));
    // Leftovers from an earlier run at the same path are cleared before the folder is recreated.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto c = store::open_store((dir_ / "store.db").string());
    // Throwing here fails the test's setup instead of running it against no store.
    if (!c) throw std::runtime_error("store: " + c.error().to_string());
    state = std::make_shared<AppState>(std::move(*c));
  }
  ~TempStore() {
    // This drops this object's reference before the folder is removed; the store is only released
    // here if no other copy of state is still held.
    state.reset();
    std::filesystem::remove_all(dir_);
  }
  std::shared_ptr<AppState> state;

 private:
  std::filesystem::path dir_;
};

struct Recorded {
  std::string event;
  std::string payload;
};

class RecordingSink final : public EventSink {
 public:
  // Each event is appended under the mutex and emitting always succeeds, so sync threads and the
  // test thread can share the sink.
  std::expected<void, std::string> emit(std::string_view event, std::string payload) override {
    std::lock_guard lk(mutex);
    events.push_back({std::string(event), std::move(payload)});
    return {};
  }
  // Returns a copy of the payloads for one event name, in the order they were emitted.
  std::vector<std::string> payloads(std::string_view name) {
    std::lock_guard lk(mutex);
    std::vector<std::string> out;
    for (auto& e : events)
      if (e.event == name) out.push_back(e.payload);
    return out;
  }
  std::mutex mutex;
  std::vector<Recorded> events;
};

class RecordingNotifier final : public Notifier {
 public:
  // Each title and body pair is kept in call order under the mutex.
  void show(const std::string& title, const std::string& body) override {
    std::lock_guard lk(mutex);
    shown.emplace_back(title, body);
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> shown;
};

}  // namespace vyr::sync::testing
