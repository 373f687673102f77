// Bytes to typed responses. A response unit is one server line together with the literals it
// announces ("{N}" CR LF followed by N bytes) and the continuation lines after them.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "libs/mail-imap/protocol/imap_error.hpp"
#include "libs/mail-imap/protocol/response.hpp"

namespace vyr::imap {

// Bounds that keep a hostile server from exhausting memory.
inline constexpr std::size_t kMaxLineBytes = 512 * 1024;                 // one line without literals
inline constexpr std::size_t kMaxLiteralBytes = 101 * 1024 * 1024;       // message limit plus a margin
inline constexpr std::size_t kMaxUnitBytes = 128 * 1024 * 1024;          // all literals of one response

// If the line (ending in CR LF or LF) announces a literal, its size; else none. A size above
// kMaxLiteralBytes is reported as an error.
std::expected<std::optional<std::size_t>, ImapError> literal_size_at_end(std::string_view line);

// Parses one complete response unit.
std::expected<Response, ImapError> parse_response(std::string_view unit);
// Parses a response unit whose literals were read apart: the unit holds each "{N}" CR LF without
// its N bytes, and `literals` holds those bytes in order. Literal values are moved out of it.
std::expected<Response, ImapError> parse_response(std::string_view unit, std::vector<std::string>& literals);

// Parses "(item value ...)" of a FETCH response, for tests and the fuzz target.
bool parse_fetch_items(std::string_view text, FetchData& out);

}  // namespace vyr::imap
