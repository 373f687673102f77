/*
 * Runs is_deep_link_payload on arbitrary bytes; only a crash fails a run.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/setup/deep_link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)vyr::is_deep_link_payload(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
