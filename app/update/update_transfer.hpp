// The package download: a fresh catalogue check, the transfer into a per-package folder of the
// application data directory (resuming a partial file), size and SHA-256 checks, the move to the
// final name, and the ready package for the installation.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "app/update/update_config.hpp"
#include "app/update/update_service.hpp"
#include "app/update/update_status.hpp"

namespace vyr::update {

// Size and SHA-256 of a file against the record's expectations: "integrity_failed" for a missing
// or different file, "download_failed" when it cannot be read.
std::expected<void, UpdateError> verify_package_digest(const std::filesystem::path& path, const UpdateStatus& record);

std::expected<void, UpdateError> download_update_package(const UpdateConfig& config, UpdateService& service,
                                                         const UpdateHost& host, const StopCheck& stop);

// rename(2), or the injected operation.
bool rename_path(const UpdateConfig& config, const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vyr::update
