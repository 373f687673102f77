/*
 * Translates an ECMA-262 regular expression into PCRE2 syntax, compiles it, and wraps the compiled
 * code with a match context that caps how much work a search may do. ecma_to_pcre2 walks the
 * pattern once. It rewrites shorthand escapes, the dot and character classes where the two
 * dialects differ, and refuses letter escapes ECMA does not define. EcmaPattern::compile
 * translates first, compiles with options that give escapes their ECMA readings, then attaches the
 * limits. search creates and frees its own match data on each call, so the const object keeps no
 * state between searches.
 */
#include "core/tools/ecma_pattern.hpp"

// Must be defined before pcre2.h so the unsuffixed PCRE2 names map to the 8-bit library, whose
// code and match-context types are the `_8` structs the header declares.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cctype>

namespace vyr::core {

namespace {

// Caps the backtracking steps of one pcre2_match call; exceeding it makes the match return an
// error, which search reports as LimitHit.
constexpr std::uint32_t kMatchLimit = 200000;
// Caps the backtracking depth of one match, with the same LimitHit outcome as the step limit.
constexpr std::uint32_t kDepthLimit = 2000;

// ECMA WhiteSpace and LineTerminator code points, written as class members.
// (PCRE2 reads "\\uHHHH" here: the ECMA escape syntax is switched on.)
constexpr std::string_view kEcmaSpace =
    "\\t\\n\\u000B\\f\\r \\u00A0\\u1680\\u2000-\\u200A\\u2028\\u2029\\u202F\\u205F\\u3000\\uFEFF";
// Replaces every unescaped "." so it matches any character except these four line terminators.
constexpr std::string_view kEcmaDot = "[^\\n\\r\\u2028\\u2029]";

// Byte length of a UTF-8 sequence from its lead byte; a continuation or invalid lead counts as 1
// so the walk always advances, e.g. 0xE2 gives 3.
std::size_t utf8_width(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Letters ECMA defines after a backslash; any other letter escape ("\\Z", "\\A", "\\h", ...) is a
// PCRE extension or undefined, and is refused.
bool ecma_letter_escape(char e) { return std::string_view("dDwWsSbBfnrtvcxukpP").find(e) != std::string_view::npos; }

}  // namespace

std::expected<std::string, std::string> ecma_to_pcre2(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 16);
  std::size_t i = 0;
  auto copy_char = [&](std::string& to) {
    // The min keeps a sequence truncated at the end of the pattern from reading past it.
    std::size_t w = std::min(utf8_width(static_cast<unsigned char>(p[i])), p.size() - i);
    to.append(p.substr(i, w));
    i += w;
  };
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return std::unexpected(std::string("pattern ends with a lone backslash"));
      const char e = p[i + 1];
      switch (e) {
        case 'd': out += "[0-9]"; i += 2; continue;
        case 'D': out += "[^0-9]"; i += 2; continue;
        case 'w': out += "[A-Za-z0-9_]"; i += 2; continue;
        case 'W': out += "[^A-Za-z0-9_]"; i += 2; continue;
        case 's': out += "["; out += kEcmaSpace; out += "]"; i += 2; continue;
        case 'S': out += "[^"; out += kEcmaSpace; out += "]"; i += 2; continue;
        case 'v': out += "\\x0B"; i += 2; continue;
        default:
          if (std::isalpha(static_cast<unsigned char>(e)) && !ecma_letter_escape(e))
            return std::unexpected(std::string("unknown escape \\") + e);
          out += '\\';
          // Only the backslash is skipped here; copy_char then copies the escaped character whole,
          // even when it is multibyte.
          ++i;
          copy_char(out);
          continue;
      }
    }
    if (c == '.') {
      out += kEcmaDot;
      ++i;
      continue;
    }
    if (c != '[') {
      copy_char(out);
      continue;
    }
    // A character class, up to its closing bracket.
    ++i;
    bool negated = false;
    if (i < p.size() && p[i] == '^') {
      negated = true;
      ++i;
    }
    std::string body;
    // "\S" is a complement and cannot be listed inside a class, so it is only recorded, and the
    // class is rebuilt as an alternation after the closing bracket.
    bool not_space = false;  // the class holds "\S"
    bool closed = false;
    while (i < p.size()) {
      const char k = p[i];
      if (k == ']') {
        closed = true;
        ++i;
        break;
      }
      if (k == '[') {
        // PCRE2 reads some unescaped "[" forms inside a class specially, such as POSIX classes;
        // ECMA treats "[" there as a literal, so it is escaped.
        body += "\\[";
        ++i;
        continue;
      }
      if (k == '\\') {
        if (i + 1 >= p.size()) return std::unexpected(std::string("pattern ends with a lone backslash"));
        const char e = p[i + 1];
        // Inside a class the shorthands expand to bare ranges without brackets, so they merge with
        // the rest of the body.
        if (e == 'd') body += "0-9";
        else if (e == 'w') body += "A-Za-z0-9_";
        else if (e == 's') body += kEcmaSpace;
        else if (e == 'S') not_space = true;
        else if (e == 'v') body += "\\x0B";
        else if (std::isalpha(static_cast<unsigned char>(e)) && !ecma_letter_escape(e))
          return std::unexpected(std::string("unknown escape \\") + e);
        else {
          body += '\\';
          ++i;
          copy_char(body);
          continue;
        }
        // Skips both the backslash and the escape letter, which were handled above.
        i += 2;
        continue;
      }
      copy_char(body);
    }
    if (!closed) return std::unexpected(std::string("unterminated character class"));
    const std::string space = "[" + std::string(kEcmaSpace) + "]";
    const std::string non_space = "[^" + std::string(kEcmaSpace) + "]";
    // Example: "[a\S]" becomes "(?:[a]|[^<ECMA space>])", and "[^a\S]" becomes "(?:(?![a])[<ECMA
    // space>])", a white-space character other than 'a'.
    if (!not_space) {
      out += negated ? "[^" : "[";
      out += body;
      out += ']';
    } else if (!negated) {
      out += body.empty() ? non_space : "(?:[" + body + "]|" + non_space + ")";
    } else {
      // Neither in the body nor a non-space: a white-space character outside the body.
      out += body.empty() ? space : "(?:(?![" + body + "])" + space + ")";
    }
  }
  return out;
}

