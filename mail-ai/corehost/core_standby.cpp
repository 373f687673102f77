#include "mail-ai/corehost/core_standby.hpp"

#include <sys/wait.h>

#include <utility>

namespace vyr::corehost {
namespace {

bool same_location(const std::optional<CoreLocationInputs>& a, const std::optional<CoreLocationInputs>& b) {
  if (!a || !b) return !a && !b;
  return a->resource_root == b->resource_root && a->executable == b->executable &&
         a->executable_error == b->executable_error && a->override_value == b->override_value;
}

// Whether the child still runs; an exit found here is recorded, so that releasing it waits for nothing.
bool still_running(CoreConnection& connection) {
  auto [child, marked] = connection.child()->lock();
  if (marked || child->status || child->pid <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(child->pid, &status, WNOHANG);
  if (r == child->pid) child->status = status;
  return r == 0;
}

}  // namespace

bool same_spawn_options(const SpawnOptions& a, const SpawnOptions& b) {
  return a.pin == b.pin && same_location(a.location, b.location) && a.home == b.home &&
         a.handshake_timeout == b.handshake_timeout;
}

CoreStandby::CoreStandby(SpawnOptions options) : options_(std::move(options)) {}

CoreStandby::~CoreStandby() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
  }
  if (starter_.joinable()) starter_.join();
  if (waiting_) CoreConnection::shutdown(std::move(waiting_));
}

void CoreStandby::prepare() {
  std::lock_guard lk(mu_);
  if (closing_ || waiting_ || starting_) return;
  // A previous starter has set `starting_` back as its last step under the lock: it ends at once.
  if (starter_.joinable()) starter_.join();
  starting_ = true;
  starter_ = std::thread([this] { start(); });
}

void CoreStandby::start() {
  // Started with an empty context: a core that called back before its call took it would be
  // refused everything.
  auto core = spawn_core(CoreHostContext{}, options_);
  std::unique_ptr<CoreConnection> spare;
  {
    std::lock_guard lk(mu_);
    if (core && !closing_ && !waiting_) waiting_ = std::move(*core);
    else if (core) spare = std::move(*core);
    starting_ = false;
    cv_.notify_all();
  }
  // Only reached while closing: the destructor joins this thread.
  if (spare) CoreConnection::shutdown(std::move(spare));
}

bool CoreStandby::ready() {
  std::lock_guard lk(mu_);
  return waiting_ != nullptr;
}

std::expected<std::unique_ptr<CoreConnection>, std::string> CoreStandby::take(CoreHostContext context,
                                                                               const SpawnOptions& options) {
  if (!same_spawn_options(options, options_)) return spawn_core(std::move(context), options);
  std::unique_ptr<CoreConnection> core;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !starting_; });
    core = std::move(waiting_);
  }
  if (core && !still_running(*core)) core.reset();
  prepare();
  if (!core) return spawn_core(std::move(context), options);
  core->replace_host_context(std::move(context));
  return core;
}

}  // namespace vyr::corehost
