// The mail-center tests' fixture: a throwaway store and vault, the loopback HTTPS mock of the
// desktop API (scripted through its script file, observed through its request log, stopped and
// started through its "down" file) and a client runtime on a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/center/center.hpp"
#include "app/secrets/secret_store.hpp"
#include "app/state.hpp"
#include "libs/common/json.hpp"
#include "libs/common/runtime.hpp"
#include "libs/mail-core/storage/center_settings.hpp"
#include "libs/mail-core/storage/settings.hpp"
#include "tests/app/dispatch/store_fixture.hpp"
#include "tests/support/net/helper_process.hpp"

#ifndef VYR_CENTER_TEST_PORT
#error "the mail-center tests need the compiled-in test port"
#endif

namespace vyr::center_test {

using center::Account;
using center::Request;

// The vault service name under which tokens are written and read back.
inline constexpr const char* kService = "com.brovane.mail.test";
// The default connection token that add_connection stores and tests compare against.
inline const std::string kToken = "tok-1";

// Two random_device draws appended to the stem keep repeated or parallel runs from sharing a
// directory.
inline std::filesystem::path fresh_dir(const std::string& stem) {
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() / (stem + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  return dir;
}

// A store, a vault (HOME) and a runtime, without the mock: for the tests that need no network.
class CenterStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME points at the throwaway directory before the secret store is created, so the vault is
    // created under it.
    home = fresh_dir("vyr-center-home-");
    ::setenv("HOME", home.c_str(), 1);
    store_file = std::make_unique<test::StoreFile>();
    state = std::make_shared<AppState>(store_file->take());
    state->secret_store = std::make_shared<SecretStore>(kService, ::vyr::Runtime::shared());
  }
  void TearDown() override {
    // Teardown runs in reverse of SetUp: state first, then the store file, and the home directory
    // last.
    state.reset();
    store_file.reset();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  std::string origin() const { return std::string(center::mail_center_origin()); }

  // Throws when the setting cannot be read and returns nullopt when it is absent, so tests can
  // tell the two cases apart.
  std::optional<std::string> setting(const std::string& key) {
    // The store stays locked until the end of this call.
    auto [conn, marked] = state->store.lock();
    auto v = store::get_setting(*conn, key);
    if (!v) throw std::runtime_error("setting unreadable");
    return *v;
  }
  void put(const std::string& key, const std::string& value) {
    auto [conn, marked] = state->store.lock();
    if (!store::put_setting(*conn, key, value)) throw std::runtime_error("setting not written");
  }
  // Same split as setting: an unreadable vault throws, while an absent key comes back as nullopt.
  std::optional<std::string> vault(const std::string& key) {
    auto r = CredentialAccess(kService).get(key);
    if (!r) throw std::runtime_error("vault unreadable");
    return *r;
  }

  // A connection record with its token, and accounts of it.
  void add_connection(const std::string& id, const std::string& subject = "sub-1", const std::string& token = kToken) {
    // The record carries the compiled-in origin, and its token is stored in the vault under
    // mail-center:<origin>:<id>.
    put("mail-center:connection:" + id,
        R"({"id":")" + id + R"(","origin":")" + origin() + R"(","subject":")" + subject + R"("})");
    ASSERT_TRUE(CredentialAccess(kService).set("mail-center:" + origin() + ":" + id, token));
  }
  Account account(const std::string& id, const std::string& connection, const std::string& email,
                  const std::string& subject = "sub-1") {
    // Both trailing flags start false, and the display name is "Box " followed by the email.
    return Account{id, connection, origin(), subject, email, "Box " + email, false, false};
  }
  // A failing ASSERT here only leaves this helper, and the test goes on.
  void save_accounts(const std::vector<Account>& list) { ASSERT_TRUE(center::save_center_accounts(*state, list)); }

  // runtime takes clock and entropy, so they must be declared before it to be constructed first.
  FakeClock clock;
  FakeEntropy entropy{7};
  center::Runtime runtime{clock, entropy};
  std::filesystem::path home;
  std::unique_ptr<test::StoreFile> store_file;
  std::shared_ptr<AppState> state;
};

// Adds the HTTPS mock on the compiled-in test port.
class CenterMockTest : public CenterStoreTest {
 protected:
  void SetUp() override {
    CenterStoreTest::SetUp();
    mock_dir = fresh_dir("vyr-center-mock-");
    // Starts the mock with the port and directory; the mock reads its script from mock_dir and
    // writes its request log and state file there.
    mock = std::make_unique<testing::HelperProcess>(std::vector<std::string>{
        "/usr/bin/python3", std::string(VYR_SOURCE_DIR) + "/tests/support/center_mock.py",
        std::to_string(VYR_CENTER_TEST_PORT), mock_dir.string()});
    ASSERT_TRUE(mock->ready()) << "the mail-center mock did not start";
    ::setenv("SSL_CERT_FILE", mock->extra().c_str(), 1);
  }
  void TearDown() override {
    // The mock is stopped before its directory is removed.
    mock.reset();
    std::error_code ec;
    std::filesystem::remove_all(mock_dir, ec);
    CenterStoreTest::TearDown();
  }

