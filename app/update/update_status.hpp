// The updater's status record: where it stands (stage), what it offers, how far a download got and
// the last error code. Every update command answers with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/common/json.hpp"

namespace vyr::update {

// The stage values.
namespace stage {
inline constexpr std::string_view kIdle = "idle", kChecking = "checking", kAvailable = "available",
                                  kCurrent = "current", kUnavailable = "unavailable", kDownloading = "downloading",
                                  kVerifying = "verifying", kReady = "ready", kInstalling = "installing",
                                  kInstalled = "installed", kFailed = "failed", kCancelled = "cancelled";
}

// The error codes (fixed lower_snake texts; the page translates them).
namespace code {
inline constexpr std::string_view kCheckFailed = "check_failed", kInvalidMetadata = "invalid_metadata",
                                  kEnvironmentMismatch = "environment_mismatch",
                                  kAuthRequired = "update_auth_required", kNotAvailable = "update_not_available",
                                  kDownloadFailed = "download_failed", kIntegrityFailed = "integrity_failed",
                                  kInstallFailed = "install_failed", kNotReady = "update_not_ready",
                                  kCancelled = "cancelled";
}

// An error code of the updater; one of the texts above.
using UpdateError = std::string_view;

struct UpdateStatus {
  std::string stage;
  std::string currentVersion;
  std::string latestVersion;
  std::vector<std::string> releaseNotes;
  std::string downloadUrl;
  std::uint64_t receivedBytes = 0;
  std::uint64_t totalBytes = 0;
  std::string errorCode;
  std::string channel = "stable";
  std::string installMode = "restart";
  // Internal: never written to JSON.
  std::string expected_sha256;
  std::uint64_t expected_size = 0;  // 0 = none

  static UpdateStatus initial(std::string_view version, std::string_view stage);

  json::Ordered to_json() const;
  bool operator==(const UpdateStatus&) const = default;
};

// The verified package waiting for installation.
struct ReadyPackage {
  UpdateStatus status;
  std::string path;
};

}  // namespace vyr::update
