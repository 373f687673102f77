// Typed reading of records and values out of a JSON document.
//
// A `Node` is one value of a document together with its path from the root. It reads itself as a
// typed value (`as<T>()`), as a list (`list()`), or as a record (`record(...)`): an object whose listed
// members are read by name, or, where the caller allows it, an array holding the members positionally
// in declared order. Members the record does not list are skipped. A listed member that occurs twice in
// the text is a "duplicate field" failure (this needs the document read with `read_document`, which
// notes repeated members instead of refusing them all). A required member that is missing is a
// "missing field" failure; null reads as absent for optional members.
//
// Every failure is a `RecordError` carrying its kind, the member name, what was expected and what was
// found, and the path of the value concerned, so that callers can render their own texts. `message()`
// renders the usual wording of strict JSON readers:
//   invalid type: string "50", expected u32        invalid value: integer `-1`, expected u32
//   missing field `id`                              duplicate field `id`
//   invalid length 1, expected struct Point with 2 elements
//   unknown variant `x`, expected `a` or `b`
// and `display(text)` appends " at line L column C", placed where a streaming reader would stop.
//
// Kinds and what they accept (T in `as<T>()`):
//   std::string   a string ("a string")
//   bool          true or false ("a boolean")
//   std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t, std::int64_t
//                 a number written without fraction or exponent, in range ("u8", ..., "i64"); a number
//                 with a fraction or exponent is refused even when integral (1.0, 1e2)
//   double        any number ("f64")
//   std::vector<std::string>  an array of strings ("a sequence")
//
// One value on its own (a command argument taken from a payload object):
//   auto limit = json::Node<json::Value>(payload["limit"]).as<std::uint32_t>();
//   if (!limit) reject(limit.error().message());   // "invalid type: string \"50\", expected u32"
// A record out of a text, with its failure placed in the text:
//   auto doc = json::read_document(body);           // syntax failures: doc.error().display()
//   auto rec = doc->node().record("struct RpcError", {"code", "message", "data"});
//   auto code = rec ? rec->required<std::int64_t>("code") : std::unexpected(rec.error());
//   if (!code) return code.error().display(body);   // "missing field `code` at line 1 column 17"
// Range-for over a list needs the list kept in a variable first (`auto items = node.list();`).
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "libs/common/json.hpp"

namespace vyr::json {

enum class RecordErrorKind {
  invalid_type,     // the JSON kind does not fit ("invalid type: map, expected a string")
  invalid_value,    // right kind, unacceptable value (an integer out of range)
  invalid_length,   // an array record with too few elements
  trailing,         // an array record with more elements than members ("trailing characters")
  missing_field,    // a required member is absent (or null)
  duplicate_field,  // a listed member occurs twice
  unknown_variant,  // a string outside an enumeration's names
};

struct RecordError {
  RecordErrorKind kind = RecordErrorKind::invalid_type;
  std::string key;         // member concerned; empty for the record itself or a list element
  std::string expected;    // "u32", "a string", "struct Foo", "struct Foo with 2 elements", variant list
  std::string unexpected;  // what was found: "string \"50\"", "integer `-1`", "null", "map", ...
  std::size_t length = 0;  // invalid_length: the number of elements found
  // unknown_variant: the length in bytes of a text that `unexpected` shows cut (0: shown whole).
  std::size_t unexpected_bytes = 0;
  Path path;               // the value concerned (for missing and duplicate fields: the record)
  std::optional<Error> position;  // known directly for duplicate fields

  // Notes the text found where a variant was expected, cut as echo_head cuts it.
  void set_unexpected_text(std::string_view text);

