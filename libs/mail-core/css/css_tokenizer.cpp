/*
 * Turns CSS text into a flat token vector in which each token records its type, its byte range in
 * the source and, for names, a decoded view. Lexer walks the source once. run skips comments, asks
 * next for one token, drops white space, and pairs each closing bracket with the innermost open
 * one through an index stack. Names that hold escapes are decoded into the list's deque, so their
 * views outlive the lexer. tokenize lexes into a fresh vector, while PooledTokens borrows one from
 * a small per-thread pool and hands it back when destroyed.
 */
#include "libs/mail-core/css/css_tokenizer.hpp"

#include <limits>

#include "libs/mail-core/text/unicode_text.hpp"

namespace vyr::css {
namespace {

bool is_newline(unsigned char c) { return c == '\n' || c == '\r' || c == '\f'; }
bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || is_newline(c); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_name_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80 || c == 0;
}
bool is_name(unsigned char c) { return is_name_start(c) || is_digit(c) || c == '-'; }

class Lexer {
 public:
  Lexer(std::string_view s, std::deque<std::string>& decoded) : s_(s), decoded_(decoded) {}

  void run(std::vector<Token>& out) {
    out.clear();
    std::vector<std::uint32_t> open;  // indices of unclosed opening tokens
    for (;;) {
      skip_comments();
      if (p_ >= s_.size()) break;
      Token t = next();
      if (t.type == TokenType::Whitespace) continue;  // never stored: checks copy source ranges
      if (opens_block(t.type)) {
        open.push_back(static_cast<std::uint32_t>(out.size()));
      } else if (t.type == TokenType::RightParen || t.type == TokenType::RightBracket ||
                 t.type == TokenType::RightBrace) {
        // Only the innermost open token can be closed. A closer of the wrong kind is marked stray
        // and leaves the stack as it is, so in "(]" the ']' is stray and the '(' stays open.
        bool matched = false;
        if (!open.empty()) {
          TokenType ot = out[open.back()].type;
          matched = (t.type == TokenType::RightParen &&
                     (ot == TokenType::LeftParen || ot == TokenType::Function)) ||
                    (t.type == TokenType::RightBracket && ot == TokenType::LeftBracket) ||
                    (t.type == TokenType::RightBrace && ot == TokenType::LeftBrace);
        }
        if (matched) {
          // The closer's index is the current size, because it is pushed right below.
          out[open.back()].match = static_cast<std::uint32_t>(out.size());
          open.pop_back();
        } else {
          t.stray = true;
        }
      }
      out.push_back(t);
    }
    // Blocks still open at the end point one past the last token: for "a(b" the Function token
    // gets match 2.
    for (std::uint32_t i : open) out[i].match = static_cast<std::uint32_t>(out.size());
  }

 private:
  // Reading past the end yields 0, so lookahead such as at(p_ + 2) needs no bounds check. Because
  // 0 also counts as a name start, loops over names pair it with has().
  unsigned char at(std::size_t i) const { return i < s_.size() ? static_cast<unsigned char>(s_[i]) : 0; }
  bool has(std::size_t i) const { return i < s_.size(); }

  // An unclosed comment swallows the rest of the input and yields no token. Several comments in a
  // row are all skipped.
  void skip_comments() {
    while (has(p_ + 1) && s_[p_] == '/' && s_[p_ + 1] == '*') {
      std::size_t e = s_.find("*/", p_ + 2);
      if (e == std::string_view::npos) {
        p_ = s_.size();
        return;
      }
      p_ = e + 2;
    }
  }

  // Two code points start a valid escape: "\" not followed by a newline (nor the end).
  bool valid_escape(std::size_t i) const {
    return has(i) && s_[i] == '\\' && has(i + 1) && !is_newline(at(i + 1));
  }
  // True when the code points at i could begin an identifier: a name start, an escape, or '-'
  // followed by a name start, a second '-', or an escape.
  bool starts_ident(std::size_t i) const {
    if (!has(i)) return false;
    unsigned char c = at(i);
    if (c == '-') {
      if (has(i + 1) && (is_name_start(at(i + 1)) || at(i + 1) == '-')) return true;
      return valid_escape(i + 1);
    }
    if (is_name_start(c)) return true;
    return valid_escape(i);
  }
  // True for an optional sign followed by a digit, or by '.' and a digit. "+5", "-.5" and ".5"
  // start numbers; "+.", "-x" and "." do not.
  bool starts_number(std::size_t i) const {
    if (!has(i)) return false;
    unsigned char c = at(i);
    if (c == '+' || c == '-') {
      if (has(i + 1) && is_digit(at(i + 1))) return true;
      return has(i + 2) && at(i + 1) == '.' && is_digit(at(i + 2));
    }
    if (c == '.') return has(i + 1) && is_digit(at(i + 1));
    return is_digit(c);
  }

