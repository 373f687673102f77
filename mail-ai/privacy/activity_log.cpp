/*
 * Keeps the assistant's activity entries in a list guarded by a MarkedMutex. push and entries both
 * go through that lock, and once the lock is marked, pushes are dropped and reads return empty.
 * record_activity builds each entry by passing its message through the privacy filter and stamping
 * it with the clock.
 */
#include "mail-ai/privacy/activity_log.hpp"

#include "mail-ai/privacy/redaction.hpp"

namespace vyr::ai {

void ActivityLog::push(ActivityEntry entry) {
  auto [guard, marked] = entries_.lock();
  if (marked) return;
  guard->push_back(std::move(entry));
}

std::vector<ActivityEntry> ActivityLog::entries() const {
  auto [guard, marked] = entries_.lock();
  if (marked) return {};
  return *guard;
}

void record_activity(ActivityLog& log, const Clock& clock, std::uint8_t kind, std::string_view operation,
                     std::uint64_t amount, std::string message) {
  const std::int64_t now = clock.now_seconds();
  ActivityEntry entry;
  entry.operation = std::string(operation);
  entry.message = redact_sensitive_text(message);
  // A clock reading of zero or earlier is stored as 0.
  entry.at = now > 0 ? std::uint64_t(now) : 0;
  entry.amount = amount;
  // redacted is set unconditionally because the message was just filtered.
  entry.redacted = true;
  entry.kind = kind;
  push_activity(log, std::move(entry));
}

}  // namespace vyr::ai
