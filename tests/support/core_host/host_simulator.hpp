// A host simulator for the agent core: starts `vyr-core-mail --stdio` (or speaks over given file
// descriptors), writes and reads Content-Length frames, performs the handshake with the pinned
// binding, opens sessions, sends calls and answers the core's callbacks the way the application
// does: every answer echoes the request's "callback" unchanged.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vyr::testing {

using Json = nlohmann::json;

struct CoreExit {
  bool exited = false;  // false: still running after the wait
  int status = -1;      // exit status when it exited normally
  int signal = 0;       // the signal when it was killed by one
};

// One core endpoint: its input and output pipes and, when spawned, its process.
class CoreEndpoint {
 public:
  struct SpawnOptions {
    std::vector<std::string> args{"--stdio"};
    bool capture_stderr = false;  // else standard error goes to /dev/null, as the host does
  };

  // Starts the core with an emptied environment holding only HOME (a fresh temporary folder)
  // and VYR_KEYRING=filevault-only.
  static CoreEndpoint spawn(const std::string& path, SpawnOptions options);
  static CoreEndpoint spawn(const std::string& path) { return spawn(path, SpawnOptions{}); }
  // Speaks over existing descriptors (an in-process serving loop); takes ownership of both.
  static CoreEndpoint over(int write_fd, int read_fd);

  CoreEndpoint(CoreEndpoint&& other) noexcept;
  CoreEndpoint& operator=(CoreEndpoint&&) = delete;
  ~CoreEndpoint();

  bool valid() const { return to_core_ >= 0; }
  pid_t pid() const { return pid_; }

  // Raw bytes to the core's standard input; false when the pipe is closed.
  bool write_raw(std::string_view bytes);
  bool write_body(std::string_view body);  // one frame
  bool write_message(const Json& message);
  void close_input();

  // Reads one frame body; nothing on end of output or time-out.
  std::optional<std::string> read_body(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  std::optional<Json> read_message(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Everything the core writes until it closes its output (or the time-out).
  std::string read_all_raw(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // True when the core's output reached end of file within the time-out with no further bytes.
  bool output_closed(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

  CoreExit wait_exit(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  void kill_now();
  std::string stderr_text();  // captured standard error (SpawnOptions::capture_stderr)
  const std::string& home() const { return home_; }

 private:
  CoreEndpoint() = default;
  // Fills the read buffer; false on end of output or time-out.
  bool fill(std::chrono::steady_clock::time_point deadline);

  int to_core_ = -1;
  int from_core_ = -1;
  int err_fd_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string buffer_;
  std::string home_;
};

// The binding the host pins and sends in "initialize".
Json pinned_binding(const std::string& content_sha256);
// A scope object {"product","environment","principal","resource","epoch"}.
Json scope_json(std::uint64_t epoch, const std::string& resource = "acct-1", const std::string& product = "mail");
// session/open params with sensible defaults.
Json session_open_params(const Json& scope, const Json& tools = Json::array(), const Json& limits = nullptr,
                         const std::string& origin = "https://api.example.test");
// Call params with a valid budget.
Json call_params(const std::string& session_id, const Json& scope, const std::string& content = "hello");

// Drives a core through its contract and answers its callbacks.
class HostSimulator {
 public:
  explicit HostSimulator(CoreEndpoint& core) : core_(core) {}

  // Answers to "product/transport@send" and "product/tool@dispatch": the result object without
  // "callback" (the simulator adds the echo). Unset: {"outcome":"pending_unknown",...}.
  std::function<Json(const Json& params)> on_transport;
  std::function<Json(const Json& params)> on_tool;
  // When set, called instead of answering; return false to leave the callback unanswered.
  std::function<bool(const Json& request)> before_answer;

  // Sends a request and returns its response, answering callbacks meanwhile. Nothing on time-out
  // or when the core's output ends.
  std::optional<Json> request(const Json& id, const std::string& method, const Json& params,
                              std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  std::optional<Json> request(const std::string& method, const Json& params) { return request(next_id_++, method, params); }
  bool send_request(const Json& id, const std::string& method, const Json& params);
  // Reads frames until the response with this id, answering callbacks; responses to other ids
  // read meanwhile are kept for their own await.
  std::optional<Json> await_response(const Json& id, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

  std::optional<Json> initialize(const std::string& content_sha256);
  std::optional<Json> open_session(const Json& params);
  std::optional<Json> shutdown();

  // Every request the core sent to the host, in order.
  const std::vector<Json>& callbacks() const { return callbacks_; }
  // Builds the host's answer frame for a core request, echoing its callback.
  static Json answer_for(const Json& request, Json result);

 private:
  void handle_core_request(const Json& request);
  CoreEndpoint& core_;
  std::int64_t next_id_ = 1;
  std::vector<Json> stashed_;  // responses read while awaiting another id
  std::vector<Json> callbacks_;
};

// The built core executable, and the pack content hash its core-manifest.json pins (what the
// application compiles in and sends in "initialize"); empty when the manifest is missing.
std::string core_binary_path();
std::string manifest_pack_hash(const std::string& core_path = core_binary_path());

// The pack content hashes ("mail", ...) as an independent script (pack_oracle.py) computes them from
// the literal pack texts; run once per test program.
const Json& pack_oracle();

}  // namespace vyr::testing
