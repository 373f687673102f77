/*
 * Builds the failure texts of record reading and reads documents for it. `Node::error` describes
 * the found value through `describe_value`, which quotes a long string cut by `echo_head` and
 * followed by `echo_size`. `RecordError::message` renders each kind's wording, and `display`
 * places it in the text. `read_doc` reads a document with repeated members noted in
 * `Document::duplicates` instead of refused, so that `Node::record` can refuse only the repeats it
 * lists.
 */
#include "libs/common/json_record.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "libs/common/utf8.hpp"

namespace vyr::json {
namespace {

// Appends one character of a failure text, a control character as a backslash escape (\n, \r,
// \t, \0, the others as \u{1b}), so the text keeps to one line and still shows what it held.
void append_visible(std::string& out, char32_t cp) {
  switch (cp) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case 0: out += "\\0"; break;
    default:
      if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
        out += buf;
      } else {
        utf8::append(out, cp);
      }
  }
}

// A string quoted the way failure texts show it: backslash escapes for quotes, backslashes and
// control characters.
std::string quote(std::string_view s) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto c = utf8::next(s, pos);
    // A sequence that does not decode is shown as U+FFFD.
    char32_t cp = c.value_or(0xFFFD);
    if (cp == '"') out += "\\\"";
    else if (cp == '\\') out += "\\\\";
    else append_visible(out, cp);
  }
  out += '"';
  return out;
}

// Fixed notation never yields an exponent, and ".0" is added when there is no point, so 5.0 reads
// "5.0" rather than "5". The 512-byte buffer holds the fixed form of any finite double;
// `to_string` is only a fallback if `to_chars` fails.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s = ec == std::errc() ? std::string(buf, end) : std::to_string(d);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

template <class J>
std::string describe(const J& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::null: return "null";
    case nlohmann::detail::value_t::boolean: return v.template get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::detail::value_t::number_unsigned:
      return "integer `" + std::to_string(v.template get<std::uint64_t>()) + "`";
    case nlohmann::detail::value_t::number_integer:
      return "integer `" + std::to_string(v.template get<std::int64_t>()) + "`";
    case nlohmann::detail::value_t::number_float: return "floating point `" + float_text(v.template get<double>()) + "`";
    case nlohmann::detail::value_t::string: {
      const std::string& text = v.template get_ref<const std::string&>();
      // A string over kEchoChars characters shows its first 40 characters, "…" and " (N bytes)".
      return "string " + quote(echo_head(text)) + echo_size(text);
    }
    case nlohmann::detail::value_t::object: return "map";
    case nlohmann::detail::value_t::array: return "sequence";
    default: return "value";
  }
}

template <class J>
std::expected<Document<J>, Error> read_doc(std::string_view text, std::size_t max_depth) {
  Document<J> doc;
  // Duplicates are not refused here; each repeat is appended to `doc.duplicates` (the last value
  // wins), and records later refuse only the members they list.
  ReadOptions options{.refuse_duplicates = false, .max_depth = max_depth, .duplicates = &doc.duplicates};
  std::expected<J, Error> root;
  // `Value` goes through `read`, and every other J through `read_ordered`.
  if constexpr (std::is_same_v<J, Value>) {
    root = read(text, options);
  } else {
    root = read_ordered(text, options);
  }
  if (!root) return std::unexpected(std::move(root.error()));
  doc.root = std::move(*root);
  return doc;
}

}  // namespace

namespace {

// The byte length of the part of `text` that a failure text shows.
std::size_t echo_end(std::string_view text) {
  std::size_t pos = 0, chars = 0;
  // Counts code points, not bytes: a text of 41 characters ends `pos` after the 40th, below
  // `text.size()`, so callers see it as cut.
  while (pos < text.size() && chars < kEchoChars) {
    (void)utf8::next(text, pos);
    ++chars;
  }
  return pos;
}

}  // namespace

std::string echo_head(std::string_view text) {
  const std::size_t end = echo_end(text);
  // A text that fits is returned whole, without "…".
  if (end >= text.size()) return std::string(text);
  return std::string(text.substr(0, end)) + "…";
}

std::string echo_size(std::string_view text) {
  if (echo_end(text) >= text.size()) return "";
  return " (" + std::to_string(text.size()) + " bytes)";
}

std::string echo_visible(std::string_view text) {
  const std::string head = echo_head(text);
  std::string out;
  out.reserve(head.size());
  std::size_t pos = 0;
  while (pos < head.size()) append_visible(out, utf8::next(head, pos).value_or(0xFFFD));
  return out + echo_size(text);
}

void RecordError::set_unexpected_text(std::string_view text) {
  unexpected = echo_head(text);
  // Keeps the same rule as `echo_size`: 0 when the text is shown whole, otherwise its full byte
  // length.
  unexpected_bytes = echo_end(text) >= text.size() ? 0 : text.size();
}

std::string describe_value(const Value& value) { return describe(value); }
std::string describe_value(const Ordered& value) { return describe(value); }

std::string one_of(std::initializer_list<std::string_view> names) {
  // An empty list has its own wording, which `message()` recognises for unknown variants.
  if (names.size() == 0) return "there are no variants";
  std::string out;
  if (names.size() == 1) return "`" + std::string(*names.begin()) + "`";
  if (names.size() == 2) {
    auto it = names.begin();
    out = "`" + std::string(*it) + "` or `";
    ++it;
    return out + std::string(*it) + "`";
  }
  out = "one of ";
  bool first = true;
  for (auto n : names) {
    if (!first) out += ", ";
    first = false;
    out += "`" + std::string(n) + "`";
  }
  return out;
}

std::string RecordError::message() const {
  switch (kind) {
    case RecordErrorKind::invalid_type: return "invalid type: " + unexpected + ", expected " + expected;
    case RecordErrorKind::invalid_value: return "invalid value: " + unexpected + ", expected " + expected;
    case RecordErrorKind::invalid_length:
      return "invalid length " + std::to_string(length) + ", expected " + expected;
    case RecordErrorKind::trailing: return "trailing characters";
    case RecordErrorKind::missing_field: return "missing field `" + key + "`";
    case RecordErrorKind::duplicate_field: return "duplicate field `" + key + "`";
    case RecordErrorKind::unknown_variant: {
      std::string found = "unknown variant `" + unexpected + "`";
      // The byte count follows the name only when `set_unexpected_text` cut it.
      if (unexpected_bytes) found += " (" + std::to_string(unexpected_bytes) + " bytes)";
      // With no variants there is nothing to expect, so the word "expected" is left out: "unknown
      // variant `x`, there are no variants".
      if (expected == "there are no variants") return found + ", " + expected;
      return found + ", expected " + expected;
    }
  }
  return "invalid data";
}

std::string RecordError::display(std::string_view text) const {
  // Duplicate fields carry their exact place from reading, so only the message is replaced and
  // `locate` is not used.
  if (position) {
    Error e = *position;
    e.message = message();
    return e.display();
  }
  // `at_start` is true only for invalid-type failures that found a map or a sequence.
  bool at_start = kind == RecordErrorKind::invalid_type && (unexpected == "map" || unexpected == "sequence");
  auto placed = locate(text, path, message(), at_start);
  // When `locate` finds no place, the bare message is returned without " at line L column C".
  return placed ? placed->display() : message();
}

std::expected<Document<Value>, Error> read_document(std::string_view text, std::size_t max_depth) {
  return read_doc<Value>(text, max_depth);
}

std::expected<Document<Ordered>, Error> read_ordered_document(std::string_view text, std::size_t max_depth) {
  return read_doc<Ordered>(text, max_depth);
}

}  // namespace vyr::json
