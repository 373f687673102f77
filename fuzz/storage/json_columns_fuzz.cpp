// JSON held in store columns: the attachment list of a draft and the payload of a queued flag change.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/mail-core/storage/drafts.hpp"
#include "libs/mail-core/storage/flags.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = vyr::store::parse_outgoing_attachments(text);
  if (list) {
    // What the reader accepts, the writer writes back in a form the reader reads the same.
    auto again = vyr::store::parse_outgoing_attachments(vyr::store::outgoing_attachments_json(*list));
    if (!again || *again != *list) std::abort();
  }
  auto flags = vyr::store::parse_pending_flags(text);
  if (flags) {
    auto again = vyr::store::parse_pending_flags(vyr::store::pending_flags_json(*flags));
    if (!again || *again != *flags) std::abort();
  }
  return 0;
}
