// JSON forms of the message flag record and of the payload of a queued flag change ("set_flags_v1",
// stored in pending_ops.payload). The readers are strict: duplicate keys and unknown payload keys are
// refused; the payload may also be the array [uidValidity, flags, rawSha256?].
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "libs/common/json.hpp"
#include "libs/mail-core/storage/flags.hpp"

namespace vyr {

// One record type each, shared with the store.
using MessageFlags = store::MessageFlags;  // seen, flagged, deleted, draft
using PendingFlags = store::PendingFlags;  // uid_validity (0: none stored yet), raw_sha256, flags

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
