// A core started ahead of the call that will use it. Starting and pairing a core (verifying the
// executable, the process start, "initialize") takes about as long as a whole quick model call,
// so a caller that runs calls one after another keeps one started core waiting: a call takes it,
// with the call's own context installed, instead of starting one, and the next one is started in
// the background at once. Every core still serves exactly one call and is stopped when that call
// ends; the waiting one is stopped when the standby is destroyed.
#pragma once

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mail-ai/corehost/core_connection.hpp"
#include "mail-ai/corehost/core_launch.hpp"

namespace vyr::corehost {

// Whether two option sets start the same core the same way.
bool same_spawn_options(const SpawnOptions& a, const SpawnOptions& b);

class CoreStandby {
 public:
  explicit CoreStandby(SpawnOptions options);
  CoreStandby(const CoreStandby&) = delete;
  CoreStandby& operator=(const CoreStandby&) = delete;
  // Waits for a start under way, then stops the waiting core.
  ~CoreStandby();

  // A running, initialised core for one call, holding `context`: the waiting one (a start under
  // way is awaited) when `options` are the standby's own and it still runs, else one started now
  // with spawn_core, whose failure is returned as it is. Then the next one is started in the
  // background (only for the standby's own options).
  std::expected<std::unique_ptr<CoreConnection>, std::string> take(CoreHostContext context, const SpawnOptions& options);

  // Starts one in the background unless one waits or is being started. A failed start leaves
  // none waiting; the next take starts its own and reports the failure.
  void prepare();

  // Whether a started core waits (tests).
  bool ready();

 private:
  void start();

  const SpawnOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<CoreConnection> waiting_;
  bool starting_ = false;
  bool closing_ = false;
  std::thread starter_;
};

}  // namespace vyr::corehost
