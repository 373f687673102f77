// The updater's build settings, service locations, limits, tool paths and signing keys: one
// compiled table (`default_update_config`). Tests build their own table (loopback origins, their
// test CA, stub tools, a test signing key, shorter limits); a release build has no way to change it
// at run time.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::update {

using Ed25519PublicKey = std::array<unsigned char, 32>;

// Reads one item of the credential store: its text, none when absent, or an error text.
using CredentialReader =
    std::function<std::expected<std::optional<std::string>, std::string>(std::string_view service,
                                                                          std::string_view account)>;

// The programs the installation runs, by absolute path.
struct InstallTools {
  std::string unsquashfs = "/usr/bin/unsquashfs";  // extracts the package image
  std::string copy = "/bin/cp";                    // run as: cp -a <source> <target>
  std::string shell = "/bin/sh";                   // runs the restart script
  std::string kill = "/bin/kill";                  // the script's tools
  std::string sleep = "/bin/sleep";
  std::string move = "/bin/mv";
  std::string open_helper;  // the vyr-open helper copied into the staging folder; empty: beside the executable
};

// File operations the updater's moves go through (tests inject failures).
struct FileOps {
  std::function<bool(const std::string& from, const std::string& to)> rename;  // empty: rename(2)
};

struct UpdateConfig {
  // Build settings.
  std::optional<std::string> channel = "stable";  // none: the test feed
  std::string app_key = "vyr-mail";
  std::string platform = "linux-x86_64";
  std::string bundle_identifier = "com.brovane.mail";

  // Service locations: HTTPS origins on the default port ("https://" + host).
  std::string api_host = "api.brovane.com";
  std::string test_api_host = "api-staging.brovane.com";
  std::string download_host = "download.brovane.com";

  // Network: a CA file to trust instead of the system store, and host-to-address pins
  // ("host:443:127.0.0.1"); both empty in a release build.
  std::string ca_file;
  std::vector<std::string> resolve;

  std::chrono::milliseconds check_timeout{20'000};
  std::chrono::milliseconds download_request_timeout{600'000};
  std::chrono::milliseconds download_limit{900'000};
  std::chrono::milliseconds restart_delay{800};
  std::size_t catalogue_limit = 1'048'576;

  CredentialReader read_credential;  // the development feed token's store

  // Installation.
  InstallTools tools;
  std::vector<Ed25519PublicKey> signing_keys;  // a new bundle's manifest must be signed by one of them
  std::string temp_root;                       // empty: the system temporary directory
  std::vector<std::string> removable_roots = {"/media", "/run/media"};  // a bundle run from below is never replaced
  std::string executable;                      // empty: the running executable (/proc/self/exe)
  FileOps file_ops;
  int watched_pid = 0;  // the process the restart script waits for; 0: this one (tests name another)
};

// The compiled table of this build.
UpdateConfig default_update_config();

// The signing keys compiled into this build (see update_keys.cpp).
std::vector<Ed25519PublicKey> compiled_signing_keys();

}  // namespace vyr::update
