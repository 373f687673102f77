// Flags of one message as the store keeps them and the IMAP client reads and writes them, and the
// payload of a queued flag change ("set_flags_v1") stored in pending_ops.payload.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "libs/common/json.hpp"

namespace vyr {

struct MessageFlags {
  bool seen = false;
  bool flagged = false;
  bool deleted = false;
  bool draft = false;
  bool operator==(const MessageFlags&) const = default;
};

struct PendingFlags {
  std::uint32_t uid_validity = 0;          // 0: the folder had no UIDVALIDITY stored yet
  MessageFlags flags;                       // the complete flag set to put on the server message
  std::optional<std::string> raw_sha256;    // 64 lower-case hex digits, or none
  bool operator==(const PendingFlags&) const = default;
};

// {"seen":..,"flagged":..,"deleted":..,"draft":..} with the keys in that order.
json::Ordered message_flags_to_json(const MessageFlags& flags);
// All four keys required (booleans); other keys ignored. Errors are reader texts.
std::expected<MessageFlags, std::string> message_flags_from_json(const json::Value& value);

// Compact {"uidValidity":N,"flags":{...},"rawSha256":"..."|null}.
std::string write_pending_flags(const PendingFlags& pending);
// Object form (only the three keys; duplicates refused) or array form [uidValidity, flags, rawSha256?].
std::expected<PendingFlags, std::string> read_pending_flags(std::string_view text);
std::expected<PendingFlags, std::string> pending_flags_from_json(const json::Value& value);

}  // namespace vyr
