/*
 * Assembles the SyncHooks for real sync passes: access tokens from the state's OAuth token cache,
 * notification cursors through the store, and the Sent-archive and flag-replay stages built on the
 * same state.
 */
#include "app/sync/production_hooks.hpp"

#include "app/sync/flag_replay.hpp"
#include "app/sync/notify_cursor.hpp"
#include "app/sync/oauth_tokens.hpp"
#include "app/sync/sent_archive.hpp"

namespace vyr::sync {

SyncHooks production_sync_hooks(AppState& state) {
  SyncHooks hooks;
  // Captures the state by reference, so the state must outlive the returned hooks and every pass
  // run with them.
  hooks.access_token = [&state](const AccountConfig& account) -> asio::awaitable<MailResult<std::string>> {
    co_return co_await valid_access_token(state, account);
  };
  hooks.update_notify_cursor = [](store::Connection& conn, const std::string& key,
                                  const std::vector<InboxArrival>& arrivals) {
    return update_notify_cursor(conn, key, arrivals);
  };
  // The Sent-archive stage opens its session with the same token source.
  hooks.archive_stage = sent_archive_hook(state, SentArchiveOptions{{}, hooks});
  // Set after the archive stage took its copy of `hooks`, so that copy has no flag-replay hook.
  hooks.replay_pending_flags = flag_replay_hook(state);
  return hooks;
}

}  // namespace vyr::sync
