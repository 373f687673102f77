// The contact view of the assistant: the list of correspondents with their traffic counts and the
// profile of one address (counts, days since the last mail, conversations, commitments and a
// weekly histogram), read from the store across all accounts. Nothing is written.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/common/json.hpp"
#include "libs/mail-core/error/app_error.hpp"
#include "libs/mail-core/storage/commitments.hpp"
#include "libs/mail-core/storage/contact_stats.hpp"

namespace vyr {

struct AppState;

// A stored date text in Unix seconds; 0 when the text holds no usable date. The trimmed text is
// read, whole, as RFC 3339 (separator "T", "t" or a blank; fractions; "Z" or an offset), then as
// "%Y-%m-%d %H:%M:%S" or "%Y-%m-%dT%H:%M:%S" in UTC, then as "%Y-%m-%d" (00:00 UTC).
std::int64_t parse_mail_date(std::string_view text);

// Monday 00:00 UTC of the week that holds `t` (Unix seconds, also before 1970).
std::int64_t week_start(std::int64_t t);

struct WeeklyCount {
  std::int64_t week_start = 0;
  std::uint32_t count = 0;
  bool operator==(const WeeklyCount&) const = default;
};
// The histogram of the "%Y-%m-%d" day texts: consecutive weeks (empty ones included) ending with
// the newest date's week, at most 16, oldest first; texts that are no such date add nothing.
std::vector<WeeklyCount> weekly_histogram(const std::vector<std::string>& days);

// a - b, held at the signed 64-bit limits instead of overflowing.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);

struct ContactRecency {
  std::int64_t days_since = -1;
  bool dormant = false;
};
// Days since the last mail (whole days, never negative) and dormancy (45 days = 3888000 s or
// more); -1 and false when the last mail has no date (last_at 0 or less).
ContactRecency contact_recency(std::int64_t last_at, std::int64_t now);

json::Ordered contact_stats_json(const store::ContactStat& row);

// ai_contacts: at most `limit` correspondents (1..2000), busiest first.
CommandResponse contact_list(AppState& state, std::optional<std::uint32_t> limit);
// ai_contact_profile for `addr` at `now` (Unix seconds).
CommandResponse contact_profile(AppState& state, std::string_view addr, std::int64_t now);

}  // namespace vyr