std::expected<std::shared_ptr<const EcmaPattern>, std::string> EcmaPattern::compile(std::string_view pattern) {
  auto translated = ecma_to_pcre2(pattern);
  if (!translated) return std::unexpected(translated.error());
  pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
  if (cc == nullptr) return std::unexpected(std::string("out of memory"));
  pcre2_set_compile_extra_options(cc, PCRE2_EXTRA_ALT_BSUX);
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated->data()), translated->size(),
                                 PCRE2_UTF | PCRE2_ALT_BSUX | PCRE2_DOLLAR_ENDONLY | PCRE2_ALLOW_EMPTY_CLASS, &code,
                                 &offset, cc);
  // The compile context is needed only during pcre2_compile, so it is freed before the result is
  // checked.
  pcre2_compile_context_free(cc);
  // Only PCRE2's numeric error code is reported; the error offset is not used.
  if (re == nullptr) return std::unexpected("invalid pattern (error " + std::to_string(code) + ")");
  // The constructor is private, so make_shared cannot reach it. code_ is stored before the match
  // context is created, so the destructor frees it if that creation fails.
  std::shared_ptr<EcmaPattern> p(new EcmaPattern());
  p->code_ = re;
  p->context_ = pcre2_match_context_create(nullptr);
  if (p->context_ == nullptr) return std::unexpected(std::string("out of memory"));
  pcre2_set_match_limit(p->context_, kMatchLimit);
  pcre2_set_depth_limit(p->context_, kDepthLimit);
  return std::shared_ptr<const EcmaPattern>(std::move(p));
}

EcmaPattern::~EcmaPattern() {
  if (context_) pcre2_match_context_free(context_);
  if (code_) pcre2_code_free(code_);
}

EcmaPattern::Result EcmaPattern::search(std::string_view text) const {
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
  if (md == nullptr) return Result::LimitHit;
  // Search starts at offset 0 and may match anywhere. Under PCRE2_UTF, a subject that is not valid
  // UTF-8 makes the call return an error.
  int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, context_);
  pcre2_match_data_free(md);
  // A return of 0 means the match data was too small for all captures but the match still
  // succeeded, hence ">= 0". Every other negative code, whether a limit or invalid UTF-8 text,
  // becomes LimitHit.
  if (rc >= 0) return Result::Match;
  if (rc == PCRE2_ERROR_NOMATCH) return Result::NoMatch;
  return Result::LimitHit;
}

}  // namespace vyr::core
