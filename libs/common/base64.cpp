/*
 * Encodes and decodes Base64 in the standard alphabet with '=' padding and in the URL-safe
 * alphabet without it. One encoder routine turns each three input bytes into four 6-bit symbols.
 * One body decoder reads symbols through 256-entry tables built at compile time, where -1 marks a
 * byte outside the alphabet. The standard decoder needs a length divisible by 4 and strips the
 * trailing '=' before calling the body decoder. The URL decoder passes its text straight through,
 * so any '=' fails there.
 */
#include "libs/common/base64.hpp"

#include <array>
#include <cstdint>

namespace vyr {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> make_table(const char* alphabet) {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr auto kStdTable = make_table(kStd);
constexpr auto kUrlTable = make_table(kUrl);

std::string encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // Four characters for each started group of three bytes: for example, 5 bytes reserve (5+2)/3*4
  // = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    std::uint32_t v = byte(i) << 16;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes `text` (no padding inside) whose length mod 4 is 0, 2 or 3.
std::expected<std::string, Base64Error> decode_body(std::string_view text, const std::array<std::int8_t, 256>& table) {
  // A remainder of 1 leaves one lone symbol, whose 6 bits can never complete a byte.
  if (text.size() % 4 == 1) return std::unexpected(Base64Error{"invalid base64 length", text.size()});
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::int8_t v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::unexpected(Base64Error{"invalid base64 byte at offset " + std::to_string(i), i});
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xFF));
    }
  }
  // Leftover bits must be zero, so each byte string has a single accepted encoding: 'QQ' decodes
  // to 'A' with 0000 left over, while 'QR' leaves 0001 and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return std::unexpected(Base64Error{"invalid base64 trailing bits", text.size() - 1});
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStd, true); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrl, false); }

std::expected<std::string, Base64Error> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(Base64Error{"invalid base64 length", text.size()});
  std::size_t pad = 0;
  // Counts one or two trailing '='. An '=' anywhere else stays in the body and fails there as a
  // byte outside the alphabet.
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  return decode_body(text.substr(0, text.size() - pad), kStdTable);
}

std::expected<std::string, Base64Error> base64url_decode(std::string_view text) {
  return decode_body(text, kUrlTable);
}

}  // namespace vyr
