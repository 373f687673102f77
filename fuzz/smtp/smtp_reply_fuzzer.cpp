// Server replies: the reply reader and the EHLO extension reader never crash on any bytes, and
// a reply they accept has a code in 200..599.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/mail-smtp/smtp_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto reply = vyr::smtp::parse_reply(text);
  if (reply) {
    if (reply->code < 200 || reply->code > 599 || reply->lines.empty()) std::abort();
    auto ext = vyr::smtp::parse_ehlo(*reply);
    (void)ext.has("STARTTLS");
    (void)ext.has_auth("PLAIN");
  }
  return 0;
}
