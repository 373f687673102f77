/*
 * Parses user-typed sender and recipient text into Mailbox values. The public entry points reject
 * CR, LF and NUL. parse_address_list also rewrites ';' and the full-width separators to ','
 * outside quotes before running Parser. Inside Parser, list() drives mailbox(), addr_spec(),
 * word() and skip_cfws() over one shared cursor pos_ and a sticky failure flag ok_.
 * first_refused_entry re-splits a refused list itself to name the entry at fault.
 */
#include "libs/mail-smtp/address_list.hpp"

#include <cstdint>

#include "libs/common/json_record.hpp"
#include "libs/common/utf8.hpp"

namespace vyr::smtp {
namespace {

// Every parse failure maps to this one InvalidArgument text, so callers cannot tell which rule
// failed.
MailError invalid() { return MailError::InvalidArgument(std::string(kInvalidAddress)); }

// Bytes at or above 0x80 count as atom text, so UTF-8 names pass without decoding. Space, '(',
// '<', '@', ',' and '"' are not atext, so they end an atom.
bool is_atext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 in names and internationalised addresses
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '/': case '=': case '?': case '^': case '_': case '`': case '{': case '|': case '}': case '~':
      return true;
    default:
      return false;
  }
}

// Atext runs are separated by single dots: "a.b" passes, while ".a", "a." and "a..b" fail.
bool is_dot_atom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char ch : s) {
    if (ch == '.') {
      if (prev == '.') return false;
    } else if (!is_atext(static_cast<unsigned char>(ch))) {
      return false;
    }
    prev = ch;
  }
  return true;
}

