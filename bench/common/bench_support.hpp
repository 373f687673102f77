// Small helpers shared by the timing programs in bench/: stop on a failed store or command call,
// percentiles of sorted timings, running a peer program (notmuch) with its configuration, and
// running a peer program with its time and peak memory measured on that process alone.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "libs/mail-core/error/mail_error.hpp"

namespace vyr::bench {

template <class T>
T must(MailResult<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

inline void must(MailResult<void> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().to_string().c_str());
    std::exit(1);
  }
}

// The q-quantile (0..1) of timings sorted in ascending order; the largest for q = 1.
inline double sorted_quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
}

// Runs a program with NOTMUCH_CONFIG set; `input` goes to its standard input. Returns its output.
inline std::string run_peer(const std::vector<std::string>& argv, const std::string& config,
                            const std::string& input = {}) {
  int out_pipe[2], in_pipe[2];
  if (pipe(out_pipe) != 0) return {};
  if (pipe(in_pipe) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return {};
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(in_pipe[0], 0);
    close(out_pipe[0]);
    close(out_pipe[1]);
    close(in_pipe[0]);
    close(in_pipe[1]);
    setenv("NOTMUCH_CONFIG", config.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(in_pipe[0]);
  std::size_t done = 0;
  while (done < input.size()) {
    ssize_t n = write(in_pipe[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(in_pipe[1]);
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(out_pipe[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

// One run of a peer program measured by run_measured.
struct MeasuredRun {
  int status = -1;      // wait status of /usr/bin/time (which exits with the program's own status)
  double ms = 0;        // wall time, the measuring wrapper's start included (about 1 ms)
  long peak_kib = 0;    // the program's own peak resident set
};

// Runs argv (searched in PATH) under /usr/bin/time, which forks the program from its own small
// process: the reported peak resident set is the program's alone. (The rusage of a child forked
// from the bench itself would carry the bench's peak across exec.) `env` entries ("NAME=value")
// are added to the environment, `stdin_path` (if given) is its standard input, its output goes to
// /dev/null. The measurement is written to `scratch`/peer-time.txt and removed afterwards.
inline MeasuredRun run_measured(const std::vector<std::string>& argv, const std::string& scratch,
                                const std::vector<std::string>& env = {}, const std::string& stdin_path = {}) {
  const std::string report = scratch + "/peer-time.txt";
  std::vector<std::string> full = {"/usr/bin/time", "-f", "%M", "-o", report};
  full.insert(full.end(), argv.begin(), argv.end());
  MeasuredRun r;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    if (!stdin_path.empty()) {
      int in = open(stdin_path.c_str(), O_RDONLY);
      if (in < 0) _exit(126);
      dup2(in, 0);
    }
    int nul = open("/dev/null", O_WRONLY);
    dup2(nul, 1);
    std::vector<char*> args;
    for (const auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  waitpid(pid, &r.status, 0);
  r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::ifstream f(report);
  std::string line, last;
  while (std::getline(f, line))
    if (!line.empty()) last = line;  // "Command exited with non-zero status N" may come first
  r.peak_kib = std::atol(last.c_str());
  std::remove(report.c_str());
  if (r.status != 0) std::fprintf(stderr, "%s failed with status %d\n", argv.empty() ? "?" : argv[0].c_str(), r.status);
  return r;
}

}  // namespace vyr::bench
