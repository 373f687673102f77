// Words that look like credentials: the test shared by the error-text redaction and the
// assistant's privacy filter.
#pragma once

#include <string_view>

namespace vyr {

// Marker carried by model providers' secret API keys, and the prefix of a chat service's tokens.
inline constexpr std::string_view kApiKeyMarker = "sk-";
inline constexpr std::string_view kChatTokenPrefix = "xox";

// ASCII punctuation that is cut from both ends of a word before it is tested ("_" and "-" stay,
// since keys and tokens carry them).
constexpr bool is_strippable_punct(unsigned char c) {
  if (c == '-' || c == '_') return false;
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// The word without its leading and trailing strippable punctuation.
constexpr std::string_view secret_word_core(std::string_view word) {
  std::size_t b = 0, e = word.size();
  while (b < e && is_strippable_punct(static_cast<unsigned char>(word[b]))) ++b;
  while (e > b && is_strippable_punct(static_cast<unsigned char>(word[e - 1]))) --e;
  return word.substr(b, e - b);
}

// A core of at least 12 bytes that holds a provider key marker or starts with a bearer word, or a
// core of at least 21 bytes with a chat token's prefix.
constexpr bool core_looks_like_secret(std::string_view core) {
  if (core.size() >= 12) {
    if (core.find(kApiKeyMarker) != std::string_view::npos) return true;
    if (core.starts_with("Bearer") || core.starts_with("bearer")) return true;
  }
  return core.size() >= 21 && core.starts_with(kChatTokenPrefix);
}

}  // namespace vyr
