// ECMA-262 regular expressions (the dialect of JSON Schema "pattern") run through PCRE2.
//
// PCRE2 runs in UTF mode without Unicode classes, so "\d", "\w" and "\b" keep their ECMA meaning
// (ASCII digits, ASCII word characters, boundaries between them). The pattern is rewritten where
// the two dialects differ: "\s"/"\S" take ECMA's white-space set (which has U+FEFF and lacks U+0085),
// "." stops only at ECMA's four line terminators, and a "[" inside a class is a literal. Matching
// runs under match and depth limits; a search that hits a limit, or text that is not UTF-8, is no
// match, so no pattern can stall the core.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

struct pcre2_real_code_8;
struct pcre2_real_match_context_8;

namespace vyr::core {

// The PCRE2 form of an ECMA pattern, or why it cannot be translated.
std::expected<std::string, std::string> ecma_to_pcre2(std::string_view pattern);

class EcmaPattern {
 public:
  static std::expected<std::shared_ptr<const EcmaPattern>, std::string> compile(std::string_view pattern);
  ~EcmaPattern();
  EcmaPattern(const EcmaPattern&) = delete;
  EcmaPattern& operator=(const EcmaPattern&) = delete;

  enum class Result : std::uint8_t { Match, NoMatch, LimitHit };
  // Searches anywhere in the text (ECMA "test" semantics).
  Result search(std::string_view text) const;
  bool matches(std::string_view text) const { return search(text) == Result::Match; }

 private:
  EcmaPattern() = default;
  pcre2_real_code_8* code_ = nullptr;
  pcre2_real_match_context_8* context_ = nullptr;
};

}  // namespace vyr::core
