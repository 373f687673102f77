/*
 * Starts the Python Dovecot harness at most once per process, plus once more when the reduced
 * instance is requested. It reads the ports, config paths and CA file that the harness reports as
 * one JSON line on its standard output. Each Harness keeps the write end of the script's standard
 * input open for the process's life, and closing it in the static destructor tells the script to
 * stop. dovecot() serializes startup with call_once, aborts the program on failure and points
 * SSL_CERT_FILE at the CA. imap_session_ends counts lines in the full server's log, and
 * another_logout polls it.
 */
#include "tests/support/dovecot_server.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

// Passed to posix_spawn, so the harness inherits the test process's environment.
extern char** environ;

namespace vyr::testing {

namespace {

struct Harness {
  DovecotServers servers;
  int stdin_fd = -1;
  pid_t pid = -1;

  // Pipes are opened O_CLOEXEC, so in the child only the dup2'd copies on descriptors 0 and 1
  // survive the exec.
  void start(const char* instances, const std::string& cert_from = {}) {
    char tmpl[] = "/tmp/vyr-imap-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    std::string root = tmpl;
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Standard error is redirected here, and this path is quoted in the error thrown when startup
    // fails.
    std::string log = root + "/harness.log";  // removed with the folder
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string script = std::string(VYR_SOURCE_DIR) + "/tests/support/dovecot_harness.py";
    std::string dir_arg = root;
    std::vector<const char*> argv = {"/usr/bin/python3", script.c_str(), "--dir", dir_arg.c_str(), "--cleanup",
                                     "--instances", instances};
    if (!cert_from.empty()) {
      argv.push_back("--cert-from");
      argv.push_back(cert_from.c_str());
    }
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv.data()), environ) != 0)
      throw std::runtime_error("cannot start the Dovecot harness");
    posix_spawn_file_actions_destroy(&fa);
    close(in_pipe[0]);
    close(out_pipe[1]);
    stdin_fd = in_pipe[1];
    std::string line;
    char c;
    while (read(out_pipe[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out_pipe[0]);
    // With exceptions disabled, bad input yields a discarded value instead of throwing.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || j.contains("error"))
      throw std::runtime_error("Dovecot harness failed: " + line + " (see " + log + ")");
    servers.root = j["root"];
    servers.ca_file = j["ca_file"];
    // Only the instances present in the reply are filled; the others keep port 0 and an empty
    // conf.
    for (auto [name, inst] : {std::pair{"full", &servers.full}, std::pair{"reduced", &servers.reduced}}) {
      if (!j.contains(name)) continue;
      inst->imap = j[name]["imap"];
      inst->imaps = j[name]["imaps"];
      inst->conf = j[name]["conf"];
    }
    setenv("SSL_CERT_FILE", servers.ca_file.c_str(), 1);
  }

  ~Harness() {
    // Closing the harness's input stops the servers; it finishes (and cleans up) on its own.
    if (stdin_fd >= 0) close(stdin_fd);
  }
};

// Two separate statics, so each harness's input pipe stays open until process exit.
Harness& harness() {
  static Harness h;
  return h;
}

Harness& reduced_harness() {
  static Harness h;
  return h;
}

}  // namespace

const DovecotServers& dovecot(bool with_reduced) {
  static std::once_flag once, once_reduced;
  // Converts any startup exception into a message on stderr and an abort, since no test can run
  // without the servers.
  auto start = [](Harness& h, const char* which, const std::string& cert_from = {}) {
    try {
      h.start(which, cert_from);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      std::abort();
    }
  };
  // The full instance is always started first, because the reduced one needs its root for
  // --cert-from.
  std::call_once(once, [&] { start(harness(), "full"); });
  if (with_reduced) {
    std::call_once(once_reduced, [&] {
      // The second harness serves the first one's certificate, so one CA file trusts both.
      start(reduced_harness(), "reduced", harness().servers.root);
      // Copies the reduced ports into the full harness's struct, so the single returned object
      // describes both instances.
      harness().servers.reduced = reduced_harness().servers.reduced;
      // Restores the variable, because the reduced harness's start set it to its own ca_file.
      setenv("SSL_CERT_FILE", harness().servers.ca_file.c_str(), 1);
    });
  }
  return harness().servers;
}

std::string password_of(const std::string& user) { return "pw-" + user; }

// Re-reads the whole log on every call. A line counts as a logout if it contains "Logged out",
// otherwise as a cut if it contains "Disconnected".
SessionEnds imap_session_ends(const std::string& user) {
  std::ifstream in(std::filesystem::path(dovecot().full.conf).parent_path() / "dovecot.log");
  SessionEnds e;
  const std::string tag = "imap(" + user + ")";
  for (std::string line; std::getline(in, line);) {
    if (line.find(tag) == std::string::npos) continue;
    // "Disconnected: Logged out ..." after LOGOUT; "Disconnected: <reason>" otherwise.
    if (line.find("Logged out") != std::string::npos) ++e.logged_out;
    else if (line.find("Disconnected") != std::string::npos) ++e.cut;
  }
  return e;
}

bool another_logout(const std::string& user, const SessionEnds& before, int limit_ms) {
  // waited counts only the sleeps, so the real wait also includes the log reads. With limit 3000
  // there are at most 300 checks.
  for (int waited = 0; waited < limit_ms; waited += 10) {
    if (imap_session_ends(user).logged_out > before.logged_out) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace vyr::testing