  // Consumes an escape whose "\" is already consumed; appends the decoded code point.
  void consume_escape(std::string& out) {
    // A backslash at the very end of the input decodes to U+FFFD.
    if (!has(p_)) {
      mailtext::append_utf8(out, 0xFFFD);
      return;
    }
    // Up to six hex digits form the code point, so v stays below 0x1000000. One following
    // white-space character (CR LF counts as one) ends the escape and is consumed, so "\41 x"
    // gives "A" followed by "x".
    if (is_hex(at(p_))) {
      char32_t v = 0;
      int n = 0;
      while (n < 6 && has(p_) && is_hex(at(p_))) {
        unsigned char c = at(p_);
        v = v * 16 + static_cast<char32_t>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
        ++p_;
        ++n;
      }
      if (has(p_) && is_ws(at(p_))) {
        if (at(p_) == '\r' && at(p_ + 1) == '\n') ++p_;
        ++p_;
      }
      // Zero, surrogates and values beyond U+10FFFF all become U+FFFD.
      if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = 0xFFFD;
      mailtext::append_utf8(out, v);
      return;
    }
    // Any other escaped code point stands for itself: its UTF-8 bytes are copied and p_ moves past
    // all of them.
    std::size_t q = p_;
    char32_t c = mailtext::next_scalar(s_, q);
    out.append(s_.substr(p_, q - p_));
    (void)c;
    p_ = q;
  }

  // The name starting at p_: a view into the source unless it holds escapes.
  std::string_view consume_name() {
    std::size_t b = p_;
    while (has(p_) && is_name(at(p_))) ++p_;
    // When no escape follows the plain run, the name is a view into the source and nothing is
    // allocated.
    if (!valid_escape(p_)) return s_.substr(b, p_ - b);
    std::string out(s_.substr(b, p_ - b));
    for (;;) {
      if (has(p_) && is_name(at(p_))) {
        std::size_t b = p_;
        while (has(p_) && is_name(at(p_))) ++p_;
        out.append(s_.substr(b, p_ - b));
      } else if (valid_escape(p_)) {
        ++p_;
        consume_escape(out);
      } else {
        // The decoded name goes into the deque, whose push_back keeps earlier elements in place,
        // so views handed out for earlier names stay valid. For example, "a\62 c" yields "abc".
        decoded_.push_back(std::move(out));
        return decoded_.back();
      }
    }
  }

  // Only advances p_ over the number's extent; the value is never computed because checks copy the
  // source range. A fraction needs a digit after '.', so for "1.e5" this stops after "1".
  void consume_number() {
    if (at(p_) == '+' || at(p_) == '-') ++p_;
    while (has(p_) && is_digit(at(p_))) ++p_;
    if (at(p_) == '.' && is_digit(at(p_ + 1))) {
      p_ += 2;
      while (has(p_) && is_digit(at(p_))) ++p_;
    }
    if ((at(p_) == 'e' || at(p_) == 'E') &&
        (is_digit(at(p_ + 1)) || ((at(p_ + 1) == '+' || at(p_ + 1) == '-') && is_digit(at(p_ + 2))))) {
      // Skips the 'e' and either its first digit or its sign; the loop then takes the remaining
      // digits.
      p_ += 2;
      while (has(p_) && is_digit(at(p_))) ++p_;
    }
  }

  // Escapes are skipped rather than decoded, since only the byte range is kept. A backslash before
  // CR LF skips all three bytes, so an escaped newline continues the string.
  void consume_string(Token& t, unsigned char quote) {
    ++p_;
    for (;;) {
      if (!has(p_)) {
        t.type = TokenType::String;
        t.unterminated = true;
        return;
      }
      unsigned char c = at(p_);
      if (c == quote) {
        ++p_;
        t.type = TokenType::String;
        return;
      }
      if (is_newline(c)) {
        t.type = TokenType::BadString;  // the newline is not consumed
        return;
      }
      if (c == '\\') {
        // A trailing backslash is stepped over, and the next pass reports the string as
        // unterminated.
        if (!has(p_ + 1)) {
          ++p_;
          continue;
        }
        if (at(p_ + 1) == '\r' && at(p_ + 2) == '\n') {
          p_ += 3;
        } else {
          p_ += 2;
        }
        continue;
      }
      ++p_;
    }
  }

