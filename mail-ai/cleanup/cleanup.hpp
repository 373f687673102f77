// Clean-up of a folder by sender: candidate groups from per-sender statistics, protection of mail
// worth keeping (one-time codes, travel documents, bills), and the one-line summary. No model, no
// store: pure functions over the rows the command reads.
//
// Protection is decided per message: a message is protected when its own subject (with the sender
// address) holds a protected keyword, so a sender's boarding pass is kept even when its other
// mail is cleaned. Rows without their messages fall back to the group's sample subject.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/common/json.hpp"

namespace vyr::ai {

// The first protected keyword (table order) in first + " " + second, lower-cased; none otherwise.
std::optional<std::string_view> find_protected_keyword(std::string_view first, std::string_view second);

struct CleanupMessage {
  std::string id;
  std::string subject;
  std::uint64_t size = 0;
};

// One sender of a folder.
struct CleanupRow {
  std::string from_addr;
  std::string oldest;
  std::string sample_subject;  // the greatest subject of the sender's messages
  std::uint64_t bytes = 0;
  std::uint32_t count = 0;
  std::uint32_t unread = 0;
  std::vector<CleanupMessage> messages;  // each live message of the sender; empty: not loaded
};

struct CleanupGroup {
  std::string key;  // the sender address
  std::string oldest;
  std::uint64_t bytes = 0;
  std::uint32_t count = 0;
  std::uint32_t protected_count = 0;   // messages kept
  std::uint64_t protected_bytes = 0;   // their size
  std::uint8_t unread_percent = 0;
  bool operator==(const CleanupGroup&) const = default;
  // {"key", "kind", "count", "bytes", "oldest", "unreadPercent", "protected"}
  json::Ordered to_json() const;
};

struct CleanupSummary {
  std::string headline;
  std::uint64_t cleanable_bytes = 0;
  std::uint32_t groups = 0;
  std::uint32_t cleanable_messages = 0;
  std::uint32_t protected_messages = 0;
  bool operator==(const CleanupSummary&) const = default;
  // {"groups", "cleanableMessages", "protectedMessages", "cleanableBytes", "headline"}
  json::Ordered to_json() const;
};

// What of one sender may be moved.
struct CleanupSplit {
  std::uint32_t cleanable = 0;
  std::uint32_t protected_count = 0;
  std::vector<std::string> cleanable_ids;  // the unprotected messages, in row order
};

// Rows with at least `min_count` messages, largest first (equal sizes by key, byte order).
std::vector<CleanupGroup> cleanup_candidates(const std::vector<CleanupRow>& rows, std::uint32_t min_count);
CleanupSummary cleanup_summary(const std::vector<CleanupGroup>& groups);
CleanupSplit protected_split(const CleanupRow& row);
// unread × 100 / count, halves away from zero, at most 100; 0 when count is 0.
std::uint8_t unread_percent(std::uint32_t unread, std::uint32_t count);
// "{groups} 组 · {messages} 封 · {size} MB · 另 {protected} 封受保护" (GB with one decimal from 1024 MB).
std::string cleanup_headline(std::uint32_t groups, std::uint32_t cleanable_messages, std::uint64_t cleanable_bytes,
                             std::uint32_t protected_messages);

}  // namespace vyr::ai
