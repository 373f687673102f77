/*
 * Reads one JSON text with a recursive-descent Parser, and provides the comparison, compact
 * writing and type descriptions the protocol code uses. run parses a single value, refuses
 * anything but whitespace after it, and records where the value ended. Each parse step advances
 * pos_, and on failure it stores one message in err_ with a position from position_of and returns
 * false up the chain. Repeated object keys are either refused or overwritten; when they are
 * overwritten, those at the top two levels are listed on the Document for later checks.
 */
#include "core/protocol/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "libs/common/utf8.hpp"

namespace vyr::core::json {

std::string ReadError::display() const {
  // A zero line marks an error without a position; Parser errors always set a line of at least 1.
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

void position_of(std::string_view text, std::size_t offset, std::size_t& line, std::size_t& column) {
  line = 1;
  column = 0;
  if (offset > text.size()) offset = text.size();
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  if (column == 0 && offset > 0 && text[offset - 1] != '\n') column = 1;
}

namespace {

class Parser {
 public:
  Parser(std::string_view text, const ReadOptions& options) : s_(text), opt_(options) {}

  std::expected<Document, ReadError> run() {
    Document doc;
    // doc_ lets parse_object append duplicate records to the document being built.
    doc_ = &doc;
    skip_ws();
    if (!parse_value(doc.value, 0, "")) return std::unexpected(err_);
    // end is taken before the trailing whitespace, so end_line and end_column point at the value's
    // last byte; envelope failures without a position use them.
    std::size_t end = pos_;
    skip_ws();
    if (pos_ != s_.size()) {
      fail("trailing characters", pos_ + 1);
      return std::unexpected(err_);
    }
    position_of(s_, end, doc.end_line, doc.end_column);
    return doc;
  }

 private:
  std::string_view s_;
  ReadOptions opt_;
  // Index of the next unread byte.
  std::size_t pos_ = 0;
  // Holds the most recent failure; every parse step that fails returns false and leaves its
  // message here.
  ReadError err_;
  Document* doc_ = nullptr;

  bool fail(std::string message, std::size_t at) {
    err_.message = std::move(message);
    position_of(s_, at, err_.line, err_.column);
    return false;
  }
  // Points at the byte at pos_: passing pos_ + 1 gives its 1-based column.
  bool fail_here(std::string message) { return fail(std::move(message), pos_ + 1); }

  // Only space, tab, newline and carriage return count, as in JSON.
  void skip_ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') ++pos_;
      else break;
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) == word) {
      pos_ += word.size();
      return true;
    }
    // Point at the first byte that differs.
    std::size_t i = 0;
    while (pos_ + i < s_.size() && i < word.size() && s_[pos_ + i] == word[i]) ++i;
    // For "tru" the input ends first and the error is EOF; for "trux" it is expected ident at
    // column 4, the 'x'.
    if (pos_ + i >= s_.size()) return fail("EOF while parsing a value", s_.size());
    return fail("expected ident", pos_ + i + 1);
  }

