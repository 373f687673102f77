// Strict JSON reading and compact writing over nlohmann::json.
//
// Reading: `read`/`read_ordered` parse exactly one JSON text (RFC 8259; only space, tab, line feed and
// carriage return around it; no byte-order mark, no comments) through nlohmann's SAX interface. They
// refuse duplicate object members unless the call site allows them (then the last one wins, as a map
// insert would, and each duplicate can be noted for record readers), cap the nesting depth, report the
// byte offset, line and column of a failure, and never throw or crash on any byte string. Memory is
// linear in the input size; members of `Ordered` objects are checked for duplicates in linear time.
//
// Failure texts follow the usual wording of strict JSON readers, so that callers can show them as the
// "JSON reader's description": "EOF while parsing a value", "EOF while parsing an object",
// "EOF while parsing a list", "EOF while parsing a string", "expected value", "expected ident",
// "expected `:`", "expected `,` or `}`", "expected `,` or `]`", "key must be a string",
// "trailing comma", "trailing characters", "invalid number", "invalid escape",
// "invalid unicode code point", "lone leading surrogate in hex escape",
// "control character (\u0000-\u001F) found while parsing a string", "recursion limit exceeded",
// "duplicate field `<name>`".
//
// Writing: `write` renders compact JSON (no white space between tokens). `Value` objects keep members in
// byte order of their names (free values); `Ordered` objects keep insertion order (fixed records).
// Invalid UTF-8 in strings is written as U+FFFD instead of throwing.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vyr::json {

using Value = nlohmann::json;            // free values: object members in byte order of names
using Ordered = nlohmann::ordered_json;  // fixed records: members in declared order

struct Error {
  std::string message;      // e.g. "duplicate field `a`", "recursion limit exceeded", "expected value"
  std::size_t offset = 0;   // bytes of input consumed when the failure was found
  std::size_t line = 0;     // 1-based; 0 when the failure has no position
  std::size_t column = 0;   // 1-based column of the last byte consumed (0 at the start of a line)
  // "<message> at line L column C" when a position is known (line not 0), else the message alone.
  std::string display() const;
};

// One object member that occurred more than once, noted while reading with duplicates allowed.
// `object` identifies the object by the address of its member table (stable for the life of the
// value that was read; `object_id` computes it for any object value).
struct Duplicate {
  const void* object = nullptr;
  std::string key;
  Error where;  // message "duplicate field `key`", position just after the repeated key
};

struct ReadOptions {
  bool refuse_duplicates = true;
  std::size_t max_depth = 128;  // arrays and objects nested deeper fail with "recursion limit exceeded"
  // With refuse_duplicates false: when set, every repeated member is appended here (in input order).
  std::vector<Duplicate>* duplicates = nullptr;
};

std::expected<Value, Error> read(std::string_view text, const ReadOptions& options = {});
std::expected<Ordered, Error> read_ordered(std::string_view text, const ReadOptions& options = {});

std::string write(const Value& value);
std::string write(const Ordered& value);

// Appends `text` as a JSON string: quotes, backslashes and control characters escaped (the short
// forms where JSON has them, else \u00XX), every other byte copied as it is.
void append_string(std::string& out, std::string_view text);

// Identity of an object value's member table (nullptr for a value that is not an object); equal to
// `Duplicate::object` for objects read with duplicates noted.
const void* object_id(const Value& value);
const void* object_id(const Ordered& value);

// A path from the root to a value: member names and array indexes.
using PathItem = std::variant<std::string, std::size_t>;
using Path = std::vector<PathItem>;

// Position of the value at `path` in `text`: its last byte (the closing bracket of an object or array),
// or with `at_start` the opening bracket of an object or array (a scalar still gives its last byte).
// Used to place a record-level failure found after reading. `text` must read (with duplicates
// allowed; the last of repeated members counts); a path that does not exist gives nullopt. Takes one
// pass over `text`.
std::optional<Error> locate(std::string_view text, const Path& path, std::string message, bool at_start = false);

}  // namespace vyr::json
