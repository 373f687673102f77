// The mail-center client against the loopback HTTPS mock: transport, device login, accounts,
// the request proxy with its offline answers, and attachment downloads.
#include <functional>

#include "tests/app/center/center_fixture.hpp"
#include "app/center/notifications.hpp"
#include "tests/support/recording_app.hpp"

namespace vyr::center_test {
namespace {

// Message id placed in the message, attachment and patch paths below; the mock routes match it
// literally.
constexpr const char* kMsg = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// Prefix of every proxied route: the proxy tests pass paths relative to it, so "/messages" arrives
// at the mock as kApi + "/messages".
const std::string kApi = "/api/v1/mail/desktop";

using CenterTransport = CenterMockTest;

// Each row scripts one mock answer for GET /probe and checks how send_center_request maps it.
// Success unwraps the envelope's data and drops fields such as "extra". The size limit is
// inclusive: 36,000,000 passes and one byte more is MESSAGE_TOO_LARGE. A body with no data, a
// non-object body, 204, and truncated JSON or JSON followed by other text are all MAIL_PROTOCOL. A
// cut connection is MAIL_NETWORK, and a 401 wins even when data is present.
TEST_F(CenterTransport, StatusSizeAndEnvelopeTable) {
  struct Case {
    json::Value answer;
    std::string code;  // empty: success
    std::string data;  // the payload as JSON text
  };
  const std::vector<Case> cases = {
      {answer(nullptr), "", "null"},
      {answer(json::Value::array()), "", "[]"},
      {json::Value{{"status", 200}, {"body", R"({"ok":true,"data":{"a":1},"extra":1})"}}, "", R"({"a":1})"},
      {json::Value{{"status", 200}, {"size", 36'000'000}}, "", ""},
      {json::Value{{"status", 200}, {"size", 36'000'001}}, "MESSAGE_TOO_LARGE", ""},
      {json::Value{{"status", 200}, {"body", "{}"}}, "MAIL_PROTOCOL", ""},
      {json::Value{{"status", 200}, {"body", "[]"}}, "MAIL_PROTOCOL", ""},
      {json::Value{{"status", 200}, {"body", "null"}}, "MAIL_PROTOCOL", ""},
      {json::Value{{"status", 204}}, "MAIL_PROTOCOL", ""},
      {json::Value{{"status", 200}, {"body", R"({"data":[1,)"}}, "MAIL_PROTOCOL", ""},
      {json::Value{{"status", 200}, {"body", R"({"data":1} x)"}}, "MAIL_PROTOCOL", ""},
      {json::Value{{"status", 200}, {"body", R"({"data":1})"}, {"cut", true}}, "MAIL_NETWORK", ""},
      {json::Value{{"status", 401}, {"body", R"({"data":"x"})"}}, "MAIL_AUTH_REQUIRED", ""},
      {status(403), "MAIL_ACCESS_DENIED", ""},
      {status(404), "MAIL_NOT_FOUND", ""},
      {status(409), "MAIL_CONFLICT", ""},
      {json::Value{{"status", 302}, {"headers", {{"Location", origin() + "/elsewhere"}}}}, "MAIL_UNAVAILABLE", ""},
      {status(400), "MAIL_UNAVAILABLE", ""},
      {status(429), "MAIL_UNAVAILABLE", ""},
      {status(500), "MAIL_UNAVAILABLE", ""},
  };
  // Each row rescripts GET /probe before sending, so every request meets its own row's answer.
  for (const auto& c : cases) {
    script({{"GET /probe", {c.answer}}});
    auto r = center::send_center_request(center::HttpRequest{"GET", origin() + "/probe", {}, {}});
    if (c.code.empty()) {
      ASSERT_TRUE(r) << c.answer.dump() << " -> " << r.error().code;
      // An empty data string skips the payload comparison, as for the size rows, whose answer has
      // no body.
      if (!c.data.empty()) {
        EXPECT_EQ(json::write(*r), c.data);
      }
    } else {
      ASSERT_FALSE(r) << c.answer.dump();
      EXPECT_EQ(r.error().code, c.code) << c.answer.dump();
      // A network failure carries the fixed kNetworkText. Every other code takes its message from
      // center_error_message, so each code in the table must have an entry there.
      EXPECT_EQ(r.error().message, c.code == "MAIL_NETWORK" ? std::string(center::kNetworkText)
                                                            : center::center_error_message(c.code).message);
    }
  }
  // The redirect was not followed.
  for (const auto& req : requests()) EXPECT_EQ(req["path"], "/probe");
  // With the mock unreachable the request fails as MAIL_NETWORK, and the message pinned here is
  // the text the user sees.
  set_down(true);
  auto down = center::send_center_request(center::HttpRequest{"GET", origin() + "/probe", {}, {}});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().code, "MAIL_NETWORK");
  EXPECT_EQ(down.error().message, "无法连接邮件中心；已保存的内容仍可离线查看。");
}

// Device-login fixture: routes gathers the scripted answers across calls, so a test can add
// exchange and mailbox routes beside the start route.
class CenterLogin : public CenterMockTest {
 protected:
  // Replaces only the start route in routes, then rescripts all of them, so routes added earlier
  // stay live.
  void script_start(const std::string& flow, const std::string& url) {
    json::Value start = {{"flow", flow}, {"verification_url", url}, {"device_code", "dev-1"}, {"user_code", "ABCD"}};
    routes["POST /api/v1/mail/desktop-auth/start"] = {answer(start)};
    script(routes);
  }
  json::Value routes = json::Value::object();
};

// A start answer is accepted only when verification_url is exactly origin +
// "/desktop/connect?flow=" + flow and flow is 32 hexadecimal characters of either case. Another
// host, another path, an extra query parameter, 31 or 33 characters, or a dash each give
// MAIL_PROTOCOL.
TEST_F(CenterLogin, StartChecksTheVerificationLink) {
  const std::string flow = "0123456789abcdefABCDEF0123456789";
  const std::string link = origin() + "/desktop/connect?flow=";
  struct Case {
    std::string flow, url;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{flow, link + flow, true},
                                         {flow, "https://elsewhere.test/desktop/connect?flow=" + flow, false},
                                         {flow, origin() + "/other?flow=" + flow, false},
                                         {flow, link + flow + "&x=1", false},
                                         {flow.substr(1), link + flow.substr(1), false},
                                         {flow + "0", link + flow + "0", false},
                                         {"0123456789abcdef-123456789abcdef", link + "0123456789abcdef-123456789abcdef", false}}) {
    script_start(c.flow, c.url);
    auto r = center::center_auth_start(runtime, origin());
    EXPECT_EQ(r.has_value(), c.ok) << c.url;
    if (r) {
      EXPECT_EQ((*r)["verificationUrl"], c.url);
      EXPECT_EQ((*r)["userCode"], "ABCD");
    } else {
      EXPECT_EQ(r.error().code, "MAIL_PROTOCOL");
    }
  }
  // Only the one accepted start is kept in runtime.flows; the six rejected answers leave nothing
  // behind.
  EXPECT_EQ(runtime.flows.size(), 1u);
  auto sent = requests();
  ASSERT_FALSE(sent.empty());
  auto body = json::Value::parse(sent[0]["body"].get<std::string>());
  // The code_challenge is 43 characters, the length of a 32-byte digest in unpadded base64url. The
  // start goes out as JSON with no authorization header.
  EXPECT_EQ(body["code_challenge"].get<std::string>().size(), 43u);
  EXPECT_EQ(sent[0]["headers"]["content-type"], "application/json");
  EXPECT_FALSE(sent[0]["headers"].contains("authorization"));
  clear_requests();
  // A trailing slash on the origin is INVALID_ARGUMENT, raised before anything is sent.
  EXPECT_EQ(center::center_auth_start(runtime, origin() + "/").error().code, "INVALID_ARGUMENT");
  EXPECT_TRUE(requests().empty());
}

