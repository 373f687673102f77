// Any byte string into the base64 decoders, the UUID parser and the UTF-8 helpers: no crash, and every
// accepted input round-trips exactly.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libs/common/base64.hpp"
#include "libs/common/utf8.hpp"
#include "libs/common/uuid.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // A successful decode must re-encode to exactly the input, so each decoder has to refuse any
  // text its encoder would not produce, such as two inputs that decode to the same bytes.
  if (auto b = vyr::base64_decode(text); b && vyr::base64_encode(*b) != text) std::abort();
  if (auto b = vyr::base64url_decode(text); b && vyr::base64url_encode(*b) != text) std::abort();
  // Any bytes must survive an encode-then-decode round trip; value_or("") makes a failed decode
  // compare as the empty string.
  if (vyr::base64_decode(vyr::base64_encode(text)).value_or("") != text) std::abort();
  if (auto u = vyr::Uuid::parse(text)) {
    auto again = vyr::Uuid::parse(u->to_string());
    if (!again || *again != *u) std::abort();
  }
  std::string fixed = vyr::utf8::replace_invalid(text);
  if (!vyr::utf8::is_valid(fixed)) std::abort();
  // The count on the raw text must equal the count after repair, so scalar_count and
  // replace_invalid must agree on how many scalars each invalid run stands for.
  if (vyr::utf8::scalar_count(fixed) != vyr::utf8::scalar_count(text)) std::abort();
  // Half the byte length can fall inside a multi-byte sequence, and the input itself may be
  // invalid, yet the cut must come out as valid UTF-8.
  if (!vyr::utf8::is_valid(vyr::utf8::cut_bytes(text, size / 2))) std::abort();
  if (!vyr::utf8::is_valid(vyr::utf8::to_lower(text))) std::abort();
  (void)vyr::utf8::trim(text);
  return 0;
}
