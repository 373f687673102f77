// The update catalogue check: fetch the catalogue of the build's channel, pick the one package of
// this application, platform and channel, check its description and location, and compare its
// version with the running one.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/update/package_url.hpp"
#include "app/update/update_config.hpp"
#include "app/update/update_status.hpp"
#include "libs/common/json.hpp"
#include "libs/mail-core/network/curl_easy.hpp"

namespace vyr::update {

// One package of the catalogue, every key present and of its type.
struct CataloguePackage {
  std::string appKey, platform, channel, environment, bundleId, productVersion, fileUrl, sha256Hash;
  std::vector<std::string> releaseNotes;
  std::uint64_t fileSize = 0;
};

// The catalogue document {"data": {"packages": [...]}}; none for any parse or shape error.
std::optional<std::vector<CataloguePackage>> parse_catalogue(std::string_view body);

// The first package matching all three values; "invalid_metadata" when a second one matches too;
// none when nothing matches.
std::expected<std::optional<CataloguePackage>, UpdateError> filter_packages(
    const std::vector<CataloguePackage>& packages, std::string_view app_key, std::string_view platform,
    std::string_view channel);

// The location allow-list by channel (none: the test feed).
bool check_package_url(const UpdateConfig& config, const std::optional<std::string>& channel, const PackageUrl& url);
bool parse_version_id(std::string_view rest);

// The channel name in use: the build's, or "dev" for the test feed.
std::string channel_name(const UpdateConfig& config);
// The catalogue URL of the build's channel.
std::string catalogue_url(const UpdateConfig& config);
std::string update_user_agent(std::string_view version);
// The HTTPS client settings of the updater's requests.
net::HttpsOptions update_client_options(const UpdateConfig& config, std::chrono::milliseconds timeout,
                                        bool follow_redirects, std::string_view version);

// The development feed's bearer token: none for every channel but "dev".
std::expected<std::optional<std::string>, UpdateError> update_feed_token(const UpdateConfig& config);

// Checks a chosen package against the build and compares its version with the running one.
std::expected<UpdateStatus, UpdateError> evaluate_package(const UpdateConfig& config, std::string_view bundle_id,
                                                          std::string_view running_version,
                                                          const CataloguePackage& package);

// The whole check, over the network.
std::expected<UpdateStatus, UpdateError> check_update_catalogue(const UpdateConfig& config,
                                                                std::string_view bundle_id,
                                                                std::string_view running_version);

}  // namespace vyr::update