  // Skips to and past the next ')'. An escape is skipped as two bytes, so "\)" does not end the
  // bad URL.
  void consume_bad_url_rest() {
    while (has(p_)) {
      if (at(p_) == ')') {
        ++p_;
        return;
      }
      if (valid_escape(p_)) {
        p_ += 2;
        continue;
      }
      ++p_;
    }
  }

  // Entered just after "url(". White space may stand only right before the closing ')', so "url(a
  // )" is a Url and "url(a b)" is a BadUrl. A quote, '(', an invalid backslash or a control
  // character also turns the token into BadUrl and consumes up to ')'.
  void consume_url(Token& t) {
    while (has(p_) && is_ws(at(p_))) ++p_;
    for (;;) {
      if (!has(p_)) {
        t.type = TokenType::Url;
        t.unterminated = true;
        return;
      }
      unsigned char c = at(p_);
      if (c == ')') {
        ++p_;
        t.type = TokenType::Url;
        return;
      }
      if (is_ws(c)) {
        while (has(p_) && is_ws(at(p_))) ++p_;
        if (!has(p_)) {
          t.type = TokenType::Url;
          t.unterminated = true;
          return;
        }
        if (at(p_) == ')') {
          ++p_;
          t.type = TokenType::Url;
          return;
        }
        consume_bad_url_rest();
        t.type = TokenType::BadUrl;
        return;
      }
      if (c == '"' || c == '\'' || c == '(' || c == 0x0B || c == 0x7F || (c <= 0x08) ||
          (c >= 0x0E && c <= 0x1F)) {
        consume_bad_url_rest();
        t.type = TokenType::BadUrl;
        return;
      }
      if (c == '\\') {
        if (valid_escape(p_)) {
          p_ += 2;
          continue;
        }
        consume_bad_url_rest();
        t.type = TokenType::BadUrl;
        return;
      }
      ++p_;
    }
  }

  void consume_ident_like(Token& t) {
    std::string_view name = consume_name();
    // The name is compared case-insensitively, so "URL(" is treated like "url(". The lookahead
    // index q leaves p_ right after '(', so any white space before the quote becomes its own
    // dropped token and the string follows the Function token.
    if (at(p_) == '(') {
      if (mailtext::iequals_ascii(name, "url")) {
        ++p_;
        // Whitespace then a quote: a function token; otherwise an unquoted URL token.
        std::size_t q = p_;
        while (has(q) && is_ws(at(q))) ++q;
        if (has(q) && (at(q) == '"' || at(q) == '\'')) {
          t.type = TokenType::Function;
          t.name = name;
          return;
        }
        consume_url(t);
        return;
      }
      ++p_;
      t.type = TokenType::Function;
      t.name = name;
      return;
    }
    t.type = TokenType::Ident;
    t.name = name;
  }

  // The unit is consumed but not stored. "12px" is a Dimension whose range covers the unit, "50%"
  // is a Percentage and "3" is a Number.
  void consume_numeric(Token& t) {
    consume_number();
    if (starts_ident(p_)) {
      consume_name();
      t.type = TokenType::Dimension;
    } else if (at(p_) == '%') {
      ++p_;
      t.type = TokenType::Percentage;
    } else {
      t.type = TokenType::Number;
    }
  }