  // `parent` names the top-level member whose value is being read ("" at the top level itself).
  bool parse_value(Value& out, std::size_t depth, const std::string& parent) {
    if (pos_ >= s_.size()) return fail("EOF while parsing a value", s_.size());
    char c = s_[pos_];
    switch (c) {
      case '{': return parse_object(out, depth, parent);
      case '[': return parse_array(out, depth, parent);
      case '"': {
        std::string str;
        if (!parse_string(str)) return false;
        out = Value(std::move(str));
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = false;
        return true;
      case 'n':
        if (!literal("null")) return false;
        out = nullptr;
        return true;
      default:
        // Numbers start with '-' or a digit; any other byte, such as '+' or '.', cannot start a
        // value.
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
        return fail_here("expected value");
    }
  }

  bool enter(std::size_t depth) {
    // A container at depth d needs max_depth above d, so with max_depth 1 "[[]]" fails at the
    // inner bracket.
    if (depth + 1 > opt_.max_depth) return fail_here("recursion limit exceeded");
    return true;
  }

  bool parse_array(Value& out, std::size_t depth, const std::string& parent) {
    if (!enter(depth)) return false;
    ++pos_;
    out = Value::array();
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      Value element;
      // Array elements at the top level stand for record fields when a body is read positionally;
      // they are never objects whose duplicates matter, so they are not recorded.
      if (!parse_value(element, depth + 1, depth == 0 ? std::string("\x01") : parent)) return false;
      out.get_ref<Value::array_t&>().push_back(std::move(element));
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing a list", s_.size());
      if (s_[pos_] == ',') {
        ++pos_;
        skip_ws();
        // A comma followed by the closing bracket, as in [1,], is refused.
        if (pos_ < s_.size() && s_[pos_] == ']') return fail_here("trailing comma");
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return fail_here("expected `,` or `]`");
    }
  }

  bool parse_object(Value& out, std::size_t depth, const std::string& parent) {
    if (!enter(depth)) return false;
    ++pos_;
    out = Value::object();
    auto& obj = out.get_ref<Value::object_t&>();
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object", s_.size());
      if (s_[pos_] != '"') return fail_here("key must be a string");
      std::size_t key_start = pos_;
      std::string key;
      if (!parse_string(key)) return false;
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object", s_.size());
      if (s_[pos_] != ':') return fail_here("expected `:`");
      ++pos_;
      skip_ws();
      // The key is looked up before its value is parsed, so a repeat is known in advance and, when
      // allowed, overwrites the earlier value in place.
      auto it = obj.find(key);
      if (it != obj.end()) {
        if (opt_.duplicates == Duplicates::Refuse) {
          // The error points at the opening quote of the repeated key.
          return fail("duplicate field `" + key + "`", key_start + 1);
        }
        // Only keys of the top-level object (parent "") and of objects that are direct values of
        // its members (parent is that member's key) are recorded. Objects deeper down or inside a
        // top-level array are not.
        if (depth <= 1 && parent != "\x01") {
          Duplicate d;
          d.parent = depth == 0 ? std::string() : parent;
          d.key = key;
          // The recorded position is that of the byte just before the value, after the colon and
          // any whitespace.
          position_of(s_, pos_, d.line, d.column);
          doc_->duplicates.push_back(std::move(d));
        }
      }
      Value member;
      if (!parse_value(member, depth + 1, depth == 0 ? key : parent)) return false;
      // The last value of a repeated key wins.
      if (it != obj.end()) it->second = std::move(member);
      else obj.emplace(std::move(key), std::move(member));
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object", s_.size());
      if (s_[pos_] == ',') {
        ++pos_;
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == '}') return fail_here("trailing comma");
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return fail_here("expected `,` or `}`");
    }
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads exactly four hex digits, most significant first: "00e9" gives 0xE9.
  bool read_hex4(unsigned& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) return fail("EOF while parsing a string", s_.size());
      int h = hex(s_[pos_]);
      if (h < 0) return fail_here("invalid escape");
      v = (v << 4) | static_cast<unsigned>(h);
      ++pos_;
    }
    return true;
  }

  bool parse_string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      // Copy the plain run in one step.
      std::size_t run = pos_;
      while (run < s_.size()) {
        auto b = static_cast<unsigned char>(s_[run]);
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++run;
      }
      out.append(s_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= s_.size()) return fail("EOF while parsing a string", s_.size());
      auto b = static_cast<unsigned char>(s_[pos_]);
      if (b == '"') {
        ++pos_;
        return true;
      }
      if (b < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (b >= 0x80) {
        std::size_t start = pos_;
        char32_t c = utf8::next_or_replacement(s_, pos_);
        // An encoded U+FFFD takes three bytes, so a replacement reported for any other byte count
        // is taken as malformed UTF-8 and refused at its first byte.
        if (c == 0xFFFD && pos_ - start != 3) return fail("invalid unicode code point", start + 1);
        // The original bytes are kept rather than re-encoded.
        out.append(s_.data() + start, pos_ - start);
        continue;
      }
      // Escape.
      ++pos_;
      if (pos_ >= s_.size()) return fail("EOF while parsing a string", s_.size());
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned v;
          if (!read_hex4(v)) return false;
          char32_t c = v;
          if (v >= 0xD800 && v <= 0xDBFF) {
            if (s_.substr(pos_, 2) != "\\u") return fail_here("lone leading surrogate in hex escape");
            pos_ += 2;
            unsigned lo;
            if (!read_hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
            c = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
          } else if (v >= 0xDC00 && v <= 0xDFFF) {
            return fail_here("lone trailing surrogate in hex escape");
          }
          utf8::append(out, c);
          break;
        }
        default:
          // pos_ is already past the escape letter, so this points at that letter.
          return fail("invalid escape", pos_);
      }
    }
  }

  bool parse_number(Value& out) {
    std::size_t start = pos_;
    bool negative = false;
    if (s_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    if (pos_ >= s_.size()) return fail("EOF while parsing a value", s_.size());
    // A leading zero may not be followed by a digit, so "01" fails while "0.5" passes.
    if (s_[pos_] == '0') {
      ++pos_;
      if (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') return fail_here("invalid number");
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    } else {
      return fail_here("invalid number");
    }
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') {
        return pos_ >= s_.size() ? fail("EOF while parsing a value", s_.size()) : fail_here("invalid number");
      }
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') {
        return pos_ >= s_.size() ? fail("EOF while parsing a value", s_.size()) : fail_here("invalid number");
      }
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    // Negative integers go to int64 and others to uint64. A failed conversion, as for
    // -9223372036854775809 or 18446744073709551616, falls through to the floating-point path.
    if (!is_float) {
      if (negative) {
        std::int64_t v;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          out = v;
          return true;
        }
      }
      // Integers beyond 64 bits become floating-point numbers.
    }
    // strtod needs a terminated string and s_ is a view, so the digits are copied first.
    std::string copy(first, last);
    double d = std::strtod(copy.c_str(), nullptr);
    // Values like 1e400 overflow to infinity and are refused at the number's first byte.
    if (!std::isfinite(d)) return fail("number out of range", start + 1);
    out = d;
    return true;
  }
};

}  // namespace

