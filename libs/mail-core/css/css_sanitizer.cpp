/*
 * Rebuilds CSS from tokens so that only allowlisted properties, functions and @media blocks
 * survive. Sheet tokenizes the input once and walks index ranges. rules handles rule lists and
 * @media, declarations and declaration handle one block's contents, value_ok checks value tokens,
 * prelude checks selectors and media queries, and source_text copies kept text from the input. The
 * output is regenerated rather than copied: names are lower-cased, each declaration becomes
 * "name:value;", and rules that keep no declaration are left out.
 */
#include "libs/mail-core/css/css_sanitizer.hpp"

#include <algorithm>
#include <vector>

#include "libs/mail-core/css/css_tokenizer.hpp"
#include "libs/mail-core/text/unicode_text.hpp"

namespace vyr::css {

// All names are lower-case and shorter than 32 bytes, as LengthIndex requires; the longest is 26
// bytes.
const std::array<std::string_view, 90> CSS_ALLOWED_PROPERTIES = {
    "gap", "flex", "font", "clear", "color", "float", "order", "width", "border", "height",
    "margin", "display", "opacity", "padding", "row-gap", "grid-row", "mso-hide", "overflow",
    "direction", "flex-grow", "flex-wrap", "font-size", "max-width", "min-width", "align-self",
    "background", "border-top", "box-shadow", "box-sizing", "column-gap", "flex-basis",
    "font-style", "margin-top", "max-height", "min-height", "object-fit", "overflow-x",
    "overflow-y", "text-align", "visibility", "word-break", "align-items", "border-left",
    "flex-shrink", "font-family", "font-weight", "grid-column", "line-height", "margin-left",
    "padding-top", "text-indent", "white-space", "aspect-ratio", "border-color", "border-right",
    "border-style", "border-width", "margin-right", "padding-left", "table-layout",
    "unicode-bidi", "word-spacing", "border-bottom", "border-radius", "margin-bottom",
    "overflow-wrap", "padding-right", "text-overflow", "border-spacing", "flex-direction",
    "letter-spacing", "padding-bottom", "text-transform", "vertical-align", "border-collapse",
    "justify-content", "list-style-type", "object-position", "text-decoration",
    "background-color", "text-size-adjust", "list-style-position", "text-decoration-line",
    "grid-template-columns", "text-decoration-color", "border-top-left-radius",
    "border-top-right-radius", "-webkit-text-size-adjust", "border-bottom-left-radius",
    "border-bottom-right-radius",
};

// Matched after ASCII lower-casing, so "RGB(" is allowed too.
const std::array<std::string_view, 18> CSS_ALLOWED_FUNCTIONS = {
    "rgb",    "rgba",   "hsl", "hsla",         "hwb",
    "oklch",  "oklab",  "color", "calc",       "min",
    "max",    "clamp",  "minmax", "repeat",    "fit-content",
    "linear-gradient", "radial-gradient", "repeating-linear-gradient",
};

namespace {

// Equals the length of the longest allowed property name; longer names are refused before
// lower-casing.
constexpr std::size_t kMaxPropertyLength = 26;
// @media blocks nested deeper than this are dropped whole (keeps the walk's recursion bounded).
constexpr int kMaxMediaNesting = 32;

struct LengthIndex {
  // Names grouped by byte length, so a lookup compares only names of the right length.
  std::array<std::vector<std::string_view>, 32> by_length;
  template <std::size_t N>
  explicit LengthIndex(const std::array<std::string_view, N>& names) {
    // The bucket index is unchecked, so every listed name must be shorter than 32 bytes.
    for (auto n : names) by_length[n.size()].push_back(n);
  }
  bool contains(std::string_view s) const {
    // A name of 32 bytes or more can never match.
    if (s.size() >= by_length.size()) return false;
    for (auto n : by_length[s.size()]) {
      if (n == s) return true;
    }
    return false;
  }
};

const LengthIndex& property_index() {
  // Built once on first use; C++ makes this static initialisation thread-safe.
  static const LengthIndex idx(CSS_ALLOWED_PROPERTIES);
  return idx;
}
const LengthIndex& function_index() {
  static const LengthIndex idx(CSS_ALLOWED_FUNCTIONS);
  return idx;
}

bool is_closer(TokenType t) {
  return t == TokenType::RightParen || t == TokenType::RightBracket || t == TokenType::RightBrace;
}

// Owns the tokens of one input. Each walk method takes a token range [b, e) and appends to, or
// returns, output text.
class Sheet {
 public:
  // tok_ refers into pooled_, which works only because pooled_ is declared, and therefore
  // constructed, before tok_.
  explicit Sheet(std::string_view src) : src_(src), pooled_(src), tok_(pooled_.list.tokens) {}

