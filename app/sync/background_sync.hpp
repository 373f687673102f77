// Background synchronisation: a supervisor that every 2 s makes the set of per-account loops match
// the eligible accounts, and the per-account loop (sync, then IDLE on a connection of its own or a
// 60 s pause, with back-off 1, 2, 4 ... 300 s after failures and a stop on failures that retrying
// cannot cure).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio.hpp>

#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "app/sync/sync_events.hpp"
#include "app/sync/sync_pass.hpp"
#include "libs/mail-core/account/account_config.hpp"
#include "libs/mail-core/error/app_error.hpp"
#include "libs/mail-imap/pool.hpp"

namespace vyr::sync {

enum class SyncOutcome { Stop = 0, Retry = 1, Synced = 2 };

struct WaitOutcome {
  enum class Kind { Changed, TimedOut, Unsupported, FailStop, FailRetry };
  Kind kind = Kind::Changed;
};

// What account_sync_loop drives; BackgroundAccountSync in the application, doubles in tests.
class AccountSyncOps {
 public:
  virtual ~AccountSyncOps() = default;
  virtual asio::awaitable<SyncOutcome> sync_once() = 0;
  virtual asio::awaitable<WaitOutcome> wait_for_change() = 0;
  virtual asio::awaitable<void> sleep(std::chrono::seconds duration) = 0;
  virtual void drop_session() = 0;
  // True once the task was asked to stop; the loop then ends at its next step.
  virtual bool stopping() const { return false; }
};

inline constexpr std::chrono::seconds kNoIdlePoll{60};
inline constexpr std::uint64_t kMaxBackoffSeconds = 300;
inline constexpr std::chrono::seconds kSupervisorPeriod{2};

// Returns only when the loop stops (a stop code, a failure marked stop, or stopping()).
asio::awaitable<void> account_sync_loop(AccountSyncOps& ops);

// Stop on GMAIL_NOT_SUPPORTED, AUTH_FAILED, NEEDS_REAUTH, INVALID_ARGUMENT, NOT_FOUND, CANCELLED.
SyncOutcome classify_sync_error(const AppError& error);
// Auth, InvalidArgument, NotFound and NeedsReauth stop; everything else retries.
WaitOutcome::Kind classify_wait_error(const MailError& error);
// Not disabled, and either a well-formed Gmail app-password account or a non-Gmail password or
// OAuth account on the system SMTP route.
bool background_eligible(const AccountConfig& account);

// What the background tasks share: the state, where events and notifications go, the pass hooks,
// and how a task's own IDLE pool is made.
struct BackgroundContext {
  std::shared_ptr<AppState> state;
  std::shared_ptr<EventSink> events;
  NewMailNotifier notifier;  // may be empty
  SyncHooks hooks;
  std::function<std::shared_ptr<imap::ImapBackend>()> make_idle_backend;
  std::function<std::uint64_t()> route_generation;
  // Called after a pass that chose messages for notification (product activity when the main
  // window has focus); optional.
  std::function<void()> on_notified;
};

// The per-account task's state: its configuration and its own pool, which holds only the IDLE
// connection (passes use the state's shared backend).
class BackgroundAccountSync final : public AccountSyncOps {
 public:
  BackgroundAccountSync(std::shared_ptr<BackgroundContext> ctx, AccountConfig account,
                        std::shared_ptr<std::atomic<bool>> stop_flag);
  ~BackgroundAccountSync() override;
  asio::awaitable<SyncOutcome> sync_once() override;
  asio::awaitable<WaitOutcome> wait_for_change() override;
  asio::awaitable<void> sleep(std::chrono::seconds duration) override;
  void drop_session() override;
  bool stopping() const override { return stop_flag_ && stop_flag_->load(); }
  // The task's own pool (the IDLE connection), for ending it when the task is aborted.
  const std::shared_ptr<imap::ImapBackend>& idle_backend() const { return idle_backend_; }

 private:
  std::shared_ptr<BackgroundContext> ctx_;
  AccountConfig account_;
  std::shared_ptr<imap::ImapBackend> idle_backend_;
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  std::shared_future<void> pending_drop_;  // a LOGOUT still running on the blocking pool
  // The inbox's stored (UIDVALIDITY, last UID) given to the last IDLE that ended Changed: when the
  // pass after it left them as they were, the next IDLE does not compare against them, so a
  // server whose SELECT and STATUS disagree cannot make the loop spin.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> changed_at_;
};

// A running per-account task as the supervisor holds it.
class TaskControl {
 public:
  virtual ~TaskControl() = default;
  virtual void abort() = 0;
};

class SyncSupervisor {
 public:
  using Spawner = std::function<std::shared_ptr<TaskControl>(const AccountConfig&)>;

  // Spawns real tasks on `executor` (each on a strand of its own).
  SyncSupervisor(std::shared_ptr<BackgroundContext> ctx, asio::any_io_executor executor);
  // With a custom spawner (tests).
  SyncSupervisor(std::shared_ptr<BackgroundContext> ctx, Spawner spawner);
  ~SyncSupervisor();  // aborts every running task

  // One tick: read the accounts, abort tasks whose account left, changed, or whose proxy route or
  // account revision moved, and spawn tasks for eligible accounts without one.
  void tick();
  std::vector<std::string> running_ids() const;

 private:
  struct AccountTask {
    std::optional<std::uint64_t> route_generation;  // only for accounts with useProxy
    AccountConfig config;
    std::shared_ptr<TaskControl> handle;
    std::uint64_t revision = 0;
  };

  std::shared_ptr<BackgroundContext> ctx_;
  Spawner spawner_;
  std::unordered_map<std::string, AccountTask> running_;
};

// Never returns: a supervisor tick, then a fresh 2 s timer, forever.
asio::awaitable<void> sync_supervisor_loop(std::shared_ptr<BackgroundContext> ctx);

// The context the application runs with: events and notifications through the shell, the
// production pass hooks, pools on the process-wide network route.
std::shared_ptr<BackgroundContext> application_background_context(std::shared_ptr<AppHandle> app,
                                                                  std::shared_ptr<AppState> state);

}  // namespace vyr::sync
