// Per-account sync locks: at most one holder per account id at a time, so that a sync pass, a
// message move and a flag replay of the same account never overlap while different accounts run in
// parallel. Waiting is asynchronous (a waiting task is suspended, never a runtime thread blocked)
// and waiters are served in arrival order: a release hands the lock straight to the oldest waiter.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "libs/common/marked_mutex.hpp"
#include "libs/mail-core/error/mail_error.hpp"

namespace vyr {

class AccountSyncLocks;

// Held while alive; releases the account's lock when destroyed.
class AccountSyncGuard {
 public:
  AccountSyncGuard() = default;
  AccountSyncGuard(std::shared_ptr<AccountSyncLocks> owner, std::string account_id)
      : owner_(std::move(owner)), account_id_(std::move(account_id)) {}
  AccountSyncGuard(AccountSyncGuard&& o) noexcept : owner_(std::move(o.owner_)), account_id_(std::move(o.account_id_)) {}
  AccountSyncGuard& operator=(AccountSyncGuard&& o) noexcept;
  ~AccountSyncGuard() { release(); }
  void release();
  const std::string& account_id() const { return account_id_; }

 private:
  std::shared_ptr<AccountSyncLocks> owner_;
  std::string account_id_;
};

class AccountSyncLocks : public std::enable_shared_from_this<AccountSyncLocks> {
 public:
  // Acquires the account's lock, waiting (in arrival order) while another holder has it. Fails only
  // when the registry is marked: Internal "account sync lock".
  asio::awaitable<MailResult<AccountSyncGuard>> lock(std::string account_id);
  bool try_acquire(const std::string& account_id);
  // Gives the lock to the oldest waiter, or frees it.
  void release(const std::string& account_id);
  bool is_held(const std::string& account_id);
  // How many tasks wait for the account's lock.
  std::size_t waiting(const std::string& account_id);
  // Sets the registry's failure mark, as a failure while holding it would (tests).
  void mark_for_test() { registry_.mark(); }

 private:
  struct Entry {
    bool held = false;
    // Resumes a suspended waiter that now owns the lock.
    std::deque<std::move_only_function<void()>> waiters;
  };
  // Entries are created on first use and never removed: one per account id ever locked.
  MarkedMutex<std::map<std::string, Entry, std::less<>>> registry_;
};

struct AppState;

// The state's lock of `account_id` (Internal "account sync lock" when the state has no registry).
asio::awaitable<MailResult<AccountSyncGuard>> lock_account_sync(AppState& state, std::string account_id);

}  // namespace vyr
