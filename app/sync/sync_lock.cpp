#include "app/sync/sync_lock.hpp"

#include <chrono>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vyr {

AccountSyncGuard& AccountSyncGuard::operator=(AccountSyncGuard&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = std::move(o.owner_);
    account_id_ = std::move(o.account_id_);
  }
  return *this;
}

void AccountSyncGuard::release() {
  if (owner_) {
    owner_->release(account_id_);
    owner_.reset();
  }
}

bool AccountSyncLocks::try_acquire(const std::string& account_id) {
  std::lock_guard lk(mutex_);
  auto& h = held_[account_id];
  if (h) return false;
  h = true;
  return true;
}

void AccountSyncLocks::release(const std::string& account_id) {
  std::lock_guard lk(mutex_);
  held_.erase(account_id);
}

bool AccountSyncLocks::is_held(const std::string& account_id) {
  std::lock_guard lk(mutex_);
  auto it = held_.find(account_id);
  return it != held_.end() && it->second;
}

asio::awaitable<MailResult<AccountSyncGuard>> AccountSyncLocks::lock(std::string account_id) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  while (!try_acquire(account_id)) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return AccountSyncGuard(shared_from_this(), std::move(account_id));
}

}  // namespace vyr
