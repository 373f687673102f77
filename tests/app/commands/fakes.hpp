// Test doubles for the account command tests: the recording application handle, a per-process
// vault home, and the dispatcher harness with a store and a secret store.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "app/app_handle.hpp"
#include "app/commands/account_commands.hpp"
#include "app/secrets/secret_store.hpp"
#include "app/state.hpp"
#include "app/sync/sync_lock.hpp"
#include "libs/common/json.hpp"
#include "libs/common/runtime.hpp"
#include "libs/mail-core/account/account_config.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-imap/pool.hpp"
#include "tests/app/dispatch/harness.hpp"
#include "tests/app/dispatch/store_fixture.hpp"
#include "tests/support/recording_app.hpp"

namespace vyr::test {

inline constexpr const char* kService = "com.brovane.mail.test";

using vyr::testing::RecordingApp;

// Points HOME at a throwaway folder so the credential vault of these tests is their own.
class VaultHome : public ::testing::Environment {
 public:
  void SetUp() override {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / ("vyr-acct-home-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    ::setenv("HOME", dir.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
};

inline std::optional<std::string> vault_get(const std::string& key) {
  auto r = CredentialAccess(kService).get(key);
  if (!r) throw std::runtime_error("vault unreadable");
  return *r;
}
inline void vault_set(const std::string& key, const std::string& value) {
  if (!CredentialAccess(kService).set(key, value)) throw std::runtime_error("vault write failed");
}

inline commands::AccountCommandServices with_forget(
    std::function<MailResult<void>(AppState&, std::string_view)> forget) {
  commands::AccountCommandServices s;
  s.forget_cached_token = std::move(forget);
  return s;
}
inline commands::AccountCommandServices with_activity(
    std::function<void(AppState&, std::string_view, std::string_view, std::string_view)> record) {
  commands::AccountCommandServices s;
  s.start_product_activity = std::move(record);
  return s;
}

inline json::Value parse(const InvokeOutcome& o) {
  EXPECT_TRUE(o.resolved) << o.text;
  auto v = json::read(o.text);
  if (!v) return json::Value();
  return *v;
}

inline std::string cfg_payload(const AccountConfig& cfg, const std::string& password) {
  return json::write(json::Ordered{{"cfg", serialize_account_config(cfg)}, {"password", password}});
}

// A dispatcher with a managed state over a throwaway store, the test vault and a real pool.
struct AccountHarness {
  StoreFile file;
  Harness h;
  std::shared_ptr<AppState> state;
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();

  // Accounts and rows added through `file` before start() are in the store the commands see.
  void start() {
    state = std::make_shared<AppState>(file.take());
    state->secret_store = std::make_shared<SecretStore>(kService, Runtime::shared());
    state->imap_backend = std::make_shared<imap::ImapPool>();
    state->account_sync_locks = std::make_shared<AccountSyncLocks>();
    h.dispatcher.manage(state);
    h.dispatcher.set_app_handle(app);
  }
  std::vector<AccountConfig> accounts() {
    auto [conn, marked] = state->store.lock();
    return *store::list_accounts(*conn);
  }
  std::uint64_t revision() const { return state->accounts_generation.load(); }
};

}  // namespace vyr::test
