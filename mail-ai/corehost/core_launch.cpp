/*
 * Launches the core executable as a child process wired to pipes, then runs the pairing handshake
 * with it. spawn_core sets the order of steps: locate the binary, read and verify the manifest
 * beside it, open the executable once and verify that descriptor's size and digest, start the
 * child from the same descriptor, then call initialize_core against a deadline. start_core_process
 * builds argv and envp before vfork, and the child only moves descriptors and execs. An exec
 * failure comes back through a close-on-exec report pipe. Fd owns each descriptor, so every early
 * return closes it.
 */
#include "mail-ai/corehost/core_launch.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace vyr::corehost {
namespace fs = std::filesystem;
namespace {

std::string os_error(int err) { return std::strerror(err); }

// A descriptor closed on every path unless released.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // The current descriptor is closed before the other one is taken over.
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Moves a descriptor above the standard three, so that the child's dup2 calls cannot clobber one
// another even when this process runs with a standard descriptor closed.
std::expected<Fd, int> high_fd(int fd) {
  // Descriptors 3 and up are kept as they are, with their close-on-exec flag.
  if (fd > 2) return Fd(fd);
  // Takes the lowest free number at or above 3 and sets close-on-exec. This also matters because
  // dup2 with equal numbers leaves close-on-exec set, so a pipe end already at 0 would be closed
  // at exec.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // errno is saved before close can overwrite it.
  int err = errno;
  ::close(fd);
  // The original descriptor is closed on both paths, so a failure leaves nothing open.
  if (moved < 0) return std::unexpected(err);
  return Fd(moved);
}

// Returns {read end, write end}, both close-on-exec and numbered above 2.
std::expected<std::pair<Fd, Fd>, int> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(errno);
  // Both ends are owned first, so if moving the read end fails, the write end still closes when w
  // goes out of scope.
  Fd r(p[0]), w(p[1]);
  auto hr = high_fd(r.release());
  if (!hr) {
    return std::unexpected(hr.error());
  }
  auto hw = high_fd(w.release());
  if (!hw) return std::unexpected(hw.error());
  return std::pair{std::move(*hr), std::move(*hw)};
}

// Reads until end of file with no size limit and retries on EINTR. Errors carry the strerror text.
std::expected<std::string, std::string> read_small_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

fs::path core_home_directory() {
  if (const char* t = std::getenv("TMPDIR")) return fs::path(t);
  return fs::path("/tmp");
}

// The profile is written both at the top and inside "pack". initialize_core compares the whole
// echoed object with this value.
json::Value product_binding(const CorePin& pin) {
  json::Value pack = json::Value::object();
  pack["profile"] = std::string(pin.profile);
  pack["pack_id"] = std::string(pin.pack_id);
  pack["version"] = std::string(pin.pack_version);
  pack["content_sha256"] = std::string(pin.pack_content_sha256);
  pack["core_contract"] = std::string(pin.core_contract);
  pack["tool_contract"] = std::string(pin.tool_contract);
  json::Value b = json::Value::object();
  b["contract"] = std::string(pin.contract);
  b["profile"] = std::string(pin.profile);
  b["pack"] = std::move(pack);
  return b;
}

std::expected<std::unique_ptr<CoreConnection>, std::string> start_core_process(
    int exe_fd, const std::string& argv0, const fs::path& home, std::shared_ptr<CoreHostContext> context) {
  auto fail = [](int err) { return std::unexpected("spawn core: " + os_error(err)); };
  // A core that dies must make a write fail, not end this process.
  static std::once_flag sigpipe_once;
  // An ignored disposition survives exec, which is why the child restores SIG_DFL. call_once makes
  // concurrent starts install it only once.
  std::call_once(sigpipe_once, [] { ::signal(SIGPIPE, SIG_IGN); });
  auto to_core = make_pipe();  // child's standard input
  if (!to_core) return fail(to_core.error());
  auto from_core = make_pipe();  // child's standard output
  if (!from_core) return fail(from_core.error());
  auto report = make_pipe();  // the child's exec failure, if any; closed by a successful exec
  if (!report) return fail(report.error());
  // This is the child's standard error. It is moved above 2 like the pipe ends.
  auto null_fd = high_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_fd) return fail(null_fd.error());

  // Everything the child needs is built before the fork: between vfork and exec only
  // async-signal-safe calls run.
  std::string home_var = "HOME=" + home.string();
  std::string keyring_var = "VYR_KEYRING=filevault-only";
  std::string arg0 = argv0;
  std::string arg1 = "--stdio";
  // argv and envp point into these local strings. Under vfork the child shares this memory, so the
  // pointers stay valid up to the exec.
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  char* envp[] = {home_var.data(), keyring_var.data(), nullptr};
  // Plain numbers are copied out so that the child touches no Fd object.
  const int in_r = to_core->first.get(), out_w = from_core->second.get(), err_w = null_fd->get();
  const int report_w = report->second.get();

  // vfork suspends the parent until the child execs or exits. The child must therefore only call
  // async-signal-safe functions and leave through _exit, never by returning.
  pid_t pid = ::vfork();
  if (pid < 0) return fail(errno);
  if (pid == 0) {
    // The child inherits the caller's signal mask. Clearing it starts the core with nothing
    // blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // Descriptors made by dup2 have close-on-exec cleared. Together with close_range, this leaves
    // 0, 1 and 2 as the only descriptors the core receives.
    if (::dup2(in_r, 0) < 0 || ::dup2(out_w, 1) < 0 || ::dup2(err_w, 2) < 0) {
      int e = errno;
      (void)!::write(report_w, &e, sizeof e);
      ::_exit(127);
    }
    // Descriptors the host inherited without close-on-exec stay out of the core as well.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::fexecve(exe_fd, argv, envp);
    // fexecve returns only on failure. report_w is still open here because close_range only marked
    // it close-on-exec instead of closing it.
    int e = errno;
    (void)!::write(report_w, &e, sizeof e);
    ::_exit(127);
  }
  // The parent's copy of the report write end must be closed before reading, or the read never
  // sees end of file after a successful exec. The child's pipe ends are closed so that the core's
  // exit shows as end of file on its output.
  report->second.reset();
  to_core->first.reset();
  from_core->second.reset();
  null_fd->reset();
  int child_errno = 0;
  ssize_t n;
  do {
    // Returns 0 when the exec closed the last write end, or the bytes of the child's errno when
    // the exec failed.
    n = ::read(report->first.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    // The child has already called _exit(127). It is reaped so that no zombie remains.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(child_errno);
  }
  // The connection takes the write end of stdin and the read end of stdout. The report pipe's read
  // end closes when `report` goes out of scope.
  return std::make_unique<CoreConnection>(pid, to_core->second.release(), from_core->first.release(), std::move(context));
}

