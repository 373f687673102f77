// The trusted signing keys of downloaded bundles, compiled in. A release build trusts the release
// keys only; a test build (configured with VYR_UPDATE_TEST_SIGNING_KEY) also trusts the test key,
// and nothing at run time can add one.
#include <cstdlib>
#include <string_view>

#include "app/update/update_config.hpp"
#include "app/config/app_config.hpp"

namespace vyr::update {
namespace {

std::optional<Ed25519PublicKey> from_hex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  Ed25519PublicKey key{};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return key;
}

// The release signing keys (hexadecimal Ed25519 public keys), set by the release build.
#ifndef VYR_UPDATE_RELEASE_KEYS
#define VYR_UPDATE_RELEASE_KEYS ""
#endif
constexpr std::string_view kReleaseKeys = VYR_UPDATE_RELEASE_KEYS;

}  // namespace

std::vector<Ed25519PublicKey> compiled_signing_keys() {
  std::vector<Ed25519PublicKey> keys;
  std::string_view list = kReleaseKeys;
  while (!list.empty()) {
    std::size_t cut = list.find_first_of(",; ");
    if (auto k = from_hex(list.substr(0, cut))) keys.push_back(*k);
    if (cut == std::string_view::npos) break;
    list.remove_prefix(cut + 1);
  }
#ifdef VYR_UPDATE_TEST_SIGNING_KEY
  if (auto k = from_hex(VYR_UPDATE_TEST_SIGNING_KEY)) keys.push_back(*k);
#endif
  return keys;
}

UpdateConfig default_update_config() {
  UpdateConfig c;
  c.bundle_identifier = std::string(kAppIdentifier);
  c.signing_keys = compiled_signing_keys();
  return c;
}

}  // namespace vyr::update
