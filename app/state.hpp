// AppState: the managed application state built once by the setup hook and shared by reference
// with every command for the life of the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

struct sqlite3;

namespace vyr {

class SecretStore;
class OAuthTokenCache;
class AccountSyncLocks;
class AssistantHooks;
class SmtpSender;
namespace imap {
class ImapBackend;
}

// The store connection behind its mutex, with the failure mark: a guard released while an
// exception unwinds marks the mutex, and every later taker sees the mark (it is never cleared).
// Store operations take no lock themselves; callers hold this one.
class StoreMutex {
 public:
  explicit StoreMutex(sqlite3* db = nullptr) : db_(db) {}
  StoreMutex(const StoreMutex&) = delete;
  StoreMutex& operator=(const StoreMutex&) = delete;

  class Guard {
   public:
    explicit Guard(StoreMutex& m) : m_(&m), lock_(m.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) m_->poisoned_.store(true);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    sqlite3* db() const { return m_->db_; }
    bool poisoned() const { return m_->poisoned_.load(); }

   private:
    StoreMutex* m_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guard lock() { return Guard(*this); }
  bool poisoned() const { return poisoned_.load(); }
  void set_connection(sqlite3* db) { db_ = db; }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  sqlite3* db_;
};

struct AppState {
  StoreMutex store;                                  // the one read-write store connection
  std::shared_ptr<SecretStore> secret_store;
  std::shared_ptr<imap::ImapBackend> imap_backend;
  std::shared_ptr<OAuthTokenCache> oauth_token_cache;
  std::shared_ptr<AccountSyncLocks> account_sync_locks;
  std::shared_ptr<AssistantHooks> assistant;
  std::shared_ptr<SmtpSender> smtp_sender;
  std::atomic<std::uint64_t> accounts_generation{0};  // +1 after every account change
};

}  // namespace vyr
