#include "app/sync/sync_lock.hpp"

#include "app/state.hpp"

#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/post.hpp>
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
  auto [map, marked] = registry_.lock();
  if (marked) return false;
  auto& e = (*map)[account_id];
  if (e.held) return false;
  e.held = true;
  return true;
}

void AccountSyncLocks::release(const std::string& account_id) {
  std::move_only_function<void()> next;
  {
    // A marked registry is still released: a holder must never keep others waiting forever.
    auto [map, marked] = registry_.lock();
    (void)marked;
    auto it = map->find(account_id);
    if (it == map->end()) return;
    if (it->second.waiters.empty()) {
      it->second.held = false;
      return;
    }
    // Ownership passes straight to the oldest waiter; `held` stays set.
    next = std::move(it->second.waiters.front());
    it->second.waiters.pop_front();
  }
  next();
}

bool AccountSyncLocks::is_held(const std::string& account_id) {
  auto [map, marked] = registry_.lock();
  (void)marked;
  auto it = map->find(account_id);
  return it != map->end() && it->second.held;
}

std::size_t AccountSyncLocks::waiting(const std::string& account_id) {
  auto [map, marked] = registry_.lock();
  (void)marked;
  auto it = map->find(account_id);
  return it == map->end() ? 0 : it->second.waiters.size();
}

asio::awaitable<MailResult<AccountSyncGuard>> AccountSyncLocks::lock(std::string account_id) {
  bool failed = false;
  // The registry mutex is held only inside the initiation; the task is resumed (on its own
  // executor) either at once, when the lock is free, or by the release that hands it over.
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this, &account_id, &failed](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        auto resume = [h = std::move(handler), executor]() mutable { asio::post(executor, std::move(h)); };
        {
          auto [map, marked] = registry_.lock();
          if (marked) {
            failed = true;
          } else {
            auto& e = (*map)[account_id];
            if (e.held) {
              e.waiters.emplace_back(std::move(resume));
              return;
            }
            e.held = true;
          }
        }
        resume();
      },
      asio::use_awaitable);
  if (failed) co_return std::unexpected(MailError::Internal("account sync lock"));
  co_return AccountSyncGuard(shared_from_this(), std::move(account_id));
}

asio::awaitable<MailResult<AccountSyncGuard>> lock_account_sync(AppState& state, std::string account_id) {
  std::shared_ptr<AccountSyncLocks> locks = state.account_sync_locks;
  if (!locks) co_return std::unexpected(MailError::Internal("account sync lock"));
  co_return co_await locks->lock(std::move(account_id));
}

}  // namespace vyr
