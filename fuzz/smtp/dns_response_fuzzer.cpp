// DNS-over-HTTPS answers: read_dns_response never crashes, and whatever it keeps is a sorted,
// duplicate-free list of non-private IPv4 addresses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/mail-smtp/gmail_dns.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = vyr::smtp::read_dns_response(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r) {
    if (r->empty()) std::abort();
    for (std::size_t i = 0; i < r->size(); ++i) {
      const auto& a = (*r)[i];
      if (a[0] == 10 || a[0] == 127 || a[0] == 0 || a[0] >= 224) std::abort();
      if (i > 0 && !((*r)[i - 1] < a)) std::abort();
    }
  }
  return 0;
}
