// The installation: the verified package (a squashfs image) is opened read-only, the new bundle
// is checked (identity, version, executable name, signed manifest), copied beside the running
// bundle, the two are swapped with roll-back, and a restart script is started that waits for this
// process to end and opens the new bundle (falling back to the previous one).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/update/update_config.hpp"
#include "app/update/update_service.hpp"
#include "app/update/update_status.hpp"

namespace vyr::update {

// The restart script for the configured tools (positional arguments: pid, bundle, staging folder).
std::string restart_script(const InstallTools& tools);

// The value text of a string key of the bundle's Contents/Info.plist, trimmed; none on any failure.
std::optional<std::string> read_plist_key(const std::filesystem::path& bundle, std::string_view key);

std::expected<void, UpdateError> verify_new_bundle(const UpdateConfig& config, const std::filesystem::path& bundle,
                                                   std::string_view version, std::string_view identifier);

std::expected<void, UpdateError> install_update_package(const UpdateConfig& config, const ReadyPackage& package,
                                                        const UpdateHost& host);

// After an update has started: removes the staging folders beside `bundle` and the downloaded
// packages in `updates_dir`. Does nothing when no staging folder is there.
void clean_after_update(const std::filesystem::path& bundle, const std::filesystem::path& updates_dir);

}  // namespace vyr::update
