// A throwaway store and the small recording doubles the background-sync tests share.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/state.hpp"
#include "app/sync/notifier.hpp"
#include "app/sync/sync_events.hpp"
#include "libs/common/runtime.hpp"
#include "libs/mail-core/storage/schema.hpp"
#include "tests/support/recording_sink.hpp"
#include "tests/support/scratch_store.hpp"

namespace vyr::sync::testing {

template <class T>
T run(asio::awaitable<T> task) {
  return Runtime::shared().block_on(std::move(task));
}

// A fresh store for one test, in its own throwaway folder.
class TempStore : public vyr::testing::ScratchStore {
 public:
  explicit TempStore(const std::string& name) : ScratchStore("vyr-sync-bg", name) {}
};

using vyr::testing::Recorded;
using vyr::testing::RecordingSink;

class RecordingNotifier final : public Notifier {
 public:
  void show(const std::string& title, const std::string& body) override {
    std::lock_guard lk(mutex);
    shown.emplace_back(title, body);
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> shown;
};

}  // namespace vyr::sync::testing
