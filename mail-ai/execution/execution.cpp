/*
 * Tracks the executions that model calls run under and revokes them. HostState owns a shared
 * session slot and an ExecutionControl. register_execution builds an Execution under the control's
 * gate lock, takes a snapshot of the signed-in identity, epoch and mailboxes, checks it once and
 * records it weakly in the calls map. Execution::check_gate later compares that snapshot with the
 * current session, epoch and mailbox directory. bump_execution_epoch revokes every execution at
 * once and cancel_execution revokes them by operation id, while announce_operation and the
 * cancellations set handle a cancel that arrives before its operation registers.
 */
#include "mail-ai/execution/execution.hpp"

#include <signal.h>

#include <algorithm>

#include "libs/common/uuid.hpp"

namespace vyr::ai {
namespace {

AiError internal(const char* lock_name) { return AiError{"INTERNAL", lock_name}; }
AiError not_installed() { return AiError{"AI_HOST", "AI host installation is not configured"}; }

bool blank(std::string_view s) {
  // The same six blank characters as the frame reader's trimming: space and tab through carriage
  // return.
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

HostState::HostState(Entropy& entropy)
    : session_(std::make_shared<SessionSlot>()), control_(std::make_shared<ExecutionControl>()), entropy_(&entropy) {}

bool HostState::install(InstalledHost host) {
  std::lock_guard lk(installed_mu_);
  // Installation happens only once; a second call leaves the first host in place and returns
  // false.
  if (installed_) return false;
  installed_ = std::make_shared<const InstalledHost>(std::move(host));
  return true;
}

std::shared_ptr<const InstalledHost> HostState::installed() const {
  std::lock_guard lk(installed_mu_);
  return installed_;
}

std::expected<std::string, AiError> require_principal(HostState& host) {
  std::optional<std::string> email;
  {
    auto [session, marked] = host.session()->lock();
    // A marked lock is refused as INTERNAL rather than trusting the session it guards.
    if (marked) return std::unexpected(internal("session lock"));
    if (session->has_value()) email = (*session)->email;
  }
  if (email) {
    // A signed-in session with a blank email is NEEDS_REAUTH, not a fallback to the local
    // principal.
    if (blank(*email)) return std::unexpected(AiError{"NEEDS_REAUTH", "Account identity is missing"});
    return *email;
  }
  auto installed = host.installed();
  if (!installed) return std::unexpected(not_installed());
  // With nobody signed in, the principal is "local:" followed by the installation id, so it still
  // needs an installed host.
  return "local:" + installed->installation_id;
}

namespace {
thread_local bool gate_held_here = false;
}  // namespace

// Keeps the previous value and restores it on destruction, so nested holders on one thread unwind
// correctly.
ExecutionGateHeld::ExecutionGateHeld() : previous_(gate_held_here) { gate_held_here = true; }
ExecutionGateHeld::~ExecutionGateHeld() { gate_held_here = previous_; }
bool ExecutionGateHeld::on_this_thread() { return gate_held_here; }

std::expected<std::shared_ptr<Execution>, AiError> register_execution(HostState& host, const ExecutionRequest& request) {
  // A thread marked as holding the gate is refused here instead of taking the gate lock a second
  // time.
  if (ExecutionGateHeld::on_this_thread()) return std::unexpected(internal("execution gate lock"));
  auto installed = host.installed();
  if (!installed) return std::unexpected(not_installed());
  auto control = host.control();
  // The gate stays locked until return, so bump_execution_epoch and cancel_execution cannot run
  // between the snapshots below and the insertion into calls.
  auto [gate, gate_marked] = control->gate.lock();
  if (gate_marked) return std::unexpected(internal("execution gate lock"));

  std::optional<Identity> identity;
  {
    auto [session, marked] = host.session()->lock();
    if (marked) return std::unexpected(internal("session lock"));
    if (session->has_value()) identity = Identity{(*session)->user_id, (*session)->email, (*session)->device_id};
  }
  auto principal = require_principal(host);
  if (!principal) return std::unexpected(principal.error());

  std::string id;
  if (request.operation_id) {
    id = *request.operation_id;
    auto [cancelled, marked] = control->cancellations.lock();
    if (marked) return std::unexpected(internal("cancel registry lock"));
    // An operation id cancelled earlier by the same principal is refused before it can start.
    if (cancelled->contains({*principal, id})) return std::unexpected(AiError{"AI_CANCELLED", "Turn already cancelled"});
  } else {
    auto uuid = new_uuid_v4(host.entropy());
    if (!uuid) return std::unexpected(internal("entropy unavailable"));
    id = std::move(*uuid);
  }
  // The calls map key is a fresh UUID separate from the operation id, so several executions can
  // share one operation id.
  auto key = new_uuid_v4(host.entropy());
  if (!key) return std::unexpected(internal("entropy unavailable"));

  std::shared_ptr<Execution> e(new Execution());
  e->scope_ = Scope{"mail", installed->environment, std::move(*principal), request.resource,
                    control->epoch.load(std::memory_order_seq_cst)};
  e->mailboxes_ = request.mailboxes;
  e->identity_ = std::move(identity);
  e->background_ = request.background;
  e->cancel_flag_ = std::make_shared<std::atomic<bool>>(false);
  e->control_ = control;
  e->session_ = host.session();
  e->mailbox_directory_ = installed->mailboxes;
  *e->id_.lock().guard = std::move(id);

  // Checked before the execution goes into calls, so one that is already revoked is never
  // recorded.
  if (!e->check_gate()) return std::unexpected(AiError{"AI_SCOPE_DENIED", "Execution context no longer authorized"});

  {
    auto [calls, marked] = control->calls.lock();
    if (marked) return std::unexpected(internal("calls lock"));
    // Entries are weak, so the map never keeps an execution alive; expired entries are pruned on
    // each registration.
    std::erase_if(*calls, [](const auto& entry) { return entry.second.expired(); });
    calls->emplace(std::move(*key), e);
  }
  return e;
}

std::expected<void, std::string> Execution::check_gate() const {
  // Either signal revokes the execution without looking at the session or the mailboxes.
  if (cancel_flag_->load(std::memory_order_acquire) ||
      control_->epoch.load(std::memory_order_seq_cst) != scope_.epoch) {
    return std::unexpected(std::string("execution revoked"));
  }
  std::optional<AccountSession> session;
  {
    auto [slot, marked] = session_->lock();
    if (marked) return std::unexpected(std::string("session lock"));
    session = *slot;
  }
  // Signed in at both times with a different identity, or signed in now after registering while
  // signed out, is a principal change; signed out at both times passes.
  if (session && identity_) {
    if (session->user_id != identity_->user_id || session->email != identity_->email ||
        session->device_id != identity_->device_id) {
      return std::unexpected(std::string("execution principal changed"));
    }
  } else if (session) {
    return std::unexpected(std::string("execution principal changed"));
  } else if (identity_) {
    // Registered while signed in, and nobody is signed in any more.
    return std::unexpected(std::string("login required"));
  }
  if (!mailbox_directory_) return std::unexpected(std::string("mailbox directory unavailable"));
  auto eligible = mailbox_directory_->eligible_mailboxes();
  if (!eligible) return std::unexpected(std::move(eligible.error()));
  // Every mailbox captured at registration must still be eligible; an empty list passes this step.
  for (const auto& m : mailboxes_) {
    if (std::find(eligible->begin(), eligible->end(), m) == eligible->end()) {
      return std::unexpected(std::string("mailbox authorization revoked"));
    }
  }
  return {};
}

void Execution::cancel() const {
  // The flag is set first, so check_gate fails even when a marked lock below stops the kill.
  cancel_flag_->store(true, std::memory_order_release);
  auto [slot, marked] = process_.lock();
  if (marked) return;
  // The execution holds the child only weakly; a record that is already gone has nothing to kill.
  auto child = slot->lock();
  if (!child) return;
  auto [state, child_marked] = child->lock();
  if (child_marked) return;
  // The record's lock is held by whoever waits for the child, so an unknown status means the pid
  // has not been reaped and cannot have been reused.
  if (!state->status && state->pid > 0) (void)::kill(state->pid, SIGKILL);
}

std::expected<std::string, std::string> Execution::id() const {
  auto [id, marked] = id_.lock();
  if (marked) return std::unexpected(std::string("operation lock"));
  return *id;
}

std::expected<void, std::string> Execution::set_id(std::string id) const {
  auto [slot, marked] = id_.lock();
  if (marked) return std::unexpected(std::string("operation lock"));
  *slot = std::move(id);
  return {};
}

void Execution::attach_process(const std::shared_ptr<ChildRecord>& child) const {
  auto [slot, marked] = process_.lock();
  if (marked) return;
  *slot = child;
}

// A null execution counts as not revoked.
bool is_revoked(const Execution* execution) { return execution != nullptr && !execution->check_gate(); }

namespace {

std::vector<std::shared_ptr<Execution>> live_executions(std::map<std::string, std::weak_ptr<Execution>>& calls) {
  std::vector<std::shared_ptr<Execution>> out;
  for (auto& [key, weak] : calls) {
    if (auto e = weak.lock()) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

void bump_execution_epoch(HostState& host) { bump_execution_epoch(*host.control()); }

void bump_execution_epoch(ExecutionControl& c) {
  ExecutionControl* control = &c;
  // The gate is taken even when marked, so an epoch bump is never skipped.
  auto gate = control->gate.lock();  // a marked gate lock is used all the same
  control->epoch.fetch_add(1, std::memory_order_seq_cst);
  std::vector<std::shared_ptr<Execution>> live;
  {
    auto [calls, marked] = control->calls.lock();
    // With a marked calls lock nothing is cancelled here, but the raised epoch still makes each
    // check_gate fail.
    if (!marked) live = live_executions(*calls);
    // Cancel while still holding the calls lock: a registration waiting for it sees the new epoch.
    for (const auto& e : live) e->cancel();
  }
  // The last strong references may go here, outside the calls lock.
}

std::expected<bool, AiError> cancel_execution(HostState& host, const std::string& operation_id) {
  if (ExecutionGateHeld::on_this_thread()) return std::unexpected(internal("execution gate lock"));
  auto principal = require_principal(host);
  if (!principal) return std::unexpected(principal.error());
  auto control = host.control();
  auto [gate, gate_marked] = control->gate.lock();
  if (gate_marked) return std::unexpected(internal("execution gate lock"));
  {
    auto [cancelled, marked] = control->cancellations.lock();
    if (marked) return std::unexpected(internal("cancel registry lock"));
    // The cancellation is recorded before the search, so a registration of the same id that comes
    // later is refused even if nothing is running now.
    cancelled->insert({*principal, operation_id});
  }
  std::vector<std::shared_ptr<Execution>> live;
  bool running = false;
  {
    auto [calls, marked] = control->calls.lock();
    if (marked) return std::unexpected(internal("calls lock"));
    for (auto& e : live_executions(*calls)) {
      // Only executions of the caller's own principal can be cancelled by id.
      if (e->scope().principal != *principal) continue;
      auto id = e->id();
      if (id && *id == operation_id) {
        e->cancel();
        running = true;
      }
      // Strong references are kept until after the calls lock is released, so any last release
      // happens outside it.
      live.push_back(std::move(e));
    }
  }
  if (running) return true;
  // Not running yet: the recorded cancellation refuses its start.
  auto [announced, marked] = control->announced.lock();
  if (marked) return std::unexpected(internal("announced lock"));
  // true means the operation was announced and will be refused when it registers; false means no
  // such operation is known.
  return announced->contains(operation_id);
}

std::shared_ptr<void> announce_operation(HostState& host, const std::string& operation_id) {
  // An empty id is never counted and gets a null holder.
  if (operation_id.empty()) return nullptr;
  std::shared_ptr<ExecutionControl> control = host.control();
  {
    auto locked = control->announced.lock();  // a marked map keeps counting
    // A count, not a flag: announcing the same id twice needs both holders released before it is
    // removed.
    ++(*locked.guard)[operation_id];
  }
  struct Withdraw {
    std::shared_ptr<ExecutionControl> control;
    std::string id;
    // Destroying the last holder decrements the count and erases the id at zero. Dropping one of
    // two holders leaves 1, and dropping both removes the entry.
    ~Withdraw() {
      if (!control) return;
      auto locked = control->announced.lock();
      auto it = locked.guard->find(id);
      if (it != locked.guard->end() && --it->second == 0) locked.guard->erase(it);
    }
  };
  auto holder = std::make_shared<Withdraw>();
  holder->control = std::move(control);
  holder->id = operation_id;
  // The shared_ptr<void> keeps Withdraw's own deleter, so its destructor still runs when the last
  // copy goes.
  return holder;
}

}  // namespace vyr::ai
