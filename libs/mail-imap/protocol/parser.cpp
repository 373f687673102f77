/*
 * Turns one response unit into a typed Response. A Lexer cursor walks the unit. parse_lexed picks
 * a continuation, untagged data or a tagged completion from the first character, and
 * parse_untagged dispatches on a leading number or keyword to build each kind of data. Literal
 * bytes come either from the unit itself or, with the two-argument parse_response, from a separate
 * vector consumed in order. literal_size_at_end works on raw lines before any parsing, to learn
 * how many literal bytes must follow a line.
 */
#include "libs/mail-imap/protocol/parser.hpp"

#include "libs/common/ascii.hpp"
#include "libs/common/utf8.hpp"

#include <charconv>
#include <limits>

namespace vyr::imap {

namespace {

// A cursor over one response unit.
class Lexer {
 public:
  // Holds a view, not a copy, so the unit must outlive the lexer. With `literals` non-null,
  // literal() takes its bytes from that vector instead of from the unit.
  explicit Lexer(std::string_view s, std::vector<std::string>* literals = nullptr) : s_(s), literals_(literals) {}
  bool at_end() const { return p_ >= s_.size(); }
  char peek() const { return p_ < s_.size() ? s_[p_] : '\0'; }
  // The at_end check keeps eat('\0') from matching the sentinel that peek returns past the end.
  bool eat(char c) {
    if (peek() == c && !at_end()) { ++p_; return true; }
    return false;
  }
  void skip_spaces() { while (!at_end() && s_[p_] == ' ') ++p_; }
  // Either CR or LF counts as the line end, so a unit ending in a bare LF is handled too.
  bool at_line_end() const { return at_end() || s_[p_] == '\r' || s_[p_] == '\n'; }
  std::size_t pos() const { return p_; }
  // Returns the text up to the line end, not including it, then steps over one CR and one LF when
  // they are present.
  std::string_view rest_of_line() {
    std::size_t start = p_;
    while (!at_line_end()) ++p_;
    std::string_view out = s_.substr(start, p_ - start);
    eat('\r');
    eat('\n');
    return out;
  }
  std::string_view remaining() const { return s_.substr(p_); }

  // Controls, space, DEL, parentheses, '{' and '"' end an atom. ']' ends it only when
  // allow_bracket is false, so a bracketed code or a list element can stop at the closing bracket.
  static bool atom_char(char c, bool allow_bracket) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
    switch (c) {
      case '(': case ')': case '{': case '"': return false;
      case ']': return allow_bracket;
      default: return true;
    }
  }

  // atom (also flags like \Seen and the "*" of permanent flags)
  std::optional<std::string_view> atom(bool allow_bracket = true) {
    std::size_t start = p_;
    while (!at_end() && atom_char(s_[p_], allow_bracket)) ++p_;
    if (p_ == start) return std::nullopt;
    return s_.substr(start, p_ - start);
  }

  // The name of a FETCH item up to its section ("BODY" of "BODY[HEADER]").
  std::optional<std::string_view> fetch_name() {
    std::size_t start = p_;
    while (!at_end() && atom_char(s_[p_], false) && s_[p_] != '[') ++p_;
    if (p_ == start) return std::nullopt;
    return s_.substr(start, p_ - start);
  }

  // Accepts digits only, with no sign. A run too long for 64 bits makes from_chars fail and gives
  // none, and p_ stays after the digits.
  std::optional<std::uint64_t> number() {
    std::size_t start = p_;
    while (!at_end() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
    if (p_ == start) return std::nullopt;
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s_.data() + start, s_.data() + p_, v);
    if (ec != std::errc()) return std::nullopt;
    return v;
  }

  // A backslash takes the next byte as it is. A CR or LF inside the quotes, or a missing closing
  // quote, makes the whole string none.
  std::optional<std::string> quoted() {
    if (!eat('"')) return std::nullopt;
    std::string out;
    while (!at_end()) {
      char c = s_[p_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (at_end()) return std::nullopt;
        out.push_back(s_[p_++]);
        continue;
      }
      if (c == '\r' || c == '\n') return std::nullopt;
      out.push_back(c);
    }
    return std::nullopt;
  }