  std::string message() const;
  // message() plus " at line L column C" placed in `text` (the text the document was read from).
  std::string display(std::string_view text) const;
};

// How much of a text from the input a failure text echoes: a failure must stay short whatever the
// input held. A text of up to kEchoChars characters is shown whole; a longer one by its first
// kEchoChars characters and "…", followed by its length (echo_size).
inline constexpr std::size_t kEchoChars = 40;
std::string echo_head(std::string_view text);
// " (N bytes)" after a text that echo_head cuts; "" after one it shows whole.
std::string echo_size(std::string_view text);
// A text from the input as a refusal names it outside quotes: cut as echo_head and echo_size cut
// it, each control character written as the quoted form writes it (\r, \n, \t, \0, \u{1b}), so a
// refusal never carries a line break or a NUL and still shows where they were.
std::string echo_visible(std::string_view text);

// Description of a JSON value in failure texts ("string \"x\"", "integer `5`", "floating point `1.0`",
// "boolean `true`", "null", "map", "sequence"); a long string as `string "abc…" (5000 bytes)`.
std::string describe_value(const Value& value);
std::string describe_value(const Ordered& value);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`" ("there are no variants" for none).
std::string one_of(std::initializer_list<std::string_view> names);

template <class J>
class Record;

template <class J>
class Node {
 public:
  Node(const J& value, Path path = {}, const std::vector<Duplicate>* duplicates = nullptr)
      : value_(&value), path_(std::move(path)), duplicates_(duplicates) {}

  const J& value() const { return *value_; }
  const Path& path() const { return path_; }
  bool is_null() const { return value_->is_null(); }

  template <class T>
  std::expected<T, RecordError> as() const;

  // Each element, in order (expected "a sequence").
  std::expected<std::vector<Node>, RecordError> list() const;

  // The value as the record `expecting` ("struct Foo") whose members are `fields` in declared order.
  std::expected<Record<J>, RecordError> record(std::string expecting, std::vector<std::string> fields,
                                               bool accept_array = false) const;

  // A string that must be one of `names` (an enumeration): its index in `names`.
  std::expected<std::size_t, RecordError> variant(std::string expecting,
                                                  std::initializer_list<std::string_view> names) const;

  Node child(const J& value, PathItem item) const {
    Path p = path_;
    p.push_back(std::move(item));
    return Node(value, std::move(p), duplicates_);
  }
  RecordError error(RecordErrorKind kind, std::string expected) const;

 private:
  const J* value_;
  Path path_;
  const std::vector<Duplicate>* duplicates_;
};

template <class J>
class Record {
 public:
  // The member `key` (one of the listed fields): nullopt when absent or null.
  std::optional<Node<J>> get(std::string_view key) const;
  // The member `key`, which must be present ("missing field `key`"); it may be null, which the typed
  // readers then refuse ("invalid type: null, expected ...").
  std::expected<Node<J>, RecordError> need(std::string_view key) const;
  // The member `key` as written (null included); nullopt only when absent.
  std::optional<Node<J>> present(std::string_view key) const;

  template <class T>
  std::expected<T, RecordError> required(std::string_view key) const {
    auto node = need(key);
    if (!node) return std::unexpected(std::move(node.error()));
    return node->template as<T>();
  }
  template <class T>
  std::expected<std::optional<T>, RecordError> optional(std::string_view key) const {
    auto node = get(key);
    if (!node) return std::optional<T>();
    auto v = node->template as<T>();
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }

  // The first listed field (in declared order) that is absent or null among `keys`, as a failure.
  std::expected<void, RecordError> require(std::initializer_list<std::string_view> keys) const;

  const Node<J>& node() const { return node_; }
  bool is_array_form() const { return node_.value().is_array(); }

 private:
  friend class Node<J>;
  Record(Node<J> node, std::string expecting, std::vector<std::string> fields)
      : node_(std::move(node)), expecting_(std::move(expecting)), fields_(std::move(fields)) {}
  const J* lookup(std::string_view key) const;

  Node<J> node_;
  std::string expecting_;
  std::vector<std::string> fields_;
};

// A document read for record reading: repeated members are kept (the last wins) and noted, so that
// records can refuse the ones they list. Keep the Document in place while its nodes are in use.
template <class J>
struct Document {
  J root;
  std::vector<Duplicate> duplicates;
  Node<J> node() const { return Node<J>(root, {}, &duplicates); }
};

std::expected<Document<Value>, Error> read_document(std::string_view text, std::size_t max_depth = 128);
std::expected<Document<Ordered>, Error> read_ordered_document(std::string_view text, std::size_t max_depth = 128);

// ---- implementation ----

namespace record_detail {

template <class T>
struct Kind;
template <>
struct Kind<std::string> {
  static constexpr const char* name = "a string";
};
template <>
struct Kind<bool> {
  static constexpr const char* name = "a boolean";
};
template <>
struct Kind<std::uint8_t> {
  static constexpr const char* name = "u8";
};
template <>
struct Kind<std::uint16_t> {
  static constexpr const char* name = "u16";
};
template <>
struct Kind<std::uint32_t> {
  static constexpr const char* name = "u32";
};
template <>
struct Kind<std::uint64_t> {
  static constexpr const char* name = "u64";
};
template <>
struct Kind<std::int64_t> {
  static constexpr const char* name = "i64";
};
template <>
struct Kind<double> {
  static constexpr const char* name = "f64";
};
template <>
struct Kind<std::vector<std::string>> {
  static constexpr const char* name = "a sequence";
};

}  // namespace record_detail

template <class J>
RecordError Node<J>::error(RecordErrorKind kind, std::string expected) const {
  RecordError e;
  e.kind = kind;
  e.expected = std::move(expected);
  e.unexpected = describe_value(*value_);
  e.path = path_;
  if (!path_.empty())
    if (auto* name = std::get_if<std::string>(&path_.back())) e.key = *name;
  return e;
}

template <class J>
template <class T>
std::expected<T, RecordError> Node<J>::as() const {
  using record_detail::Kind;
  const J& v = *value_;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return std::unexpected(error(RecordErrorKind::invalid_type, Kind<T>::name));
    return v.template get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return std::unexpected(error(RecordErrorKind::invalid_type, Kind<T>::name));
    return v.template get<bool>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!v.is_number()) return std::unexpected(error(RecordErrorKind::invalid_type, Kind<T>::name));
    return v.template get<double>();
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!v.is_array()) return std::unexpected(error(RecordErrorKind::invalid_type, Kind<T>::name));
    std::vector<std::string> out;
    out.reserve(v.size());
    std::size_t i = 0;
    for (const auto& item : v) {
      auto s = child(item, i++).template as<std::string>();
      if (!s) return std::unexpected(std::move(s.error()));
      out.push_back(std::move(*s));
    }
    return out;
  } else {
    static_assert(std::is_integral_v<T>, "unsupported kind");
    // Integers: written without fraction or exponent, and in range.
    if (v.is_number_unsigned()) {
      auto u = v.template get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(error(RecordErrorKind::invalid_value, Kind<T>::name));
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto s = v.template get<std::int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            s > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return std::unexpected(error(RecordErrorKind::invalid_value, Kind<T>::name));
      } else {
        if (s < 0 || static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return std::unexpected(error(RecordErrorKind::invalid_value, Kind<T>::name));
      }
      return static_cast<T>(s);
    }
    return std::unexpected(error(RecordErrorKind::invalid_type, Kind<T>::name));
  }
}

template <class J>
std::expected<std::vector<Node<J>>, RecordError> Node<J>::list() const {
  if (!value_->is_array()) return std::unexpected(error(RecordErrorKind::invalid_type, "a sequence"));
  std::vector<Node<J>> out;
  out.reserve(value_->size());
  std::size_t i = 0;
  for (const auto& item : *value_) out.push_back(child(item, i++));
  return out;
}

template <class J>
std::expected<std::size_t, RecordError> Node<J>::variant(std::string expecting,
                                                         std::initializer_list<std::string_view> names) const {
  if (!value_->is_string()) return std::unexpected(error(RecordErrorKind::invalid_type, std::move(expecting)));
  const auto& s = value_->template get_ref<const std::string&>();
  std::size_t i = 0;
  for (auto name : names) {
    if (name == s) return i;
    ++i;
  }
  RecordError e = error(RecordErrorKind::unknown_variant, one_of(names));
  e.set_unexpected_text(s);
  return std::unexpected(std::move(e));
}

template <class J>
std::expected<Record<J>, RecordError> Node<J>::record(std::string expecting, std::vector<std::string> fields,
                                                      bool accept_array) const {
  const J& v = *value_;
  if (v.is_object()) {
    if (duplicates_) {
      const void* id = object_id(v);
      for (const auto& d : *duplicates_) {
        if (d.object != id) continue;
        for (const auto& f : fields) {
          if (f == d.key) {
            RecordError e = error(RecordErrorKind::duplicate_field, expecting);
            e.key = d.key;
            e.position = d.where;
            return std::unexpected(std::move(e));
          }
        }
      }
    }
    return Record<J>(*this, std::move(expecting), std::move(fields));
  }
  if (accept_array && v.is_array()) {
    if (v.size() < fields.size()) {
      RecordError e = error(RecordErrorKind::invalid_length,
                            expecting + " with " + std::to_string(fields.size()) +
                                (fields.size() == 1 ? " element" : " elements"));
      e.key.clear();
      e.length = v.size();
      return std::unexpected(std::move(e));
    }
    if (v.size() > fields.size()) {
      RecordError e = error(RecordErrorKind::trailing, expecting);
      e.key.clear();
      e.length = v.size();
      return std::unexpected(std::move(e));
    }
    return Record<J>(*this, std::move(expecting), std::move(fields));
  }
  return std::unexpected(error(RecordErrorKind::invalid_type, std::move(expecting)));
}

template <class J>
const J* Record<J>::lookup(std::string_view key) const {
  const J& v = node_.value();
  if (v.is_array()) {
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (fields_[i] == key) return i < v.size() ? &v[i] : nullptr;
    return nullptr;
  }
  auto it = v.find(std::string(key));
  return it == v.end() ? nullptr : &*it;
}

template <class J>
std::optional<Node<J>> Record<J>::present(std::string_view key) const {
  const J* v = lookup(key);
  if (!v) return std::nullopt;
  if (node_.value().is_array()) {
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (fields_[i] == key) return node_.child(*v, i);
  }
  return node_.child(*v, std::string(key));
}

template <class J>
std::optional<Node<J>> Record<J>::get(std::string_view key) const {
  auto node = present(key);
  if (!node || node->is_null()) return std::nullopt;
  return node;
}

template <class J>
std::expected<Node<J>, RecordError> Record<J>::need(std::string_view key) const {
  auto node = present(key);
  if (node) return std::move(*node);
  RecordError e = node_.error(RecordErrorKind::missing_field, expecting_);
  e.key = std::string(key);
  return std::unexpected(std::move(e));
}

template <class J>
std::expected<void, RecordError> Record<J>::require(std::initializer_list<std::string_view> keys) const {
  for (const auto& f : fields_) {
    for (auto k : keys) {
      if (k != f) continue;
      const J* v = lookup(k);
      if (!v) {
        RecordError e = node_.error(RecordErrorKind::missing_field, expecting_);
        e.key = f;
        return std::unexpected(std::move(e));
      }
    }
  }
  return {};
}

}  // namespace vyr::json
