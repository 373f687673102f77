// Account list and update through the dispatcher.
#include <gtest/gtest.h>

#include "app/state.hpp"
#include "libs/common/json.hpp"
#include "libs/mail-core/account/account_config.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "tests/app/dispatch/harness.hpp"
#include "tests/app/dispatch/store_fixture.hpp"

namespace vyr {
namespace {

// Wraps the serialized config under a "cfg" key with no password field, which is the payload shape
// account_update is sent in these tests.
std::string cfg_json(const AccountConfig& a) { return R"({"cfg":)" + json::write(serialize_account_config(a)) + "}"; }

// Builds a Gmail app-password account with SMTP over implicit TLS on 465, so a config rebuilt by a
// case matches the g1 row the fixture stored unless the case changes a field.
AccountConfig gmail_app(std::string id) {
  AccountConfig a = test::gmail_app_password(std::move(id), "someone@gmail.com");
  a.smtp_port = 465;
  a.smtp_tls = TlsMode::Ssl;
  return a;
}

// Rows added through file are only in the store if they are added before start(), which moves the
// file's store into a fresh AppState and hands that state to the dispatcher.
struct Accounts {
  test::StoreFile file;
  test::Harness h;
  std::shared_ptr<AppState> state;
  void start() {
    state = std::make_shared<AppState>(file.take());
    h.dispatcher.manage(state);
  }
  // Reads the rows as persisted, under the store lock, so assertions check what was written rather
  // than what the command answered.
  std::vector<AccountConfig> stored() {
    auto [conn, marked] = state->store.lock();
    return *store::list_accounts(*conn);
  }
};

// The rows are added in the order c, a, b, but the answer lists them by id. The Gmail-by-address
// row and the GmailDirect-without-app-password row are reported as disabled, while their stored
// rows stay enabled.
TEST(AccountList, OrderedByIdAndUnsupportedShownDisabledWithoutChangingTheRow) {
  Accounts s;
  auto gmail_plain = test::plain_account("b-gmail");
  gmail_plain.email = "x@gmail.com";
  gmail_plain.imap_host = "imap.gmail.com";
  auto direct = test::plain_account("c-direct");
  direct.smtp_route = SmtpRoute::GmailDirect;
  s.file.add_account(direct);
  s.file.add_account(test::plain_account("a-plain"));
  s.file.add_account(gmail_plain);
  s.start();
  auto r = *json::read(s.h.call("account_list").text);
  ASSERT_TRUE(r["ok"].get<bool>());
  ASSERT_EQ(r["data"].size(), 3u);
  EXPECT_EQ(r["data"][0]["id"], "a-plain");
  EXPECT_FALSE(r["data"][0]["disabled"].get<bool>());
  EXPECT_TRUE(r["data"][1]["disabled"].get<bool>());
  EXPECT_TRUE(r["data"][2]["disabled"].get<bool>());
  for (const auto& a : s.stored()) EXPECT_FALSE(a.disabled) << a.id;
  // A revision that is still 0 shows that listing wrote nothing back for the rows it reported as
  // disabled.
  EXPECT_EQ(s.state->accounts_generation.load(), 0u);
}

// Each case gets a fresh store holding p1, g1 and p-proxy, so one case's update cannot leak into
// another.
TEST(AccountUpdate, RulesTable) {
  struct Case {
    const char* name;
    std::function<AccountConfig()> make;
    std::string code;  // "" for success
  };
  // Moving a stored Gmail account to another IMAP host is refused.
  auto moved_gmail = [] {
    auto a = gmail_app("g1");
    a.imap_host = "imap.elsewhere.org";
    return a;
  };
  // For g1, which already has an app password, a new display name and the GmailDirect route are
  // both accepted.
  auto renamed_gmail = [] {
    auto a = gmail_app("g1");
    a.display_name = "Renamed";
    a.smtp_route = SmtpRoute::GmailDirect;
    return a;
  };
  // The id new-g is unknown, yet the expected code is GMAIL_NOT_SUPPORTED rather than NOT_FOUND,
  // so the Gmail rule is checked before existence.
  auto new_gmail = [] {
    auto a = test::plain_account("new-g");
    a.email = "n@gmail.com";
    return a;
  };
  // GmailDirect on an account without a Gmail app password is INVALID_ARGUMENT.
  auto direct_plain = [] {
    auto a = test::plain_account("p1");
    a.smtp_route = SmtpRoute::GmailDirect;
    return a;
  };
  // Stored p1 has the proxy off; turning it on while no proxy is saved is refused.
  auto proxy_on = [] {
    auto a = test::plain_account("p1");
    a.use_proxy = true;
    return a;
  };
  // p-proxy is stored with the proxy already on, so keeping it on passes even though no proxy is
  // saved.
  auto proxy_kept = [] {
    auto a = test::plain_account("p-proxy");
    a.use_proxy = true;
    a.display_name = "kept";
    return a;
  };
  // An empty code means success: ok, revision 1, and the stored row equals the sent config.
  // Otherwise the error code must match, the revision stays 0 and every row is unchanged.
  std::vector<Case> cases = {
      {"unchanged plain", [] { return test::plain_account("p1"); }, ""},
      {"an id no account has is refused, not created", [] { return test::plain_account("p-new"); }, "NOT_FOUND"},
      {"gmail display name and route", renamed_gmail, ""},
      {"gmail imap host moved", moved_gmail, "GMAIL_NOT_SUPPORTED"},
      {"new gmail", new_gmail, "GMAIL_NOT_SUPPORTED"},
      {"direct route without app password", direct_plain, "INVALID_ARGUMENT"},
      {"proxy newly on without saved proxy", proxy_on, "MAIL_PROXY_NOT_CONFIGURED"},
      {"proxy kept on", proxy_kept, ""},
  };
  for (const auto& c : cases) {
    Accounts s;
    s.file.add_account(test::plain_account("p1"));
    s.file.add_account(gmail_app("g1"));
    auto with_proxy = test::plain_account("p-proxy");
    with_proxy.use_proxy = true;
    s.file.add_account(with_proxy);
    s.start();
    // A snapshot of all rows, so a refused update can be shown to have changed nothing, not even
    // other accounts.
    const auto before = s.stored();
    AccountConfig cfg = c.make();
    auto r = *json::read(s.h.call("account_update", cfg_json(cfg)).text);
    if (c.code.empty()) {
      ASSERT_TRUE(r["ok"].get<bool>()) << c.name << " " << r.dump();
      EXPECT_EQ(s.state->accounts_generation.load(), 1u) << c.name;
      auto after = s.stored();
      EXPECT_EQ(take_account_by_id(after, cfg.id), cfg) << c.name;
    } else {
      EXPECT_EQ(r["error"]["code"], c.code) << c.name << " " << r.dump();
      EXPECT_EQ(s.state->accounts_generation.load(), 0u) << c.name;
      EXPECT_EQ(s.stored(), before) << c.name;
    }
  }
}

}  // namespace
}  // namespace vyr
