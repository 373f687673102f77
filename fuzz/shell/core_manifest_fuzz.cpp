/*
 * Feeds arbitrary bytes as a core manifest to verify_core_manifest against a fixed pin; the result
 * is discarded, so only a crash fails a run.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail-ai/corehost/core_pairing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vyr::corehost::CorePin pin;
  pin.core_commit = "a1b2c3d";
  pin.binary_bytes = 17;
  pin.binary_sha256 = "306c6ca7407560340797866e077e053627ad409277d1b9da58106fce4cf717cb";
  pin.pack_content_sha256 = "sha256:1111111111111111111111111111111111111111111111111111111111111111";
  (void)vyr::corehost::verify_core_manifest(std::string_view(reinterpret_cast<const char*>(data), size), pin);
  return 0;
}
