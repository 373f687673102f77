// The account operations of the assistant hooks: browser sign-in start and cancel, sign-out, the
// signed-in identity and the product-activity ping. The HTTP exchanges, the stored session and the
// sign-in task belong to the account module (mail-ai/account); these operations decide when they
// run, under which locks, and what they answer.
//
// Locks: the account lock (the hooks' refresh lock) before the session slot; the pending sign-in
// and the activity throttle are short locks, never held together with another one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "libs/common/clock.hpp"
#include "libs/common/json.hpp"
#include "libs/common/marked_mutex.hpp"
#include "libs/mail-core/error/app_error.hpp"
#include "mail-ai/account/account.hpp"
#include "mail-ai/session/account_records.hpp"
#include "mail-ai/voice/capture.hpp"

namespace vyr::ai {

// The browser sign-in in progress, if any.
struct PendingLogin {
  std::shared_ptr<std::atomic<bool>> cancel;
  std::uint64_t deadline = 0;
};

// Runs a job detached (the sign-in task, the activity ping); false when it could not be started.
using DetachedSpawner = std::function<bool(std::function<void()>)>;

// The hooks' own account state.
struct AccountState {
  MarkedMutex<PendingLogin> pending;                                         // "login slot"
  MarkedMutex<std::optional<std::chrono::steady_clock::time_point>> activity;  // the ping throttle
  // The hooks' voice capture slot (set once at their construction), emptied at sign-in start and
  // sign-out.
  std::shared_ptr<voice::VoiceSlot> voice;
  // Sign-in polling waits on this sleeper; the detached jobs start through the spawner (the shared
  // runtime's blocking pool unless a test replaces it).
  Sleeper* sleeper = &Sleeper::system();
  DetachedSpawner spawn;
  // The activity pings' transport: one attempt, bounded by 3 s.
  std::shared_ptr<HttpTransport> ping_transport =
      make_http_transport({std::chrono::seconds(3), std::chrono::seconds(3)}, {std::chrono::milliseconds(500), 1});
};

// What the account operations use of the hooks object.
// Everything but `state` is shared, so the detached jobs never outlive what they use.
struct AccountHost {
  std::shared_ptr<SessionSlot> session;
  std::shared_ptr<ExecutionControl> control;  // its epoch advances at sign-in and sign-out
  std::shared_ptr<const AccountContext> account;
  std::shared_ptr<std::mutex> account_lock;
  std::shared_ptr<HttpTransport> activity_transport;  // the pings
  AccountState* state = nullptr;  // used only while an operation runs
};

// Advances the epoch, drops any dictation and the previous flow, creates a new flow and starts the
// sign-in task. PROTOCOL_ERROR for a flow reply without flow id or login URL (the epoch has still
// advanced), the account client's errors, INTERNAL "lock".
std::expected<LoginStart, AiError> start_login(const AccountHost& h);
// Cancels and forgets the pending flow; never fails.
void cancel_login(const AccountHost& h);
// Advances the epoch, drops any dictation and pending flow, empties the session and deletes its
// stored copy. A deletion the vault refuses is reported (the session in memory is gone already).
std::expected<void, AiError> sign_out(const AccountHost& h);
// The identity of the signed-in account. NEEDS_REAUTH "请重新登录" when signed out, AI_ACCOUNT
// "<code>: <message>" when the account service fails, INTERNAL "lock".
std::expected<AccountProfile, AiError> fetch_profile(const AccountHost& h);
// Starts a usage ping for the signed-in account, at most once per 60 s; never waits, never fails.
void ping_product_activity(const AccountHost& h, const std::string& channel, const std::string& platform,
                           const std::string& version);

}  // namespace vyr::ai
