// List-Unsubscribe (RFC 2369) and List-Unsubscribe-Post (RFC 8058) of a message, and the
// per-message row of `unsubscribe_headers` that keeps them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/common/json.hpp"
#include "libs/mail-core/storage/db.hpp"

namespace vyr::unsubscribe {

struct UnsubscribeHeaders {
  std::string mailto;  // first mailto target without its "mailto:" prefix (query kept)
  std::string http;    // first http(s) address as written
  bool one_click = false;
  bool operator==(const UnsubscribeHeaders&) const = default;
};

inline constexpr std::string_view UNSUBSCRIBE_ROW_SQL =
    "SELECT mailto, http, one_click FROM unsubscribe_headers WHERE message_pk=?1";
inline constexpr std::string_view UPSERT_UNSUBSCRIBE_ROW_SQL =
    "INSERT INTO unsubscribe_headers (message_pk, mailto, http, one_click)\n"
    "                 VALUES (?1,?2,?3,?4)\n"
    "                 ON CONFLICT(message_pk) DO UPDATE SET\n"
    "                    mailto=excluded.mailto, http=excluded.http, one_click=excluded.one_click";

// Absent when the bytes hold no message or neither a mailto nor a web address is offered.
std::optional<UnsubscribeHeaders> parse_unsubscribe_headers(std::string_view raw);
// The headers' items from their texts (List-Unsubscribe values in order, the last
// List-Unsubscribe-Post value); the part of the parse that needs no MIME parser.
std::optional<UnsubscribeHeaders> unsubscribe_from_values(const std::vector<std::string>& list_unsubscribe,
                                                          std::string_view list_unsubscribe_post);

// The stored row; absent without one, with an empty row, or on any store failure.
std::optional<UnsubscribeHeaders> unsubscribe_row(store::Connection& conn, std::string_view message_id);
// Parses and stores; false when the message offers nothing or the statement fails.
bool upsert_unsubscribe_row(store::Connection& conn, std::string_view message_id, std::string_view raw);

// The trimmed texts between each "<" and the next ">" after it.
std::vector<std::string> angle_bracket_items(std::string_view text);
// CR and LF removed, then trimmed.
std::string clean_header_text(std::string_view text);

// {"mailto", "http", "oneClick"}.
json::Ordered unsubscribe_to_json(const UnsubscribeHeaders& headers);

}  // namespace vyr::unsubscribe