// A quoted string including its quotes: printable characters, blanks and escaped pairs.
bool is_quoted_string(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      // A backslash whose pair would be the closing quote is refused, e.g. the four bytes quote,
      // a, backslash, quote fail.
      if (i + 2 >= s.size()) return false;
      auto n = static_cast<unsigned char>(s[++i]);
      if (n < 0x20 && n != '\t') return false;
      if (n == 0x7F) return false;
      continue;
    }
    if (c == '"') return false;
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// A single-pass cursor over the text. ok_ records an unclosed comment found by skip_cfws, and
// callers must check it after each skip.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  MailResult<std::vector<Mailbox>> list() {
    std::vector<Mailbox> out;
    while (true) {
      skip_cfws();
      if (!ok_) return std::unexpected(invalid());
      if (at_end()) break;
      if (peek() == ',') {  // empty entry (obsolete list syntax): skipped
        ++pos_;
        continue;
      }
      auto mb = mailbox();
      if (!mb) return std::unexpected(invalid());
      out.push_back(std::move(*mb));
      skip_cfws();
      if (!ok_) return std::unexpected(invalid());
      if (at_end()) break;
      if (peek() != ',') return std::unexpected(invalid());
      ++pos_;
    }
    if (out.empty()) return std::unexpected(invalid());
    return out;
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }

  // depth counts the opening '(' too, so in "(a (b) c)" it returns to 0 only at the final ')'. A
  // backslash skips the escaped byte. Reaching the end inside a comment clears ok_.
  void skip_cfws() {
    while (!at_end()) {
      char c = peek();
      if (c == ' ' || c == '\t') {
        ++pos_;
      } else if (c == '(') {
        int depth = 0;
        while (!at_end()) {
          char d = peek();
          if (d == '\\') {
            pos_ += 2;
            continue;
          }
          ++pos_;
          if (d == '(') ++depth;
          if (d == ')' && --depth == 0) break;
        }
        if (depth != 0) {
          ok_ = false;
          return;
        }
      } else {
        return;
      }
    }
  }

  // One word: an atom (dots allowed, as in obsolete phrases and dot-atoms) or a quoted string.
  std::optional<std::string_view> word() {
    // A quoted word is scanned to its closing quote, honouring escapes, then re-checked by
    // is_quoted_string. Otherwise the longest run of atext and dots is taken, stopping at '@',
    // '<', a blank or '"'.
    std::size_t start = pos_;
    if (at_end()) return std::nullopt;
    if (peek() == '"') {
      ++pos_;
      while (!at_end() && peek() != '"') {
        if (peek() == '\\') ++pos_;
        ++pos_;
      }
      if (at_end()) return std::nullopt;
      ++pos_;
      auto w = s_.substr(start, pos_ - start);
      if (!is_quoted_string(w)) return std::nullopt;
      return w;
    }
    while (!at_end() && (is_atext(static_cast<unsigned char>(peek())) || peek() == '.')) ++pos_;
    if (pos_ == start) return std::nullopt;
    return s_.substr(start, pos_ - start);
  }

  // Strips the quotes and backslash escapes from a quoted word, e.g. the quoted "Li, Ming" becomes
  // Li, Ming; atoms come back unchanged.
  static std::string unquote(std::string_view w) {
    if (w.empty() || w.front() != '"') return std::string(w);
    std::string out;
    for (std::size_t i = 1; i + 1 < w.size(); ++i) {
      if (w[i] == '\\' && i + 2 < w.size()) ++i;
      out += w[i];
    }
    return out;
  }

  // No blanks are allowed around '@'. The domain is either a bracketed literal up to ']' or an
  // atext-and-dot run. Both halves must pass the public validators, and the exact source text is
  // returned, keeping its quoting and case.
  std::optional<std::string> addr_spec() {
    std::size_t start = pos_;
    auto local = word();
    if (!local) return std::nullopt;
    if (at_end() || peek() != '@') return std::nullopt;
    ++pos_;
    std::size_t dstart = pos_;
    if (!at_end() && peek() == '[') {
      while (!at_end() && peek() != ']') ++pos_;
      if (at_end()) return std::nullopt;
      ++pos_;
    } else {
      while (!at_end() && (is_atext(static_cast<unsigned char>(peek())) || peek() == '.')) ++pos_;
    }
    auto domain = s_.substr(dstart, pos_ - dstart);
    if (!is_valid_local_part(*local) || !is_valid_domain(domain)) return std::nullopt;
    return std::string(s_.substr(start, pos_ - start));
  }

  std::optional<Mailbox> mailbox() {
    std::size_t start = pos_;
    // Plain addr-spec first.
    if (auto a = addr_spec()) {
      std::size_t save = pos_;
      skip_cfws();
      if (ok_ && (at_end() || peek() == ',')) return Mailbox{std::nullopt, *a};
      pos_ = save;
      // The phrase form re-scans the same text, so a comment error met while looking past the
      // addr-spec is cleared here.
      ok_ = true;
    }
    pos_ = start;
    // [phrase] "<" addr-spec ">"
    std::string name;
    bool any = false;
    while (true) {
      skip_cfws();
      if (!ok_ || at_end()) return std::nullopt;
      if (peek() == '<') break;
      auto w = word();
      if (!w) return std::nullopt;
      // Phrase words are joined by single spaces whatever lay between them, so "Ann   Lee" and
      // "Ann (x) Lee" both give "Ann Lee".
      if (any) name += ' ';
      name += unquote(*w);
      any = true;
    }
    ++pos_;  // '<'
    skip_cfws();
    auto a = addr_spec();
    if (!a) return std::nullopt;
    skip_cfws();
    if (!ok_ || at_end() || peek() != '>') return std::nullopt;
    ++pos_;
    Mailbox mb;
    mb.address = *a;
    // A name that is empty or all blanks, e.g. from the quoted word "", leaves name unset.
    std::size_t b = name.find_first_not_of(" \t");
    if (b != std::string::npos) mb.name = name;
    return mb;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Separators replaced outside quoted text.
std::string normalise_separators(std::string_view text) {
  static constexpr std::string_view kFullComma = "\xEF\xBC\x8C";      // U+FF0C
  static constexpr std::string_view kFullSemicolon = "\xEF\xBC\x9B";  // U+FF1B
  std::string out;
  out.reserve(text.size());
  bool quoted = false, escaped = false;
  // Quote handling follows the parser: inside quotes a backslash protects the next byte, so a
  // quoted "a;b" keeps its ';' while a@x;b@y becomes a@x,b@y. A full-width separator is three
  // UTF-8 bytes, so i skips two more.
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (escaped) {
      out += c;
      escaped = false;
    } else if (quoted) {
      out += c;
      if (c == '"') quoted = false;
      else if (c == '\\') escaped = true;
    } else if (c == '"') {
      out += c;
      quoted = true;
    } else if (c == ';') {
      out += ',';
    } else if (text.substr(i, 3) == kFullComma || text.substr(i, 3) == kFullSemicolon) {
      out += ',';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// The limits are in bytes: 64 and 255 characters at up to four UTF-8 bytes each.
bool is_valid_local_part(std::string_view local) {
  if (local.empty() || local.size() > 64 * 4) return false;
  return is_dot_atom(local) || is_quoted_string(local);
}

bool is_valid_domain(std::string_view domain) {
  if (domain.empty() || domain.size() > 255 * 4) return false;
  // A domain literal accepts any printable ASCII except '[', ']' and backslash between its
  // brackets. Its contents are not checked as an address.
  if (domain.front() == '[') {
    if (domain.size() < 3 || domain.back() != ']') return false;
    for (char c : domain.substr(1, domain.size() - 2)) {
      auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u >= 0x7F || c == '[' || c == ']' || c == '\\') return false;
    }
    return true;
  }
  return is_dot_atom(domain);
}

// Text holding a line break or NUL is refused before it reaches the parser.
MailResult<std::vector<Mailbox>> parse_address_list(std::string_view text) {
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\0') return std::unexpected(invalid());
  }
  std::string normal = normalise_separators(text);
  return Parser(normal).list();
}

MailResult<Mailbox> parse_single_mailbox(std::string_view text) {
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\0') return std::unexpected(invalid());
  }
  std::string s(text);
  auto list = Parser(s).list();
  if (!list || list->size() != 1) return std::unexpected(invalid());
  return std::move(list->front());
}

