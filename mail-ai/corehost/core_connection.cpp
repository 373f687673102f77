#include "mail-ai/corehost/core_connection.hpp"

#include "mail-ai/callbacks/core_callbacks.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace vyr::corehost {

DomainDispatcher null_domain_dispatcher() {
  return [](const std::string&, const json::Value&) {
    return ToolOutcome{ToolOutcome::Kind::Failed, nullptr, "no domain dispatcher for this call"};
  };
}

CoreHostContext probe_host_context(std::string origin, std::string authorization) {
  CoreHostContext c;
  c.authorization = std::move(authorization);
  c.pinned_origin = std::move(origin);
  c.product_key = "mail";
  return c;
}

void reap_core_process(ai::ChildRecord& record) {
  auto [child, marked] = record.lock();
  if (marked || child->status || child->pid <= 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // The child's exit wakes the wait through a process descriptor, so a core that ends at once is
  // reaped at once; without one (an older kernel, a refused call) the child is polled every 10 ms.
  const int exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, child->pid, 0));
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(child->pid, &status, WNOHANG);
    if (r == child->pid) {
      child->status = status;
      if (exit_fd >= 0) ::close(exit_fd);
      return;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;  // the query itself failed
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (exit_fd >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      pollfd p{exit_fd, POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(left));  // EINTR and time-outs both go round again
      continue;
    }
    timespec ts{0, 10'000'000};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
  if (exit_fd >= 0) ::close(exit_fd);
  (void)::kill(child->pid, SIGKILL);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(child->pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r == child->pid) child->status = status;
}

CoreConnection::CoreConnection(pid_t pid, int stdin_fd, int stdout_fd, std::shared_ptr<CoreHostContext> host_context)
    : child_(std::make_shared<ai::ChildRecord>(ai::ChildState{pid, std::nullopt})),
      host_context_(std::move(host_context)),
      cancel_flag_(std::make_shared<std::atomic<bool>>(false)),
      transport_slot_(std::make_shared<MarkedMutex<std::optional<std::string>>>()),
      stdin_(stdin_fd),
      stdout_(Output{stdout_fd, std::make_unique<FrameReader>(stdout_fd)}),
      pid_(pid),
      callback_handler_(&handle_core_callback) {}  // from the start: callbacks during "initialize" get their answer too

CoreConnection::~CoreConnection() {
  close_input();
  reap_core_process(*child_);
  auto out = stdout_.lock();
  if (out.guard->fd >= 0) {
    ::close(out.guard->fd);
    out.guard->fd = -1;
  }
}

void CoreConnection::close_input() {
  auto in = stdin_.lock();  // a marked lock is taken all the same
  if (*in.guard >= 0) {
    ::close(*in.guard);
    *in.guard = -1;
  }
}

std::expected<void, std::string> CoreConnection::write_reply(const json::Value& frame) {
  auto in = stdin_.lock();
  if (*in.guard < 0) return std::unexpected(std::string("core stdin already closed"));
  return write_frame(*in.guard, frame);
}

void CoreConnection::attach(CoreBinding binding) {
  auto execution = binding.execution;
  binding_ = std::move(binding);
  if (!execution) return;
  cancel_flag_ = execution->cancel_flag();
  execution->attach_process(child_);
  if (cancel_flag_->load(std::memory_order_acquire)) execution->cancel();
}

std::expected<json::Value, std::string> CoreConnection::request(
    std::string_view method, std::optional<json::Value> params, const DomainDispatcher& dispatcher,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  const std::int64_t id = next_id_.fetch_add(1);
  json::Value body = json::Value::object();
  body["id"] = id;
  body["method"] = std::string(method);
  body["params"] = params ? std::move(*params) : json::Value(nullptr);
  {
    auto in = stdin_.lock();
    if (*in.guard < 0) return std::unexpected(std::string("core stdin already closed"));
    if (auto w = write_frame(*in.guard, body); !w) {
      // A cancel kills the child, so the pipe may be gone already: that is the cancel, not a fault.
      if (cancel_flag_->load(std::memory_order_acquire)) return std::unexpected(std::string(kCancelledText));
      return std::unexpected("write " + std::string(method) + ": " + w.error());
    }
  }
  const auto cancelled = [] { return std::unexpected(std::string(kCancelledText)); };
  if (cancel_flag_->load(std::memory_order_acquire)) return cancelled();
  for (;;) {
    if (binding_ && binding_->execution && !binding_->execution->check_gate()) return cancelled();
    std::expected<std::string, std::string> frame;
    {
      auto out = stdout_.lock();
      frame = out.guard->reader->read_frame(deadline);
    }
    if (!frame) return std::unexpected("read: " + frame.error());
    json::ReadOptions lenient;
    lenient.refuse_duplicates = false;  // the last of repeated members counts
    auto value = json::read(*frame, lenient);
    if (!value) return std::unexpected("frame json: " + value.error().display());
    if (value->is_object()) {
      if (value->contains("method")) {
        if (value->contains("id") && callback_handler_) callback_handler_(*this, *value, dispatcher);
      } else if (auto it = value->find("id"); it != value->end() && it->is_number_integer() &&
                                               !(it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) &&
                                               it->get<std::int64_t>() == id) {
        if (auto err = value->find("error"); err != value->end()) return std::unexpected(json::write(*err));
        auto result = value->find("result");
        return result == value->end() ? json::Value(nullptr) : std::move(*result);
      }
    }
    if (cancel_flag_->load(std::memory_order_acquire)) return cancelled();
  }
}

void CoreConnection::shutdown(std::unique_ptr<CoreConnection> connection) {
  if (!connection) return;
  // A core that never answers must not hold the call: its answer is awaited for 1 s at most.
  (void)connection->request("shutdown", std::nullopt, null_domain_dispatcher(),
                            std::chrono::steady_clock::now() + std::chrono::seconds(1));
  connection->close_input();
  reap_core_process(*connection->child_);
  // Releasing repeats nothing: the input is closed and the child reaped.
}

}  // namespace vyr::corehost
