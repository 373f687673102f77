/*
 * Runs one account sync pass wrapped in events. A syncing state event goes out first, progress
 * events are forwarded from the pass, and an idle or error state event follows. Then come one
 * new-mail event per id prefix and the hand-off of unread messages to the notifier. Every event
 * name is checked in emit_checked before it reaches the sink. A failed state or arrival event is
 * only logged and never fails the sync.
 */
#include "app/sync/sync_events.hpp"

#include <iostream>
#include <set>

#include "libs/common/json.hpp"
#include "libs/mail-core/storage/envelopes.hpp"
#include "libs/mail-core/text/unicode_text.hpp"
#include "libs/mail-imap/pool.hpp"

namespace vyr::sync {

std::expected<void, std::string> AppHandleEventSink::emit(std::string_view event, std::string payload_json) {
  app_.emit(event, std::move(payload_json));
  return {};
}

std::string_view sync_state_text(SyncState s) {
  switch (s) {
    case SyncState::Idle: return "idle";
    case SyncState::Syncing: return "syncing";
    case SyncState::Offline: return "offline";
    case SyncState::Error: return "error";
  }
  // Reached only for a value outside the enumerators.
  return "idle";
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string sync_state_payload(const SyncStateEvent& e) {
  json::Ordered o = json::Ordered::object();
  o["accountId"] = e.account_id;
  o["state"] = std::string(sync_state_text(e.state));
  return json::write(o);
}

std::string sync_progress_payload(const SyncProgress& p) {
  json::Ordered o = json::Ordered::object();
  o["accountId"] = p.account_id;
  o["folderId"] = p.folder_id;
  o["fetched"] = p.fetched;
  o["total"] = p.total;
  return json::write(o);
}

namespace {

std::expected<void, std::string> emit_checked(EventSink& sink, std::string_view event, std::string payload) {
  if (!valid_event_name(event)) return std::unexpected("invalid event name: " + std::string(event));
  return sink.emit(event, std::move(payload));
}

}  // namespace

std::expected<void, std::string> emit_sync_state(EventSink& sink, const SyncStateEvent& e) {
  return emit_checked(sink, "sync://state", sync_state_payload(e));
}

// A rejected name or failed emit is dropped silently, so progress never interrupts the pass.
void emit_sync_progress(EventSink& sink, std::string_view event, const SyncProgress& p) {
  (void)emit_checked(sink, event, sync_progress_payload(p));
}

asio::awaitable<std::expected<AccountSyncResult, AppError>> sync_and_notify(EventSink& sink, AppState& state,
                                                                            std::string account_id,
                                                                            const SyncHooks& hooks,
                                                                            NewMailNotifier notifier) {
  // An empty id is refused before any event is emitted.
  if (account_id.empty()) co_return std::unexpected(AppError{"INVALID_ARGUMENT", "account_id 不能为空"});
  if (auto r = emit_sync_state(sink, {account_id, SyncState::Syncing}); !r)
    std::cerr << "[sync_account] state event failed: " << r.error() << '\n';

  auto pass = co_await run_account_sync_pass(
      state, account_id, [&sink](std::string_view event, const SyncProgress& p) { emit_sync_progress(sink, event, p); },
      hooks);

  if (auto r = emit_sync_state(sink, {account_id, pass ? SyncState::Idle : SyncState::Error}); !r)
    std::cerr << "[sync_account] state event failed: " << r.error() << '\n';

  if (!pass) {
    AppError err = app_error_from_mail(pass.error());
    std::cerr << "[sync_account] " << err.code << '\n';
    // After a failed pass the account's IMAP session is removed from the backend, so it is not
    // reused.
    if (state.imap_backend) state.imap_backend->remove_session(account_id);
    co_return std::unexpected(std::move(err));
  }

  std::set<std::string, std::less<>> seen_prefixes;
  for (const auto& id : pass->new_message_ids) {
    auto colon = id.find(':');
    if (colon == std::string::npos) continue;
    if (!seen_prefixes.insert(id.substr(0, colon)).second) continue;
    if (auto r = emit_checked(sink, "mail://new", json::write(json::Ordered(id))); !r)
      std::cerr << "[sync_account] arrival event failed: " << r.error() << '\n';
  }

  // Unreadable envelopes (or a marked store) notify nothing; the pass's result stands.
  auto envelopes =
      with_store(state, [&](store::Connection& conn) { return store::get_envelopes(conn, pass->notify_message_ids); });
  // On a failed envelope read the notifier is not called.
  if (!envelopes) co_return std::move(*pass);
  std::vector<NotifyCandidate> candidates;
  // Candidates keep the order of notify_message_ids. Only this account's envelopes that are
  // unseen, not deleted and not drafts are kept, with previews cut to 200 characters.
  for (const auto& wanted : pass->notify_message_ids) {
    for (const auto& e : *envelopes) {
      if (e.id != wanted) continue;
      if (e.account_id == account_id && !e.flags.seen && !e.flags.deleted && !e.flags.draft)
        candidates.push_back({e.id, e.from_addr, e.subject, mailtext::char_count_prefix(e.preview, 200)});
      break;
    }
  }
  // Called even when no candidate is left.
  if (notifier) co_await notifier(account_id, std::move(candidates));
  co_return std::move(*pass);
}

}  // namespace vyr::sync