  // {N} CR LF then N bytes (also ~{N} and the non-synchronising {N+}).
  std::optional<std::string> literal() {
    // Each failure below restores p_ to its starting point, so the caller sees the cursor unmoved.
    std::size_t save = p_;
    eat('~');
    if (!eat('{')) { p_ = save; return std::nullopt; }
    auto n = number();
    // The '+' of a non-synchronising literal is accepted and ignored; only the size matters.
    eat('+');
    if (!n || !eat('}')) { p_ = save; return std::nullopt; }
    // The CR is optional, but an LF must follow the closing brace.
    eat('\r');
    if (!eat('\n')) { p_ = save; return std::nullopt; }
    if (literals_) {
      // The bytes were read apart, into their own buffer: moved out, not copied.
      if (next_literal_ >= literals_->size() || (*literals_)[next_literal_].size() != *n) {
        p_ = save;
        return std::nullopt;
      }
      return std::move((*literals_)[next_literal_++]);
    }
    // Inline case: N may not exceed what is left of the unit. The test is written as a subtraction
    // so that it cannot overflow. For example, 10 bytes left with {42} is refused.
    if (*n > s_.size() - p_) { p_ = save; return std::nullopt; }
    std::string out(s_.substr(p_, static_cast<std::size_t>(*n)));
    p_ += static_cast<std::size_t>(*n);
    return out;
  }

  // string = quoted / literal
  std::optional<std::string> string() {
    if (peek() == '"') return quoted();
    if (peek() == '{' || peek() == '~') return literal();
    return std::nullopt;
  }

  // An unquoted astring is an atom that may contain ']'.
  std::optional<std::string> astring() {
    if (peek() == '"' || peek() == '{' || peek() == '~') return string();
    auto a = atom(true);
    if (!a) return std::nullopt;
    return std::string(*a);
  }

  // Generic value: NIL, atom, number, string or parenthesised list.
  bool sexp(SExp& out, int depth = 0) {
    // Lists nested deeper than 64 levels are refused, which bounds recursion on crafted input.
    if (depth > 64) return false;
    char c = peek();
    if (c == '(') {
      ++p_;
      out.type = SExp::Type::List;
      for (;;) {
        skip_spaces();
        if (eat(')')) return true;
        // An unterminated list fails instead of looping.
        if (at_end()) return false;
        SExp child;
        if (!sexp(child, depth + 1)) return false;
        out.list.push_back(std::move(child));
      }
    }
    if (c == '"' || c == '{' || c == '~') {
      auto s = string();
      if (!s) return false;
      out.type = SExp::Type::String;
      out.str = std::move(*s);
      return true;
    }
    // Atoms inside lists stop at ']' only when not part of a flag like "\*".
    auto a = atom(false);
    if (!a) return false;
    // NIL in any letter case becomes Nil. A quoted "NIL" stays a String, because strings are
    // handled above.
    if (ascii::iequals(*a, "NIL")) { out.type = SExp::Type::Nil; return true; }
    out.type = SExp::Type::Atom;
    out.str = std::string(*a);
    return true;
  }