// Exchange answers are consumed in order. First comes pending. Then comes denied, which is
// MAIL_PROTOCOL and still leaves the flow usable. Last comes an answer with an access_token, which
// counts as authorized whatever its status field says.
TEST_F(CenterLogin, PollPendingExpiryAndAuthorization) {
  const std::string flow = "0123456789abcdef0123456789abcdef";
  script_start(flow, origin() + "/desktop/connect?flow=" + flow);
  routes["POST /api/v1/mail/desktop-auth/exchange"] = {
      answer({{"status", "pending"}}), answer({{"status", "denied"}}),
      answer({{"status", "whatever"}, {"access_token", "tok-new"}, {"subject", "sub-9"}})};
  routes["GET /api/v1/mail/desktop/mailboxes"] = {answer(mailboxes())};
  script(routes);
  ASSERT_TRUE(center::center_auth_start(runtime, origin()));
  // 200 s plus 99 s puts the final poll 299 s after the start, one second inside the 300 s the
  // flow lives.
  clock.advance(std::chrono::seconds(200));
  EXPECT_EQ((*center::center_auth_poll(*state, runtime, flow))["status"], "pending");
  EXPECT_EQ(center::center_auth_poll(*state, runtime, flow).error().code, "MAIL_PROTOCOL");
  clock.advance(std::chrono::seconds(99));  // 299 s after the start: still valid
  auto done = center::center_auth_poll(*state, runtime, flow);
  ASSERT_TRUE(done) << done.error().code;
  EXPECT_EQ((*done)["status"], "authorized");
  // All three mailboxes the service returned are passed through, the third with enabled false.
  EXPECT_EQ((*done)["mailboxes"].size(), 3u);
  EXPECT_EQ((*done)["mailboxes"][2]["enabled"], false);
  const std::string id = (*done)["connection"]["id"];
  // A fresh 36-character connection id keys the token in the vault as mail-center:<origin>:<id>
  // and the connection record in settings. The record holds id, origin and subject in that order.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(*vault("mail-center:" + origin() + ":" + id), "tok-new");
  EXPECT_EQ(*setting("mail-center:connection:" + id),
            R"({"id":")" + id + R"(","origin":")" + origin() + R"(","subject":"sub-9"})");
  // requests()[0] is the start and [1] the first exchange. The exchange sends the flow, the
  // device_code from the start answer, and a 64-character verifier.
  auto exchange = requests()[1];
  auto body = json::Value::parse(exchange["body"].get<std::string>());
  EXPECT_EQ(body["flow"], flow);
  EXPECT_EQ(body["device_code"], "dev-1");
  EXPECT_EQ(body["code_verifier"].get<std::string>().size(), 64u);
  // The last request is the mailbox listing, already made with the new token.
  EXPECT_EQ(requests().back()["headers"]["authorization"], "Bearer tok-new");
  // A flow that has authorized is used up; polling it again asks for a new login.
  EXPECT_EQ(center::center_auth_poll(*state, runtime, flow).error().code, "MAIL_AUTH_REQUIRED");
}

