// The token endpoint's reply reader on arbitrary bytes, fed in pieces of varying size.
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "libs/mail-core/oauth/token_client.hpp"

namespace {
// Serves the fuzz input through a reader whose chunk size changes with position, so the reply
// reader must reassemble its input across uneven reads.
class Bytes final : public vyr::oauth::ByteReader {
 public:
  Bytes(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  std::expected<std::size_t, vyr::net::IoError> read(char* buf, std::size_t n) override {
    // Takes the smallest of the caller's room, the bytes left and 1 + (pos*7) % 13: from pos 0
    // that is 1 byte, then 8 at pos 1, then 12 at pos 9; with nothing left it returns 0.
    std::size_t k = std::min({n, n_ - pos_, static_cast<std::size_t>(1 + (pos_ * 7) % 13)});
    std::memcpy(buf, d_ + pos_, k);
    pos_ += k;
    return k;
  }
 private:
  const std::uint8_t* d_;
  std::size_t n_, pos_ = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes reader(data, size);
  auto body = vyr::oauth::read_token_reply(reader);
  if (body && body->size() > vyr::oauth::kTokenBodyLimit) std::abort();
  return 0;
}
