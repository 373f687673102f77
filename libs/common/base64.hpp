// Base64 (RFC 4648) in two strict forms.
//
// Standard alphabet ("+/") with padding: the decoder requires the length to be a multiple of 4 with
// "=" padding exactly where needed, refuses white space and any other byte, and refuses encodings
// whose unused trailing bits are not zero (so every byte string has exactly one accepted encoding).
// URL-safe alphabet ("-_") without padding: the decoder refuses "=", a length of 1 modulo 4 and
// non-zero trailing bits. Decoded bytes are returned in a std::string (binary-safe).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vyr {

struct Base64Error {
  std::string message;  // "invalid base64 byte at offset N", "invalid base64 length", ...
  std::size_t offset = 0;
};

std::string base64_encode(std::string_view bytes);
std::expected<std::string, Base64Error> base64_decode(std::string_view text);

std::string base64url_encode(std::string_view bytes);
std::expected<std::string, Base64Error> base64url_decode(std::string_view text);

}  // namespace vyr
