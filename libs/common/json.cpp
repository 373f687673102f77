/*
 * Reads JSON into nlohmann values through SAX handlers and places failures in the text.
 * `read_impl` first screens for a byte-order mark and NUL bytes, then parses once over raw
 * pointers with a `DomBuilder` that has no cursor. Only when that pass fails or notes a duplicate
 * does it parse again through `CountingIterator`, which writes each consumed position into a
 * shared cursor that the builder reads. `describe` maps nlohmann's exception text and the
 * builder's last event end to a message and offset, and `at` turns an offset into line and column.
 * `Locator` replays the events of a text to find where the value at a path starts or ends.
 */
#include "libs/common/json.hpp"

#include <algorithm>
#include <iterator>
#include <new>
#include <unordered_set>

namespace vyr::json {
namespace {

// Input iterator over the text that publishes how many bytes the lexer has consumed, so that SAX
// callbacks (which nlohmann gives no position) can place their failures.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Byte the lexer reads next.
  const char* p = nullptr;
  // Shared pointer that every increment updates, so whoever holds it sees how far the lexer has
  // read.
  const char** cursor = nullptr;

  reference operator*() const { return *p; }
  // After each step the cursor holds the address one past the last byte read.
  CountingIterator& operator++() {
    ++p;
    *cursor = p;
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  // Only positions are compared, so the first and last iterators over one text pair up.
  bool operator==(const CountingIterator& o) const { return p == o.p; }
  bool operator!=(const CountingIterator& o) const { return p != o.p; }
};

// Clamps the offset to the text, counts line feeds before it for the 1-based line, and counts
// bytes since the last line feed for the column; for "a\nbc" and offset 3 the line is 2 and the
// column 1.
Error at(std::string_view text, std::size_t offset, std::string message) {
  offset = std::min(offset, text.size());
  Error e;
  e.message = std::move(message);
  e.offset = offset;
  auto head = text.substr(0, offset);
  e.line = 1 + static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
  auto nl = head.rfind('\n');
  std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  e.column = offset - line_start;
  return e;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Last non-white-space byte before `offset` (0 when none).
char previous_token_byte(std::string_view text, std::size_t offset) {
  // Walks backwards over JSON white space; offset 0 or only white space gives 0.
  while (offset > 0) {
    char c = text[--offset];
    if (!is_ws(c)) return c;
  }
  return 0;
}

// Turns nlohmann's parse error into the reader's wording and position. `position` is nlohmann's count
// of bytes read (the last byte of the offending token); `token_start` is where the token that did not
// fit began (used for "unexpected token" failures, which are placed at that token).
Error describe(std::string_view what, std::string_view text, std::size_t position, std::size_t token_start) {
  auto has = [&](std::string_view s) { return what.find(s) != std::string_view::npos; };
  position = std::min(position, text.size());
  // Messages that carry "; last read: " are lexer failures, mostly placed at `position`; the
  // others are parser failures, placed just after `token_start`.
  bool lexer_failure = what.find("; last read: ") != std::string_view::npos;
  if (has("; expected end of input")) return at(text, token_start + 1, "trailing characters");
  if (has("unexpected end of input")) {
    std::string msg = "EOF while parsing a value";
    if (has("while parsing value")) {
      // At the end of a text such as "[" the missing value is reported as a list.
      if (previous_token_byte(text, text.size()) == '[') msg = "EOF while parsing a list";
    } else if (has("while parsing object")) {
      msg = "EOF while parsing an object";
    } else if (has("while parsing array")) {
      msg = "EOF while parsing a list";
    }
    // Every end-of-input failure is placed at the end of the text.
    return at(text, text.size(), std::move(msg));
  }
  if (lexer_failure) {
    std::string msg = "syntax error";
    if (has("missing closing quote")) msg = "EOF while parsing a string";
    else if (has("control character")) msg = "control character (\\u0000-\\u001F) found while parsing a string";
    else if (has("ill-formed UTF-8")) msg = "invalid unicode code point";
    else if (has("surrogate")) msg = "lone leading surrogate in hex escape";
    else if (has("must be followed by 4 hex digits") || has("forbidden character after backslash")) msg = "invalid escape";
    else if (has("invalid number")) msg = "invalid number";
    else if (has("invalid literal")) {
      char first = token_start < text.size() ? text[token_start] : 0;
      // An invalid literal starting with t, f or n is taken as a misspelt true, false or null and
      // keeps the lexer position; any other invalid literal is placed one past the token start.
      if (first == 't' || first == 'f' || first == 'n') msg = "expected ident";
      else if (has("while parsing object key")) msg = "key must be a string";
      else msg = "expected value";
      if (msg != "expected ident") return at(text, token_start + 1, std::move(msg));
    } else if (has("invalid BOM")) msg = "expected value";
    return at(text, position, std::move(msg));
  }
  char token = token_start < text.size() ? text[token_start] : 0;
  bool closer = token == ']' || token == '}';
  // A closing bracket right after a comma is a trailing comma, as in "[1,]", where the token is
  // "]" and the byte before it is ",".
  bool after_comma = closer && previous_token_byte(text, token_start) == ',';
  std::string msg = "syntax error";
  if (has("while parsing object separator")) msg = "expected `:`";
  else if (has("while parsing object key")) msg = after_comma ? "trailing comma" : "key must be a string";
  else if (has("while parsing object")) msg = "expected `,` or `}`";
  else if (has("while parsing array")) msg = "expected `,` or `]`";
  else if (has("while parsing value")) msg = after_comma ? "trailing comma" : "expected value";
  // One past the token start makes the column the 1-based column of the offending byte: "[1,]"
  // gives offset 4 and column 4 for the "]".
  return at(text, token_start + 1, std::move(msg));
}

// SAX handler that builds a value of type `J`. `levels_` holds the open containers, and `put`
// stores each new value at the root, at the end of the current array, or in the slot the last key
// chose. With a cursor it also keeps `last_end_`, the offset just after the last complete event,
// from which `token_start` finds the token that failed.
template <class J>
class DomBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;
  using object_t = typename J::object_t;
  using array_t = typename J::array_t;

  DomBuilder(std::string_view text, const char** cursor, const ReadOptions& options)
      : text_(text), cursor_(cursor), options_(options) {}

  bool null() { return mark(put(J(nullptr))); }
  bool boolean(bool v) { return mark(put(J(v))); }
  bool number_integer(number_integer_t v) { return mark(put(J(v)), true); }
  bool number_unsigned(number_unsigned_t v) { return mark(put(J(v)), true); }
  bool number_float(number_float_t v, const string_t&) { return mark(put(J(v)), true); }
  bool string(string_t& v) { return mark(put(J(std::move(v)))); }
  bool binary(binary_t&) { return fail("expected value"); }

  bool start_object(std::size_t) {
    // Depth is the number of open containers, so a `max_depth` of 128 lets 128 levels open and
    // fails at the 129th opening bracket.
    if (levels_.size() >= options_.max_depth) return fail("recursion limit exceeded");
    J* v = put(J(nlohmann::detail::value_t::object));
    if (!v) return false;
    levels_.push_back(Level{v, nullptr, {}});
    last_end_ = consumed();
    return true;
  }
  bool end_object() {
    levels_.pop_back();
    last_end_ = consumed();
    return true;
  }
  bool start_array(std::size_t) {
    if (levels_.size() >= options_.max_depth) return fail("recursion limit exceeded");
    J* v = put(J(nlohmann::detail::value_t::array));
    if (!v) return false;
    levels_.push_back(Level{v, nullptr, {}});
    last_end_ = consumed();
    return true;
  }
  bool end_array() {
    levels_.pop_back();
    last_end_ = consumed();
    return true;
  }

  bool key(string_t& name) {
    Level& level = levels_.back();
    object_t& obj = *level.value->template get_ptr<object_t*>();
    J* slot = nullptr;
    bool repeated = false;
    if constexpr (std::is_same_v<J, Ordered>) {
      // ordered_map looks members up linearly; a side set of names keeps large objects linear overall.
      if (level.names.empty() && obj.size() >= 16)
        for (auto& member : obj) level.names.insert(member.first);
      // An empty set means a small object that is scanned directly; with a set, only names in it
      // are searched for.
      bool maybe_present = level.names.empty() || level.names.contains(name);
      if (maybe_present) {
        for (auto& member : obj) {
          if (member.first == name) {
            slot = &member.second;
            break;
          }
        }
      }
      repeated = slot != nullptr;
      if (!slot) {
        if (!level.names.empty()) level.names.insert(name);
        // Appends through the underlying vector, which skips `ordered_map`'s own search for an
        // existing key.
        obj.Container::emplace_back(std::move(name), J());
        slot = &obj.back().second;
      }
    } else {
      // An existing member stays in place and is reported; `put` later overwrites its value, so
      // the last duplicate wins.
      auto [it, inserted] = obj.try_emplace(std::move(name));
      repeated = !inserted;
      slot = &it->second;
    }
    if (repeated) {
      const std::string& key_name = repeated_key_name(obj, slot);
      std::string msg = "duplicate field `" + key_name + "`";
      if (options_.refuse_duplicates) return fail(std::move(msg));
      // The fast pass cannot place a duplicate, so it only sets the flag that asks for the
      // positioned pass, which records it.
      if (options_.duplicates && !cursor_) {
        saw_duplicate_ = true;
      } else if (options_.duplicates) {
        // The entry names the object by the address of its member table and places the failure
        // just after the key.
        options_.duplicates->push_back(
            Duplicate{static_cast<const void*>(&obj), key_name, at(text_, consumed(), std::move(msg))});
      }
    }
    level.slot = slot;
    last_end_ = consumed();
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // Without a cursor the error is only a placeholder that asks for the positioned pass.
    if (!cursor_) {
      if (!error_) error_ = Error{"syntax error", 0, 0, 0};
      return false;
    }
    // Only the first failure is kept, so one already set by `fail` (depth, duplicate, binary) is
    // not replaced.
    if (!error_) error_ = describe(ex.what(), text_, position, token_start(position));
    return false;
  }

  // Start of the token that follows the last SAX event: skip white space and at most one separator
  // that the parser has already taken (one that ends before the failing token's last byte).
  std::size_t token_start(std::size_t position) const {
    // For "[1 2]" the last event ends after the 1 at offset 2, and skipping the space gives 3, the
    // "2" that failed.
    std::size_t i = last_end_;
    auto skip_ws = [&] {
      while (i < text_.size() && is_ws(text_[i])) ++i;
    };
    skip_ws();
    // The separator is skipped only when it lies before the failing token's last byte, so a
    // failing token that is itself a comma or colon stays at its own offset.
    if (i < text_.size() && (text_[i] == ',' || text_[i] == ':') && i + 1 < position) {
      ++i;
      skip_ws();
    }
    return std::min(i, text_.size());
  }

  J take() { return std::move(root_); }
  std::optional<Error>& error() { return error_; }
  // Without a cursor (the fast pass) positions are unknown; a failure or a noted duplicate then asks
  // for a second pass with positions.
  std::size_t consumed() const { return cursor_ ? static_cast<std::size_t>(*cursor_ - text_.data()) : 0; }
  bool needs_positions() const { return !cursor_ && (error_ || saw_duplicate_); }

 private:
  struct Level {
    J* value;
    J* slot;  // the member awaiting its value (objects only)
    std::unordered_set<std::string> names;
  };

  // Notes where the value just read ends. The lexer reads one byte past a number unless input ended.
  bool mark(J* stored, bool number = false) {
    if (!stored) return false;
    // The fast pass keeps no positions.
    if (!cursor_) return true;
    std::size_t end = consumed();
    if (number && end > 0) {
      char c = text_[end - 1];
      if (!(c >= '0' && c <= '9')) --end;
    }
    last_end_ = end;
    return true;
  }

  // Finds the name by the address of its value, because the key string was moved into the object.
  static const std::string& repeated_key_name(const object_t& obj, const J* slot) {
    for (auto& member : obj)
      if (&member.second == slot) return member.first;
    static const std::string none;
    return none;
  }

  // Returns where the value now lives, so that a container can be kept as the new top level and a
  // scalar can be marked.
  J* put(J&& v) {
    if (levels_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Level& level = levels_.back();
    if (level.value->is_array()) {
      auto& arr = *level.value->template get_ptr<array_t*>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    *level.slot = std::move(v);
    return level.slot;
  }

  bool fail(std::string message) {
    // Only the first failure is kept, placed at the bytes consumed so far (0 in the fast pass).
    if (!error_) error_ = at(text_, consumed(), std::move(message));
    return false;
  }

  std::string_view text_;
  const char** cursor_;
  const ReadOptions& options_;
  J root_;
  std::vector<Level> levels_;
  std::optional<Error> error_;
  std::size_t last_end_ = 0;
  bool saw_duplicate_ = false;
};

template <class J>
std::expected<J, Error> read_impl(std::string_view text, const ReadOptions& options) {
  try {
    // A byte-order mark is not JSON white space; nlohmann would skip it silently.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
      return std::unexpected(at(text, 1, "expected value"));
    }
    // The parser treats a NUL byte as the end of its input; JSON allows none anywhere (not even
    // inside strings), so what follows one must never be silently ignored.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
      // The text before the first NUL is read alone: if it reads, the NUL is reported as trailing
      // characters at its own offset, otherwise the head's failure is returned.
      auto head = read_impl<J>(text.substr(0, nul), options);
      if (head) return std::unexpected(at(text, nul, "trailing characters"));
      return head;
    }
    {
      // Fast pass over plain pointers; most texts read without a failure or a duplicate to place.
      DomBuilder<J> fast(text, nullptr, options);
      // The two flags ask for the whole input to be consumed and leave comments refused.
      bool ok = J::sax_parse(text.data(), text.data() + text.size(), &fast, nlohmann::detail::input_format_t::json,
                             true, false);
      if (ok && !fast.needs_positions()) return fast.take();
      // A failed parse with no recorded error gets a syntax error with no position.
      if (!fast.needs_positions()) return std::unexpected(Error{"syntax error", 0, 0, 0});
    }
    const char* cursor = text.data();
    DomBuilder<J> builder(text, &cursor, options);
    CountingIterator first{text.data(), &cursor};
    CountingIterator last{text.data() + text.size(), &cursor};
    bool ok = J::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, true, false);
    if (!ok || builder.error()) {
      if (builder.error()) return std::unexpected(*builder.error());
      // Falls back to the bytes consumed when the parse stopped.
      return std::unexpected(at(text, builder.consumed(), "syntax error"));
    }
    return builder.take();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error{"out of memory", 0, 0, 0});
  } catch (const std::exception&) {
    return std::unexpected(Error{"syntax error", 0, 0, 0});
  }
}

