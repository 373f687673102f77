// The vault file reader on arbitrary bytes: an accepted document survives a write and re-read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/keyring/file_vault.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto entries = vyr::keyring::parse_vault(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!entries) return 0;
  auto again = vyr::keyring::parse_vault(vyr::keyring::serialize_vault(*entries));
  if (!again || *again != *entries) std::abort();
  return 0;
}