// Work is done only when the whole list fails. The normalised text is split at commas outside
// quotes and comments, and each trimmed entry is tried alone as a single mailbox.
std::optional<std::string> first_refused_entry(std::string_view text) {
  if (parse_address_list(text)) return std::nullopt;
  auto trimmed = [](std::string_view s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return std::string();
    return std::string(s.substr(b, s.find_last_not_of(" \t") - b + 1));
  };
  const std::string normal = normalise_separators(text);
  std::vector<std::string_view> entries;
  std::size_t start = 0;
  bool quoted = false;
  int depth = 0;
  for (std::size_t i = 0; i < normal.size(); ++i) {
    const char c = normal[i];
    // Inside quotes or a comment, a backslash skips the next byte, so an escaped quote or
    // parenthesis leaves the state unchanged.
    if ((quoted || depth > 0) && c == '\\') {
      ++i;
    } else if (quoted) {
      if (c == '"') quoted = false;
    } else if (c == '(') {
      ++depth;
    } else if (depth > 0) {
      if (c == ')') --depth;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      entries.push_back(std::string_view(normal).substr(start, i - start));
      start = i + 1;
    }
  }
  entries.push_back(std::string_view(normal).substr(start));
  for (std::string_view entry : entries) {
    std::string e = trimmed(entry);
    if (!e.empty() && !parse_single_mailbox(e)) return e;
  }
  // Reached when every entry reads alone but the list does not, e.g. ",;" whose entries are all
  // empty. The original text is returned here, not the normalised one.
  return trimmed(text);
}

std::optional<std::string> malformed_recipient_text(std::string_view field, std::string_view text) {
  // Blank text is not a refusal. The message is the field name, a fixed text, and the entry as
  // echo_visible renders it.
  if (utf8::trim(text).empty()) return std::nullopt;
  auto refused = first_refused_entry(text);
  if (!refused) return std::nullopt;
  return std::string(field) + "地址格式不正确：" + json::echo_visible(*refused);
}

}  // namespace vyr::smtp
