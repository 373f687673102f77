// UUIDs (RFC 9562): random version 4 values from the system's entropy source, and a parser of the
// standard textual forms: hyphenated ("67e55044-10b1-426f-9247-bb680e5fe0c8"), 32 hex digits,
// braced ("{...}" around the hyphenated form) and "urn:uuid:" + hyphenated (prefix case-insensitive).
// Hex digits are accepted in either case; formatting is lower-case hyphenated.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "libs/common/clock.hpp"

namespace vyr {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Version 4: 122 random bits from `entropy`; fails when the entropy source fails.
  static std::expected<Uuid, std::error_code> v4(Entropy& entropy = Entropy::system());
  static std::expected<Uuid, std::string> parse(std::string_view text);

  std::string to_string() const;  // lower-case hyphenated, 36 characters
  int version() const { return bytes[6] >> 4; }
  bool is_nil() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// Shorthand: a fresh v4 UUID as lower-case hyphenated text.
std::expected<std::string, std::error_code> new_uuid_v4(Entropy& entropy = Entropy::system());

}  // namespace vyr
