/*
 * Runs settle_account_origin on arbitrary text against a fixed built-in origin, and traps if it
 * accepts anything other than that origin.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/setup/account_origin.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = vyr::settle_account_origin(text, "https://api.brovane.com");
  // Whatever is accepted is the built-in origin.
  if (r && *r != "https://api.brovane.com") __builtin_trap();
  return 0;
}
