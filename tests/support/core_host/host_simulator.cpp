/*
 * Drives a core executable over its standard input and output the way the host does:
 * `CoreEndpoint` spawns it, or wraps existing descriptors, and exchanges frames made of one
 * `Content-Length` header and a JSON body. `HostSimulator` sends requests through that endpoint
 * and waits for the matching response by id. While waiting, it answers any request the core makes
 * back with a scripted or default `pending_unknown` result, records it in `callbacks_`, and keeps
 * responses for other ids in `stashed_` for a later wait. Helpers build the initialize, session
 * and call parameters and locate the core binary, its manifest hash and a pack oracle.
 */
#include "tests/support/core_host/host_simulator.hpp"
#include "tests/support/run_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace vyr::testing {

namespace {

// Converts what is left of the deadline into a `poll` time-out, never negative, so a passed
// deadline gives a non-blocking poll of 0 ms.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

std::string make_temp_home() {
  char tmpl[] = "/tmp/vyr-core-home-XXXXXX";
  char* dir = ::mkdtemp(tmpl);
  if (dir == nullptr) throw std::runtime_error("mkdtemp failed");
  return dir;
}

}  // namespace

CoreEndpoint CoreEndpoint::spawn(const std::string& path, SpawnOptions options) {
  // Like the real host, the simulator must outlive a core that exits while a frame is being
  // written: a write to the closed pipe then fails with EPIPE instead of killing the process.
  ::signal(SIGPIPE, SIG_IGN);
  // All pipes are created close-on-exec so the child inherits only the ends dup'ed onto 0, 1 and
  // 2; the stderr pipe stays at -1 unless requested.
  int in_pipe[2], out_pipe[2], err_pipe[2] = {-1, -1};
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (options.capture_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  CoreEndpoint e;
  e.home_ = make_temp_home();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  if (options.capture_stderr) posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  else posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string home_var = "HOME=" + e.home_;
  std::string keyring_var = "VYR_KEYRING=filevault-only";
  // The core gets only these two variables, a private temporary HOME and the keyring setting, and
  // nothing from the test's environment.
  char* envp[] = {home_var.data(), keyring_var.data(), nullptr};

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (options.capture_stderr) ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    if (options.capture_stderr) ::close(err_pipe[0]);
    throw std::runtime_error("spawn core: " + std::string(std::strerror(rc)));
  }
  e.pid_ = pid;
  e.to_core_ = in_pipe[1];
  e.from_core_ = out_pipe[0];
  e.err_fd_ = err_pipe[0];
  return e;
}

// Wraps descriptors the caller already has; there is no process to kill or home folder to remove.
CoreEndpoint CoreEndpoint::over(int write_fd, int read_fd) {
  CoreEndpoint e;
  e.to_core_ = write_fd;
  e.from_core_ = read_fd;
  return e;
}

CoreEndpoint::CoreEndpoint(CoreEndpoint&& o) noexcept
    : to_core_(o.to_core_), from_core_(o.from_core_), err_fd_(o.err_fd_), pid_(o.pid_), reaped_(o.reaped_),
      buffer_(std::move(o.buffer_)), home_(std::move(o.home_)) {
  // The source is left with no descriptors, no pid and no home, so its destructor closes, kills
  // and removes nothing.
  o.to_core_ = o.from_core_ = o.err_fd_ = -1;
  o.pid_ = -1;
  o.home_.clear();
}

CoreEndpoint::~CoreEndpoint() {
  // Closing the core's input first lets it see end-of-file; a core not yet reaped is then killed
  // and waited for.
  if (to_core_ >= 0) ::close(to_core_);
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (from_core_ >= 0) ::close(from_core_);
  if (err_fd_ >= 0) ::close(err_fd_);
  // `rmdir` only removes an empty folder, so a home the core wrote into stays behind.
  if (!home_.empty()) ::rmdir(home_.c_str());
}

