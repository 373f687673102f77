// The reader's sanitizer on arbitrary bytes: never crashes, and what it writes survives a second
// pass without any image left loading from the network.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "libs/mail-core/html/html_sanitizer.hpp"
#include "libs/mail-core/html/html_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  auto blocked = vyr::html::sanitize_html(html, false);
  auto again = vyr::html::sanitize_html(blocked.html, false);
  if (again.remote_images_blocked) __builtin_trap();  // a network image survived the first pass
  (void)vyr::html::sanitize_html(html, true);
  (void)vyr::html::html_to_text(html);
  return 0;
}
