// A store file behind a headless dispatcher, with two accounts, for the compose command tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/state.hpp"
#include "libs/common/base64.hpp"
#include "libs/common/json.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/schema.hpp"
#include "tests/app/dispatch/harness.hpp"

using vyr::test::Answer;
#include "tests/libs/mail-core/storage/store_fixture.hpp"

namespace vyr::compose::testing {

using store::testing::TempDir;

// Each test gets a new store file in its own temporary directory, an AppState that owns the open
// store, and the harness dispatcher managing that state.
class ComposeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = store::open_store(dir.file("vyr-mail.db"));
    ASSERT_TRUE(c.has_value()) << c.error().to_string();
    state = std::make_shared<AppState>(std::move(*c));
    // SQLite stops waiting on disk syncs, which speeds up tests on a throwaway file.
    exec("PRAGMA synchronous=OFF");
    // Two accounts, so tests can check that one account cannot reach another's data.
    add_account(store::testing::make_account("a1", "me@example.com"));
    add_account(store::testing::make_account("a2", "other@example.com"));
    // The dispatcher gets the state only after the accounts exist.
    h.dispatcher.manage(state);
  }
  void add_account(const AccountConfig& a) {
    // lock() gives the guard and a marked flag; the flag is not used here.
    auto [g, marked] = state->store.lock();
    ASSERT_TRUE(store::upsert_account(*g, a).has_value());
  }
  void exec(const std::string& sql) {
    auto [g, marked] = state->store.lock();
    auto r = store::execute_batch(*g, sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().to_string();
  }
  std::int64_t scalar(const std::string& sql) {
    auto [g, marked] = state->store.lock();
    return store::testing::scalar(*g, sql);
  }
  // Marks the store mutex the way a holder that failed mid-way does.
  void poison() {
    try {
      // The throw happens while the guard is alive, so the guard is released during unwinding; the
      // exception is then caught and dropped.
      auto locked = state->store.lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }
  // The answer of a command as JSON (a rejection gives {"rejected": text}).
  json::Value call(std::string_view name, const json::Value& args,
                   std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    Answer answer;
    h.dispatcher.invoke_handler(name, InvokePayload{InvokePayload::Kind::Json, json::write(args)}, answer.resolver());
    // Runs the harness's queued tasks so the handler finishes before the wait below.
    h.tasks.run_all();
    EXPECT_TRUE(answer.wait(wait)) << name << " gave no answer";
    InvokeOutcome out = answer.outcome;
    // A rejected call carries its text in place of a JSON answer.
    if (!out.resolved) return json::Value{{"rejected", out.text}};
    auto v = json::read(out.text);
    EXPECT_TRUE(v.has_value()) << out.text;
    // An answer that does not parse fails the test and yields a null value.
    return v ? *v : json::Value();
  }
  // An attachment row written directly (content of `size` zero bytes unless given).
  void put_attachment(const std::string& id, const std::string& account, std::int64_t size,
                      const std::string& filename = "f.bin", const std::string& mime = "application/octet-stream") {
    // Every argument is spliced into the SQL text, so ids, names and types must contain no quotes.
    exec("INSERT INTO outgoing_attachments (id,account_id,filename,mime,content) VALUES ('" + id + "','" + account +
         "','" + filename + "','" + mime + "',zeroblob(" + std::to_string(size) + "))");
  }

  TempDir dir;
  std::shared_ptr<AppState> state;
  test::Harness h;
};

// The exact failure answer the commands give, for whole-value comparisons.
inline json::Value failure(const std::string& code, const std::string& message) {
  return json::Value{{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
}

}  // namespace vyr::compose::testing
