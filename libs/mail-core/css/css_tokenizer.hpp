// A CSS Syntax Level 3 tokenizer that keeps the byte range of every token in its source, so that
// checks can pass over tokens and copy exactly what the sender wrote. Comments are skipped (they
// and white space never become tokens); opening and closing brackets are paired.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::css {

enum class TokenType : std::uint8_t {
  Ident,
  Function,
  AtKeyword,
  Hash,
  String,
  BadString,
  Url,
  BadUrl,
  Delim,
  Number,
  Percentage,
  Dimension,
  Whitespace,
  CDO,
  CDC,
  Colon,
  Semicolon,
  Comma,
  LeftBracket,   // [
  RightBracket,  // ]
  LeftParen,     // (
  RightParen,    // )
  LeftBrace,     // {
  RightBrace,    // }
  IncludeMatch,
  DashMatch,
  PrefixMatch,
  SuffixMatch,
  SubstringMatch,
};

struct Token {
  TokenType type;
  // A string, URL or comment ran into the end of the input without being closed; a copy of such a
  // token would swallow whatever text follows it, so the checks refuse it.
  bool unterminated = false;
  char32_t delim = 0;  // the code point of a Delim token
  std::uint32_t begin = 0;  // byte range in the source
  std::uint32_t end = 0;
  // Index of the matching closing token for an opening bracket or function (the token count when
  // the block runs to the end of the input); for a closing bracket that matches nothing, `stray`.
  std::uint32_t match = 0;
  bool stray = false;
  // Decoded name of Ident, Function, AtKeyword and Hash tokens: a view into the source, or into
  // the token list's own storage when the name holds escapes.
  std::string_view name;
};

struct TokenList {
  std::vector<Token> tokens;
  std::deque<std::string> decoded;  // names with escapes resolved (stable addresses)
};

// Tokenizes the whole text. Inputs above 4 GiB are cut (positions are 32-bit).
TokenList tokenize(std::string_view css);

// The same, in a token vector borrowed from a per-thread pool and returned on destruction.
struct PooledTokens {
  explicit PooledTokens(std::string_view css);
  ~PooledTokens();
  PooledTokens(const PooledTokens&) = delete;
  PooledTokens& operator=(const PooledTokens&) = delete;
  TokenList list;
};

// True for the opening tokens of a block: Function, "(", "[", "{".
inline bool opens_block(TokenType t) {
  return t == TokenType::Function || t == TokenType::LeftParen || t == TokenType::LeftBracket ||
         t == TokenType::LeftBrace;
}

}  // namespace vyr::css
