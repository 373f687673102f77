// An installed assistant host for callback, worker and core-call tests: a real journal file in a
// temporary folder, a host state installed with it, an in-memory vault and an account context
// pointing at the scriptable account service.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mail-ai/account/account.hpp"
#include "mail-ai/journal/execution_journal.hpp"
#include "tests/mail-ai/host_fixture.hpp"
#include "tests/mail-ai/temp_dir.hpp"

namespace vyr::ai::testing {

// In-memory secret store. Each fail_ flag makes its own operation return a fixed error without
// touching the map, so tests can script credential failures one operation at a time.
class MemorySecrets final : public SecretAccess {
 public:
  // A name that is not present is not an error: the result is a success that holds an empty
  // optional.
  std::expected<std::optional<std::string>, std::string> get(std::string_view name) const override {
    std::lock_guard lk(mu_);
    if (fail_reads) return std::unexpected(std::string("credential unavailable; sign in again"));
    auto it = values_.find(std::string(name));
    if (it == values_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  std::expected<void, std::string> set(std::string_view name, std::string_view value) const override {
    std::lock_guard lk(mu_);
    if (fail_writes) return std::unexpected(std::string("credential save failed"));
    values_[std::string(name)] = std::string(value);
    return {};
  }
  std::expected<void, std::string> remove(std::string_view name) const override {
    std::lock_guard lk(mu_);
    if (fail_removes) return std::unexpected(std::string("credential removal failed"));
    values_.erase(std::string(name));
    return {};
  }
  // Test-side look at what the code under test stored. It ignores fail_reads.
  std::optional<std::string> value(const std::string& name) const {
    std::lock_guard lk(mu_);
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  bool fail_reads = false;
  bool fail_writes = false;
  bool fail_removes = false;

 private:
  mutable std::mutex mu_;
  // Mutable because set and remove are const in the interface they override.
  mutable std::map<std::string, std::string> values_;
};

// Members are built in declaration order, so dir and mailboxes exist before the constructor body
// opens the journal inside dir. Every account context made here shares the single secrets store.
struct HostRig {
  corehost::testing::TempDir dir;
  std::shared_ptr<ExecutionJournal> journal;
  std::shared_ptr<FakeMailboxes> mailboxes = std::make_shared<FakeMailboxes>(std::vector<std::string>{"acct-1"});
  HostState host;
  std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();

  // The installation id given to install is read back from the journal just opened. The mailbox
  // authority starts with the single mailbox "acct-1".
  HostRig() {
    auto j = ExecutionJournal::open(dir.path() / "test.sqlite");
    EXPECT_TRUE(j) << (j ? "" : j.error());
    journal = *j;
    EXPECT_TRUE(host.install(InstalledHost{"test", *journal->installation_id(), journal, mailboxes}));
  }

  // On failure the test is marked failed and nullptr is returned, so the caller must check before
  // using the result.
  std::shared_ptr<Execution> execution(const std::string& resource = "operation:rewrite",
                                       std::vector<std::string> boxes = {}) {
    auto e = register_execution(host, ExecutionRequest{resource, std::move(boxes), false, std::nullopt});
    EXPECT_TRUE(e) << (e ? "" : e.error().message);
    return e ? *e : nullptr;
  }

  // A journal error reads the same as a scope with no facts: an empty vector.
  std::vector<FactRecord> facts(const Scope& scope) {
    auto l = journal->list(scope.principal, scope.resource);
    return l ? *l : std::vector<FactRecord>{};
  }

  // Each call makes a fresh context with its own origin and transport but the rig's one secret
  // store, so credentials saved through any context can be seen through value().
  std::shared_ptr<AccountContext> account(const std::string& origin, std::shared_ptr<HttpTransport> transport) {
    auto c = std::make_shared<AccountContext>();
    c->origin = origin;
    c->transport = std::move(transport);
    c->credentials = secrets;
    return c;
  }
};

}  // namespace vyr::ai::testing
