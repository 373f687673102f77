// Download ranges, event payloads, account lookup and the per-account sync lock.
#include <gtest/gtest.h>

#include <map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/sync/sync_events.hpp"
#include "app/sync/sync_lock.hpp"
#include "libs/common/runtime.hpp"

namespace vyr::sync {
namespace {

// From zero, a highest UID of up to 50 is fetched in full, while 1000 yields only the last 50
// (951..1000). After a last seen UID, everything above it is fetched in one range, and a highest
// at or below it yields nothing.
TEST(DownloadRange, WindowsAndIncrements) {
  using P = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case { std::uint32_t last_seen, highest; P want; };
  for (const auto& c : std::vector<Case>{{0, 0, std::nullopt}, {0, 30, P{{1, 30}}}, {0, 50, P{{1, 50}}},
                                          {0, 1000, P{{951, 1000}}}, {40, 40, std::nullopt}, {40, 39, std::nullopt},
                                          {40, 5000, P{{41, 5000}}}}) {
    EXPECT_EQ(download_range(c.last_seen, c.highest), c.want) << c.last_seen << " " << c.highest;
  }
}

TEST(SyncEvents, PayloadsAreCompactWithKeysInOrder) {
  // The quote inside the id must come out escaped as \" in the JSON.
  EXPECT_EQ(sync_state_payload({"a\"b", SyncState::Error}), R"({"accountId":"a\"b","state":"error"})");
  // Non-ASCII text in the folder id appears unescaped in the payload.
  EXPECT_EQ(sync_progress_payload({"a", "a:收件箱", 3, 7}), R"({"accountId":"a","folderId":"a:收件箱","fetched":3,"total":7})");
  EXPECT_TRUE(valid_event_name("mail://sync-progress"));
  EXPECT_FALSE(valid_event_name("bad name"));
  EXPECT_FALSE(valid_event_name(""));
}

TEST(RequireAccount, ExactCaseSensitiveMatch) {
  AccountConfig a, b;
  a.id = "Acc";
  b.id = "acc";
  // "Acc" differs from "acc" only in case and must not match.
  auto r = require_account({a, b}, "acc");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->id, "acc");
  auto missing = require_account({a}, "zz");
  ASSERT_FALSE(missing.has_value());
  // The error for an unknown id names the account it was looking for.
  EXPECT_EQ(missing.error().to_string().find("account zz") != std::string::npos, true);
}

TEST(AccountSyncLock, SecondHolderWaitsForFirstAndOtherAccountsDoNot) {
  auto locks = std::make_shared<AccountSyncLocks>();
  // One thread runs every task: once poll() returns, each task that could go on has done so, and a
  // task that has not logged is suspended in lock().
  asio::io_context io;
  std::vector<std::string> got;
  // Each guard holds its account's lock until it is erased from the map. Erasing a guard is what
  // releases the lock.
  std::map<std::string, AccountSyncGuard> guards;
  auto holder = [&](std::string account, std::string name) -> asio::awaitable<void> {
    auto g = co_await locks->lock(account);
    EXPECT_TRUE(g.has_value()) << name;
    if (!g) co_return;
    got.push_back(name);
    guards.emplace(name, std::move(*g));
  };
  auto settle = [&] {
    // restart() is needed because poll() leaves the context stopped once it runs out of ready
    // work.
    io.restart();
    io.poll();
  };
  asio::co_spawn(io, holder("a", "first"), asio::detached);
  settle();
  ASSERT_EQ(got, std::vector<std::string>{"first"});

  asio::co_spawn(io, holder("a", "second"), asio::detached);
  asio::co_spawn(io, holder("a", "third"), asio::detached);
  asio::co_spawn(io, holder("b", "other"), asio::detached);
  settle();
  EXPECT_EQ(got, (std::vector<std::string>{"first", "other"})) << "a second holder of \"a\" did not wait";
  // "second" and "third" are queued behind "first", while "other" holds "b" without waiting.
  EXPECT_EQ(locks->waiting("a"), 2u);
  // try_acquire does not jump the queue or steal the lock from the current holder.
  EXPECT_FALSE(locks->try_acquire("a"));

  // Each release hands the lock to the oldest waiter, and only to it.
  guards.erase("first");
  settle();
  EXPECT_EQ(got, (std::vector<std::string>{"first", "other", "second"}));
  EXPECT_TRUE(locks->is_held("a"));
  EXPECT_EQ(locks->waiting("a"), 1u);
  guards.erase("second");
  settle();
  EXPECT_EQ(got, (std::vector<std::string>{"first", "other", "second", "third"}));

  // Dropping the last guards leaves both accounts unheld.
  guards.clear();
  EXPECT_FALSE(locks->is_held("a"));
  EXPECT_FALSE(locks->is_held("b"));
  // A manual try_acquire needs a matching release() to free the lock again.
  EXPECT_TRUE(locks->try_acquire("a"));
  locks->release("a");
  EXPECT_FALSE(locks->is_held("a"));
}

}  // namespace
}  // namespace vyr::sync