// Finds where the value at a path ends, by replaying the SAX events.
class Locator {
 public:
  using J = Value;
  // Keeps a frame for each open container with its next array index or last key, and whether it
  // lies on the path. `found` takes the offset where the value at the path starts (with
  // `at_start`, containers only) or ends. When a duplicate member repeats the path, the later
  // match overwrites `found`, so the last one counts.
  Locator(std::string_view text, const char** cursor, const Path& path, bool at_start)
      : text_(text), cursor_(cursor), path_(path), at_start_(at_start) {}

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(J::number_integer_t) { return number(); }
  bool number_unsigned(J::number_unsigned_t) { return number(); }
  bool number_float(J::number_float_t, const J::string_t&) { return number(); }
  bool string(J::string_t&) { return scalar(); }
  bool binary(J::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(J::string_t& name) {
    stack_.back().key = std::move(name);
    return true;
  }
  // Stops at the first failure, keeping whatever `found` already holds.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::optional<std::size_t> found;

 private:
  struct Frame {
    bool array;
    std::size_t next_index = 0;
    std::string key;
    bool on_path;  // this container is the value at path[0 .. depth)
  };

  std::size_t consumed() const { return static_cast<std::size_t>(*cursor_ - text_.data()); }

  // Is the value now starting on the path (all enclosing containers on it, and its own key or index
  // the next path item)?
  bool value_on_path_prefix() {
    if (stack_.empty()) return true;
    Frame& top = stack_.back();
    // Nothing matches deeper than the path or under a container that is off it.
    if (!top.on_path || stack_.size() > path_.size()) return false;
    const PathItem& want = path_[stack_.size() - 1];
    if (top.array) {
      auto* idx = std::get_if<std::size_t>(&want);
      return idx && *idx == top.next_index;
    }
    auto* name = std::get_if<std::string>(&want);
    return name && *name == top.key;
  }
  void advance() {
    // Each value inside an array, scalar or container, moves the index on once the value is
    // complete.
    if (!stack_.empty() && stack_.back().array) ++stack_.back().next_index;
  }
  bool scalar() {
    if (stack_.size() == path_.size() && value_on_path_prefix()) found = consumed();
    advance();
    return true;
  }
  bool number() {
    if (stack_.size() == path_.size() && value_on_path_prefix()) {
      std::size_t end = consumed();
      // The lexer reads one byte past a number unless the input ended.
      if (end > 0 && end <= text_.size()) {
        char c = text_[end - 1];
        if (!(c >= '0' && c <= '9')) --end;
      }
      found = end;
    }
    advance();
    return true;
  }
  bool open(bool array) {
    bool on = value_on_path_prefix();
    // The offset is just after the opening bracket, so its column is the bracket's own 1-based
    // column.
    if (on && at_start_ && stack_.size() == path_.size()) found = consumed();
    stack_.push_back(Frame{array, 0, {}, on});
    return true;
  }
  bool close() {
    // The frame being closed is one level below the path's depth, so its container is the value at
    // the path.
    bool hit = !at_start_ && stack_.back().on_path && stack_.size() - 1 == path_.size();
    stack_.pop_back();
    if (hit) found = consumed();
    advance();
    return true;
  }

  std::string_view text_;
  const char** cursor_;
  const Path& path_;
  bool at_start_;
  std::vector<Frame> stack_;
};

}  // namespace

