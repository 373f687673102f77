// One command through Dispatcher::invoke_handler, waited for on the calling thread, as the timing
// programs of bench/ call commands.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/dispatch/dispatcher.hpp"

namespace vyr::bench {

inline InvokeOutcome invoke(Dispatcher& d, std::string_view name, std::string payload) {
  struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    InvokeOutcome out;
  };
  auto w = std::make_shared<Waiter>();
  d.invoke_handler(name, InvokePayload{InvokePayload::Kind::Json, std::move(payload)}, [w](InvokeOutcome o) {
    std::lock_guard l(w->m);
    w->out = std::move(o);
    w->done = true;
    w->cv.notify_all();
  });
  std::unique_lock l(w->m);
  w->cv.wait(l, [&] { return w->done; });
  return std::move(w->out);
}

}  // namespace vyr::bench
