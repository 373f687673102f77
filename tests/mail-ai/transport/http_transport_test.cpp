/*
 * Tests the HTTP transport against a scriptable local account service: how many attempts each
 * failure gets and how long it waits between them, which failures a POST may retry, header checks
 * and header order, the reply size cap, per-attempt timeouts, streaming, and stopping a hung
 * request. Each fixture test starts from a ready, cleared service whose request log records
 * arrival times, headers and bodies for the assertions. The error mapping, text cleaning,
 * Retry-After parsing and backoff helpers are checked directly. A TLS test points SSL_CERT_FILE at
 * the service's CA file.
 */
#include "mail-ai/transport/http_transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "tests/support/account_service.hpp"
#include "tests/support/net/stalling_server.hpp"

namespace vyr::ai {
namespace {

using testing::AccountService;
using nlohmann::json;
using K = AccountApiError::Kind;

// Allocated once on first use and never freed, so every test in the process shares one running
// service.
AccountService& service() {
  static AccountService* s = new AccountService();
  return *s;
}

class HttpTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every fixture test needs the service up. Clearing drops the scripts and log left by the
    // previous test, so log sizes count only this test's requests.
    ASSERT_TRUE(service().ready());
    service().clear();
  }
  std::string url(const std::string& path) { return service().origin() + path; }
};

TEST_F(HttpTransportTest, ServerErrorIsTriedThreeTimesWithDoublingWaits) {
  // Base wait 500 ms and 3 attempts give waits of 500 ms and then 1000 ms, which the gap bounds
  // below check with some slack.
  auto t = make_http_transport({}, {std::chrono::milliseconds(500), 3});
  // With no queued replies, the trailing reply answers every attempt, so all three attempts see
  // 503.
  service().script("GET /api/v1/products/managed/v1/credits", json::array(), json{{"status", 503}, {"body", "busy\nnow"}});
  auto r = t->get_json(url("/api/v1/products/managed/v1/credits"), {});
  ASSERT_FALSE(r);
  // The newline in the reply body is expected back as a single space in the error text.
  EXPECT_EQ(r.error(), AccountApiError::http(503, "busy now"));
  auto log = service().log();
  ASSERT_EQ(log.size(), 3u);
  // Log times are in seconds. The first gap follows attempt 1 and the second follows attempt 2, so
  // their expected sizes double.
  double gap1 = log[1].t - log[0].t, gap2 = log[2].t - log[1].t;
  EXPECT_GE(gap1, 0.5);
  EXPECT_LT(gap1, 0.9);
  EXPECT_GE(gap2, 1.0);
  EXPECT_LT(gap2, 1.4);
}