  // begin is taken before any byte is consumed and end after, so the range covers exactly the
  // bytes the chosen branch consumed.
  Token next() {
    Token t{};
    t.begin = static_cast<std::uint32_t>(p_);
    unsigned char c = at(p_);
    if (is_ws(c)) {
      while (has(p_) && is_ws(at(p_))) ++p_;
      t.type = TokenType::Whitespace;
    } else if (c == '"' || c == '\'') {
      consume_string(t, c);
    } else if (c == '#') {
      if (has(p_ + 1) && (is_name(at(p_ + 1)) || valid_escape(p_ + 1))) {
        ++p_;
        t.type = TokenType::Hash;
        t.name = consume_name();
      } else {
        delim(t);
      }
    } else if (c == '(') {
      ++p_;
      t.type = TokenType::LeftParen;
    } else if (c == ')') {
      ++p_;
      t.type = TokenType::RightParen;
    } else if (c == '[') {
      ++p_;
      t.type = TokenType::LeftBracket;
    } else if (c == ']') {
      ++p_;
      t.type = TokenType::RightBracket;
    } else if (c == '{') {
      ++p_;
      t.type = TokenType::LeftBrace;
    } else if (c == '}') {
      ++p_;
      t.type = TokenType::RightBrace;
    } else if (c == ',') {
      ++p_;
      t.type = TokenType::Comma;
    } else if (c == ':') {
      ++p_;
      t.type = TokenType::Colon;
    } else if (c == ';') {
      ++p_;
      t.type = TokenType::Semicolon;
    } else if (c == '+' || c == '.') {
      if (starts_number(p_)) {
        consume_numeric(t);
      } else {
        delim(t);
      }
    } else if (c == '-') {
      // Order matters for '-': "-5" is a number, "-->" is CDC, and only after those checks is "-x"
      // or "--x" an identifier.
      if (starts_number(p_)) {
        consume_numeric(t);
      } else if (at(p_ + 1) == '-' && at(p_ + 2) == '>') {
        p_ += 3;
        t.type = TokenType::CDC;
      } else if (starts_ident(p_)) {
        consume_ident_like(t);
      } else {
        delim(t);
      }
    } else if (c == '<') {
      if (s_.substr(p_, 4) == "<!--") {
        p_ += 4;
        t.type = TokenType::CDO;
      } else {
        delim(t);
      }
    } else if (c == '@') {
      if (starts_ident(p_ + 1)) {
        ++p_;
        t.type = TokenType::AtKeyword;
        t.name = consume_name();
      } else {
        delim(t);
      }
    } else if (c == '\\') {
      if (valid_escape(p_)) {
        consume_ident_like(t);
      } else {
        delim(t);
      }
    } else if (is_digit(c)) {
      consume_numeric(t);
    } else if (is_name_start(c)) {
      consume_ident_like(t);
    } else if ((c == '~' || c == '|' || c == '^' || c == '$' || c == '*') && at(p_ + 1) == '=') {
      p_ += 2;
      t.type = c == '~'   ? TokenType::IncludeMatch
               : c == '|' ? TokenType::DashMatch
               : c == '^' ? TokenType::PrefixMatch
               : c == '$' ? TokenType::SuffixMatch
                          : TokenType::SubstringMatch;
    } else {
      delim(t);
    }
    t.end = static_cast<std::uint32_t>(p_);
    return t;
  }

  // A Delim covers one whole code point, so a multi-byte character is one token rather than one
  // per byte.
  void delim(Token& t) {
    t.type = TokenType::Delim;
    t.delim = mailtext::next_scalar(s_, p_);
  }

  std::string_view s_;
  // This deque belongs to the TokenList being filled, so decoded names live as long as that list.
  std::deque<std::string>& decoded_;
  std::size_t p_ = 0;
};

}  // namespace

TokenList tokenize(std::string_view css) {
  // Offsets are 32-bit. Keeping the input shorter than the uint32 maximum lets every begin and end
  // fit, up to the end of the input.
  if (css.size() > std::numeric_limits<std::uint32_t>::max() - 1) {
    css = css.substr(0, std::numeric_limits<std::uint32_t>::max() - 1);
  }
  TokenList list;
  Lexer(css, list.decoded).run(list.tokens);
  return list;
}

namespace {
// Token vectors are reused per thread: fresh large allocations cost a page fault per page, which
// dominated the time of sanitizing a style sheet.
thread_local std::vector<std::vector<Token>> t_pool;
constexpr std::size_t kPoolKeepTokens = 1 << 16;
}  // namespace

PooledTokens::PooledTokens(std::string_view css) {
  // A pooled vector keeps its capacity. run clears it before filling, so no tokens from an earlier
  // use remain.
  if (!t_pool.empty()) {
    list.tokens = std::move(t_pool.back());
    t_pool.pop_back();
  }
  if (css.size() > std::numeric_limits<std::uint32_t>::max() - 1) {
    css = css.substr(0, std::numeric_limits<std::uint32_t>::max() - 1);
  }
  Lexer(css, list.decoded).run(list.tokens);
}

PooledTokens::~PooledTokens() {
  // Vectors above 65536 tokens of capacity are freed rather than pooled, and at most four are
  // kept, so each thread's pool stays bounded.
  if (list.tokens.capacity() <= kPoolKeepTokens && t_pool.size() < 4) {
    list.tokens.clear();
    t_pool.push_back(std::move(list.tokens));
  }
}

}  // namespace vyr::css
