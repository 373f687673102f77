#include "app/sync/background_sync.hpp"

#include <algorithm>

#include "app/config/app_config.hpp"
#include "app/secrets/secret_store.hpp"
#include "libs/common/ascii.hpp"
#include "libs/common/runtime.hpp"
#include "app/sync/new_mail.hpp"
#include "app/ai/notify_policy.hpp"
#include "app/sync/notifier.hpp"
#include "app/sync/production_hooks.hpp"
#include "libs/mail-core/network/proxy.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/folders.hpp"

namespace vyr::sync {

// ---------------------------------------------------------------- per-account loop

asio::awaitable<void> account_sync_loop(AccountSyncOps& ops) {
  std::uint64_t backoff = 1;
  bool idle_available = true;
  // After a failure: drop the IDLE session, pause, double the next pause up to 300 s. Only a
  // completed wait (or poll pause) resets it, so a sync that succeeds and then fails to wait keeps
  // backing off.
  auto fail = [&]() -> asio::awaitable<void> {
    ops.drop_session();
    co_await ops.sleep(std::chrono::seconds(backoff));
    backoff = backoff * 2 < kMaxBackoffSeconds ? backoff * 2 : kMaxBackoffSeconds;
  };
  for (;;) {
    if (ops.stopping()) co_return;
    const SyncOutcome synced = co_await ops.sync_once();
    if (ops.stopping() || synced == SyncOutcome::Stop) co_return;
    if (synced == SyncOutcome::Retry) {
      co_await fail();
      continue;
    }
    if (!idle_available) {
      co_await ops.sleep(kNoIdlePoll);
      backoff = 1;
      continue;
    }
    const WaitOutcome waited = co_await ops.wait_for_change();
    if (ops.stopping()) co_return;
    switch (waited.kind) {
      case WaitOutcome::Kind::Changed:
      case WaitOutcome::Kind::TimedOut:
        backoff = 1;
        break;
      case WaitOutcome::Kind::Unsupported:
        idle_available = false;
        ops.drop_session();
        co_await ops.sleep(kNoIdlePoll);
        backoff = 1;
        break;
      case WaitOutcome::Kind::FailStop:
        co_return;
      case WaitOutcome::Kind::FailRetry:
        co_await fail();
        break;
    }
  }
}

SyncOutcome classify_sync_error(const AppError& error) {
  static constexpr std::string_view kStop[] = {"GMAIL_NOT_SUPPORTED", "AUTH_FAILED", "NEEDS_REAUTH",
                                               "INVALID_ARGUMENT",    "NOT_FOUND",   "CANCELLED"};
  for (auto code : kStop)
    if (error.code == code) return SyncOutcome::Stop;
  return SyncOutcome::Retry;
}

WaitOutcome::Kind classify_wait_error(const MailError& error) {
  switch (error.kind()) {
    case MailErrorKind::Auth:
    case MailErrorKind::InvalidArgument:
    case MailErrorKind::NotFound:
    case MailErrorKind::NeedsReauth:
      return WaitOutcome::Kind::FailStop;
    default:
      break;
  }
  return WaitOutcome::Kind::FailRetry;
}

bool background_eligible(const AccountConfig& a) {
  if (a.disabled) return false;
  if (a.auth_method == AuthMethod::GmailAppPassword) return is_gmail_app_password_config(a);
  return a.smtp_route == SmtpRoute::System && !is_gmail_account(a);
}

// ---------------------------------------------------------------- per-account operations

BackgroundAccountSync::BackgroundAccountSync(std::shared_ptr<BackgroundContext> ctx, AccountConfig account,
                                             std::shared_ptr<std::atomic<bool>> stop_flag)
    : ctx_(std::move(ctx)), account_(std::move(account)), stop_flag_(std::move(stop_flag)) {
  idle_backend_ = ctx_->make_idle_backend ? ctx_->make_idle_backend() : std::make_shared<imap::ImapPool>();
}

BackgroundAccountSync::~BackgroundAccountSync() = default;

asio::awaitable<SyncOutcome> BackgroundAccountSync::sync_once() {
  auto result = co_await sync_and_notify(*ctx_->events, *ctx_->state, account_.id, ctx_->hooks, ctx_->notifier);
  if (!result) co_return classify_sync_error(result.error());
  if (!result->notify_message_ids.empty() && ctx_->on_notified) ctx_->on_notified();
  co_return SyncOutcome::Synced;
}

asio::awaitable<WaitOutcome> BackgroundAccountSync::wait_for_change() {
  using K = WaitOutcome::Kind;
  AppState& state = *ctx_->state;
  if (pending_drop_.valid()) {
    // The previous session must be gone before a new one is opened in its place.
    auto dropping = std::exchange(pending_drop_, {});
    co_await Runtime::shared().blocking([dropping] { dropping.wait(); });
  }
  MailResult<std::string> credential = std::unexpected(MailError::NeedsReauth());
  if (ctx_->hooks.read_credential) credential = co_await ctx_->hooks.read_credential(account_.id);
  else if (state.secret_store) credential = co_await state.secret_store->get(account_.id);
  if (!credential) co_return WaitOutcome{classify_wait_error(credential.error())};

  if (auto s = co_await open_imap_session(std::move(*credential), state, idle_backend_, account_, ctx_->hooks); !s)
    co_return WaitOutcome{classify_wait_error(s.error())};

  // A marked store (an Internal error) is retried.
  auto folders = with_store(state, [&](store::Connection& conn) { return store::load_folders(conn, account_.id); });
  if (!folders) co_return WaitOutcome{classify_wait_error(folders.error())};
  std::optional<store::FolderRecord> inbox;
  for (auto& f : *folders) {
    if (f.special_use == store::SpecialUse::Inbox || ascii::iequals(f.path, "inbox")) {
      inbox = std::move(f);
      break;
    }
  }
  if (!inbox) co_return WaitOutcome{K::FailRetry};
  // The IDLE compares the server with the stored UIDVALIDITY and last UID unless given none (0).
  // Not for an unsubscribed inbox: the pass skips it, so its stored values do not follow the
  // server and every IDLE would end at once.
  const std::pair stored{inbox->uid_validity, inbox->last_seen_uid};
  if (!inbox->subscribed || changed_at_ == stored) inbox->uid_validity = 0;
  changed_at_.reset();

  auto idle = co_await idle_backend_->idle(account_.id, *inbox);
  if (!idle) co_return WaitOutcome{classify_wait_error(idle.error())};
  switch (*idle) {
    case imap::IdleOutcome::Changed:
      changed_at_ = stored;
      co_return WaitOutcome{K::Changed};
    case imap::IdleOutcome::TimedOut: co_return WaitOutcome{K::TimedOut};
    case imap::IdleOutcome::Unsupported: co_return WaitOutcome{K::Unsupported};
  }
  co_return WaitOutcome{K::FailRetry};
}

asio::awaitable<void> BackgroundAccountSync::sleep(std::chrono::seconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// The LOGOUT of a session that may be dead can block for the socket time-outs: it runs on the
// blocking pool, never on a runtime thread; the next wait_for_change waits for it.
void BackgroundAccountSync::drop_session() {
  auto done = std::make_shared<std::promise<void>>();
  pending_drop_ = done->get_future().share();
  auto job = [backend = idle_backend_, id = account_.id, done] {
    backend->remove_session(id);
    done->set_value();
  };
  if (!Runtime::shared().spawn_blocking(job)) job();
}

// ---------------------------------------------------------------- supervisor

namespace {

// A task on a strand of its own, so that its cancellation signal is only touched there.
class StrandTask final : public TaskControl, public std::enable_shared_from_this<StrandTask> {
 public:
  explicit StrandTask(asio::any_io_executor executor)
      : strand_(asio::make_strand(std::move(executor))), stop_(std::make_shared<std::atomic<bool>>(false)) {}

  void start(std::shared_ptr<BackgroundContext> ctx, const AccountConfig& config) {
    auto ops = std::make_unique<BackgroundAccountSync>(std::move(ctx), config, stop_);
    idle_backend_ = ops->idle_backend();
    account_id_ = config.id;
    asio::co_spawn(strand_, run(std::move(ops)),
                   asio::bind_cancellation_slot(signal_.slot(), [self = shared_from_this()](std::exception_ptr) {}));
  }

  // Stops the loop and ends its IDLE connection with LOGOUT at once (an IDLE in progress stops
  // waiting), rather than leaving it open on the old settings until the server next speaks.
  void abort() override {
    stop_->store(true);
    asio::post(strand_, [self = shared_from_this()] { self->signal_.emit(asio::cancellation_type::terminal); });
    if (!idle_backend_) return;
    auto end_idle = [backend = idle_backend_, id = account_id_] { backend->remove_session(id); };
    if (!Runtime::shared().spawn_blocking(end_idle)) end_idle();
  }

 private:
  static asio::awaitable<void> run(std::unique_ptr<BackgroundAccountSync> ops) { co_await account_sync_loop(*ops); }

  asio::strand<asio::any_io_executor> strand_;
  asio::cancellation_signal signal_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<imap::ImapBackend> idle_backend_;
  std::string account_id_;
};

}  // namespace

SyncSupervisor::SyncSupervisor(std::shared_ptr<BackgroundContext> ctx, asio::any_io_executor executor)
    : ctx_(std::move(ctx)) {
  spawner_ = [ctx = ctx_, executor](const AccountConfig& config) -> std::shared_ptr<TaskControl> {
    auto task = std::make_shared<StrandTask>(executor);
    task->start(ctx, config);
    return task;
  };
}

SyncSupervisor::SyncSupervisor(std::shared_ptr<BackgroundContext> ctx, Spawner spawner)
    : ctx_(std::move(ctx)), spawner_(std::move(spawner)) {}

SyncSupervisor::~SyncSupervisor() {
  for (auto& [id, task] : running_)
    if (task.handle) task.handle->abort();
}

void SyncSupervisor::tick() {
  AppState& state = *ctx_->state;
  const std::uint64_t revision = state.accounts_generation.load();
  const std::uint64_t generation = ctx_->route_generation ? ctx_->route_generation() : 0;

  auto listed = with_store(state, [](store::Connection& conn) { return store::list_accounts(conn); });
  if (!listed) return;
  std::vector<AccountConfig> accounts = std::move(*listed);
  std::unordered_map<std::string, AccountConfig> eligible;
  std::vector<std::string> order;
  for (auto& a : accounts) {
    if (!background_eligible(a) || eligible.contains(a.id)) continue;
    order.push_back(a.id);
    eligible.emplace(a.id, std::move(a));
  }

  for (auto it = running_.begin(); it != running_.end();) {
    const AccountTask& t = it->second;
    auto e = eligible.find(it->first);
    bool keep = e != eligible.end() && e->second == t.config && t.revision == revision;
    if (keep) keep = t.config.use_proxy ? (t.route_generation && *t.route_generation == generation) : !t.route_generation;
    if (keep) {
      ++it;
      continue;
    }
    if (t.handle) t.handle->abort();
    it = running_.erase(it);
  }

  for (const auto& id : order) {
    if (running_.contains(id)) continue;
    const AccountConfig& config = eligible.at(id);
    AccountTask task;
    if (config.use_proxy) task.route_generation = generation;
    task.config = config;
    task.revision = revision;
    task.handle = spawner_(config);
    running_.emplace(id, std::move(task));
  }
}

std::vector<std::string> SyncSupervisor::running_ids() const {
  std::vector<std::string> ids;
  for (const auto& [id, t] : running_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

asio::awaitable<void> sync_supervisor_loop(std::shared_ptr<BackgroundContext> ctx) {
  auto executor = co_await asio::this_coro::executor;
  SyncSupervisor supervisor(ctx, executor);
  for (;;) {
    supervisor.tick();
    asio::steady_timer timer(executor, kSupervisorPeriod);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

std::shared_ptr<BackgroundContext> application_background_context(std::shared_ptr<AppHandle> app,
                                                                  std::shared_ptr<AppState> state) {
  auto ctx = std::make_shared<BackgroundContext>();
  ctx->state = state;
  auto sink = std::make_shared<AppHandleEventSink>(*app);
  // The sink refers to the handle: keep both alive together.
  ctx->events = std::shared_ptr<EventSink>(sink.get(), [sink, app](EventSink*) mutable {
    sink.reset();
    app.reset();
  });
  // The assistant's notification filter decides which new messages are shown.
  std::shared_ptr<NotifyPolicy> policy;
  if (state->assistant) policy = std::make_shared<HooksNotifyPolicy>(state->assistant);
  ctx->notifier = app_new_mail_notifier(app, *state, std::move(policy));
  ctx->hooks = production_sync_hooks(*state);
  // New mail shown while the user has the window in front counts as product activity; no window,
  // or no answer from it, counts as none.
  ctx->on_notified = [weak_app = std::weak_ptr<AppHandle>(app), weak_state = std::weak_ptr<AppState>(state)] {
    auto app = weak_app.lock();
    auto st = weak_state.lock();
    if (!app || !st || !st->assistant) return;
    if (app->main_window_has_focus().value_or(false))
      st->assistant->start_product_activity("stable", "macos", std::string(kAppVersion));
  };
  ctx->make_idle_backend = [] { return std::make_shared<imap::ImapPool>(); };
  ctx->route_generation = [] { return net::route_generation(); };
  return ctx;
}

}  // namespace vyr::sync
