// A private PulseAudio server (pulse_server.py) for voice capture tests: its default input plays a
// tone and a spoken sentence in a loop. `server()` is the PULSE_SERVER value reaching it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/net/helper_process.hpp"

namespace vyr::testing {

class PulseServer {
 public:
  PulseServer()
      : process_(std::make_unique<HelperProcess>(
            std::vector<std::string>{"/usr/bin/python3", VYR_SOURCE_DIR "/tests/support/pulse_server.py"})) {}
  bool ready() const { return process_->ready(); }
  const std::string& server() const { return process_->extra(); }

 private:
  std::unique_ptr<HelperProcess> process_;
};

}  // namespace vyr::testing
