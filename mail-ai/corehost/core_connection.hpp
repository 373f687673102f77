// The host's end of one running agent-core process: the child, its two pipes, the request counter
// and what the core's callbacks need. One call thread uses a connection: `request` writes one
// request and reads frames until its reply arrives, handing every callback the core sends in
// between to the connection's callback handler on the same thread.
//
// Ending a connection: `shutdown` sends "shutdown", closes the input and reaps the child; dropping
// the connection without it (every failure path) closes the input and reaps the child. Reaping
// waits up to 1 s for the child's exit and then kills it, so a connection never leaves a process
// behind. A cancel of the attached execution kills the child from any thread; a request
// blocked in a read then sees the stream end.
//
// Failure texts of `request`: "core stdin already closed"; "write <method>: <error>" (the
// cancelled text instead when the execution was cancelled, since a cancel kills the child); the
// cancelled text (kCancelledText); "read: " and the frame reader's text; "frame json: " and the
// JSON reader's text; an error reply's "error" value as compact JSON.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/common/json.hpp"
#include "libs/common/marked_mutex.hpp"
#include "mail-ai/corehost/frame_reader.hpp"
#include "mail-ai/execution/execution.hpp"

namespace vyr::corehost {

// What a cancelled execution's request fails with: itself JSON, so that callers read it like an
// error reply of the core.
inline constexpr std::string_view kCancelledText = R"({"data":{"reason":"execution revoked","state":"cancelled"}})";

// The result of one mailbox tool run for the core.
struct ToolOutcome {
  enum class Kind { Succeeded, Failed, Denied, Unconfirmed };
  Kind kind = Kind::Failed;
  json::Value result;  // Succeeded
  std::string reason;  // Failed
};
// Runs one mailbox tool: tool name and JSON arguments in, outcome out.
using DomainDispatcher = std::function<ToolOutcome(const std::string& tool, const json::Value& arguments)>;
// For requests that offer no tools: every tool fails with "no domain dispatcher for this call".
DomainDispatcher null_domain_dispatcher();

class ManagedCredentials;  // renews the managed account token for the transport callbacks

// What a prepared call lends its core connection for answering the core's transport callbacks.
// The connection only carries it; call preparation fills it and the transport worker reads it.
struct CoreHostContext {
  std::string authorization;                 // "byok" or "managed"
  std::string pinned_origin;                 // scheme://host[:port] the provider requests must go to
  std::string path_prefix;                   // path prefix of the endpoint
  std::string product_key;                   // "mail"
  std::vector<std::string> data_review_ids;  // accepted cloud-data reviews
  std::string managed_token;                 // the account token (managed calls)
  std::string provider_key;                  // the user's provider key (byok calls)
  // Run before each provider request of the call; a failure text refuses the request.
  std::function<std::expected<void, std::string>()> pre_send_check;
  std::shared_ptr<ManagedCredentials> managed_credentials;
};

// The context of a call that never reaches a provider (the start-up probe of the core).
CoreHostContext probe_host_context(std::string origin, std::string authorization);

// What a session attaches to its connection.
struct CoreBinding {
  ai::Scope scope;
  std::string operation;
  std::shared_ptr<ai::FactStore> fact_store;
  std::shared_ptr<MarkedMutex<std::optional<std::string>>> session_slot;  // the core's session id
  std::shared_ptr<ai::Execution> execution;
};

class CoreConnection;
// Answers one callback frame (an object with "id" and "method") by writing its own reply with
// `CoreConnection::write_reply`; its outcome is not used by the request loop.
using CallbackHandler = std::function<void(CoreConnection&, const json::Value& frame, const DomainDispatcher&)>;

// Waits for the child up to 1 s (woken by its exit through a process descriptor, else polling
// every 10 ms), then SIGKILLs it and waits. Does nothing
// when the status is already known or the record's lock is marked.
void reap_core_process(ai::ChildRecord& child);

class CoreConnection {
 public:
  // Takes over a started child and the host's ends of its pipes.
  CoreConnection(pid_t pid, int stdin_fd, int stdout_fd, std::shared_ptr<CoreHostContext> host_context);
  CoreConnection(const CoreConnection&) = delete;
  CoreConnection& operator=(const CoreConnection&) = delete;
  // Release: closes the input, reaps the child, then releases everything.
  ~CoreConnection();

  // One request and its reply's "result" (null when it has none). Blocks until the reply, the end
  // of the stream or a cancel; with a deadline, waiting past it fails with "read: timed out".
  std::expected<json::Value, std::string> request(
      std::string_view method, std::optional<json::Value> params, const DomainDispatcher& dispatcher,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // "shutdown" (its answer awaited for at most 1 s, then ignored), close the input, reap the
  // child, release.
  static void shutdown(std::unique_ptr<CoreConnection> connection);

  // Attaches a session: sets the binding, takes over the execution's cancel flag and points the
  // execution's process slot at this child; an execution cancelled already is cancelled again so
  // the child dies at once.
  void attach(CoreBinding binding);

  // For the callback handler: one frame written under the input lock.
  std::expected<void, std::string> write_reply(const json::Value& frame);
  void set_callback_handler(CallbackHandler handler) { callback_handler_ = std::move(handler); }

  const std::optional<CoreBinding>& binding() const { return binding_; }
  const std::shared_ptr<ai::ChildRecord>& child() const { return child_; }
  const std::shared_ptr<CoreHostContext>& host_context() const { return host_context_; }
  // Gives a core started ahead of its call that call's context, before the call's first request.
  void replace_host_context(CoreHostContext context) {
    host_context_ = std::make_shared<CoreHostContext>(std::move(context));
  }
  const std::shared_ptr<std::atomic<bool>>& cancel_flag() const { return cancel_flag_; }
  const std::shared_ptr<MarkedMutex<std::optional<std::string>>>& transport_slot() const { return transport_slot_; }
  pid_t pid() const { return pid_; }

  // Closes the input (the core sees the end of its input); later requests fail.
  void close_input();

 private:
  std::optional<CoreBinding> binding_;
  std::shared_ptr<ai::ChildRecord> child_;
  std::shared_ptr<CoreHostContext> host_context_;
  std::shared_ptr<std::atomic<bool>> cancel_flag_;
  std::shared_ptr<MarkedMutex<std::optional<std::string>>> transport_slot_;
  MarkedMutex<int> stdin_;  // -1 once closed
  struct Output {
    int fd = -1;
    std::unique_ptr<FrameReader> reader;
  };
  MarkedMutex<Output> stdout_;
  std::atomic<std::int64_t> next_id_{1};
  pid_t pid_;
  CallbackHandler callback_handler_;
};

}  // namespace vyr::corehost
