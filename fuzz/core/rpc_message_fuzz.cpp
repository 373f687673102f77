// Message classification of arbitrary frame bodies, and the writer on whatever was read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/protocol/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto message = vyr::core::parse_rpc_message(body);
  if (message) {
    std::visit([](const auto& m) { (void)vyr::core::serialize(m); }, *message);
  }
  return 0;
}