// Two stored connections, only one of them used by an account. A successful new login revokes and
// deletes the unused one.
TEST_F(CenterLogin, ANewLoginRevokesEarlierLoginsThatNeverGotAnAccount) {
  add_connection("used", "sub-1", "tok-used");
  add_connection("abandoned", "sub-2", "tok-abandoned");
  save_accounts({account("acc-1", "used", "a@center.test")});
  const std::string flow = "0123456789abcdef0123456789abcdef";
  script_start(flow, origin() + "/desktop/connect?flow=" + flow);
  routes["POST /api/v1/mail/desktop-auth/exchange"] = {answer({{"access_token", "tok-new"}, {"subject", "sub-9"}})};
  routes["GET /api/v1/mail/desktop/mailboxes"] = {answer(mailboxes())};
  routes["POST /api/v1/mail/desktop/logout"] = {status(204)};
  script(routes);
  ASSERT_TRUE(center::center_auth_start(runtime, origin()));
  // Clearing after the start leaves only the exchange, the listing and any logouts to inspect.
  clear_requests();
  auto done = center::center_auth_poll(*state, runtime, flow);
  ASSERT_TRUE(done) << done.error().code;
  const std::string id = (*done)["connection"]["id"];

  std::vector<std::string> revoked;
  for (const auto& r : requests())
    if (r["path"] == "/api/v1/mail/desktop/logout") revoked.push_back(r["headers"]["authorization"]);
  // Exactly one logout goes out, carrying the abandoned token; neither the used connection nor the
  // new login is revoked.
  EXPECT_EQ(revoked, std::vector<std::string>{"Bearer tok-abandoned"});
  EXPECT_FALSE(vault("mail-center:" + origin() + ":abandoned"));
  EXPECT_FALSE(setting("mail-center:connection:abandoned"));
  // The connection an account uses and the new login stay.
  EXPECT_EQ(*vault("mail-center:" + origin() + ":used"), "tok-used");
  EXPECT_TRUE(setting("mail-center:connection:used"));
  EXPECT_EQ(*vault("mail-center:" + origin() + ":" + id), "tok-new");
}

// A pending answer does not move the deadline. At 299 s a poll still goes out; at 300 s the flow
// has expired and the poll fails locally without a request.
TEST_F(CenterLogin, PendingDoesNotExtendAndExpiryAsksNothing) {
  const std::string flow = "0123456789abcdef0123456789abcdef";
  script_start(flow, origin() + "/desktop/connect?flow=" + flow);
  routes["POST /api/v1/mail/desktop-auth/exchange"] = {answer({{"status", "pending"}})};
  script(routes);
  ASSERT_TRUE(center::center_auth_start(runtime, origin()));
  clock.advance(std::chrono::seconds(299));
  EXPECT_TRUE(center::center_auth_poll(*state, runtime, flow));
  clock.advance(std::chrono::seconds(1));
  clear_requests();
  auto expired = center::center_auth_poll(*state, runtime, flow);
  EXPECT_EQ(expired.error().code, "MAIL_AUTH_REQUIRED");
  EXPECT_EQ(expired.error().message, "邮件中心登录已失效，请重新连接。");
  EXPECT_TRUE(requests().empty());
}

// Account fixture: connection c1, the service's mailbox list, and logout answered with 204.
class CenterAccounts : public CenterMockTest {
 protected:
  void SetUp() override {
    CenterMockTest::SetUp();
    add_connection("c1");
    routes["GET /api/v1/mail/desktop/mailboxes"] = {answer(mailboxes())};
    routes["POST /api/v1/mail/desktop/logout"] = {status(204)};
    script(routes);
  }
  center::Result<json::Ordered> add(const std::string& connection, std::vector<std::string> addresses) {
    return center::center_accounts_add(*state, runtime, connection, addresses);
  }
  json::Value routes = json::Value::object();
};

