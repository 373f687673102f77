// The Google token lock: waiters are served in the order they asked, each only once the holder
// before it let go.
#include <gtest/gtest.h>

#include <asio.hpp>

#include "app/ai/google_token_lock.hpp"

namespace vyr {
namespace {

TEST(GoogleTokenLock, ServesWaitersInTheOrderTheyAsked) {
  asio::io_context io;
  std::vector<int> order;
  std::optional<AsyncMutex::Guard> first = google_token_lock().try_lock();
  ASSERT_TRUE(first);
  for (int i = 0; i < 4; ++i) {
    asio::co_spawn(io, [i, &order]() -> asio::awaitable<void> {
      auto guard = co_await lock_google_tokens();
      order.push_back(i);
      // Holding across an await: nobody else gets in meanwhile.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      order.push_back(i);
    }, asio::detached);
  }
  io.run_for(std::chrono::milliseconds(50));
  io.restart();
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(google_token_lock().waiting(), 4u);
  first.reset();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3}));
  EXPECT_FALSE(google_token_lock().locked());
}

}  // namespace
}  // namespace vyr
