// Starting a paired agent core: locate it, check its manifest and its bytes against the pins,
// start it with a controlled environment and complete the "initialize" handshake, whose reply must
// echo the pinned product binding.
//
// The bytes that were verified are the bytes that run: the executable is opened once, hashed from
// that descriptor and started from the same descriptor, so it cannot be swapped between the check
// and the start. The handshake is bounded (10 s by default); past it the core is killed.
// Every failure is a plain text and leaves no process behind.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "libs/common/json.hpp"
#include "mail-ai/corehost/core_connection.hpp"
#include "mail-ai/corehost/core_pairing.hpp"

namespace vyr::corehost {

// The eight methods the core must announce, in this order.
inline constexpr std::string_view kCoreMethods[] = {"initialize",    "shutdown",          "session/open",
                                                    "session/close", "session/cancel",    "text/complete",
                                                    "structured/complete", "tool/session"};

struct SpawnOptions {
  const CorePin* pin = nullptr;                      // default: compiled_core_pin()
  std::optional<CoreLocationInputs> location;        // default: this process's resource directory, executable and environment
  std::optional<std::filesystem::path> home;         // default: core_home_directory()
  std::chrono::milliseconds handshake_timeout{10'000};
};

// The core's HOME: TMPDIR when it is set, else "/tmp". Nothing is created or removed.
std::filesystem::path core_home_directory();

// {"contract", "profile", "pack": {...}} built from the pins, as sent in "initialize".
json::Value product_binding(const CorePin& pin);

// Starts a verified core and completes the handshake. Takes the host context over.
std::expected<std::unique_ptr<CoreConnection>, std::string> spawn_core(CoreHostContext context,
                                                                     const SpawnOptions& options = {});

// Starts the executable behind `exe_fd` with "--stdio", an environment of exactly HOME and
// VYR_KEYRING=filevault-only, piped standard input and output and standard error on the null
// device. No checks and no handshake: spawn_core's last steps, exposed for tests of the
// connection. Failure: "spawn core: " and the operating system's text.
std::expected<std::unique_ptr<CoreConnection>, std::string> start_core_process(
    int exe_fd, const std::string& argv0, const std::filesystem::path& home, std::shared_ptr<CoreHostContext> context);

// "initialize" with the pinned binding; fails with the request's own text, or with
// "initialize response does not match the pinned pairing". Past the deadline the child is killed
// and the failure is "initialize timed out".
std::expected<void, std::string> initialize_core(CoreConnection& connection, const CorePin& pin,
                                                 std::chrono::steady_clock::time_point deadline);

}  // namespace vyr::corehost