  std::size_t size() const { return tok_.size(); }

  // End (exclusive) of the component value that starts at i, clamped to `limit`.
  std::size_t component_end(std::size_t i, std::size_t limit) const {
    // match is the index of the block's closer. A block still open past limit is clamped, so walks
    // never leave their range.
    if (opens_block(tok_[i].type)) return std::min<std::size_t>(tok_[i].match + 1, limit);
    return i + 1;
  }

  // Source text of tokens [b, e) with white space removed at both ends; absent when empty or when
  // it holds "</style" in any case.
  std::optional<std::string> source_text(std::size_t b, std::size_t e) const {
    while (b < e && tok_[b].type == TokenType::Whitespace) ++b;
    while (e > b && tok_[e - 1].type == TokenType::Whitespace) --e;
    if (b >= e) return std::nullopt;
    std::size_t from = tok_[b].begin;
    std::size_t to = tok_[e - 1].end;
    std::string_view whole = src_.substr(from, to - from);
    std::string_view text = mailtext::trim_white_space(whole);
    // White space that an escape ("\ ") owns is part of a token: never cut it off.
    std::size_t end = static_cast<std::size_t>(text.data() - whole.data()) + text.size();
    while (end < whole.size()) {
      std::size_t slashes = 0;
      while (slashes < end && whole[end - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 0) break;
      std::size_t next = end;
      mailtext::next_scalar(whole, next);
      end = next;
      text = whole.substr(static_cast<std::size_t>(text.data() - whole.data()), end - static_cast<std::size_t>(text.data() - whole.data()));
    }
    if (text.empty()) return std::nullopt;
    if (mailtext::ifind_ascii(text, "</style") != std::string_view::npos) return std::nullopt;
    return std::string(text);
  }

  // Checks the value tokens [b, e) starting at nesting `depth`.
  bool value_ok(std::size_t b, std::size_t e, int depth) const {
    // depth lets a caller check a value that already sits inside nested functions; kMaxValueDepth
    // bounds the total nesting.
    if (depth > kMaxValueDepth) return false;
    int d = depth;
    for (std::size_t i = b; i < e; ++i) {
      const Token& t = tok_[i];
      switch (t.type) {
        case TokenType::Ident:
        case TokenType::Hash:
        case TokenType::Number:
        case TokenType::Percentage:
        case TokenType::Dimension:
        case TokenType::Comma:
        case TokenType::Whitespace:
          break;
        case TokenType::String:
          if (t.unterminated) return false;
          break;
        case TokenType::Delim:
          // Any other delimiter, and any token type not listed (colons, braces, brackets, URLs,
          // at-keywords, semicolons), rejects the whole value.
          if (t.delim != '!' && t.delim != '*' && t.delim != '+' && t.delim != '-' && t.delim != '/')
            return false;
          break;
        case TokenType::Function:
          // rgb( and calc( pass, but a function outside CSS_ALLOWED_FUNCTIONS does not.
          if (!is_allowed_function(t.name)) return false;
          [[fallthrough]];
        case TokenType::LeftParen:
          if (t.match >= e) return false;  // unclosed: its copy would swallow what follows
          if (++d > kMaxValueDepth) return false;
          break;
        case TokenType::RightParen:
          // A closer with no opener in the range, or one that would drop below the starting depth,
          // rejects the value.
          if (t.stray || d <= depth) return false;
          --d;
          break;
        default:
          return false;
      }
    }
    return true;
  }

  std::optional<std::string> value(std::size_t b, std::size_t e, int depth) const {
    if (!value_ok(b, e, depth)) return std::nullopt;
    return source_text(b, e);
  }

  // Checks a selector or media query and returns its trimmed text, or nothing when refused.
  std::optional<std::string> prelude(std::size_t b, std::size_t e) const {
    for (std::size_t i = b; i < e;) {
      const Token& t = tok_[i];
      switch (t.type) {
        case TokenType::AtKeyword:
        case TokenType::Semicolon:
        case TokenType::LeftBrace:
        case TokenType::BadUrl:
        case TokenType::BadString:
          return std::nullopt;
        case TokenType::String:
        case TokenType::Url:
          if (t.unterminated) return std::nullopt;
          break;
        default:
          if (is_closer(t.type) && t.stray) return std::nullopt;
          break;
      }
      // Blocks are stepped over whole, so the tokens inside them are not checked one by one.
      std::size_t next = component_end(i, e);
      // A block that runs to the end of the input would copy an unclosed bracket.
      if (opens_block(t.type) && t.match >= e) return std::nullopt;
      i = next;
    }
    auto text = source_text(b, e);
    if (!text) return std::nullopt;
    // Braces and semicolons are refused even inside strings or escapes, because the text is pasted
    // directly before a '{'.
    if (text->find_first_of("{};") != std::string::npos) return std::nullopt;
    return text;
  }

  // One declaration [b, e) whose first token is an identifier.
  void declaration(std::size_t b, std::size_t e, std::string& out) const {
    std::string_view raw_name = tok_[b].name;
    // The raw name's length is checked first, so an overlong name is refused before a lowered copy
    // is made.
    if (raw_name.empty() || raw_name.size() > kMaxPropertyLength) return;
    std::string name = mailtext::ascii_lower(raw_name);
    if (!is_allowed_property(name)) return;
    std::size_t k = b + 1;
    while (k < e && tok_[k].type == TokenType::Whitespace) ++k;
    if (k >= e || tok_[k].type != TokenType::Colon) return;
    // The value is every token after the colon up to e, so "COLOR : Red" becomes "color:Red;".
    auto v = value(k + 1, e, 0);
    // A refused value drops only this declaration; the rest of the block is still processed.
    if (!v) return;
    out += name;
    out += ':';
    out += *v;
    out += ';';
  }

  // Skips component values up to and including the next top-level ";" of [i, e).
  std::size_t skip_to_semicolon(std::size_t i, std::size_t e) const {
    while (i < e) {
      if (tok_[i].type == TokenType::Semicolon) return i + 1;
      // Blocks are skipped whole, so a ';' inside braces or parentheses does not end the skip.
      i = component_end(i, e);
    }
    return e;
  }

  void declarations(std::size_t b, std::size_t e, std::string& out) const {
    std::size_t i = b;
    while (i < e) {
      const Token& t = tok_[i];
      if (t.type == TokenType::Whitespace || t.type == TokenType::Semicolon) {
        ++i;
      } else if (t.type == TokenType::AtKeyword) {
        // An at-rule ends at ";" or with its block; either way it is left out.
        std::size_t j = i + 1;
        while (j < e) {
          if (tok_[j].type == TokenType::Semicolon) {
            ++j;
            break;
          }
          if (tok_[j].type == TokenType::LeftBrace) {
            j = component_end(j, e);
            break;
          }
          j = component_end(j, e);
        }
        i = j;
      } else if (t.type == TokenType::Ident) {
        // The declaration runs to the next top-level ';' or to the end of the range.
        std::size_t j = i;
        while (j < e && tok_[j].type != TokenType::Semicolon) j = component_end(j, e);
        declaration(i, j, out);
        i = j;
      } else {
        // A declaration starting with any other token is dropped up to the next top-level ';'.
        i = skip_to_semicolon(i, e);
      }
    }
  }

  void rules(std::size_t b, std::size_t e, bool top_level, int nesting, std::string& out) const {
    std::size_t i = b;
    while (i < e) {
      const Token& t = tok_[i];
      if (t.type == TokenType::Whitespace) {
        ++i;
        continue;
      }
      // CDO and CDC (<!-- and -->) are skipped only at the top level of a stylesheet.
      if (top_level && (t.type == TokenType::CDO || t.type == TokenType::CDC)) {
        ++i;
        continue;
      }
      if (t.type == TokenType::AtKeyword) {
        std::size_t j = i + 1;
        bool has_block = false;
        while (j < e) {
          if (tok_[j].type == TokenType::Semicolon) break;
          if (tok_[j].type == TokenType::LeftBrace) {
            has_block = true;
            break;
          }
          j = component_end(j, e);
        }
        // A block at-rule resumes after its block, and a statement at-rule after its ';'.
        std::size_t next = has_block ? component_end(j, e) : std::min(j + 1, e);
        // Only @media, matched in any case, is kept, and only with a block, a valid prelude and
        // nesting below kMaxMediaNesting. Every other at-rule is dropped together with its block.
        if (has_block && nesting < kMaxMediaNesting && mailtext::iequals_ascii(t.name, "media")) {
          if (auto p = prelude(i + 1, j)) {
            // The closer's index, clamped to e, is the exclusive end of the block's contents.
            std::size_t block_end = std::min<std::size_t>(tok_[j].match, e);
            out += "@media ";
            out += *p;
            out += '{';
            rules(j + 1, block_end, false, nesting + 1, out);
            out += '}';
          }
        }
        i = next;
        continue;
      }
      // Qualified rule: the prelude runs to the first top-level "{" block.
      std::size_t j = i;
      while (j < e && tok_[j].type != TokenType::LeftBrace) j = component_end(j, e);
      if (j >= e) return;  // no block before the end: the rule is dropped
      std::size_t block_end = std::min<std::size_t>(tok_[j].match, e);
      std::size_t next = component_end(j, e);
      if (auto p = prelude(i, j)) {
        std::string decls;
        declarations(j + 1, block_end, decls);
        // A rule whose declarations were all dropped is left out together with its selector.
        if (!decls.empty()) {
          out += *p;
          out += '{';
          out += decls;
          out += '}';
        }
      }
      i = next;
    }
  }

 private:
  std::string_view src_;
  PooledTokens pooled_;
  const std::vector<Token>& tok_;
};

}  // namespace

// Expects a name that is already lower-cased.
bool is_allowed_property(std::string_view lower_name) { return property_index().contains(lower_name); }

bool is_allowed_function(std::string_view name) {
  // Long names are refused before a lower-cased copy is made.
  if (name.size() > 32) return false;
  return function_index().contains(mailtext::ascii_lower(name));
}

std::string sanitize_stylesheet(std::string_view css) {
  Sheet sheet(css);
  std::string out;
  sheet.rules(0, sheet.size(), true, 0, out);
  return out;
}

std::string sanitize_css_declarations(std::string_view declarations) {
  Sheet sheet(declarations);
  std::string out;
  sheet.declarations(0, sheet.size(), out);
  return out;
}

std::optional<std::string> check_css_value(std::string_view value, int depth) {
  // Refused before tokenizing when the caller's depth is already too deep.
  if (depth > kMaxValueDepth) return std::nullopt;
  Sheet sheet(value);
  return sheet.value(0, sheet.size(), depth);
}

// The whole text is checked as one prelude, the same way as a selector.
std::optional<std::string> check_css_prelude(std::string_view text) {
  Sheet sheet(text);
  return sheet.prelude(0, sheet.size());
}

}  // namespace vyr::css
