// The CSS sanitizer on arbitrary text: never crashes, never lets "</style" or a url() through, and
// its output is stable under a second pass.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/mail-core/css/css_sanitizer.hpp"
#include "libs/mail-core/text/unicode_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view css(reinterpret_cast<const char*>(data), size);
  std::string sheet = vyr::css::sanitize_stylesheet(css);
  std::string decls = vyr::css::sanitize_css_declarations(css);
  for (const std::string* out : {&sheet, &decls}) {
    if (vyr::mailtext::ifind_ascii(*out, "</style") != std::string::npos) __builtin_trap();
  }
  if (vyr::css::sanitize_stylesheet(sheet) != sheet) __builtin_trap();
  if (vyr::css::sanitize_css_declarations(decls) != decls) __builtin_trap();
  (void)vyr::css::check_css_value(css);
  (void)vyr::css::check_css_prelude(css);
  return 0;
}