// Validation runs before any request: an empty list or 101 addresses is INVALID_ARGUMENT.
// Addresses are matched case-sensitively, one refused address fails the whole call, and an unknown
// connection is MAIL_AUTH_REQUIRED. No accounts setting is written after any of these failures.
TEST_F(CenterAccounts, AddRulesAndRebinding) {
  expect_error(add("c1", {}), "INVALID_ARGUMENT");
  expect_error(add("c1", std::vector<std::string>(101, "a@center.test")), "INVALID_ARGUMENT");
  EXPECT_TRUE(requests().empty());
  expect_error(add("c1", {"a@center.test", "off@center.test"}), "MAIL_ACCESS_DENIED");
  expect_error(add("c1", {"A@center.test"}), "MAIL_ACCESS_DENIED");
  expect_error(add("nobody", {"a@center.test"}), "MAIL_AUTH_REQUIRED");
  EXPECT_FALSE(setting("mail-center:accounts"));

  // 100 copies of one address are within the limit and collapse into a single account.
  auto first = add("c1", std::vector<std::string>(100, "a@center.test"));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  ASSERT_TRUE(add("c1", {"b@center.test"}));
  const std::string a_id = (*first)[0]["id"];
  // The last argument disables the account, so before the rebind, account a is renamed, disabled
  // and then blocked.
  ASSERT_TRUE(center::center_account_update(*state, runtime, a_id, "Renamed", true));
  ASSERT_TRUE(center::block_center_connection(*state, runtime, *center::get_center_account(*state, a_id)));

  // A new login of the same identity: the accounts move to the new connection, keep id and place,
  // are usable again, and take the service's names; the old connection's token is revoked.
  add_connection("c2");
  clear_requests();
  // The same addresses on a new connection reuse the existing accounts instead of adding
  // duplicates.
  auto rebound = add("c2", {"a@center.test", "b@center.test"});
  ASSERT_TRUE(rebound);
  ASSERT_EQ(rebound->size(), 2u);
  EXPECT_EQ((*rebound)[0]["id"], a_id);
  EXPECT_EQ((*rebound)[0]["connectionId"], "c2");
  EXPECT_EQ((*rebound)[0]["blocked"], false);
  EXPECT_EQ((*rebound)[0]["disabled"], false);
  EXPECT_EQ((*rebound)[0]["displayName"], "A");
  // c1's token and record are gone, and a logout carrying kToken, the token add_connection stored
  // for c1, went out.
  EXPECT_FALSE(vault("mail-center:" + origin() + ":c1"));
  EXPECT_FALSE(setting("mail-center:connection:c1"));
  bool revoked = false;
  for (const auto& r : requests())
    revoked = revoked || (r["path"] == "/api/v1/mail/desktop/logout" && r["headers"]["authorization"] == "Bearer " + kToken);
  EXPECT_TRUE(revoked);

  // The listing reports the origin beside the accounts.
  auto listed = center::center_accounts(*state);
  EXPECT_EQ((*listed)["origin"], origin());
  EXPECT_EQ((*listed)["accounts"].size(), 2u);
}

// Removing an account deletes its data rows. The connection and its token stay while another
// account uses them and go with the last one; a second removal is MAIL_NOT_FOUND.
TEST_F(CenterAccounts, RemoveLastAccountDropsConnectionAndToken) {
  auto list = add("c1", {"a@center.test", "b@center.test"});
  ASSERT_TRUE(list);
  const std::string a = (*list)[0]["id"], b = (*list)[1]["id"];
  put("mail-center:data:" + a + ":drafts", "[]");
  // An empty name is kept as an empty displayName, and false leaves the account enabled.
  auto updated = center::center_account_update(*state, runtime, a, "", false);
  EXPECT_EQ((*updated)["displayName"], "");
  ASSERT_TRUE(center::center_remove(*state, runtime, a));
  EXPECT_FALSE(setting("mail-center:data:" + a + ":drafts"));
  EXPECT_TRUE(setting("mail-center:connection:c1"));
  EXPECT_TRUE(vault("mail-center:" + origin() + ":c1"));
  ASSERT_TRUE(center::center_remove(*state, runtime, b));
  EXPECT_FALSE(setting("mail-center:connection:c1"));
  EXPECT_FALSE(vault("mail-center:" + origin() + ":c1"));
  expect_error(center::center_remove(*state, runtime, b), "MAIL_NOT_FOUND");
}

