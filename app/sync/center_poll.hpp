// New mail in mail-center mailboxes: a 60 s loop that asks the mail center for each active
// account's first sent-outbound page (kept current for the known-correspondent test) and first
// inbox page, and the inspection of any first inbox page (from the loop or from the page's own
// requests) against the notification cursor.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "app/state.hpp"
#include "app/sync/new_mail.hpp"
#include "libs/common/json.hpp"
#include "libs/mail-core/error/app_error.hpp"

namespace vyr::sync {

// One request to the mail-center desktop API (GET, POST or PATCH).
struct CenterRequest {
  std::string method = "GET";
  std::string path;
  std::map<std::string, std::string> query;
  std::optional<json::Value> body;
};

// An answer: live, or the offline cache's copy of the same request.
struct CenterCached {
  bool offline = false;
  json::Value data;
  std::int64_t cached_at = 0;
};

// The mail-center client's request call (stores successful GET answers in the offline cache).
using CenterApiCall =
    std::function<asio::awaitable<std::expected<CenterCached, AppError>>(const std::string& center_account_id,
                                                                          CenterRequest request)>;

inline constexpr std::chrono::seconds kCenterPollPeriod{60};

// Milliseconds since the Unix epoch of an RFC 3339 date-time (finer digits dropped), or none.
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text);

// The loop's two requests for one account, "/outbound" first.
std::vector<CenterRequest> center_poll_requests();

// Acts only on a live answer to GET "/messages" whose query keys are among folder (= "inbox"),
// page (= "1") and page_size. Never fails.
asio::awaitable<void> poll_center_inbox(NewMailOutputs out, AppState& state, std::string center_account_id,
                                        const CenterRequest& request, const CenterCached& answer);

// One tick: both requests for every active center account, strictly one after another; a failed
// request is skipped.
asio::awaitable<void> center_notification_tick(NewMailOutputs out, AppState& state, const CenterApiCall& call);

// Never returns: a tick at once, then one per 60 s period boundary (missed periods are skipped).
asio::awaitable<void> center_notification_loop(NewMailOutputs out, std::shared_ptr<AppState> state,
                                               CenterApiCall call);

}  // namespace vyr::sync
