// The loopback redirect parser on arbitrary URL text; the state must match for any code to come out.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/mail-core/oauth/authorization.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto code = vyr::oauth::parse_loopback_callback(text, "expected-state");
  if (code && code->empty()) std::abort();
  if (code && text.find("state=expected-state") == std::string_view::npos &&
      text.find("state=expected%2Dstate") == std::string_view::npos && text.find('%') == std::string_view::npos &&
      text.find('\t') == std::string_view::npos && text.find('\n') == std::string_view::npos &&
      text.find('\r') == std::string_view::npos)
    std::abort();
  return 0;
}
