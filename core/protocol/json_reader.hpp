// Strict JSON reading for the core's wire messages.
//
// One pass over the text builds a value whose objects keep members in byte order of their names
// (a later member of the same name replaces an earlier one). The reader never throws and never
// recurses deeper than `max_depth`; failures carry the line and column where reading stopped.
// Duplicate member names are either refused outright or recorded for the first two nesting
// levels, so that envelope readers can refuse repeats of the members they name while values
// inside those members keep "last one wins".
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/common/json.hpp"

namespace vyr::core::json {

using Value = nlohmann::json;

struct ReadError {
  std::string message;
  std::size_t line = 0;  // 1-based; 0 when the failure has no position
  std::size_t column = 0;
  // The message, then " at line L column C" when a position is known.
  std::string display() const;
};

enum class Duplicates { Record, Refuse };

struct Duplicate {
  std::string parent;  // "" for the top-level object, else the top-level member holding the object
  std::string key;
  std::size_t line = 0;
  std::size_t column = 0;
};

struct Document {
  Value value;
  std::vector<Duplicate> duplicates;  // only with Duplicates::Record; first two levels only
  std::size_t end_line = 0;           // position just after the top-level value
  std::size_t end_column = 0;
};

struct ReadOptions {
  Duplicates duplicates = Duplicates::Record;
  std::size_t max_depth = 128;
};

std::expected<Document, ReadError> read_document(std::string_view text, const ReadOptions& options = {});

// Line and column (1-based, columns in bytes) of a byte offset.
void position_of(std::string_view text, std::size_t offset, std::size_t& line, std::size_t& column);

// Value equality as the host bridge needs it: same kinds and contents, object members matched by
// name; numbers are equal only when both are integers of the same value or both are fractional
// and equal.
bool strict_equal(const Value& a, const Value& b);

// Compact JSON text: no white space, members in the value's (name) order, non-ASCII as raw UTF-8.
std::string write_compact(const Value& value);
void append_compact(std::string& out, const Value& value);
using ::vyr::json::append_string;  // JSON string escaping, shared with the rest of the code

// Short description of a value's type for reader messages ("string \"x\"", "integer `5`", ...).
std::string describe(const Value& value);

}  // namespace vyr::core::json
