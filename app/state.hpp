// AppState: the managed application state built once by the setup hook and shared by reference
// with every command for the life of the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "libs/common/marked_mutex.hpp"
#include "libs/mail-core/storage/db.hpp"
#include "libs/mail-core/storage/store_lock.hpp"

namespace vyr {

class SecretStore;
class OAuthTokenCache;
class AccountSyncLocks;
class AssistantHooks;
namespace smtp {
class MailSender;
}
namespace imap {
class ImapBackend;
}

struct AppState {
  // The store's one read-write connection. Store operations take no lock themselves: commands
  // hold this mutex around their use of the connection; a marked mutex answers a "storage lock"
  // failure. Lock order: this mutex before the process-wide proxy lock, never the other way.
  store::StoreMutex store;
  std::shared_ptr<SecretStore> secret_store;
  std::shared_ptr<imap::ImapBackend> imap_backend;
  std::shared_ptr<OAuthTokenCache> oauth_token_cache;
  std::shared_ptr<AccountSyncLocks> account_sync_locks;
  std::shared_ptr<AssistantHooks> assistant;
  std::shared_ptr<smtp::MailSender> smtp_sender;  // the SmtpSender behind its MailSender interface
  std::atomic<std::uint64_t> accounts_generation{0};  // +1 after every account change
  // The local message whose body the reader asked for last. The body frame's cid: images are
  // answered from this message only.
  struct {
    std::mutex mu;
    std::string id;
  } reading;

  AppState() = default;
  explicit AppState(store::Connection connection) : store(std::move(connection)) {}
};

// store::with_store on the application's store.
template <class Step>
auto with_store(AppState& state, Step&& step, MailError marked_error = store::store_lock_error()) {
  return store::with_store(state.store, std::forward<Step>(step), std::move(marked_error));
}

}  // namespace vyr
