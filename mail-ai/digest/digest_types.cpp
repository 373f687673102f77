/*
 * Filters the suggestion panel's rows: follow_up_filter keeps waiting threads in input order, and
 * unsubscribe_filter keeps bulk senders and sorts them.
 */
#include "mail-ai/digest/digest_types.hpp"

#include <algorithm>
#include <limits>

#include "libs/common/utf8.hpp"

namespace vyr::ai {

std::vector<FollowUpCandidate> follow_up_filter(const std::vector<FollowUpItem>& items, std::int64_t now_secs) {
  constexpr std::int64_t kDay = 86400;
  std::vector<FollowUpCandidate> out;
  for (const auto& item : items) {
    std::int64_t waited = 0;
    if (__builtin_sub_overflow(now_secs, item.last_sent_at, &waited))
      waited = item.last_sent_at < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    const std::int64_t days = std::clamp<std::int64_t>(waited / kDay, std::numeric_limits<std::int32_t>::min(),
                                                       std::numeric_limits<std::int32_t>::max());
    // Division rounds toward zero: 259199 seconds is 2 days and is dropped, while 259200 is 3 and
    // is kept. A future last_sent_at gives a negative wait and is dropped.
    if (days < 3) continue;
    out.push_back({item.thread_key, item.subject, item.with_addr, static_cast<std::int32_t>(days),
                   item.pending_commitments});
  }
  return out;
}

std::vector<UnsubRow> unsubscribe_filter(const std::vector<UnsubRow>& rows) {
  std::vector<UnsubRow> kept;
  for (const auto& r : rows) {
    const bool bulk = r.mail_class == MailClass::Newsletter || r.mail_class == MailClass::Promotion;
    if (r.has_unsubscribe && r.unread >= 3 && bulk && !utf8::is_blank(r.from_addr)) kept.push_back(r);
  }
  // Being stable, the sort leaves rows equal in both unread and address in their input order.
  std::stable_sort(kept.begin(), kept.end(), [](const UnsubRow& a, const UnsubRow& b) {
    if (a.unread != b.unread) return a.unread > b.unread;
    return a.from_addr < b.from_addr;
  });
  return kept;
}

}  // namespace vyr::ai
