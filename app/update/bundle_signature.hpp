// The signed file manifest of an app bundle, kept in Contents/_CodeSignature/:
//   "manifest"      one line per entry below the bundle root (the _CodeSignature folder itself
//                   left out), sorted by path bytes: "<type> <mode> <path> <value>\n" with type
//                   "d", "f" or "l", the permission bits in four octal digits, the path relative
//                   to the root and, for files, the SHA-256 of the contents, for links the target,
//                   for folders "-"; path and target bytes outside "!".."~" and "%" are written %XX.
//   "manifest.sig"  the 64-byte Ed25519 signature of "manifest".
// A bundle verifies when the manifest is signed by one of the trusted keys and describes the tree
// exactly. Set-user-id, set-group-id and sticky bits, devices, fifos and sockets, and links that
// are absolute or lead out of the bundle are refused when the manifest is built.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "app/update/update_config.hpp"

namespace vyr::update {

inline constexpr std::string_view kSignatureFolder = "Contents/_CodeSignature";

// The manifest text of the tree at `bundle`, or why it cannot have one.
std::expected<std::string, std::string> bundle_manifest(const std::filesystem::path& bundle);

// Success, or why the bundle does not verify.
std::expected<void, std::string> verify_bundle_signature(const std::filesystem::path& bundle,
                                                         std::span<const Ed25519PublicKey> keys);

// Whether `signature` is a valid Ed25519 signature of `message` by `key`.
bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message, std::string_view signature);

}  // namespace vyr::update