// Disconnect always blocks the account and deletes the token but keeps the connection record. It
// returns true when logout answered 204 or 401, and false on 500 or when the service is
// unreachable.
TEST_F(CenterAccounts, DisconnectBlocksAndSignsOut) {
  struct Case {
    json::Value logout;
    bool down;
    bool signed_out;
  };
  for (const auto& c : std::vector<Case>{{status(204), false, true}, {status(401), false, true},
                                         {status(500), false, false}, {status(204), true, false}}) {
    // Each turn restores c1 with a token and re-adds the same address, which reuses the one
    // account, so [0] is that account every time.
    add_connection("c1");
    auto list = add("c1", {"a@center.test"});
    ASSERT_TRUE(list);
    routes["POST /api/v1/mail/desktop/logout"] = {c.logout};
    script(routes);
    if (c.down) set_down(true);
    auto r = center::center_disconnect(*state, runtime, (*list)[0]["id"].get<std::string>());
    // The mock comes back before the checks so the next turn can reach it.
    if (c.down) set_down(false);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.signed_out) << c.logout.dump();
    EXPECT_TRUE((*center::load_center_accounts(*state))[0].blocked);
    EXPECT_FALSE(vault("mail-center:" + origin() + ":c1"));
    EXPECT_TRUE(setting("mail-center:connection:c1"));
  }
  // Without a token: blocked, nothing sent, false.
  clear_requests();
  // The token is already gone, so disconnect only blocks and reports false.
  auto again = center::center_disconnect(*state, runtime, (*center::load_center_accounts(*state))[0].id);
  EXPECT_EQ(*again, false);
  EXPECT_TRUE(requests().empty());
}

// ---- The request proxy ----

class CenterProxy : public CenterMockTest {
 protected:
  // Two accounts share connection c1; the proxy's mailbox check reads the listing scripted here.
  void SetUp() override {
    CenterMockTest::SetUp();
    add_connection("c1");
    save_accounts({account("a1", "c1", "a@center.test"), account("a2", "c1", "b@center.test")});
    routes["GET /api/v1/mail/desktop/mailboxes"] = {answer(mailboxes())};
    script(routes);
  }
  center::Result<json::Ordered> call(const std::string& account_id, const Request& r) {
    return center::center_request(*state, runtime, account_id, r);
  }
  // Counts the account's cached answers, the settings under mail-center:data:<id>:cache:, while
  // holding the store lock.
  std::size_t cache_rows(const std::string& account_id) {
    auto [conn, marked] = state->store.lock();
    return store::list_settings_with_prefix(*conn, "mail-center:data:" + account_id + ":cache:")->size();
  }
  json::Value routes = json::Value::object();
};

