/*
 * Builds the cleanup view of bulk senders. Per-sender rows become groups with size, age, unread
 * share and protected counts, sorted by size. The groups are then summed into totals and a
 * one-line headline. A message is protected when its subject or the sender address contains a
 * one-time-code, travel or billing keyword. Rows with listed messages are judged message by
 * message; rows without them are judged wholly by their sample subject. cleanup_summary expects
 * the groups cleanup_candidates returns.
 */
#include "mail-ai/cleanup/cleanup.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>

#include "libs/mail-core/text/unicode_text.hpp"

namespace vyr::ai {
namespace {

// One-time codes, travel, billing; searched in this order.
constexpr std::array<std::string_view, 43> kProtectedKeywords = {
    "验证码", "校验码", "动态码", "短信码", "verification code", "one-time code", "otp", "security code", "2fa",
    "行程", "行程单", "电子客票", "订单", "订单号", "预订", "预定确认", "itinerary", "booking", "reservation",
    "order confirmation", "e-ticket", "登机", "登机牌", "值机", "boarding pass", "check-in", "checkin",
    "gate change", "登机口",
    "账单", "对账单", "发票", "收据", "付款", "扣款", "交易", "报销", "invoice", "receipt", "statement", "payment",
    "charged", "refund"};

std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
  // Widening to 64 bits keeps the sum from wrapping before it is clamped to the 32-bit maximum.
  const std::uint64_t sum = std::uint64_t(a) + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                          : std::uint32_t(sum);
}

std::uint64_t saturating_add64(std::uint64_t a, std::uint64_t b) {
  // Headroom is checked before adding, so the 64-bit sum saturates instead of wrapping.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::optional<std::string_view> find_protected_keyword(std::string_view first, std::string_view second) {
  std::string text;
  text.reserve(first.size() + 1 + second.size());
  // The space keeps the end of one field and the start of the other from forming a keyword
  // together.
  text.append(first).append(" ").append(second);
  // The keywords are all lower case, so lowering the text makes English keywords match in any
  // case. The first keyword in list order that occurs is returned.
  const std::string lower = mailtext::to_lower_full(text);
  for (auto word : kProtectedKeywords)
    if (lower.find(word) != std::string::npos) return word;
  return std::nullopt;
}

std::uint8_t unread_percent(std::uint32_t unread, std::uint32_t count) {
  if (count == 0) return 0;
  // Rounds half up: unread 1 of 8 gives 208 / 16 = 13, and 1 of 3 gives 203 / 6 = 33.
  const std::uint64_t scaled = std::uint64_t(unread) * 200 + count;  // (unread*100 + count/2) * 2
  const std::uint64_t pct = scaled / (2 * std::uint64_t(count));
  // Clamped to 100 in case unread exceeds count.
  return std::uint8_t(std::min<std::uint64_t>(pct, 100));
}

CleanupSplit protected_split(const CleanupRow& row) {
  CleanupSplit split;
  if (row.messages.empty()) {
    // Statistics only: the group stands or falls with its sample subject.
    if (find_protected_keyword(row.sample_subject, row.from_addr)) split.protected_count = row.count;
    else split.cleanable = row.count;
    return split;
  }
  // Counts come from the listed messages, which may differ from row.count.
  for (const auto& m : row.messages) {
    if (find_protected_keyword(m.subject, row.from_addr)) {
      ++split.protected_count;
    } else {
      ++split.cleanable;
      split.cleanable_ids.push_back(m.id);
    }
  }
  return split;
}

json::Ordered CleanupGroup::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["key"] = key;
  o["kind"] = "fromAddr";
  o["count"] = count;
  o["bytes"] = bytes;
  o["oldest"] = oldest;
  o["unreadPercent"] = unread_percent;
  o["protected"] = protected_count;
  return o;
}

json::Ordered CleanupSummary::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["groups"] = groups;
  o["cleanableMessages"] = cleanable_messages;
  o["protectedMessages"] = protected_messages;
  o["cleanableBytes"] = cleanable_bytes;
  o["headline"] = headline;
  return o;
}

std::vector<CleanupGroup> cleanup_candidates(const std::vector<CleanupRow>& rows, std::uint32_t min_count) {
  std::vector<CleanupGroup> groups;
  for (const auto& row : rows) {
    // Rows under min_count form no group.
    if (row.count < min_count) continue;
    CleanupGroup g;
    g.key = row.from_addr;
    g.oldest = row.oldest;
    g.bytes = row.bytes;
    g.count = row.count;
    g.unread_percent = unread_percent(row.unread, row.count);
    if (row.messages.empty()) {
      if (find_protected_keyword(row.sample_subject, row.from_addr)) {
        g.protected_count = row.count;
        g.protected_bytes = row.bytes;
      }
    } else {
      for (const auto& m : row.messages)
        if (find_protected_keyword(m.subject, row.from_addr)) {
          ++g.protected_count;
          g.protected_bytes = saturating_add64(g.protected_bytes, m.size);
        }
      // Listed sizes or counts may add up past the row's totals; clamping keeps protected amounts
      // within the group.
      g.protected_bytes = std::min(g.protected_bytes, g.bytes);
      g.protected_count = std::min(g.protected_count, g.count);
    }
    groups.push_back(std::move(g));
  }
  // Largest groups first; equal sizes are ordered by sender key ascending.
  std::stable_sort(groups.begin(), groups.end(), [](const CleanupGroup& a, const CleanupGroup& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.key < b.key;
  });
  return groups;
}

std::string cleanup_headline(std::uint32_t groups, std::uint32_t cleanable_messages, std::uint64_t cleanable_bytes,
                             std::uint32_t protected_messages) {
  // One MB is 1048576 bytes. From 1024 MB upward the size is shown in GB with one decimal:
  // 1610612736 bytes gives "1.5 GB", while 300 MB stays "300 MB".
  const double mb = double(cleanable_bytes) / 1048576.0;
  char size[64];
  const bool gb = mb >= 1024.0;
  if (gb) std::snprintf(size, sizeof size, "%.1f", mb / 1024.0);
  else std::snprintf(size, sizeof size, "%.0f", mb);
  // Example: 3 groups, 120 messages, 1.5 GB and 4 protected give "3 组 · 120 封 · 1.5 GB · 另 4
  // 封受保护".
  return std::to_string(groups) + " 组 · " + std::to_string(cleanable_messages) + " 封 · " + size +
         (gb ? " GB · 另 " : " MB · 另 ") + std::to_string(protected_messages) + " 封受保护";
}

CleanupSummary cleanup_summary(const std::vector<CleanupGroup>& groups) {
  CleanupSummary s;
  // A group count that does not fit 32 bits is reported as 0.
  s.groups = groups.size() > std::numeric_limits<std::uint32_t>::max() ? 0 : std::uint32_t(groups.size());
  for (const auto& g : groups) {
    s.protected_messages = saturating_add(s.protected_messages, g.protected_count);
    // Cleanable amounts are each group's totals minus its protected part, summed with saturation.
    s.cleanable_messages = saturating_add(s.cleanable_messages, g.count - std::min(g.protected_count, g.count));
    s.cleanable_bytes = saturating_add64(s.cleanable_bytes, g.bytes - std::min(g.protected_bytes, g.bytes));
  }
  s.headline = cleanup_headline(s.groups, s.cleanable_messages, s.cleanable_bytes, s.protected_messages);
  return s;
}

}  // namespace vyr::ai
