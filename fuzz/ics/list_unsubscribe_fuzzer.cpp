// List-Unsubscribe parsing on arbitrary message bytes and header values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/common/utf8.hpp"
#include "libs/mail-core/unsubscribe/unsubscribe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  if (auto h = vyr::unsubscribe::parse_unsubscribe_headers(raw)) {
    if (h->mailto.empty() && h->http.empty()) __builtin_trap();
    if (h->one_click && h->http.empty()) __builtin_trap();
    if (!vyr::utf8::is_valid(h->mailto) || !vyr::utf8::is_valid(h->http)) __builtin_trap();
  }
  (void)vyr::unsubscribe::unsubscribe_from_values({std::string(raw)}, raw);
  return 0;
}