std::string Error::display() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<Value, Error> read(std::string_view text, const ReadOptions& options) {
  return read_impl<Value>(text, options);
}

std::expected<Ordered, Error> read_ordered(std::string_view text, const ReadOptions& options) {
  return read_impl<Ordered>(text, options);
}

std::string write(const Value& value) {
  // An indent of -1 gives compact output; with ensure_ascii off, non-ASCII text is written as it
  // is.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string write(const Ordered& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // Bytes at 0x80 and above, and every other byte from 0x20 up, stay in the current run.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // `run` marks where the unescaped stretch began; it is flushed before each escape and once
    // more at the end.
    out.append(s.data() + run, i - run);  // the plain run before this character, in one piece
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// `get_ptr` gives null when the value is not an object.
const void* object_id(const Value& value) { return value.get_ptr<const Value::object_t*>(); }
const void* object_id(const Ordered& value) { return value.get_ptr<const Ordered::object_t*>(); }

std::optional<Error> locate(std::string_view text, const Path& path, std::string message, bool at_start) {
  try {
    const char* cursor = text.data();
    Locator locator(text, &cursor, path, at_start);
    CountingIterator first{text.data(), &cursor};
    CountingIterator last{text.data() + text.size(), &cursor};
    // Strict checking is off, so bytes after the first value do not stop the search.
    Value::sax_parse(first, last, &locator, nlohmann::detail::input_format_t::json, false, false);
    if (!locator.found) return std::nullopt;
    return at(text, *locator.found, std::move(message));
  } catch (...) {
    // Any exception gives no position.
    return std::nullopt;
  }
}

}  // namespace vyr::json
