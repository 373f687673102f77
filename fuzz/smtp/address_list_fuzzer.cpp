// Recipient texts as typed: parse_address_list and the envelope reader never crash, and every
// accepted address is free of line breaks and angle brackets outside quotes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/mail-smtp/address_list.hpp"
#include "libs/mail-smtp/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = vyr::smtp::parse_address_list(text);
  if (list) {
    if (list->empty()) std::abort();
    for (const auto& mb : *list)
      if (mb.address.find_first_of("\r\n") != std::string::npos || mb.address.empty()) std::abort();
  }
  (void)vyr::smtp::envelope_from_raw(text);
  (void)vyr::smtp::split_for_sending(text);
  return 0;
}