TEST_F(HttpTransportTest, RateLimitKeepsRetryAfterAndDoesNotChangeTheWait) {
  auto t = make_http_transport({}, {std::chrono::milliseconds(20), 3});
  // The padded, plus-signed header value is expected to parse to 7 seconds.
  service().script("GET /me", json::array(), json{{"status", 429}, {"headers", {{"Retry-After", " +7 "}}}, {"body", "{}"}});
  auto r = t->get_json(url("/me"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AccountApiError::rate_limited(7));
  auto log = service().log();
  ASSERT_EQ(log.size(), 3u);
  // The retries keep the 20 ms doubling waits (20 ms, then 40 ms) instead of sleeping the header's
  // 7 s, yet the final error still carries 7.
  EXPECT_LT(log[2].t - log[0].t, 1.0) << "Retry-After of 7 s is not waited for";
}

TEST_F(HttpTransportTest, PostIsRetriedOnlyWithAnIdempotencyKeyOnceItMayHaveBeenSent) {
  auto t = make_http_transport({}, {std::chrono::milliseconds(10), 3});
  // Without an Idempotency-Key, a POST gets one attempt although the policy allows three. With the
  // key below, all three attempts are made.
  service().script("POST /api/v1/auth/refresh", json::array(), json{{"status", 503}, {"body", ""}});
  EXPECT_FALSE(t->post_json(url("/api/v1/auth/refresh"), {}, json{{"refresh_token", "r"}}));
  EXPECT_EQ(service().log().size(), 1u);
  service().clear();
  service().script("POST /api/v1/products/managed/v1/x", json::array(), json{{"status", 503}, {"body", ""}});
  EXPECT_FALSE(t->post_json(url("/api/v1/products/managed/v1/x"), {{"Idempotency-Key", "k"}}, json::object()));
  EXPECT_EQ(service().log().size(), 3u);
}

TEST_F(HttpTransportTest, ConnectionResetBeforeAnswerIsNotRetriedForAPlainPost) {
  auto t = make_http_transport({}, {std::chrono::milliseconds(10), 3});
  // The service drops the connection without answering; for a POST without a key, the expectation
  // is one attempt and a Transport failure.
  service().script("POST /api/v1/auth/desktop/exchange", json::array(), json{{"reset", true}});
  auto r = t->post_json(url("/api/v1/auth/desktop/exchange"), {}, json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::Transport);
  EXPECT_EQ(service().log().size(), 1u);
}

TEST_F(HttpTransportTest, HeaderWithLineBreakNeverReachesTheWire) {
  auto t = make_http_transport({}, {std::chrono::milliseconds(5), 3});
  service().script("POST /x", json::array(), json{{"status", 200}, {"body", "{}"}});
  // The values hold CR LF, a lone LF and an embedded NUL (the length argument keeps the NUL). Each
  // must fail before anything is sent, which the empty log confirms.
  for (const std::string& bad : std::vector<std::string>{"a\r\nX-Injected: 1", "a\nb", std::string("a\0b", 3)}) {
    auto r = t->post_json(url("/x"), {{"Authorization", bad}}, json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, K::Transport);
  }
  EXPECT_TRUE(service().log().empty());
}

TEST_F(HttpTransportTest, PostSendsContentTypeFirstThenCallerHeadersInOrder) {
  auto t = make_http_transport({}, {});
  // The single queued reply is a 204 with no body, so the result is an empty string.
  service().script("POST /echo", json::array({json{{"status", 204}}}));
  // The transport's own Content-Type goes first and the caller's copy follows, so two copies
  // arrive; the repeated X-A values keep their order.
  auto r = t->post_json(url("/echo"), {{"Content-Type", "application/json"}, {"X-A", "1"}, {"X-A", "2"}},
                        json{{"b", 1}, {"a", "x"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->empty());
  auto log = service().log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].all("Content-Type"), (std::vector<std::string>{"application/json", "application/json"}));
  EXPECT_EQ(log[0].all("X-A"), (std::vector<std::string>{"1", "2"}));
  // nlohmann::json's default object keeps keys sorted, so "a" is serialized before "b".
  EXPECT_EQ(log[0].body, R"({"a":"x","b":1})");
}

TEST_F(HttpTransportTest, ReplyBodiesAreCappedAtSixteenMebibytes) {
  // One attempt only, so the oversized second reply is not retried and no queued reply is consumed
  // twice.
  auto t = make_http_transport({}, {std::chrono::milliseconds(1), 1});
  service().script("GET /big", json::array({json{{"status", 200}, {"body_size", kMaxReplyBody}},
                                            json{{"status", 200}, {"body_size", kMaxReplyBody + 1}}}));
  auto at_cap = t->get_json(url("/big"), {});
  ASSERT_TRUE(at_cap) << at_cap.error().message;
  EXPECT_EQ(at_cap->size(), kMaxReplyBody);
  auto over = t->get_json(url("/big"), {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, K::Transport);
}

TEST_F(HttpTransportTest, TransportFailureNamesNoUrl) {
  auto t = make_http_transport({}, {std::chrono::milliseconds(1), 2});
  // No service is expected at this address. The path and query must not appear in the failure
  // message.
  std::string u = "http://127.0.0.1:9/secret-path?token=abc";
  auto r = t->get_json(u, {});
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind, K::Transport);
  EXPECT_FALSE(r.error().message.empty());
  EXPECT_EQ(r.error().message.find("secret-path"), std::string::npos) << r.error().message;
}

TEST_F(HttpTransportTest, SlowReplyTimesOutPerAttempt) {
  // The 800 ms reply delay lies between the two limits, so the 300 ms limit ends each attempt, and
  // both attempts reach the service.
  auto t = make_http_transport({std::chrono::milliseconds(1000), std::chrono::milliseconds(300)},
                               {std::chrono::milliseconds(10), 2});
  service().script("GET /slow", json::array(), json{{"status", 200}, {"body", "{}"}, {"delay_ms", 800}});
  auto r = t->get_json(url("/slow"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::Timeout);
  EXPECT_EQ(service().log().size(), 2u);
}

TEST_F(HttpTransportTest, StreamCutMidwayGivesChunksThenOneErrorThenEnd) {
  auto t = make_http_transport({}, {});
  // The expected text shows the service sends the bytes "partial" after the two chunks and then
  // cuts the connection.
  service().script("POST /stream", json::array({json{{"status", 200}, {"chunks", {"data: 1\n\n", "data: 2\n\n"}},
                                                     {"chunk_delay_ms", 20}, {"cut", true}}}));
  auto rx = t->post_streaming(url("/stream"), {}, json::object());
  ASSERT_TRUE(rx) << rx.error().message;
  std::string text;
  int errors = 0;
  bool error_last = false;
  // An empty item ends the stream, a value is a chunk of bytes, and an error is the one failure,
  // which must come last.
  while (auto item = rx->next()) {
    if (*item) {
      EXPECT_FALSE(error_last) << "nothing follows the error";
      text += **item;
    } else {
      ++errors;
      error_last = true;
    }
  }
  EXPECT_EQ(text, "data: 1\n\ndata: 2\n\npartial") << "every byte that arrived, the broken chunk included";
  EXPECT_EQ(errors, 1);
}

TEST_F(HttpTransportTest, StreamingRefusalIsAnErrorNotAReceiver) {
  auto t = make_http_transport({}, {std::chrono::milliseconds(1), 3});
  // A refused stream makes post_streaming itself fail; 401 maps to Unauthorized even though the
  // body carries a service code.
  service().script("POST /stream", json::array({json{{"status", 401}, {"body", R"({"error":{"code":"VYR_X","message":"m"}})"}}}));
  auto rx = t->post_streaming(url("/stream"), {}, json::object());
  ASSERT_FALSE(rx);
  EXPECT_EQ(rx.error().kind, K::Unauthorized);
}

// A stop ends a request whose peer accepted it and never answers: the call returns at once with a
// Transport failure, the connection is closed, the failure is not retried (though the policy and
// the idempotency key would allow it), and the stopped transport connects no more.
TEST(HttpTransportStop, AStopEndsAHangingRequestAtOnceWithoutRetry) {
  using namespace std::chrono_literals;
  vyr::testing::StallingServer peer;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The stop flag is shared: this thread sets it while the call blocks on another thread.
  auto t = make_http_transport({}, {1ms, 3})->stoppable(stop);
  auto call = std::async(std::launch::async, [&] {
    return t->post_json(peer.origin() + "/hang", {{"Idempotency-Key", "k-1"}}, json::object());
  });
  // Wait until the request has reached the peer, then confirm the call still blocks, so the stop
  // hits a request already in flight.
  ASSERT_TRUE(peer.wait_requests(1, 5s));
  ASSERT_EQ(call.wait_for(300ms), std::future_status::timeout) << "the peer never answers";
  const auto t0 = std::chrono::steady_clock::now();
  stop->store(true);
  ASSERT_EQ(call.wait_for(2s), std::future_status::ready);
  // 250 ms bounds "at once"; the 1 ms retry policy and the key would otherwise allow more
  // attempts.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 250ms);
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::Transport);
  // Poll for up to about one second (200 × 5 ms) for the peer to see its connection closed.
  for (int i = 0; i < 200 && peer.hangups() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(peer.hangups(), 1) << "the transfer's connection is closed";

  // Once stopped, a new request fails too. The pause gives any stray connection time to show up in
  // the peer's request list.
  EXPECT_FALSE(t->get_json(peer.origin() + "/later", {}));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(peer.requests(), std::vector<std::string>{"POST /hang HTTP/1.1"}) << "neither retried nor sent again";
}

TEST(HttpErrorMapping, StatusAndServiceCodes) {
  // The message holds a tab and a trailing space, which cleaning turns into "no credits".
  const std::string coded = R"({"error":{"code":"VYR_QUOTA","message":"no\tcredits "}})";
  struct Case {
    std::uint16_t status;
    std::string body;
    AccountApiError expected;
  };
  // 401 is Unauthorized whatever the body. 403 and 503 with a string code give a service error,
  // but 403 without a code is Unauthorized. 429 ignores the body. A numeric code or a null message
  // falls back to an HTTP error with the cleaned raw body, and CR LF becomes two spaces.
  const std::vector<Case> cases = {
      {401, coded, AccountApiError::of(K::Unauthorized)},
      {403, coded, AccountApiError::service("VYR_QUOTA", "no credits")},
      {503, coded, AccountApiError::service("VYR_QUOTA", "no credits")},
      {403, "{}", AccountApiError::of(K::Unauthorized)},
      {429, R"({"error":{"code":"VYR","message":"m"}})", AccountApiError::rate_limited(std::nullopt)},
      {400, R"({"error":{"code":7,"message":"m"}})", AccountApiError::http(400, R"({"error":{"code":7,"message":"m"}})")},
      {400, R"({"error":{"code":"VYR_A","message":null}})", AccountApiError::http(400, R"({"error":{"code":"VYR_A","message":null}})")},
      {404, "not\r\nfound", AccountApiError::http(404, "not  found")},
  };
  for (const auto& c : cases) EXPECT_EQ(map_http_error(c.status, std::nullopt, c.body), c.expected) << c.status << " " << c.body;
}

TEST(HttpErrorMapping, CleanedTextIsCutAt300Characters) {
  // 301 characters are cut to 300 plus an ellipsis, and exactly 300 stay as they are. The CJK
  // character takes three UTF-8 bytes, so the cut counts characters.
  std::string long_text(301, 'x');
  EXPECT_EQ(clean_error_text(long_text), std::string(300, 'x') + "\u2026");
  EXPECT_EQ(clean_error_text(std::string(300, 'x')), std::string(300, 'x'));
  std::string cjk;
  for (int i = 0; i < 301; ++i) cjk += "错";
  std::string cut;
  for (int i = 0; i < 300; ++i) cut += "错";
  EXPECT_EQ(clean_error_text(cjk), cut + "\u2026") << "characters, not bytes";
  // The outer whitespace is trimmed, and DEL and the C1 control U+0085 each become a space, giving
  // "a  b".
  EXPECT_EQ(clean_error_text("  a\x7f\xc2\x85" "b \n"), "a  b");
}

TEST(HttpErrorMapping, RetryAfterForms) {
  // Only whole non-negative seconds are accepted, with optional surrounding spaces and a leading
  // plus. Dates, negatives, an absent header and a lone sign give nullopt.
  EXPECT_EQ(parse_retry_after(" +7 "), 7u);
  EXPECT_EQ(parse_retry_after("120"), 120u);
  EXPECT_EQ(parse_retry_after("Wed, 21 Oct 2015 07:28:00 GMT"), std::nullopt);
  EXPECT_EQ(parse_retry_after("-1"), std::nullopt);
  EXPECT_EQ(parse_retry_after(std::nullopt), std::nullopt);
  EXPECT_EQ(parse_retry_after("+"), std::nullopt);
}

TEST(HttpBackoff, DoublesUpToSixStepsAndSaturates) {
  using std::chrono::milliseconds;
  // Attempt n waits base × 2^(n−1), with the exponent capped at 6, so attempt 20 waits 500 × 64
  // ms; a maximal base saturates instead of overflowing.
  EXPECT_EQ(backoff_delay(milliseconds(500), 1), milliseconds(500));
  EXPECT_EQ(backoff_delay(milliseconds(500), 2), milliseconds(1000));
  EXPECT_EQ(backoff_delay(milliseconds(500), 20), milliseconds(500 * 64));
  EXPECT_EQ(backoff_delay(milliseconds::max(), 3), milliseconds::max());
}

TEST(HttpTransportTls, VerifiesAgainstTheTestCa) {
  // This service speaks TLS with its own CA. SSL_CERT_FILE first trusts that CA, then names a
  // missing file so the same request must fail, and is finally unset for later tests.
  AccountService tls(true);
  ASSERT_TRUE(tls.ready());
  ::setenv("SSL_CERT_FILE", tls.ca_file().c_str(), 1);
  tls.script("GET /api/v1/auth/me", json::array({json{{"status", 200}, {"body", R"({"id":"u1"})"}}}));
  auto t = make_http_transport({}, {std::chrono::milliseconds(1), 1});
  auto r = t->get_json(tls.origin() + "/api/v1/auth/me", {{"Authorization", "Bearer x"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, R"({"id":"u1"})");
  ::setenv("SSL_CERT_FILE", "/nonexistent-ca.pem", 1);
  auto refused = t->get_json(tls.origin() + "/api/v1/auth/me", {});
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, K::Transport);
}

}  // namespace
}  // namespace vyr::ai