  // Replaces the whole script: route "METHOD /path" -> answers.
  void script(const json::Value& routes) {
    // Writing a temp file and then renaming it swaps the script in one step, so the mock never
    // reads a half-written script.
    auto tmp = mock_dir / "script.tmp";
    std::ofstream(tmp) << json::write(routes);
    std::filesystem::rename(tmp, mock_dir / "script.json");
  }
  // The usual mailbox list of connection tokens: two enabled mailboxes and a disabled one.
  static json::Value mailboxes() {
    return json::Value::parse(
        R"([{"address":"a@center.test","name":"A","enabled":true},{"address":"b@center.test","name":"B","enabled":true},)"
        R"({"address":"off@center.test","name":"Off","enabled":false}])");
  }
  // An answer is {status, data}, and status defaults to 200.
  static json::Value answer(const json::Value& data, int status = 200) {
    return json::Value{{"status", status}, {"data", data}};
  }
  static json::Value status(int code) { return json::Value{{"status", code}}; }

  std::vector<json::Value> requests() {
    std::vector<json::Value> out;
    std::ifstream in(mock_dir / "requests.jsonl");
    std::string line;
    // Each non-empty line of requests.jsonl is one JSON request record.
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(json::Value::parse(line));
    return out;
  }
  // The recorded requests other than the mailbox checks that precede every account request.
  std::vector<json::Value> api_requests() {
    std::vector<json::Value> out;
    for (auto& r : requests())
      if (r["path"] != "/api/v1/mail/desktop/mailboxes") out.push_back(r);
    return out;
  }
  // Deleting the log makes the next requests() start from an empty record.
  void clear_requests() { std::filesystem::remove(mock_dir / "requests.jsonl"); }

  // Sets or removes the down flag file, then polls the mock's state file up to 400 times at 10 ms
  // each, about 4 seconds, until it reports the wanted state.
  void set_down(bool down) {
    if (down) std::ofstream(mock_dir / "down") << "1";
    else std::filesystem::remove(mock_dir / "down");
    for (int i = 0; i < 400; ++i) {
      std::ifstream in(mock_dir / "state");
      std::string s;
      in >> s;
      if (s == (down ? "down" : "up")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // FAIL returns from this helper, so the test goes on after the failure is recorded.
    FAIL() << "the mock did not change state";
  }

  std::filesystem::path mock_dir;
  std::unique_ptr<testing::HelperProcess> mock;
};

// Builds a GET request with query members and no body.
inline Request get(std::string path, std::map<std::string, std::string> query = {}) {
  Request r;
  r.method = "GET";
  r.path = std::move(path);
  r.query = std::move(query);
  return r;
}
inline Request with_body(std::string method, std::string path, const std::string& body_json) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = json::Value::parse(body_json);
  return r;
}

// The ASSERT returns before r.error() is read, and its message, with r->dump(), is built only when
// r actually holds a value.
inline void expect_error(const center::Result<json::Ordered>& r, const std::string& code) {
  ASSERT_FALSE(r.has_value()) << "expected " << code << ", got " << r->dump();
  EXPECT_EQ(r.error().code, code) << r.error().message;
}

}  // namespace vyr::center_test
