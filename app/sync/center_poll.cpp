/*
 * Polls the mail center for new mail and turns first inbox pages into notifications.
 * center_notification_loop runs center_notification_tick once per period; the tick sends both
 * center_poll_requests for each active account, one after another, and hands each answer to
 * poll_center_inbox. That function acts only on a live first inbox page. Under the store lock,
 * unseen_center_arrivals keeps the items that belong to the account's own inbox and that its
 * notification cursor has not seen yet, and the result goes to notify_new_mail.
 */
#include "app/sync/center_poll.hpp"

#include <algorithm>

#include "app/center/stored_accounts.hpp"
#include "app/sync/notify_cursor.hpp"
#include "libs/common/uuid.hpp"

namespace vyr::sync {

namespace {

// Reads exactly n decimal digits starting at pos, or none when they run past the end or a
// non-digit appears; for example digits("x07", 1, 2) gives 7.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Counts days since the Unix epoch in the proleptic Gregorian calendar. Years are shifted to start
// in March so the leap day falls at the end of the year. 400-year eras of 146097 days handle
// negative years, and 719468 is the era-based day count of the epoch.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March maps to day-of-year 0 and February to month index 11. The unsigned wrap-around of m - 3
  // cancels out, so the sum is correct for m > 2.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// m must be 1 to 12; parse_rfc3339_millis checks the month before it calls this.
unsigned days_in_month(int y, int m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Points to the member only if it exists and is a JSON string, otherwise null.
const json::Value* string_member(const json::Value& item, const char* name) {
  auto it = item.find(name);
  if (it == item.end() || !it->is_string()) return nullptr;
  return &*it;
}

// Under the store mutex: the inbox items of a first page from the mail center that the account's
// notification cursor has not seen yet (the cursor moves past them).
std::vector<NotifyCandidate> unseen_center_arrivals(store::Connection& conn, const std::string& center_account_id,
                                                    const CenterCached& answer) {
  std::vector<NotifyCandidate> kept;
  std::optional<center::Account> account;
  // If the account is no longer stored, items stays null and nothing is kept.
  if (auto accounts = center::read_center_accounts(conn))
    for (auto& a : *accounts)
      if (a.id == center_account_id) account = std::move(a);
  const json::Value* items = nullptr;
  if (account && answer.data.is_object()) {
    auto it = answer.data.find("items");
    if (it != answer.data.end() && it->is_array()) items = &*it;
  }
  if (items) {
    std::vector<CursorArrival> arrivals;
    std::vector<NotifyCandidate> candidates;
    for (const auto& item : *items) {
      if (!item.is_object()) continue;
      auto mailbox = string_member(item, "mailbox");
      auto folder = string_member(item, "folder");
      auto id = string_member(item, "id");
      auto received = string_member(item, "received_at");
      // An item counts only if all of these hold: its mailbox is this account's address, its
      // folder is inbox, its id parses as a UUID, and its received_at parses. Any other item is
      // silently skipped.
      if (!mailbox || mailbox->get_ref<const std::string&>() != account->email) continue;
      if (!folder || folder->get_ref<const std::string&>() != "inbox") continue;
      if (!id || !Uuid::parse(id->get_ref<const std::string&>())) continue;
      if (!received) continue;
      auto position = parse_rfc3339_millis(received->get_ref<const std::string&>());
      if (!position) continue;
      const std::string message_id = "center:" + center_account_id + ":" + id->get<std::string>();
      auto read = item.find("is_read");
      // A missing or non-boolean is_read is treated as read.
      const bool unread = read != item.end() && read->is_boolean() && !read->get<bool>();
      arrivals.push_back({message_id, *position, unread});
      auto sender = string_member(item, "sender");
      auto subject = string_member(item, "subject");
      candidates.push_back({message_id, extract_angle_address(sender ? sender->get<std::string>() : std::string()),
                            subject ? subject->get<std::string>() : std::string(), std::string()});
    }
    // The cursor is keyed by the account's connection_id. The binary_search below assumes the
    // returned ids are sorted. If the update yields none, nothing is notified.
    auto fresh = update_notify_cursor(conn, "center:" + center_account_id + ":" + account->connection_id, arrivals);
    if (fresh) {
      for (auto& c : candidates)
        if (std::binary_search(fresh->begin(), fresh->end(), c.message_id)) kept.push_back(std::move(c));
    }
  }
  return kept;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_millis(std::string_view s) {
  // YYYY-MM-DD "T" hh:mm:ss [.frac] ("Z" | +hh:mm | -hh:mm)
  auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || static_cast<unsigned>(*day) > days_in_month(*year, *month)) return std::nullopt;
  // A second of 60 is accepted and simply adds 60 s, which rolls into the next minute.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t millis = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    // Only the first three fraction digits count, with weights 100, 10 and 1: ".5" gives 500 ms
    // and ".123456" gives 123 ms. A dot with no digits is rejected.
    std::size_t start = pos, scale = 100;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start < 3) millis += (s[pos] - '0') * static_cast<std::int64_t>(scale), scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // A zone designator (Z or an offset) is required.
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (!oh || !om || pos + 3 >= s.size() || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset_minutes = (*oh * 60 + *om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  const std::int64_t secs = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_minutes * 60;
  return secs * 1000 + millis;
}

std::vector<CenterRequest> center_poll_requests() {
  CenterRequest outbound;
  outbound.path = "/outbound";
  outbound.query = {{"status", "sent"}, {"page", "1"}};
  CenterRequest inbox;
  inbox.path = "/messages";
  // page_size 100 matches the page_size key that poll_center_inbox tolerates.
  inbox.query = {{"folder", "inbox"}, {"page", "1"}, {"page_size", "100"}};
  return {outbound, inbox};
}

asio::awaitable<void> poll_center_inbox(NewMailOutputs out, AppState& state, std::string center_account_id,
                                        const CenterRequest& request, const CenterCached& answer) {
  std::vector<NotifyCandidate> kept;
  // The method, path and liveness must match, and every query key must be folder, page or
  // page_size with the expected values. An absent folder or page key does not clear the flag.
  bool first_inbox_page = request.method == "GET" && request.path == "/messages" && !answer.offline;
  for (const auto& [k, v] : request.query) {
    if (k == "folder") first_inbox_page = first_inbox_page && v == "inbox";
    else if (k == "page") first_inbox_page = first_inbox_page && v == "1";
    else if (k != "page_size") first_inbox_page = false;
  }
  // A marked store notifies nothing.
  if (first_inbox_page)
    kept = state.store.with_lock(
        [&](store::Connection& conn) { return unseen_center_arrivals(conn, center_account_id, answer); },
        [] { return std::vector<NotifyCandidate>{}; });
  // Called on every path, including with an empty list.
  co_await notify_new_mail(out, state, "center:" + center_account_id, std::move(kept));
}

asio::awaitable<void> center_notification_tick(NewMailOutputs out, AppState& state, const CenterApiCall& call) {
  // Unreadable (or a marked store): no account is polled this time.
  const std::vector<center::Account> accounts = state.store.with_lock(
      [](store::Connection& conn) {
        // An unreadable account list yields an empty list, so no account is polled this tick.
        auto listed = center::read_center_accounts(conn);
        return listed ? std::move(*listed) : std::vector<center::Account>{};
      },
      [] { return std::vector<center::Account>{}; });
  for (const auto& account : accounts) {
    if (account.blocked || account.disabled) continue;
    for (const auto& request : center_poll_requests()) {
      auto answer = co_await call(account.id, request);
      // A failed request is skipped and the next request or account proceeds.
      if (!answer) continue;
      co_await poll_center_inbox(out, state, account.id, request, *answer);
    }
  }
}

asio::awaitable<void> center_notification_loop(NewMailOutputs out, std::shared_ptr<AppState> state,
                                               CenterApiCall call) {
  auto executor = co_await asio::this_coro::executor;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    co_await center_notification_tick(out, *state, call);
    // The next period boundary after now; boundaries that passed during a long tick are skipped.
    const auto now = std::chrono::steady_clock::now();
    // next advances whole periods past now. For example, if a tick started at T and took 150 s,
    // next becomes T+180 rather than T+60, so the periods that were missed are dropped.
    do next += kCenterPollPeriod;
    while (next <= now);
    asio::steady_timer timer(executor, next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace vyr::sync
