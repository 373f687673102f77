// Reads a message with an independent parser (Python's email package, tests/support/mime_check.py).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/run_command.hpp"

namespace vyr::testing {

// The JSON text mime_check.py prints for `message` (its headers, parts and defects); empty when the
// message could not be handed over.
inline std::string mime_check(const std::string& message) {
  char path[] = "/tmp/vyr-mime-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return {};
  ::close(fd);
  std::ofstream(path, std::ios::binary) << message;
  auto r = run_command(std::string("/usr/bin/python3 " VYR_SOURCE_DIR "/tests/support/mime_check.py < ") + path);
  std::remove(path);
  return r.out;
}

}  // namespace vyr::testing
