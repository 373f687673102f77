// Fixtures of the core-host tests: temporary folders, the scripted fake core laid out as the
// application finds its core (development or bundle layout) with pins and a manifest computed
// from its bytes, and checks that a child process is gone.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "mail-ai/corehost/core_launch.hpp"
#include "tests/mail-ai/temp_dir.hpp"

namespace vyr::corehost::testing {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Pins naming one core executable's bytes, with the storage the string views point into.
struct OwnedPin {
  std::string sha;
  std::string commit = "a1b2c3d";
  std::string pack = "sha256:" + std::string(64, 'e');
  CorePin pin;

  explicit OwnedPin(const fs::path& core) {
    std::string bytes = slurp(core);
    sha = sha256_hex(bytes);
    pin.core_commit = commit;
    pin.binary_bytes = bytes.size();
    pin.binary_sha256 = sha;
    pin.pack_content_sha256 = pack;
  }

  // The manifest the build writes beside the core; `version` is the pack version's JSON text.
  std::string manifest(const std::string& version = "\"7\"", const std::string& pack_extra = "") const {
    return R"({"core_commit":")" + commit + R"(","binary":{"name":"vyr-core-mail","bytes":)" +
           std::to_string(pin.binary_bytes) + R"(,"sha256":")" + sha +
           R"("},"binding":{"profile":"mail","contract":"product-stdio/v2","pack":{"profile":"mail","pack_id":"vyr.mail.bootstrap","version":)" +
           version + R"(,"content_sha256":")" + pack + R"(","core_contract":"product-stdio/v2","tool_contract":"product-host-tools/v2")" +
           pack_extra + "}}}";
  }
};

// The fake core installed in a temporary application tree, and a HOME folder for its script.
struct FakeCoreLayout {
  TempDir root;
  TempDir home;
  fs::path core_dir;
  fs::path core;
  CoreLocationInputs location;
  std::optional<OwnedPin> pin;

  explicit FakeCoreLayout(bool bundle = false) {
    fs::path exe_dir = bundle ? root.path() / "VYR Mail.app" / "Contents" / "MacOS" : root.path() / "bin";
    core_dir = bundle ? root.path() / "VYR Mail.app" / "Contents" / "Resources" / "core" : root.path() / "bin" / "core";
    fs::create_directories(exe_dir);
    fs::create_directories(core_dir);
    core = core_dir / "vyr-core-mail";
    fs::copy_file(VYR_FAKE_CORE, core);
    pin.emplace(core);
    write_file(core_dir / "core-manifest.json", pin->manifest());
    location.executable = exe_dir / "vyr-mail";
  }

  void scenario(std::string_view mode) const { write_file(home.path() / "scenario", mode); }

  SpawnOptions options(std::chrono::milliseconds handshake = std::chrono::seconds(10)) const {
    SpawnOptions o;
    o.pin = &pin->pin;
    o.location = location;
    o.home = home.path();
    o.handshake_timeout = handshake;
    return o;
  }

  // The pid the fake core wrote when it started, if it started.
  std::optional<pid_t> started_pid() const {
    std::string s = slurp(home.path() / "pid");
    if (s.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(s));
  }
};

// The child is neither running nor waiting to be reaped by this process.
inline void expect_gone(pid_t pid) {
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1) << "process " << pid << " still exists";
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "process " << pid << " left to reap";
}

using Millis = std::chrono::duration<double, std::milli>;
inline double millis_since(std::chrono::steady_clock::time_point t0) {
  return Millis(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace vyr::corehost::testing
