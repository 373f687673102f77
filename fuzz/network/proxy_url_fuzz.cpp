// normalize_proxy_url on arbitrary text: never crashes, and an accepted URL normalises to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/mail-core/network/proxy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = vyr::net::normalize_proxy_url(text);
  if (r && *r) {
    auto again = vyr::net::normalize_proxy_url((*r)->url);
    if (!again || !*again || !(**again == **r)) std::abort();
    for (unsigned char c : (*r)->host)
      if (c <= 0x20 || c == 0x7F) std::abort();
  }
  return 0;
}
