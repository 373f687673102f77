// Runs a helper program for a test (an independent oracle, a session wrapper) and collects what it
// prints.
#pragma once

#include <cstdio>
#include <string>

namespace vyr::testing {

struct CommandOutput {
  std::string out;  // everything the command wrote to its standard output
  int status = -1;  // its wait status (as pclose gives it); -1 when it could not be started
};

// Runs `command` through /bin/sh and reads its standard output to the end.
inline CommandOutput run_command(const std::string& command) {
  CommandOutput r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[65536];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

}  // namespace vyr::testing