bool CoreEndpoint::write_raw(std::string_view bytes) {
  // Loops until every byte is written, retrying after a signal and resuming after a short write.
  while (!bytes.empty()) {
    ssize_t n = ::write(to_core_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool CoreEndpoint::write_body(std::string_view body) {
  // A body `{}` becomes `Content-Length: 2\r\n\r\n{}`.
  std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  frame.append(body);
  return write_raw(frame);
}

bool CoreEndpoint::write_message(const Json& message) { return write_body(message.dump()); }

void CoreEndpoint::close_input() {
  if (to_core_ >= 0) ::close(to_core_);
  to_core_ = -1;
}

// Appends the result of at most one `read` to `buffer_`; false means the deadline passed, the pipe
// hit end-of-file, or a read failed.
bool CoreEndpoint::fill(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd p{from_core_, POLLIN, 0};
    int rc = ::poll(&p, 1, remaining_ms(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char chunk[65536];
    ssize_t n = ::read(from_core_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<std::string> CoreEndpoint::read_body(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The header ends at the first blank line; a frame whose header is not exactly one
    // `Content-Length` line throws instead of being skipped.
    auto end = buffer_.find("\r\n\r\n");
    if (end != std::string::npos) {
      // The host reads one "Content-Length" header per frame, as the core writes it.
      const std::string prefix = "Content-Length: ";
      if (buffer_.compare(0, prefix.size(), prefix) != 0) throw std::runtime_error("bad frame header from core");
      std::size_t length = std::stoull(buffer_.substr(prefix.size(), end - prefix.size()));
      std::size_t start = end + 4;
      // For `Content-Length: 2\r\n\r\n{}` the header is 18 bytes, so the body starts at 20 and
      // needs 22 bytes buffered; reads continue until then.
      while (buffer_.size() < start + length) {
        if (!fill(deadline)) return std::nullopt;
      }
      std::string body = buffer_.substr(start, length);
      // Only the consumed frame is erased, so bytes of the next frame stay buffered for the
      // following call.
      buffer_.erase(0, start + length);
      return body;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

std::optional<Json> CoreEndpoint::read_message(std::chrono::milliseconds timeout) {
  auto body = read_body(timeout);
  if (!body) return std::nullopt;
  // `Json::parse` throws when the body is not valid JSON, instead of returning `nullopt`.
  return Json::parse(*body);
}

std::string CoreEndpoint::read_all_raw(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Reads until the deadline passes or the output ends, then hands over the buffer with any bytes
  // left from earlier calls.
  while (fill(deadline)) {
  }
  std::string out = std::move(buffer_);
  buffer_.clear();
  return out;
}

bool CoreEndpoint::output_closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pollfd p{from_core_, POLLIN, 0};
    int rc = ::poll(&p, 1, remaining_ms(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char c;
    // Reads a single byte to tell end-of-file from data; a byte that arrives is kept in `buffer_`
    // for later reads and means "not closed".
    ssize_t n = ::read(from_core_, &c, 1);
    if (n == 0) return true;
    if (n > 0) {
      buffer_.push_back(c);
      return false;
    }
    if (errno != EINTR) return true;
  }
}

CoreExit CoreEndpoint::wait_exit(std::chrono::milliseconds timeout) {
  CoreExit out;
  if (pid_ <= 0) return out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls `waitpid` without blocking every 2 ms until the deadline; on time-out `exited` stays
  // false and the process is left running.
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      out.exited = true;
      if (WIFEXITED(status)) out.status = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
      return out;
    }
    if (std::chrono::steady_clock::now() >= deadline) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void CoreEndpoint::kill_now() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }
}

std::string CoreEndpoint::stderr_text() {
  std::string out;
  if (err_fd_ < 0) return out;
  char chunk[4096];
  for (;;) {
    pollfd p{err_fd_, POLLIN, 0};
    // Reads until the core's stderr is silent for one second or ends, so the call takes at least a
    // second unless stderr closes.
    if (::poll(&p, 1, 1000) <= 0) break;
    ssize_t n = ::read(err_fd_, chunk, sizeof chunk);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

Json pinned_binding(const std::string& content_sha256) {
  return Json{{"contract", "product-stdio/v2"},
              {"profile", "mail"},
              {"pack",
               {{"profile", "mail"},
                {"pack_id", "vyr.mail.bootstrap"},
                {"version", "7"},
                {"content_sha256", content_sha256},
                {"core_contract", "product-stdio/v2"},
                {"tool_contract", "product-host-tools/v2"}}}};
}

Json scope_json(std::uint64_t epoch, const std::string& resource, const std::string& product) {
  return Json{{"product", product}, {"environment", "test"}, {"principal", "user-1"}, {"resource", resource}, {"epoch", epoch}};
}

Json session_open_params(const Json& scope, const Json& tools, const Json& limits, const std::string& origin) {
  Json p{{"scope", scope},
         {"origin", origin},
         {"provider", {{"protocol", "openai_chat"}, {"model", "test-model"}, {"response_mode", "json"}}},
         {"authorization", "byok"},
         {"tools", tools}};
  if (!limits.is_null()) p["limits"] = limits;
  return p;
}

Json call_params(const std::string& session_id, const Json& scope, const std::string& content) {
  return Json{{"session_id", session_id},
              {"scope", scope},
              {"source", "task"},
              {"content", content},
              {"budget", {{"context_tokens", 32000}, {"reserved_output_tokens", 4096}, {"max_output_tokens", 2048}, {"l2_tokens", 8000}}}};
}

Json HostSimulator::answer_for(const Json& request, Json result) {
  // A non-object result is wrapped as `{"result": value}`, and a `callback` given in the request's
  // params is echoed into the answer.
  if (!result.is_object()) result = Json{{"result", std::move(result)}};
  if (request.contains("params") && request["params"].is_object() && request["params"].contains("callback")) {
    result["callback"] = request["params"]["callback"];
  }
  return Json{{"id", request["id"]}, {"result", std::move(result)}};
}

void HostSimulator::handle_core_request(const Json& request) {
  callbacks_.push_back(request);
  // A `before_answer` hook that returns false leaves the request recorded but unanswered, so the
  // core keeps waiting for it.
  if (before_answer && !before_answer(request)) return;
  const std::string method = request.value("method", "");
  const Json params = request.value("params", Json::object());
  Json result;
  if (method == "product/transport@send") {
    // Without a handler, transport sends and tool dispatches get `pending_unknown` with their own
    // idempotency key or dispatch id as `request_ref`.
    result = on_transport ? on_transport(params)
                          : Json{{"outcome", "pending_unknown"}, {"request_ref", params.value("idempotency_key", "")}};
  } else if (method == "product/tool@dispatch") {
    result = on_tool ? on_tool(params)
                     : Json{{"outcome", "pending_unknown"}, {"request_ref", params.value("dispatch_id", "")}};
  } else {
    // Any other method is still answered, with a fixed `request_ref`, rather than left waiting.
    result = Json{{"outcome", "pending_unknown"}, {"request_ref", "unexpected-callback"}};
  }
  core_.write_message(answer_for(request, std::move(result)));
}

bool HostSimulator::send_request(const Json& id, const std::string& method, const Json& params) {
  Json message{{"id", id}, {"method", method}};
  if (!params.is_null()) message["params"] = params;
  return core_.write_message(message);
}

std::optional<Json> HostSimulator::await_response(const Json& id, std::chrono::milliseconds timeout) {
  // A response stored during an earlier wait is returned first, without reading from the core.
  for (auto it = stashed_.begin(); it != stashed_.end(); ++it) {
    if ((*it)["id"] == id) {
      Json found = std::move(*it);
      stashed_.erase(it);
      return found;
    }
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto message = core_.read_message(left);
    if (!message) return std::nullopt;
    // A message with both `method` and `id` is a request from the core; it is answered at once and
    // the wait goes on.
    if (message->contains("method") && message->contains("id")) {
      handle_core_request(*message);
      continue;
    }
    // Messages with no id are dropped; responses for other ids are kept for the call that waits
    // for them.
    if (!message->contains("id")) continue;
    if ((*message)["id"] == id) return message;
    stashed_.push_back(std::move(*message));
  }
}

std::optional<Json> HostSimulator::request(const Json& id, const std::string& method, const Json& params,
                                           std::chrono::milliseconds timeout) {
  if (!send_request(id, method, params)) return std::nullopt;
  return await_response(id, timeout);
}

std::optional<Json> HostSimulator::initialize(const std::string& content_sha256) {
  return request("initialize", Json{{"product_core", pinned_binding(content_sha256)}});
}

std::optional<Json> HostSimulator::open_session(const Json& params) { return request("session/open", params); }

std::optional<Json> HostSimulator::shutdown() { return request("shutdown", nullptr); }

std::string core_binary_path() {
#ifdef VYR_BINARY_DIR
  return std::string(VYR_BINARY_DIR) + "/bin/core/vyr-core-mail";
#else
  return "build/bin/core/vyr-core-mail";
#endif
}

std::string manifest_pack_hash(const std::string& core_path) {
  // The manifest is read from the folder holding the core binary; a missing or unparsable file, or
  // an absent field, gives an empty string.
  std::ifstream in(core_path.substr(0, core_path.rfind('/')) + "/core-manifest.json");
  if (!in) return {};
  Json manifest = Json::parse(in, nullptr, false);
  if (manifest.is_discarded()) return {};
  return manifest.value("/binding/pack/content_sha256"_json_pointer, std::string());
}

const Json& pack_oracle() {
  // The oracle script runs once, on the first call, and later calls return the same parsed value.
  static const Json value =
      Json::parse(run_command("/usr/bin/python3 " VYR_SOURCE_DIR "/tests/support/core_host/pack_oracle.py").out);
  return value;
}

}  // namespace vyr::testing
