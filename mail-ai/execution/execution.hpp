// Executions: the registered authorisation record of one assistant operation, the shared registry
// and epoch they are checked against, and the gate every core step, callback and commit runs.
//
// An execution says on whose behalf work runs (the principal), on what (the resource and the
// mailboxes it may touch) and under which authorisation generation (the epoch). Its gate fails as
// soon as it was cancelled, the epoch advanced (sign-in, sign-out, new model configuration), the
// signed-in identity changed, or one of its mailboxes is no longer usable by the assistant.
//
// Lock order (never taken the other way round):
//   execution gate lock -> cancel registry lock -> calls lock -> an execution's operation lock;
//   execution gate lock -> session lock (registration, and the gate inside registration).
// The session lock and the calls lock are never held together. The gate itself takes only the
// session lock, briefly, and never runs while the session lock is held.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "libs/common/clock.hpp"
#include "libs/common/marked_mutex.hpp"
#include "libs/mail-core/error/app_error.hpp"
#include "mail-ai/execution/scope.hpp"

namespace vyr::ai {

class FactStore;

// The signed-in session of the maker's account (its operations belong to the account layer).
struct AccountSession {
  std::string access_token;
  std::string refresh_token;
  std::string device_id;
  std::string user_id;
  std::string email;
};
// The hooks' session cell; lock name "session lock".
using SessionSlot = MarkedMutex<std::optional<AccountSession>>;

// Which mailboxes the assistant may use at this moment (the application's mailbox directory).
class MailboxAuthority {
 public:
  virtual ~MailboxAuthority() = default;
  // Mailbox ids, or a failure text when the accounts cannot be read.
  virtual std::expected<std::vector<std::string>, std::string> eligible_mailboxes() const = 0;
};

// One core process: its id and, once waited for, its wait status. Created by the core connection;
// executions hold it only weakly so they never keep a finished process's record alive.
struct ChildState {
  pid_t pid = -1;
  std::optional<int> status;
};
using ChildRecord = MarkedMutex<ChildState>;

class Execution;

// The installed-host record, set once when the assistant host is installed.
struct InstalledHost {
  std::string environment;
  std::string installation_id;
  std::shared_ptr<FactStore> facts;
  std::shared_ptr<const MailboxAuthority> mailboxes;
};

// Shared by the hooks state and every execution.
struct ExecutionControl {
  // Live executions by registry key (a fresh v4 UUID); weak: the registry keeps nothing alive.
  MarkedMutex<std::map<std::string, std::weak_ptr<Execution>>> calls;  // "calls lock"
  // (principal, operation id) pairs the user cancelled; owned by the cancel command and the chat runner.
  MarkedMutex<std::set<std::pair<std::string, std::string>>> cancellations;  // "cancel registry lock"
  MarkedMutex<std::monostate> gate;  // "execution gate lock"; no data of its own
  // Operation ids of work that was asked for and has not ended, counted per id: a chat turn from
  // the moment its command arrives, before it registers an execution. Taken on its own, or after
  // the calls lock has been released.
  MarkedMutex<std::map<std::string, std::size_t>> announced;  // "announced lock"
  // Starts at 1 (the journal refuses epoch 0) and only grows; sequentially consistent.
  std::atomic<std::uint64_t> epoch{1};
};

// The part of the assistant hooks state that executions are registered against.
class HostState {
 public:
  explicit HostState(Entropy& entropy = Entropy::system());

  std::shared_ptr<SessionSlot> session() const { return session_; }
  std::shared_ptr<ExecutionControl> control() const { return control_; }
  Entropy& entropy() const { return *entropy_; }

  // Stores the installed-host record; false when one is stored already.
  bool install(InstalledHost host);
  // The record, or null while the host is not installed.
  std::shared_ptr<const InstalledHost> installed() const;

