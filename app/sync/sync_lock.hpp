// Per-account sync locks: at most one holder per account id at a time. Waiting is asynchronous
// (the waiting task sleeps in short steps and never blocks a runtime thread).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <asio/awaitable.hpp>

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

 private:
  std::shared_ptr<AccountSyncLocks> owner_;
  std::string account_id_;
};

class AccountSyncLocks : public std::enable_shared_from_this<AccountSyncLocks> {
 public:
  // Acquires the account's lock, waiting while another holder has it.
  asio::awaitable<MailResult<AccountSyncGuard>> lock(std::string account_id);
  bool try_acquire(const std::string& account_id);
  void release(const std::string& account_id);
  bool is_held(const std::string& account_id);

 private:
  std::mutex mutex_;
  std::map<std::string, bool, std::less<>> held_;
};

}  // namespace vyr
