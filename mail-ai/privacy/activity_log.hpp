// The assistant's activity log: one line per model operation that read mail (which operation, a
// summary line of counts, when, how much mail text). Summary lines pass the privacy filter before
// they are kept. Append-only, unbounded, shared by the hooks object and every operation it runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/common/clock.hpp"
#include "libs/common/marked_mutex.hpp"

namespace vyr::ai {

struct ActivityEntry {
  std::string operation;  // as the caller named it, never filtered
  std::string message;    // the caller's summary line (filtered when `redacted`)
  std::uint64_t at = 0;   // Unix seconds; 0 for a clock before the epoch
  std::uint64_t amount = 0;
  bool redacted = false;
  std::uint8_t kind = 0;
  friend bool operator==(const ActivityEntry&, const ActivityEntry&) = default;
};

class ActivityLog {
 public:
  // Appends under the log's lock; a marked lock drops the entry.
  void push(ActivityEntry entry);
  // A copy of the entries in append order (empty when the lock is marked).
  std::vector<ActivityEntry> entries() const;
  // Marks the lock as an append that failed half-way would (tests).
  void mark() { entries_.mark(); }

 private:
  mutable MarkedMutex<std::vector<ActivityEntry>> entries_;
};

inline void push_activity(ActivityLog& log, ActivityEntry entry) { log.push(std::move(entry)); }

// Filters `message`, stamps it with the clock and appends it with `redacted` true. Never fails.
void record_activity(ActivityLog& log, const Clock& clock, std::uint8_t kind, std::string_view operation,
                     std::uint64_t amount, std::string message);

}  // namespace vyr::ai