// A live GET returns data with offline false and cachedAt. cachedAt is the clock's millisecond
// time written as UTC ISO-8601 with milliseconds. The call also stores one cache row.
TEST_F(CenterProxy, RequestsGoOutExactlyAndGetsAreCached) {
  json::Value page = {{"items", {{{"id", "m1"}, {"mailbox", "a@center.test"}, {"folder", "inbox"}}}}, {"total", 1}};
  routes["GET " + kApi + "/messages"] = {answer(page)};
  routes["POST " + kApi + "/outbound"] = {answer({{"id", "o1"}})};
  routes["POST " + kApi + "/message-actions"] = {answer(true)};
  routes["PATCH " + kApi + "/messages/" + kMsg] = {answer(nullptr)};
  script(routes);
  clock.set_now(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'741'064'767'250)));
  auto r = call("a1", get("/messages", {{"page", "2"}, {"folder", "inbox"}, {"q", "a b&c=ü"}}));
  ASSERT_TRUE(r) << r.error().code;
  EXPECT_EQ(r->dump(), R"({"data":)" + page.dump() + R"(,"offline":false,"cachedAt":"2025-03-04T05:06:07.250+00:00"})");
  auto sent = api_requests();
  ASSERT_EQ(sent.size(), 1u);
  // Query keys go out sorted, with the account's mailbox added. Form encoding turns the space into
  // +, & into %26, = into %3D, and ü into its UTF-8 bytes %C3%BC.
  EXPECT_EQ(sent[0]["query"], "folder=inbox&mailbox=a%40center.test&page=2&q=a+b%26c%3D%C3%BC");
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer " + kToken);
  EXPECT_FALSE(sent[0]["headers"].contains("content-type"));
  EXPECT_EQ(cache_rows("a1"), 1u);

  clear_requests();
  // Outbound's mailbox is overwritten with the account's. An action naming ids passes unchanged,
  // while an action by folder gains the mailbox. A PATCH without a body sends an empty one with no
  // content-type.
  ASSERT_TRUE(call("a1", with_body("POST", "/outbound", R"({"send":true,"mailbox":"forged@x"})")));
  ASSERT_TRUE(call("a1", with_body("POST", "/message-actions", R"({"action":"trash","ids":["m1"]})")));
  ASSERT_TRUE(call("a1", with_body("POST", "/message-actions", R"({"action":"mark_read","folder":"inbox"})")));
  Request patch;
  patch.method = "PATCH";
  patch.path = std::string("/messages/") + kMsg;
  ASSERT_TRUE(call("a1", patch));
  sent = api_requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(json::Value::parse(sent[0]["body"].get<std::string>()), json::Value::parse(R"({"send":true,"mailbox":"a@center.test"})"));
  EXPECT_EQ(sent[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(sent[1]["body"], R"({"action":"trash","ids":["m1"]})");
  EXPECT_EQ(json::Value::parse(sent[2]["body"].get<std::string>())["mailbox"], "a@center.test");
  EXPECT_EQ(sent[3]["body"], "");
  EXPECT_FALSE(sent[3]["headers"].contains("content-type"));
  // A non-object outbound body and a GET naming its own mailbox are refused locally, so the count
  // stays at 4.
  expect_error(call("a1", with_body("POST", "/outbound", R"(["x"])")), "INVALID_ARGUMENT");
  expect_error(call("a1", get("/messages", {{"mailbox", "b@center.test"}})), "INVALID_ARGUMENT");
  EXPECT_EQ(api_requests().size(), 4u);
}

// Two live calls fill the cache before the mock goes down.
TEST_F(CenterProxy, OfflineAnswersFromTheCache) {
  json::Value inbox1 = {{"items", {{{"id", "m1"}, {"mailbox", "a@center.test"}, {"folder", "inbox"}, {"received_at", "2"}}}},
                        {"total", 1}};
  json::Value detail = {{"message", {{"id", kMsg}, {"text_body", "hi"}}}};
  routes["GET " + kApi + "/messages"] = {answer(inbox1)};
  routes["GET " + kApi + "/messages/" + kMsg] = {answer(detail)};
  script(routes);
  ASSERT_TRUE(call("a1", get("/messages", {{"folder", "inbox"}, {"page", "1"}})));
  auto live = call("a1", get(std::string("/messages/") + kMsg));
  ASSERT_TRUE(live);
  set_down(true);
  // The cached detail comes back marked offline, with the same data and the time it was first
  // cached.
  auto offline = call("a1", get(std::string("/messages/") + kMsg));
  ASSERT_TRUE(offline);
  EXPECT_EQ((*offline)["offline"], true);
  EXPECT_EQ((*offline)["cachedAt"], (*live)["cachedAt"]);
  EXPECT_EQ((*offline)["data"], (*live)["data"]);
  // A listing never asked for is answered by the offline search.
  auto page2 = call("a1", get("/messages", {{"folder", "inbox"}, {"page", "2"}, {"page_size", "1"}}));
  ASSERT_TRUE(page2);
  EXPECT_EQ((*page2)["offline"], true);
  EXPECT_EQ((*page2)["data"]["total"], 1);
  EXPECT_EQ((*page2)["data"]["page"], 2);
  // Unread counts have no offline answer, so the network error surfaces.
  expect_error(call("a1", get("/unread-counts")), "MAIL_NETWORK");
  const auto rows = cache_rows("a1");
  // A write fails offline and leaves the cache row count unchanged.
  expect_error(call("a1", with_body("POST", "/message-actions", R"({"action":"trash","ids":["m1"]})")), "MAIL_NETWORK");
  EXPECT_EQ(cache_rows("a1"), rows);
  // A folder with nothing cached searches to zero results rather than failing.
  EXPECT_EQ((*call("a1", get("/messages", {{"folder", "trash"}})))["data"]["total"], 0);
}

TEST_F(CenterProxy, RefusalsBlockAndKeepDrafts) {
  routes["GET " + kApi + "/unread-counts"] = {status(401)};
  script(routes);
  // Seeds one cache row and one draft for a2 so the effect of a1's refusal on a2 can be seen.
  ASSERT_TRUE(center::write_center_cache_entry(*state, "mail-center:data:a2:cache:x", center::Cached{1, false, "t"}));
  json::Value draft = {{"id", kMsg}, {"mailbox", "b@center.test"}, {"text", "unsent"}};
  ASSERT_TRUE(center::center_local_draft(*state, runtime, "a2", "put", &draft));
  auto refused = call("a1", get("/unread-counts"));
  expect_error(refused, "MAIL_AUTH_REQUIRED");
  EXPECT_EQ(refused.error().message, "邮件中心登录已失效，请重新连接。");
  auto list = *center::load_center_accounts(*state);
  // A 401 blocks every account on the connection; a2 loses its cached answers but keeps its draft.
  EXPECT_TRUE(list[0].blocked && list[1].blocked);
  EXPECT_EQ(cache_rows("a2"), 0u);
  {
    auto [conn, marked] = state->store.lock();
    EXPECT_EQ(store::list_settings_with_prefix(*conn, "mail-center:data:a2:drafts:")->size(), 1u);
  }
  clear_requests();
  // A blocked account is refused without any request.
  expect_error(call("a2", get("/unread-counts")), "MAIL_AUTH_REQUIRED");
  EXPECT_TRUE(requests().empty());

  // A mailbox the service no longer lists as enabled: only that account is blocked.
  save_accounts({account("a1", "c1", "a@center.test"), account("a3", "c1", "off@center.test")});
  // MAIL_ACCESS_DENIED blocks only a3; a1 on the same connection stays usable.
  expect_error(call("a3", get("/unread-counts")), "MAIL_ACCESS_DENIED");
  list = *center::load_center_accounts(*state);
  EXPECT_FALSE(list[0].blocked);
  EXPECT_TRUE(list[1].blocked);

  // A disabled account is refused before anything is sent; a missing token is a refusal too.
  auto disabled = account("a1", "c1", "a@center.test");
  disabled.disabled = true;
  save_accounts({disabled});
  clear_requests();
  // A disabled account is INVALID_ARGUMENT and an unknown id is MAIL_NOT_FOUND; neither sends
  // anything.
  expect_error(call("a1", get("/unread-counts")), "INVALID_ARGUMENT");
  expect_error(call("nobody", get("/unread-counts")), "MAIL_NOT_FOUND");
  EXPECT_TRUE(requests().empty());
}

// The answer is delayed 1 s and a1 is removed at 400 ms from another thread with its own Runtime.
// The late answer is discarded as MAIL_NOT_FOUND and nothing is cached.
TEST_F(CenterProxy, AccountChangedInFlightLeavesNothingCached) {
  routes["GET " + kApi + "/unread-counts"] = {json::Value{{"status", 200}, {"data", {{"inbox", 1}}}, {"delay", 1.0}}};
  script(routes);
  std::thread remover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    center::Runtime other;
    ASSERT_TRUE(center::center_remove(*state, other, "a1"));
  });
  auto r = call("a1", get("/unread-counts"));
  remover.join();
  expect_error(r, "MAIL_NOT_FOUND");
  EXPECT_EQ(cache_rows("a1"), 0u);
  // A request prepared for an account removed meanwhile is not sent at all.
  save_accounts({account("a2", "c1", "b@center.test"), account("a3", "c1", "a@center.test")});
  clear_requests();
  // Now the mailbox check is the slow step; a2 is removed during it.
  routes["GET /api/v1/mail/desktop/mailboxes"] = {json::Value{{"status", 200}, {"data", mailboxes()}, {"delay", 1.0}}};
  script(routes);
  std::thread remover2([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    center::Runtime other;
    ASSERT_TRUE(center::center_remove(*state, other, "a2"));
  });
  expect_error(call("a2", get("/unread-counts")), "MAIL_NOT_FOUND");
  remover2.join();
  // Only mailbox listings reached the mock; the unread-counts request never went out.
  for (const auto& r : requests()) EXPECT_EQ(r["path"], "/api/v1/mail/desktop/mailboxes");
}

