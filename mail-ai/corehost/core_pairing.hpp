// Locating the agent core shipped beside vyr-mail and proving it is the core this build was paired
// with: a manifest beside it and the executable's own size and SHA-256, all compared with pins
// compiled into vyr-mail. All failures are plain texts; callers decide what the user sees.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vyr::corehost {

struct CorePin {
  std::string_view core_commit;          // 7 lower-case hex characters
  std::string_view binary_name = "vyr-core-mail";
  std::uint64_t binary_bytes = 0;
  std::string_view binary_sha256;        // 64 lower-case hex characters
  std::string_view contract = "product-stdio/v2";
  std::string_view profile = "mail";
  std::string_view pack_id = "vyr.mail.bootstrap";
  std::string_view pack_version = "7";
  std::string_view pack_content_sha256;  // "sha256:" + 64 lower-case hex characters
  std::string_view core_contract = "product-stdio/v2";
  std::string_view tool_contract = "product-host-tools/v2";
};

// The pins of the core this executable was built with (generated at build time).
const CorePin& compiled_core_pin();

// The process-wide resource directory, set once by main before anything else runs.
// Returns false when it was already set.
bool set_resource_root(std::filesystem::path dir);
std::optional<std::filesystem::path> resource_root();

// Where the core executable is looked for; exposed separately so the rules are testable without
// touching the process-wide values.
struct CoreLocationInputs {
  std::optional<std::filesystem::path> resource_root;
  std::optional<std::filesystem::path> executable;   // path of the running executable
  std::string executable_error;                      // when executable is absent
  std::optional<std::string> override_value;         // VYR_CORE_MAIL_BIN, raw bytes when set
};

std::expected<std::filesystem::path, std::string> locate_core_binary(const CoreLocationInputs& in);
// Uses resource_root(), /proc/self/exe and the environment.
std::expected<std::filesystem::path, std::string> locate_core_binary();

std::expected<void, std::string> verify_core_binary(const std::filesystem::path& core, const CorePin& pin);
// The same check on an open descriptor of the core (read from offset 0; the offset is not used).
// The size is compared before anything is read, so a file of another size is never hashed.
std::expected<void, std::string> verify_core_descriptor(int fd, const CorePin& pin);
std::expected<std::filesystem::path, std::string> core_manifest_path(const std::filesystem::path& core);
std::expected<void, std::string> verify_core_manifest(std::string_view manifest, const CorePin& pin);

// Lower-case hex SHA-256 of a byte string.
std::string sha256_hex(std::string_view bytes);

}  // namespace vyr::corehost
