// The records of the assistant's suggestion panel and thread summary: the digest of unread mail,
// conversations waiting for an answer, senders worth unsubscribing from, and a thread's summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-ai/hooks/mail_class.hpp"

namespace vyr::ai {

struct DigestItem {
  std::string sender;
  std::string preview;
};

struct DigestInput {
  std::vector<DigestItem> items;  // in the caller's order
  std::uint32_t unread = 0;
};

struct DigestResult {
  std::string text;         // "" when there is no unread mail
  std::uint64_t chars = 0;  // characters of mail text sent to the model
  std::uint32_t unread = 0;
  bool operator==(const DigestResult&) const = default;
};

struct FollowUpItem {
  std::string thread_key;
  std::string subject;
  std::string with_addr;
  std::int64_t last_sent_at = 0;  // Unix seconds of the user's last message in the thread
  std::uint32_t pending_commitments = 0;
};

struct FollowUpCandidate {
  std::string thread_key;
  std::string subject;
  std::string with_addr;
  std::int32_t waiting_days = 0;
  std::uint32_t pending_commitments = 0;
  bool operator==(const FollowUpCandidate&) const = default;
};

struct UnsubRow {
  std::string from_addr;
  std::uint32_t unread = 0;
  MailClass mail_class = MailClass::Important;
  bool has_unsubscribe = false;
  bool operator==(const UnsubRow&) const = default;
};

struct ThreadSummary {
  std::string message_id;  // the anchor message
  std::string summary;
  std::uint32_t messages = 0;  // messages that went into the prompt
  bool operator==(const ThreadSummary&) const = default;
};

// Threads where the user has waited at least three whole days since their last message, in input
// order; (now - lastSentAt) saturates instead of overflowing and the days are held to 32 bits.
std::vector<FollowUpCandidate> follow_up_filter(const std::vector<FollowUpItem>& items, std::int64_t now_secs);
// Newsletter and promotion senders with an unsubscribe link, at least 3 unread and an address that
// is not blank; by unread descending, then address in byte order.
std::vector<UnsubRow> unsubscribe_filter(const std::vector<UnsubRow>& rows);

}  // namespace vyr::ai