std::expected<Document, ReadError> read_document(std::string_view text, const ReadOptions& options) {
  return Parser(text, options).run();
}

bool strict_equal(const Value& a, const Value& b) {
  using T = Value::value_t;
  auto is_int = [](const Value& v) { return v.is_number_integer(); };  // signed or unsigned
  // Integers never equal floats here, so 1 and 1.0 differ, while signed and unsigned integers
  // compare by value.
  if (a.is_number() || b.is_number()) {
    if (!a.is_number() || !b.is_number()) return false;
    if (is_int(a) != is_int(b)) return false;
    if (!is_int(a)) return a.get<double>() == b.get<double>();
    bool au = a.type() == T::number_unsigned, bu = b.type() == T::number_unsigned;
    if (au && bu) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (!au && !bu) return a.get<std::int64_t>() == b.get<std::int64_t>();
    // With mixed signedness, int64 5 equals uint64 5, but a negative signed value never equals an
    // unsigned one.
    std::int64_t s = au ? b.get<std::int64_t>() : a.get<std::int64_t>();
    std::uint64_t u = au ? a.get<std::uint64_t>() : b.get<std::uint64_t>();
    return s >= 0 && static_cast<std::uint64_t>(s) == u;
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::object: {
      const auto& ao = a.get_ref<const Value::object_t&>();
      const auto& bo = b.get_ref<const Value::object_t&>();
      if (ao.size() != bo.size()) return false;
      auto ia = ao.begin();
      auto ib = bo.begin();
      // Both objects are walked in their iteration order; keys must match pair by pair and values
      // recursively.
      for (; ia != ao.end(); ++ia, ++ib) {
        if (ia->first != ib->first || !strict_equal(ia->second, ib->second)) return false;
      }
      return true;
    }
    case T::array: {
      const auto& aa = a.get_ref<const Value::array_t&>();
      const auto& ba = b.get_ref<const Value::array_t&>();
      if (aa.size() != ba.size()) return false;
      for (std::size_t i = 0; i < aa.size(); ++i) {
        if (!strict_equal(aa[i], ba[i])) return false;
      }
      return true;
    }
    default:
      // Strings, booleans and null fall back to the value type's own equality.
      return a == b;
  }
}

// Writes no whitespace; integers go through to_string and floats through dump.
void append_compact(std::string& out, const Value& v) {
  using T = Value::value_t;
  switch (v.type()) {
    case T::null: out += "null"; return;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case T::string: append_string(out, v.get_ref<const std::string&>()); return;
    case T::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case T::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case T::number_float: out += v.dump(); return;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_ref<const Value::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_compact(out, e);
      }
      out.push_back(']');
      return;
    }
    case T::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, k);
        out.push_back(':');
        append_compact(out, e);
      }
      out.push_back('}');
      return;
    }
    default: out += "null"; return;  // binary and discarded values never occur here
  }
}

std::string write_compact(const Value& value) {
  std::string out;
  out.reserve(128);
  append_compact(out, value);
  return out;
}

// Gives the type text used in "invalid type" messages, such as integer `5`, a quoted string,
// sequence for arrays and map for objects.
std::string describe(const Value& v) {
  using T = Value::value_t;
  switch (v.type()) {
    case T::null: return "null";
    case T::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case T::string: {
      std::string out = "string ";
      append_string(out, v.get_ref<const std::string&>());
      return out;
    }
    case T::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case T::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case T::number_float: return "floating point `" + v.dump() + "`";
    case T::array: return "sequence";
    case T::object: return "map";
    default: return "value";
  }
}

}  // namespace vyr::core::json