std::expected<void, std::string> initialize_core(CoreConnection& connection, const CorePin& pin,
                                                 std::chrono::steady_clock::time_point deadline) {
  json::Value binding = product_binding(pin);
  json::Value params = json::Value::object();
  params["product_core"] = binding;
  auto result = connection.request("initialize", std::move(params), null_domain_dispatcher(), deadline);
  if (!result) {
    // A timeout is recognised only by this exact error text from request.
    if (result.error() == "read: timed out") {
      // A hung core must not hold its caller: kill it now; the release reaps it.
      auto [child, marked] = connection.child()->lock();
      // The kill is skipped once the child is marked or has a recorded status. This avoids
      // signalling a pid that has already been reaped.
      if (!marked && !child->status) (void)::kill(child->pid, SIGKILL);
      return std::unexpected(std::string("initialize timed out"));
    }
    return std::unexpected(std::move(result.error()));
  }
  const auto mismatch = [] { return std::unexpected(std::string("initialize response does not match the pinned pairing")); };
  if (!result->is_object()) return mismatch();
  auto pc = result->find("product_core");
  // The whole nested object must equal what was sent, not just some of its fields.
  if (pc == result->end() || *pc != binding) return mismatch();
  auto avail = result->find("execution_available");
  // The value must be the boolean true. Both false and the string "true" fail.
  if (avail == result->end() || !avail->is_boolean() || !avail->get<bool>()) return mismatch();
  auto methods = result->find("methods");
  if (methods == result->end() || !methods->is_array()) return mismatch();
  // Only string entries count. For example, the eight names in order with a number between them
  // pass, while a ninth string fails at i >= 8.
  std::size_t i = 0;
  for (const auto& m : *methods) {
    if (!m.is_string()) continue;  // not counted
    if (i >= std::size(kCoreMethods) || m.get_ref<const std::string&>() != kCoreMethods[i]) return mismatch();
    ++i;
  }
  // Fewer than eight string entries fail here.
  if (i != std::size(kCoreMethods)) return mismatch();
  return {};
}

std::expected<std::unique_ptr<CoreConnection>, std::string> spawn_core(CoreHostContext context,
                                                                     const SpawnOptions& options) {
  const CorePin& pin = options.pin ? *options.pin : compiled_core_pin();
  auto core = options.location ? locate_core_binary(*options.location) : locate_core_binary();
  if (!core) return std::unexpected(std::move(core.error()));
  auto manifest_path = core_manifest_path(*core);
  if (!manifest_path) return std::unexpected(std::move(manifest_path.error()));
  auto manifest = read_small_file(*manifest_path);
  if (!manifest) return std::unexpected("read manifest: " + manifest.error());
  // The manifest is checked before the binary is opened, so a mismatched manifest stops the launch
  // before any hashing.
  if (auto ok = verify_core_manifest(*manifest, pin); !ok) return std::unexpected(std::move(ok.error()));

  // One descriptor for the check and the start.
  Fd exe(::open(core->c_str(), O_RDONLY | O_CLOEXEC));
  if (exe.get() < 0) return std::unexpected("read core binary: " + os_error(errno));
  if (auto ok = verify_core_descriptor(exe.get(), pin); !ok) return std::unexpected(std::move(ok.error()));

  auto shared_context = std::make_shared<CoreHostContext>(std::move(context));
  // exe keeps ownership and closes its descriptor when this function returns. The child has
  // already been exec'd from it.
  auto connection = start_core_process(exe.get(), core->string(), options.home ? *options.home : core_home_directory(),
                                       std::move(shared_context));
  if (!connection) return std::unexpected(std::move(connection.error()));
  // The clock starts after the process is running, so the timeout covers only the handshake.
  auto deadline = std::chrono::steady_clock::now() + options.handshake_timeout;
  if (auto ok = initialize_core(**connection, pin, deadline); !ok) {
    return std::unexpected(std::move(ok.error()));  // dropping the connection reaps the child
  }
  return std::move(*connection);
}

}  // namespace vyr::corehost
