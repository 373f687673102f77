// An event sink that keeps every event it is given, for tests that check what the sync code emits.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/sync/sync_events.hpp"

namespace vyr::testing {

struct Recorded {
  std::string event;
  std::string payload;
};

class RecordingSink final : public sync::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view event, std::string payload) override {
    std::lock_guard lk(mutex);
    events.push_back({std::string(event), std::move(payload)});
    return {};
  }
  // The events of one name, in the order they came.
  std::vector<Recorded> named(std::string_view name) {
    std::lock_guard lk(mutex);
    std::vector<Recorded> out;
    for (auto& e : events)
      if (e.event == name) out.push_back(e);
    return out;
  }
  std::vector<std::string> payloads(std::string_view name) {
    std::vector<std::string> out;
    for (auto& e : named(name)) out.push_back(std::move(e.payload));
    return out;
  }
  std::mutex mutex;
  std::vector<Recorded> events;
};

}  // namespace vyr::testing
