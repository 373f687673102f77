// A helper server process for tests: started with an argv, it prints "READY <port>" on its first
// line and runs until its standard input closes. The destructor closes that pipe and waits for it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vyr::testing {

class HelperProcess {
 public:
  explicit HelperProcess(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    FILE* f = ::fdopen(out[0], "r");
    char line[256];
    if (pid_ > 0 && f && std::fgets(line, sizeof line, f)) {
      unsigned p = 0;
      int used = 0;
      if (std::sscanf(line, "READY %u%n", &p, &used) == 1) {
        port_ = static_cast<std::uint16_t>(p);
        extra_ = line + used;
        while (!extra_.empty() && (extra_.front() == ' ')) extra_.erase(0, 1);
        while (!extra_.empty() && (extra_.back() == '\n' || extra_.back() == ' ')) extra_.pop_back();
      }
    }
    if (f) std::fclose(f);
  }
  ~HelperProcess() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      for (int i = 0; i < 500; ++i) {
        int st;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  bool ready() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  // What followed the port on the ready line (e.g. a CA file path).
  const std::string& extra() const { return extra_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::uint16_t port_ = 0;
  std::string extra_;
};

}  // namespace vyr::testing
