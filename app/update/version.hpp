// Semantic versions (the 2.0.0 syntax) and their order, as the updater compares them.
//
// Order: major, minor, patch numerically; then pre-release precedence (a version without
// pre-release orders after the same version with one; identifiers compare numerically when both
// are numeric, in ASCII order otherwise, numeric before alphanumeric, a longer list after its
// prefix); then, when all of that is equal, build metadata compared the same way (none first).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::update {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers; empty = none
  std::vector<std::string> build;  // build metadata identifiers; empty = none
};

std::optional<Version> parse_version(std::string_view text);

std::strong_ordering compare_versions(const Version& a, const Version& b);

// The first pre-release identifier, or "stable" without a pre-release part.
std::string version_channel(const Version& v);

}  // namespace vyr::update
