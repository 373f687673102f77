// ScopedMailAccess: read access to exactly one mailbox, handed to the assistant's mailbox tools.
// The tools never touch the store themselves; everything they list or read goes through one of
// these objects, which refuses anything outside its mailbox. Errors are plain texts; the callers
// turn them into their own errors.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vyr {

struct MailQuery {
  std::vector<std::string> terms;    // all must occur in subject, sender, recipients or body
  std::vector<std::string> from;     // all must occur in the sender
  std::vector<std::string> to;       // all must occur in the recipients
  std::vector<std::string> subject;  // all must occur in the subject
  std::optional<std::string> mailbox;  // when present, must equal the bound mailbox
  std::uint32_t limit = 20;            // 0 counts as 1, more than 200 as 200
  bool has_attachment = false;
};

struct MailSummary {
  std::string id;
  std::string mailbox;
  std::string subject;
  std::string from_name;
  std::string from_addr;
  std::string preview;
  std::optional<std::string> date;
  bool unread = false;
  bool operator==(const MailSummary&) const = default;
};

// The bounds every query applies to its limit.
constexpr std::uint32_t bounded_query_limit(std::uint32_t limit) {
  return limit == 0 ? 1 : (limit > 200 ? 200 : limit);
}

class ScopedMailAccess {
 public:
  virtual ~ScopedMailAccess() = default;
  // The bound mailbox id while the mailbox is usable.
  virtual std::expected<std::string, std::string> mailbox_info() = 0;
  // Whether the assistant may prepare drafts in this mailbox.
  virtual bool supports_drafts() = 0;
  virtual std::expected<std::vector<MailSummary>, std::string> query_messages(const MailQuery& query) = 0;
  // The message source (RFC 5322 bytes); none when there is no such message or no stored source.
  virtual std::expected<std::optional<std::string>, std::string> read_message(const std::string& message_id) = 0;
  // Related message ids of a message; no implementation has any to offer.
  virtual std::vector<std::string> related_messages(const std::string& /*message_id*/) { return {}; }
};

}  // namespace vyr
