// Strict JSON reading and compact writing over nlohmann::json.
//
// Reading: `read`/`read_ordered` parse one JSON text through nlohmann's SAX interface. They refuse
// duplicate object members (unless the call site allows them), cap nesting depth, report the byte
// offset, line and column of a failure, and never throw or crash on any byte string.
// Writing: `write` renders compact JSON. `Value` objects keep members in byte order of their names
// (free values); `Ordered` objects keep insertion order (fixed records). Invalid UTF-8 in strings is
// written as U+FFFD instead of throwing.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vyr::json {

using Value = nlohmann::json;            // free values: object members in byte order of names
using Ordered = nlohmann::ordered_json;  // fixed records: members in declared order

struct Error {
  std::string message;      // e.g. "duplicate member \"a\"", "nesting too deep", "syntax error ..."
  std::size_t offset = 0;   // byte offset of the failure in the input
  std::size_t line = 0;     // 1-based; 0 when the failure has no position
  std::size_t column = 0;   // 1-based
  // "<message> at line L column C" when a position is known, else the message alone.
  std::string display() const;
};

struct ReadOptions {
  bool refuse_duplicates = true;
  std::size_t max_depth = 128;  // arrays and objects nested deeper fail with "nesting too deep"
};

std::expected<Value, Error> read(std::string_view text, const ReadOptions& options = {});
std::expected<Ordered, Error> read_ordered(std::string_view text, const ReadOptions& options = {});

std::string write(const Value& value);
std::string write(const Ordered& value);

}  // namespace vyr::json