 private:
  std::string_view s_;
  std::size_t p_ = 0;
  std::vector<std::string>* literals_;
  std::size_t next_literal_ = 0;
};

// Matches the five status words regardless of case; any other word gives none.
std::optional<Status> status_of(std::string_view word) {
  if (ascii::iequals(word, "OK")) return Status::Ok;
  if (ascii::iequals(word, "NO")) return Status::No;
  if (ascii::iequals(word, "BAD")) return Status::Bad;
  if (ascii::iequals(word, "BYE")) return Status::Bye;
  if (ascii::iequals(word, "PREAUTH")) return Status::PreAuth;
  return std::nullopt;
}

// Consumes the rest of the line. A leading "[CODE args]" is split at its first space:
// "[UIDVALIDITY 3857529045] ok" gives code "UIDVALIDITY", code_args "3857529045" and text "ok".
// The first ']' closes the code. Without a ']', the whole line, bracket included, is the text.
ResponseText parse_resp_text(Lexer& lx) {
  ResponseText out;
  lx.skip_spaces();
  std::string_view line = lx.rest_of_line();
  if (!line.empty() && line.front() == '[') {
    auto close = line.find(']');
    if (close != std::string_view::npos) {
      std::string_view inner = line.substr(1, close - 1);
      auto sp = inner.find(' ');
      // When the code has no space, sp is npos and substr takes all of inner.
      out.code = ascii::to_upper(inner.substr(0, sp));
      if (sp != std::string_view::npos) out.code_args = std::string(inner.substr(sp + 1));
      line.remove_prefix(close + 1);
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    }
  }
  out.text = std::string(line);
  return out;
}

// "(NAME value NAME value ...)" of a FETCH response.
bool parse_fetch_list(Lexer& lx, FetchData& out) {
  // Reads name/value pairs until ')'. On failure it returns false, and out.items keeps the pairs
  // read so far.
  if (!lx.eat('(')) return false;
  for (;;) {
    lx.skip_spaces();
    if (lx.eat(')')) return true;
    if (lx.at_end()) return false;
    // Item name: an atom, with a bracketed section (which may hold spaces and parentheses) and an
    // optional <origin>.
    auto a = lx.fetch_name();
    if (!a) return false;
    std::string name = ascii::to_upper(*a);
    if (lx.peek() == '[') {
      std::string_view rest = lx.remaining();
      auto close = rest.find(']');
      if (close == std::string_view::npos) return false;
      // The section up to its first ']' is upper-cased and appended to the name, so
      // "body[header.fields (from)]" becomes "BODY[HEADER.FIELDS (FROM)]". The section is found by
      // searching, not by lexing, which lets it hold spaces and parentheses.
      name += ascii::to_upper(rest.substr(0, close + 1));
      // Moves the cursor over the section one matching byte at a time, since the lexer has no skip
      // method.
      for (std::size_t i = 0; i <= close; ++i) lx.eat(rest[i]);
      // A partial origin such as "<0>" is skipped and left out of the name, so "BODY[]<0>" is
      // stored as "BODY[]".
      if (lx.peek() == '<') {
        rest = lx.remaining();
        auto gt = rest.find('>');
        if (gt == std::string_view::npos) return false;
        for (std::size_t i = 0; i <= gt; ++i) lx.eat(rest[i]);
      }
    }
    lx.skip_spaces();
    FetchItem item;
    item.name = std::move(name);
    if (!lx.sexp(item.value)) return false;
    out.items.push_back(std::move(item));
  }
}

// Message numbers and counts above 2^32-1 are refused instead of being truncated.
std::optional<std::uint32_t> to_u32(std::uint64_t v) {
  if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// Called after "* ". A leading number introduces EXISTS, RECENT, EXPUNGE or FETCH, or OtherData
// for any other word after the number. Otherwise the first word is either a status or a data
// keyword.
std::expected<Response, ImapError> parse_untagged(Lexer& lx) {
  lx.skip_spaces();
  if (auto n = lx.number()) {
    lx.skip_spaces();
    auto word = lx.atom(false);
    if (!word) return std::unexpected(ImapError::of(ImapErrorKind::UnexpectedResponse));
    auto n32 = to_u32(*n);
    if (!n32) return std::unexpected(ImapError::of(ImapErrorKind::UnexpectedResponse));
    if (ascii::iequals(*word, "EXISTS")) return Untagged{ExistsData{*n32}};
    if (ascii::iequals(*word, "RECENT")) return Untagged{RecentData{*n32}};
    if (ascii::iequals(*word, "EXPUNGE")) return Untagged{ExpungeData{*n32}};
    if (ascii::iequals(*word, "FETCH")) {
      FetchData fd;
      fd.seq = *n32;
      lx.skip_spaces();
      // A bad FETCH list is not an error. The response is still returned, flagged malformed, with
      // the items already read.
      if (!parse_fetch_list(lx, fd)) fd.malformed = true;
      return Untagged{std::move(fd)};
    }
    return Untagged{OtherData{ascii::to_upper(*word)}};
  }
  auto word = lx.atom(false);
  if (!word) return std::unexpected(ImapError::of(ImapErrorKind::UnexpectedResponse));
  if (auto st = status_of(*word)) {
    return Untagged{StatusResponse{*st, parse_resp_text(lx)}};
  }
  std::string kw = ascii::to_upper(*word);
  if (kw == "CAPABILITY") {
    CapabilityData cd;
    for (;;) {
      lx.skip_spaces();
      if (lx.at_line_end()) break;
      auto cap = lx.atom(true);
      if (!cap) return std::unexpected(ImapError::of(ImapErrorKind::UnexpectedResponse));
      cd.caps.emplace_back(*cap);
    }
    return Untagged{std::move(cd)};
  }
  if (kw == "LIST" || kw == "LSUB") {
    ListData ld;
    lx.skip_spaces();
    if (!lx.eat('(')) return std::unexpected(ImapError::of(ImapErrorKind::UnexpectedResponse));
    for (;;) {
      lx.skip_spaces();
      if (lx.eat(')')) break;
      auto attr = lx.atom(false);
      if (!attr) return std::unexpected(ImapError::of(ImapErrorKind::UnexpectedResponse));
      ld.attributes.emplace_back(*attr);
    }
    lx.skip_spaces();
    // The hierarchy delimiter is a quoted string or NIL. NIL leaves delimiter empty, and anything
    // else is an error.
    if (lx.peek() == '"') {
      auto d = lx.quoted();
      if (!d) return std::unexpected(ImapError::of(ImapErrorKind::UnexpectedResponse));
      ld.delimiter = std::move(*d);
    } else {
      auto nil = lx.atom(false);
      if (!nil || !ascii::iequals(*nil, "NIL")) return std::unexpected(ImapError::of(ImapErrorKind::UnexpectedResponse));
    }
    lx.skip_spaces();
    auto name = lx.astring();
    if (!name) return std::unexpected(ImapError::of(ImapErrorKind::UnexpectedResponse));
    // A mailbox name must be valid UTF-8, or the whole response fails with Utf8.
    if (!utf8::is_valid(*name)) return std::unexpected(ImapError::of(ImapErrorKind::Utf8));
    ld.name = std::move(*name);
    return Untagged{std::move(ld)};
  }
  if (kw == "FLAGS") {
    lx.skip_spaces();
    SExp list;
    if (!lx.sexp(list) || list.type != SExp::Type::List)
      return std::unexpected(ImapError::of(ImapErrorKind::UnexpectedResponse));
    FlagsData fd;
    // Each element's text becomes one flag, so "(\Seen \Answered)" gives two flags.
    for (auto& e : list.list) fd.flags.push_back(std::move(e.str));
    return Untagged{std::move(fd)};
  }
  if (kw == "SEARCH") {
    SearchData sd;
    for (;;) {
      lx.skip_spaces();
      if (lx.at_line_end() || lx.peek() == '(') break;  // "(MODSEQ n)" of CONDSTORE ends the list
      auto n = lx.number();
      if (!n) return std::unexpected(ImapError::of(ImapErrorKind::UnexpectedResponse));
      auto n32 = to_u32(*n);
      if (!n32) return std::unexpected(ImapError::of(ImapErrorKind::UnexpectedResponse));
      sd.ids.push_back(*n32);
    }
    return Untagged{std::move(sd)};
  }
  if (kw == "STATUS") {
    StatusData sd;
    lx.skip_spaces();
    auto name = lx.astring();
    // STATUS failures report StatusParse rather than UnexpectedResponse.
    if (!name) return std::unexpected(ImapError::of(ImapErrorKind::StatusParse));
    sd.mailbox = std::move(*name);
    lx.skip_spaces();
    if (!lx.eat('(')) return std::unexpected(ImapError::of(ImapErrorKind::StatusParse));
    for (;;) {
      lx.skip_spaces();
      if (lx.eat(')')) break;
      auto item = lx.atom(false);
      lx.skip_spaces();
      auto value = lx.number();
      if (!item || !value) return std::unexpected(ImapError::of(ImapErrorKind::StatusParse));
      // Item names are stored upper-cased, and a repeated name overwrites the earlier value.
      sd.items[ascii::to_upper(*item)] = *value;
    }
    return Untagged{std::move(sd)};
  }
  return Untagged{OtherData{std::move(kw)}};
}

}  // namespace

// Compares exactly, with case, against the stored upper-cased names, so callers pass names like
// "UID" or "BODY[]". The first match wins.
const FetchItem* FetchData::find(std::string_view name) const {
  for (const auto& it : items)
    if (it.name == name) return &it;
  return nullptr;
}

// UID must be an atom that is entirely a 32-bit decimal number; "12a", or a value above 2^32-1,
// gives none.
std::optional<std::uint32_t> FetchData::uid() const {
  const FetchItem* it = find("UID");
  if (!it || it->value.type != SExp::Type::Atom) return std::nullopt;
  const std::string& s = it->value.str;
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Elements that are not atoms are dropped. An empty list gives an empty vector, which differs from
// the none returned when FLAGS is absent.
std::optional<std::vector<std::string>> FetchData::flags() const {
  const FetchItem* it = find("FLAGS");
  if (!it || it->value.type != SExp::Type::List) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : it->value.list)
    if (e.type == SExp::Type::Atom) out.push_back(e.str);
  return out;
}

// Works backwards from the line end: strips CR LF or LF, then '}', an optional '+' and the digits,
// and requires a '{' before them. "... {42}\r\n" gives 42 and "{5+}\r\n" gives 5. A line with no
// line end, or one ending in "{}" or "42}", gives none.
std::expected<std::optional<std::size_t>, ImapError> literal_size_at_end(std::string_view line) {
  if (line.ends_with("\r\n")) line.remove_suffix(2);
  else if (line.ends_with("\n")) line.remove_suffix(1);
  else return std::optional<std::size_t>{};
  if (line.empty() || line.back() != '}') return std::optional<std::size_t>{};
  line.remove_suffix(1);
  if (!line.empty() && line.back() == '+') line.remove_suffix(1);
  std::size_t digits_end = line.size();
  while (!line.empty() && line.back() >= '0' && line.back() <= '9') line.remove_suffix(1);
  std::size_t digits = digits_end - line.size();
  if (digits == 0 || line.empty() || line.back() != '{') return std::optional<std::size_t>{};
  // More than 12 digits is refused before conversion, so the number always fits in 64 bits. The
  // value is then checked against kMaxLiteralBytes.
  if (digits > 12) return std::unexpected(ImapError::of(ImapErrorKind::TooLarge));
  std::string_view num(line.data() + line.size(), digits);
  std::uint64_t n = 0;
  std::from_chars(num.data(), num.data() + num.size(), n);
  if (n > kMaxLiteralBytes) return std::unexpected(ImapError::of(ImapErrorKind::TooLarge));
  return std::optional<std::size_t>(static_cast<std::size_t>(n));
}

namespace {

// '+' makes a continuation, dropping one optional space after it. '*' must be followed by a space
// and goes to parse_untagged. Anything else must be a tag, a space and a status word; PREAUTH is
// accepted only untagged, so a tagged PREAUTH fails with StatusParse.
std::expected<Response, ImapError> parse_lexed(Lexer lx) {
  if (lx.eat('+')) {
    lx.eat(' ');
    return Continuation{std::string(lx.rest_of_line())};
  }
  if (lx.eat('*')) {
    if (!lx.eat(' ')) return std::unexpected(ImapError::of(ImapErrorKind::UnexpectedResponse));
    return parse_untagged(lx);
  }
  auto tag = lx.atom(false);
  if (!tag || !lx.eat(' ')) return std::unexpected(ImapError::of(ImapErrorKind::UnexpectedResponse));
  auto word = lx.atom(false);
  if (!word) return std::unexpected(ImapError::of(ImapErrorKind::StatusParse));
  auto st = status_of(*word);
  if (!st || *st == Status::PreAuth) return std::unexpected(ImapError::of(ImapErrorKind::StatusParse));
  return Tagged{std::string(*tag), *st, parse_resp_text(lx)};
}

}  // namespace

// In this form, the unit holds its literal bytes inline.
std::expected<Response, ImapError> parse_response(std::string_view unit) {
  return parse_lexed(Lexer(unit));
}

// The Lexer keeps a pointer to `literals`, and the entries it consumes are left moved-from.
std::expected<Response, ImapError> parse_response(std::string_view unit, std::vector<std::string>& literals) {
  return parse_lexed(Lexer(unit, &literals));
}

// Parses only a parenthesised item list with inline literals. The text must begin with '(', since
// leading spaces are not skipped.
bool parse_fetch_items(std::string_view text, FetchData& out) {
  Lexer lx(text);
  return parse_fetch_list(lx, out);
}

}  // namespace vyr::imap
