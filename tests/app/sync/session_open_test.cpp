// Opening the IMAP session of a sync pass. The login runs on the blocking pool and may outlive the
// task that asked for it: a cancelled task goes on at once while its login runs to the end.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "app/sync/sync_pass.hpp"
#include "libs/common/runtime.hpp"
#include "tests/app/sync/store_helpers.hpp"

namespace vyr {
namespace {

using namespace std::chrono_literals;
using test::FakeImap;

TEST(OpenImapSession, ALoginThatOutlivesItsCancelledTaskStillHasItsAccountSecretAndBackend) {
  test::MailFixture f;
  f.start();
  // A backend of the task's own, as a background loop's IDLE backend, which goes with the loop.
  auto backend = std::make_shared<FakeImap>();
  std::weak_ptr<FakeImap> backend_alive = backend;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::string> seen;
  backend->on_login = [&](const AccountConfig& c, std::string_view user, std::string_view secret) {
    entered.set_value();
    released.wait();
    seen.set_value(c.id + " " + c.imap_host + " " + std::string(user) + " " + std::string(secret));
  };

  std::promise<std::string> ended;
  asio::cancellation_signal cancel;
  auto task = [&]() -> asio::awaitable<void> {
    AccountConfig account = test::plain_account("a1");
    account.email = std::string(40, 'e') + "@example.test";  // past the short-string buffer: on the heap
    auto r = co_await sync::open_imap_session(std::string(40, 's'), *f.state, backend, account);
    ended.set_value(r ? "ok" : r.error().to_string());
  };
  asio::co_spawn(Runtime::shared().executor(), task(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));

  auto login_started = entered.get_future();
  ASSERT_EQ(login_started.wait_for(5s), std::future_status::ready);
  // Cancelled from the runtime, as the background loop stops its tasks.
  asio::post(Runtime::shared().executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  auto outcome = ended.get_future();
  ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready) << "the cancelled task waited for its login";
  EXPECT_NE(outcome.get().find("join"), std::string::npos);

  // The task, its account and the loop's backend are gone; the login goes on with what it holds.
  backend.reset();
  release.set_value();
  auto login = seen.get_future();
  ASSERT_EQ(login.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(login.get(), "a1 " + test::plain_account("a1").imap_host + " " + std::string(40, 'e') +
                             "@example.test " + std::string(40, 's'));
  // ... and lets the backend go when it is done.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!backend_alive.expired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(backend_alive.expired());
}

}  // namespace
}  // namespace vyr
