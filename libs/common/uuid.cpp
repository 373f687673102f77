/*
 * Implements Uuid: v4 fills the sixteen bytes from an Entropy source and stamps the version and
 * variant bits, parse picks one of four textual forms by length and hands the 36- or 32-character
 * core to parse_digits, and to_string writes the lower-case hyphenated form.
 */
#include "libs/common/uuid.hpp"

#include "libs/common/ascii.hpp"

#include <cstddef>
#include <span>

namespace vyr {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, with hyphens required at 8-4-4-4-12 when `hyphenated`.
std::expected<Uuid, std::string> parse_digits(std::string_view s, bool hyphenated) {
  Uuid u;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < s.size();) {
    // Hyphen positions fall between digit pairs, so the pairs stay aligned: 8, 4, 4, 4 and 12
    // digits give 16 bytes.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return std::unexpected("invalid UUID: expected '-' at position " + std::to_string(i));
      ++i;
      continue;
    }
    int hi = hex_value(s[i]);
    // A missing second digit or a seventeenth byte is reported as an invalid character.
    int lo = i + 1 < s.size() ? hex_value(s[i + 1]) : -1;
    if (hi < 0 || lo < 0 || byte >= 16)
      return std::unexpected(std::string("invalid UUID: invalid character"));
    u.bytes[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  // Reached only with too few digits, for example when a hyphen stands where a digit should be in
  // the 32-digit form.
  if (byte != 16) return std::unexpected(std::string("invalid UUID: wrong length"));
  return u;
}

}  // namespace

std::expected<Uuid, std::error_code> Uuid::v4(Entropy& entropy) {
  Uuid u;
  auto filled = entropy.fill(std::as_writable_bytes(std::span(u.bytes)));
  if (!filled) return std::unexpected(filled.error());
  // The high nibble of byte 6 becomes 4 and the top two bits of byte 8 become 10: 0xAB and 0xFF
  // turn into 0x4B and 0xBF, and version() then returns 4.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);  // version 4
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);  // RFC variant
  return u;
}

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  constexpr std::string_view urn = "urn:uuid:";
  // The length alone picks the form; braces and the prefix are removed before the hyphenated core
  // is parsed.
  if (text.size() == 36) return parse_digits(text, true);
  if (text.size() == 32) return parse_digits(text, false);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    return parse_digits(text.substr(1, 36), true);
  if (text.size() == urn.size() + 36 && ascii::iequals(text.substr(0, urn.size()), urn))
    return parse_digits(text.substr(urn.size()), true);
  return std::unexpected(std::string("invalid UUID: wrong length"));
}

std::string Uuid::to_string() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit groups, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

bool Uuid::is_nil() const {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

std::expected<std::string, std::error_code> new_uuid_v4(Entropy& entropy) {
  // An entropy failure is passed on as the error code; no text is produced.
  auto u = Uuid::v4(entropy);
  if (!u) return std::unexpected(u.error());
  return u->to_string();
}

}  // namespace vyr
