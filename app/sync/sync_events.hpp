// The shared sync routine: state events around one account sync pass, the new-mail signal, and
// the hand-off of the messages chosen for notification.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "app/sync/sync_pass.hpp"
#include "libs/mail-core/error/app_error.hpp"

namespace vyr::sync {

// Where sync events go: the shell's web views and native listeners, or a recording sink in tests.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual std::expected<void, std::string> emit(std::string_view event, std::string payload_json) = 0;
};

// An EventSink over the application handle.
class AppHandleEventSink final : public EventSink {
 public:
  explicit AppHandleEventSink(AppHandle& app) : app_(app) {}
  std::expected<void, std::string> emit(std::string_view event, std::string payload_json) override;

 private:
  AppHandle& app_;
};

enum class SyncState { Idle, Syncing, Offline, Error };
std::string_view sync_state_text(SyncState s);

struct SyncStateEvent {
  std::string account_id;
  SyncState state = SyncState::Idle;
};

// One unread new message offered to the new-mail notifier.
struct NotifyCandidate {
  std::string message_id;
  std::string from_addr;
  std::string subject;
  std::string preview;  // at most 200 characters
};

using NewMailNotifier =
    std::function<asio::awaitable<void>(const std::string& account_id, std::vector<NotifyCandidate> candidates)>;

// Event names must be non-empty and made of ASCII letters, digits and "-/:_".
bool valid_event_name(std::string_view name);

std::string sync_state_payload(const SyncStateEvent& e);    // {"accountId":..,"state":..}
std::string sync_progress_payload(const SyncProgress& p);   // {"accountId","folderId","fetched","total"}

std::expected<void, std::string> emit_sync_state(EventSink& sink, const SyncStateEvent& e);
void emit_sync_progress(EventSink& sink, std::string_view event, const SyncProgress& p);

asio::awaitable<std::expected<AccountSyncResult, AppError>> sync_and_notify(EventSink& sink, AppState& state,
                                                                            std::string account_id,
                                                                            const SyncHooks& hooks = {},
                                                                            NewMailNotifier notifier = {});

}  // namespace vyr::sync
