// Splitting a catch-up range into bounded download windows.
#include <gtest/gtest.h>

#include "app/sync/sync_pass.hpp"

namespace vyr::sync {
namespace {

using imap::MessageSize;
using Sizes = std::optional<std::vector<MessageSize>>;

TEST(DownloadPlan, WindowsCoverTheRangeWithinBounds) {
  // 1 << 20 bytes, so 32 * MiB is the usual 32 MiB byte bound.
  constexpr std::uint64_t MiB = 1 << 20;
  struct Case {
    const char* name;
    std::pair<std::uint32_t, std::uint32_t> range;
    Sizes sizes;
    std::uint32_t max_uids;
    std::uint64_t max_bytes;
    std::vector<UidWindow> want;
  } cases[] = {
      {"no sizes: fixed windows", {1, 250}, std::nullopt, 100, 32 * MiB, {{1, 100}, {101, 200}, {201, 250}}},
      {"no sizes: one UID", {10, 10}, std::nullopt, 100, 32 * MiB, {{10, 10}}},
      {"count bound", {1, 5}, Sizes{{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}}, 2, 32 * MiB, {{1, 2}, {3, 4}, {5, 5}}},
      {"byte bound", {1, 4}, Sizes{{{1, 20 * MiB}, {2, 10 * MiB}, {3, 5 * MiB}, {4, 1}}}, 100, 32 * MiB,
       {{1, 2}, {3, 4}}},
      {"oversized message alone", {1, 3}, Sizes{{{1, 1}, {2, 40 * MiB}, {3, 1}}}, 100, 32 * MiB,
       {{1, 1}, {2, 2}, {3, 3}}},
      // Gaps belong to the window after them; the last window reaches the end of the range.
      {"gaps", {5, 100}, Sizes{{{7, 1}, {9, 1}, {40, 1}}}, 2, 32 * MiB, {{5, 9}, {10, 100}}},
      {"nothing left", {5, 100}, Sizes{std::vector<MessageSize>{}}, 2, 32 * MiB, {}},
      {"outside the range, unordered, repeated", {10, 20}, Sizes{{{30, 1}, {15, 1}, {12, 1}, {15, 1}, {2, 1}}}, 1,
       32 * MiB, {{10, 12}, {13, 20}}},
      {"range at the top of the UID space", {4294967294u, 4294967295u}, std::nullopt, 1, 32 * MiB,
       {{4294967294u, 4294967294u}, {4294967295u, 4294967295u}}},
  };
  // The case name is printed with any mismatch, so a failure shows which case it is.
  for (const auto& c : cases)
    EXPECT_EQ(plan_download_windows(c.range, c.sizes, c.max_uids, c.max_bytes), c.want) << c.name;
}

}  // namespace
}  // namespace vyr::sync
