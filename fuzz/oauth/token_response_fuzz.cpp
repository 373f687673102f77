// The token JSON parser on arbitrary text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/mail-core/oauth/token_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto t = vyr::oauth::parse_token_response(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)t;
  return 0;
}