// Disabling one mailbox while a request for it is being prepared (its mailbox check in flight) or
// while its attachment is being fetched: that answer alone is dropped; no mailbox of the sign-in is
// blocked, and the other mailbox goes on working.
TEST_F(CenterProxy, DisablingAMailboxInFlightBlocksNothing) {
  // Both calls, a plain GET and an attachment save, run with the mailbox check delayed 1 s while
  // a1 is disabled at 400 ms.
  const std::string path = std::string("/messages/") + kMsg + "/attachments/1";
  routes["GET " + kApi + "/unread-counts"] = {answer({{"inbox", 1}})};
  routes["GET " + kApi + path] = {json::Value{{"status", 200}, {"body", "raw bytes"}}};
  routes["GET /api/v1/mail/desktop/mailboxes"] = {json::Value{{"status", 200}, {"data", mailboxes()}, {"delay", 1.0}}};
  script(routes);
  testing::RecordingApp app;
  app.save_answer = std::optional<std::filesystem::path>(home / "saved.bin");
  const std::vector<std::function<center::Result<json::Ordered>()>> calls = {
      [&] { return call("a1", get("/unread-counts")); },
      [&] { return center::center_attachment_save(*state, runtime, app, "a1", get(path), "x.pdf"); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    // Each turn starts with a1 enabled, since the previous turn left it disabled.
    ASSERT_TRUE(center::center_account_update(*state, runtime, "a1", "Box a", false));
    clear_requests();
    std::thread disabler([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      center::Runtime other;
      ASSERT_TRUE(center::center_account_update(*state, other, "a1", "Box a", true));
    });
    auto r = calls[i]();
    disabler.join();
    // The call fails and no proxied request leaves. a1 ends disabled but not blocked, a2 stays
    // unblocked, and nothing is cached.
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(api_requests().empty()) << "a request for the disabled mailbox went out";
    auto list = *center::load_center_accounts(*state);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_FALSE(list[0].blocked);
    EXPECT_TRUE(list[0].disabled);
    EXPECT_FALSE(list[1].blocked);
    EXPECT_EQ(cache_rows("a1"), 0u);
  }
  // The save dialog is never opened for the dropped attachment.
  EXPECT_TRUE(app.asked.empty());
  // With the listing immediate again, a2 works, and re-enabled a1 works with its existing token.
  routes["GET /api/v1/mail/desktop/mailboxes"] = {answer(mailboxes())};
  script(routes);
  EXPECT_TRUE(call("a2", get("/unread-counts")));
  // Enabled again, the mailbox needs no new sign-in.
  ASSERT_TRUE(center::center_account_update(*state, runtime, "a1", "Box a", false));
  EXPECT_TRUE(call("a1", get("/unread-counts")));
}

// Four calls yield exactly two activity reports, each recorded as the callback's three strings
// joined by slashes.
TEST_F(CenterProxy, ProductActivityOnOpeningAndSending) {
  routes["GET " + kApi + "/messages/" + kMsg] = {answer(1)};
  routes["GET " + kApi + "/messages/" + kMsg + "/attachments/0"] = {answer(1)};
  routes["POST " + kApi + "/outbound"] = {answer(1)};
  script(routes);
  std::vector<std::string> seen;
  runtime.product_activity = [&](std::string_view c, std::string_view p, std::string_view v) {
    seen.push_back(std::string(c) + "/" + std::string(p) + "/" + std::string(v));
  };
  ASSERT_TRUE(call("a1", get(std::string("/messages/") + kMsg)));
  ASSERT_TRUE(call("a1", get(std::string("/messages/") + kMsg + "/attachments/0")));
  ASSERT_TRUE(call("a1", with_body("POST", "/outbound", R"({"send":false})")));
  ASSERT_TRUE(call("a1", with_body("POST", "/outbound", R"({"send":true})")));
  EXPECT_EQ(seen, (std::vector<std::string>{"stable/macos/0.3.0", "stable/macos/0.3.0"}));
}

// center_api_caller returns an asynchronous caller built on the same proxy; block_on waits for it
// on the shared runtime.
TEST_F(CenterProxy, NotificationLoopCallGoesThroughTheProxy) {
  routes["GET " + kApi + "/messages"] = {answer(json::Value{{"items", json::Value::array()}, {"total", 0}})};
  script(routes);
  clock.set_now(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'741'064'767'250)));
  auto shared_state = state;
  // The no-op deleter lets the fixture keep owning runtime while the caller holds a shared_ptr to
  // it.
  auto shared_runtime = std::shared_ptr<center::Runtime>(&runtime, [](center::Runtime*) {});
  auto call = center::center_api_caller(shared_state, shared_runtime);
  auto live = ::vyr::Runtime::shared().block_on(call("a1", get("/messages", {{"folder", "inbox"}, {"page", "1"}})));
  ASSERT_TRUE(live);
  EXPECT_FALSE(live->offline);
  // The typed result carries cached_at as the same millisecond count the clock was set to.
  EXPECT_EQ(live->cached_at, 1'741'064'767'250);
  // The mailbox parameter is refused through this path too.
  auto refused = ::vyr::Runtime::shared().block_on(call("a1", get("/messages", {{"mailbox", "x"}})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "INVALID_ARGUMENT");
}