 private:
  std::shared_ptr<SessionSlot> session_;
  std::shared_ptr<ExecutionControl> control_;
  Entropy* entropy_;
  mutable std::mutex installed_mu_;
  std::shared_ptr<const InstalledHost> installed_;
};

// Who the execution was registered for: a copy of the session's identity at registration.
struct Identity {
  std::string user_id;
  std::string email;
  std::string device_id;
  friend bool operator==(const Identity&, const Identity&) = default;
};

struct ExecutionRequest {
  std::string resource;                // "mailbox:<id>" or "operation:<name>"
  std::vector<std::string> mailboxes;  // mailboxes the execution may touch; may be empty
  bool background = false;             // work started by the application, not by a user turn
  // The caller's operation id (a chat turn): becomes the execution's id, and a pair (principal,
  // id) already among the cancellations is refused. Without it the id is a fresh v4 UUID.
  std::optional<std::string> operation_id;
};

class Execution {
 public:
  const Scope& scope() const { return scope_; }
  const std::vector<std::string>& mailboxes() const { return mailboxes_; }
  const std::optional<Identity>& identity() const { return identity_; }
  bool background() const { return background_; }
  const std::shared_ptr<std::atomic<bool>>& cancel_flag() const { return cancel_flag_; }
  const std::shared_ptr<ExecutionControl>& control() const { return control_; }

  // Success, or the first failure: "execution revoked", "session lock", "login required",
  // "execution principal changed", the mailbox directory's own text, "mailbox authorization revoked".
  std::expected<void, std::string> check_gate() const;
  // Sets the cancel flag and SIGKILLs the attached core process if it has not been waited for.
  // Never waits: the process's connection reaps it.
  void cancel() const;

  // The operation id (under the operation lock); "operation lock" when that lock is marked.
  std::expected<std::string, std::string> id() const;
  std::expected<void, std::string> set_id(std::string id) const;

  // Points the process slot at a core's child record (weakly). A marked slot lock leaves it as is.
  void attach_process(const std::shared_ptr<ChildRecord>& child) const;

 private:
  friend std::expected<std::shared_ptr<Execution>, AiError> register_execution(
      HostState&, const ExecutionRequest&);
  Execution() = default;

  Scope scope_;
  std::vector<std::string> mailboxes_;
  std::optional<Identity> identity_;
  bool background_ = false;
  std::shared_ptr<std::atomic<bool>> cancel_flag_;
  std::shared_ptr<ExecutionControl> control_;
  std::shared_ptr<SessionSlot> session_;
  std::shared_ptr<const MailboxAuthority> mailbox_directory_;
  mutable MarkedMutex<std::string> id_;                          // "operation lock"
  mutable MarkedMutex<std::weak_ptr<ChildRecord>> process_;      // the attached core
};


// Marks the calling thread as holding the execution gate lock for the guard's life (tool calls and
// chat events run under it). Registering or cancelling an execution takes that lock: from a marked
// thread they are refused at once with INTERNAL "execution gate lock" instead of waiting forever on
// a lock their own thread holds. Work under the gate that needs a model uses the call it runs in.
class ExecutionGateHeld {
 public:
  ExecutionGateHeld();
  ~ExecutionGateHeld();
  ExecutionGateHeld(const ExecutionGateHeld&) = delete;
  ExecutionGateHeld& operator=(const ExecutionGateHeld&) = delete;
  static bool on_this_thread();

 private:
  bool previous_;
};

// Registers an execution. Errors: AI_HOST "AI host installation is not configured",
// INTERNAL "execution gate lock" / "session lock" / "calls lock" / "cancel registry lock",
// NEEDS_REAUTH "Account identity is missing", AI_CANCELLED "Turn already cancelled",
// AI_SCOPE_DENIED "Execution context no longer authorized", INTERNAL "entropy unavailable".
std::expected<std::shared_ptr<Execution>, AiError> register_execution(HostState& host, const ExecutionRequest& request);

// The principal new work runs for: the signed-in session's e-mail (untrimmed), or "local:" and
// the installation id. Errors: INTERNAL "session lock", NEEDS_REAUTH "Account identity is
// missing", AI_HOST "AI host installation is not configured".
std::expected<std::string, AiError> require_principal(HostState& host);

// True exactly when an execution is given and its gate fails.
bool is_revoked(const Execution* execution);

// Advances the epoch and cancels every live execution (sign-in, sign-out, new model configuration).
void bump_execution_epoch(HostState& host);
void bump_execution_epoch(ExecutionControl& control);

// The user's cancel of an operation: records (principal, id) among the cancellations, then
// cancels every live execution of that principal whose operation id equals `operation_id`.
// Answers true when such a running execution was found or the operation was announced and has
// not ended (its start is then refused); false when it has ended or was never announced.
std::expected<bool, AiError> cancel_execution(HostState& host, const std::string& operation_id);

// Makes an operation id known until the returned holder is released: a cancel in between counts
// as stopping it. Null for an empty id. Holders of the same id count up and down.
std::shared_ptr<void> announce_operation(HostState& host, const std::string& operation_id);

}  // namespace vyr::ai