// Saving writes the downloaded bytes to the path the app's dialog returns.
TEST_F(CenterProxy, AttachmentSave) {
  const std::string path = std::string("/messages/") + kMsg + "/attachments/1";
  routes["GET " + kApi + path] = {json::Value{{"status", 200}, {"body", "raw bytes"}}};
  routes["GET " + kApi + "/outbound"] = {json::Value{{"status", 200}, {"body", "out"}}};
  script(routes);
  testing::RecordingApp app;
  auto target = home / "saved.bin";
  // The older, longer file must be truncated, so only "raw bytes" may remain.
  std::ofstream(target) << "old content that is longer";
  app.save_answer = std::optional<std::filesystem::path>(target);
  auto r = center::center_attachment_save(*state, runtime, app, "a1", get(path), "a/b:c.pdf");
  ASSERT_TRUE(r) << r.error().code;
  EXPECT_EQ(*r, true);
  // "/" and ":" are stripped from the suggested file name.
  EXPECT_EQ(app.asked.back(), "abc.pdf");
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "raw bytes");
  // An outbound attachment needs both id and attachment. Without the index, or on a path that is
  // not an attachment, the call is INVALID_ARGUMENT.
  ASSERT_TRUE(center::center_attachment_save(*state, runtime, app, "a1", get("/outbound", {{"id", "o"}, {"attachment", "0"}}), "x"));
  expect_error(center::center_attachment_save(*state, runtime, app, "a1", get("/outbound", {{"id", "o"}}), "x"), "INVALID_ARGUMENT");
  expect_error(center::center_attachment_save(*state, runtime, app, "a1", get("/messages"), "x"), "INVALID_ARGUMENT");
  // Cancelling the dialog returns false, and a name made of a control character falls back to
  // attachment.bin.
  app.save_answer = std::nullopt;
  EXPECT_EQ(*center::center_attachment_save(*state, runtime, app, "a1", get(path), "\x01"), false);
  EXPECT_EQ(app.asked.back(), "attachment.bin");
  set_down(true);
  // With the mock unreachable the save is MAIL_NETWORK.
  expect_error(center::center_attachment_save(*state, runtime, app, "a1", get(path), "x"), "MAIL_NETWORK");
  set_down(false);
  // A 403 is MAIL_ACCESS_DENIED before the dialog opens, and it blocks the account.
  routes["GET " + kApi + path] = {status(403)};
  script(routes);
  const auto asked = app.asked.size();
  expect_error(center::center_attachment_save(*state, runtime, app, "a1", get(path), "x"), "MAIL_ACCESS_DENIED");
  EXPECT_EQ(app.asked.size(), asked);
  EXPECT_TRUE((*center::load_center_accounts(*state))[0].blocked);
}

}  // namespace
}  // namespace vyr::center_test
