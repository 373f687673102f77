/*
 * Runs the transport worker against a local scripted account service and checks both what reaches
 * the wire and what the journal records. Each job is first booked dispatched, and then
 * `run_transport_worker` either sends it or refuses it and posts exactly one answer to an
 * `AnswerChannel`. The outcome pairs with a fact state: completed with ResponseReceived, rejected
 * with Rejected and no HTTP status, pending_unknown with PendingUnknown. `ManagedWorkerTest` adds
 * account-token authorization, where the token kept in the transport slot and `ManagedCredentials`
 * decide whether a second attempt refreshes the session first. Free helpers for idempotency keys,
 * URLs and origins are checked directly.
 */
#include "mail-ai/callbacks/transport_worker.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "mail-ai/callbacks/managed_credentials.hpp"
#include "tests/mail-ai/host_rig.hpp"
#include "tests/support/account_service.hpp"

namespace vyr::corehost {
namespace {

using ai::FactState;
using ai::testing::HostRig;
using nlohmann::json;
using vyr::testing::AccountService;

// A provider key used only by these tests; they check it is sent trimmed and never appears in the
// stored fact.
constexpr const char* kKey = "sk-test-PROVIDER-KEY-1234";
// Managed calls put this prefix before the provider path, as
// `FirstAttemptCarriesTokenProductReviewsAndIdempotencyKey` checks on the logged path.
constexpr const char* kManagedPrefix = "/api/v1/products/managed/v1";

// One service for the whole process, created on first use and shared by every test; `SetUp` clears
// its scripts and log before each test.
AccountService& service() {
  static AccountService* s = new AccountService();
  return *s;
}

class TransportWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service().ready());
    service().clear();
  }

  CoreHostContext byok() {
    CoreHostContext c;
    c.authorization = "byok";
    c.pinned_origin = service().origin();
    // The key is wrapped in spaces and a newline so the header checks prove the worker trims it.
    c.provider_key = std::string("  ") + kKey + "\n";
    return c;
  }

  // A job whose fact is booked "dispatched" in the journal, as the callback handler leaves it.
  TransportJob job(CoreHostContext ctx, std::string path = "/chat/completions", std::string key = "req-1",
                   std::uint64_t attempt = 1) {
    TransportJob j;
    // The binding ties the job to the execution's scope, the "rewrite" operation, the rig's
    // journal and the execution itself, which lets a cancel reach the worker.
    j.binding = CoreBinding{execution->scope(), "rewrite", rig.journal, nullptr, execution};
    j.fact.request_ref = key;
    j.fact.kind = "model";
    j.fact.authorization = ctx.authorization;
    j.fact.principal = execution->scope().principal;
    j.fact.environment = execution->scope().environment;
    j.fact.resource = execution->scope().resource;
    j.fact.epoch = execution->scope().epoch;
    j.fact.operation = "rewrite";
    j.fact.request_hash = std::string(64, 'a');
    // The same key derivation must appear in the managed Idempotency-Key header, so the fact and
    // the request can be matched.
    j.fact.idempotency_uuid = managed_idempotency_key(key);
    j.fact.attempt = attempt;
    // The fact must exist as dispatched before the worker runs, because the worker moves that fact
    // rather than creating one.
    auto booked = rig.journal->begin_dispatch(j.fact);
    EXPECT_TRUE(booked) << (booked ? "" : booked.error());
    j.host_context = std::move(ctx);
    j.path = std::move(path);
    j.response_mode = "json";
    j.body = R"({"model":"m"})";
    j.idempotency_key = key;
    // The answer the worker posts instead of the provider's result when it cannot book the
    // outcome, as `JournalFailureReplacesTheAnswer` shows.
    j.pending_answer = json{{"outcome", "pending_unknown"}, {"request_ref", key}};
    // The slot shared across jobs of one connection holds the managed token last used on it; tests
    // preset or replace it to model earlier attempts.
    j.transport_slot = slot;
    j.attempt = attempt;
    j.timeout_ms = 10000;
    j.headers = {{"Content-Type", "application/json"}};
    // Only /messages gets the version header; the refusal cases check that it is missing there, or
    // present on another path, or set to another value.
    if (j.path == "/messages") j.headers["anthropic-version"] = "2023-06-01";
    return j;
  }

  json run(TransportJob j) {
    // A zero-timeout receive returns Answer only if the answer is already posted, so the worker
    // must answer before `run_transport_worker` returns.
    auto channel = std::make_shared<AnswerChannel>();
    j.reply_to = channel;
    run_transport_worker(std::move(j));
    json out;
    EXPECT_EQ(channel->receive(std::chrono::milliseconds(0), out), AnswerChannel::Wait::Answer);
    return out;
  }

  ai::FactRecord fact(const std::string& key = "req-1") {
    // Looks the fact up by the scope's principal and resource plus the request reference; a
    // missing fact fails the test and yields a default record.
    auto f = rig.journal->get(execution->scope().principal, execution->scope().resource, key);
    EXPECT_TRUE(f);
    return f ? *f : ai::FactRecord{};
  }

  HostRig rig;
  std::shared_ptr<ai::Execution> execution = rig.execution();
  std::shared_ptr<MarkedMutex<std::optional<std::string>>> slot = std::make_shared<MarkedMutex<std::optional<std::string>>>();
};

TEST_F(TransportWorkerTest, ByokSendsTheKeyTheWayEachProviderPathExpects) {
  struct Case {
    std::string path;
    std::string mode;
  };
  // Each path is tested with a fresh log and its own request reference, so the facts of different
  // paths never collide.
  for (const Case& c : {Case{"/messages", "json"}, Case{"/chat/completions", "sse"}, Case{"/responses", "json"}}) {
    SCOPED_TRACE(c.path);
    service().clear();
    service().script("POST " + c.path, json::array({json{{"status", 200}, {"headers", {{"X-VYR-Request-ID", "srv-9"}}}, {"body", "{\"ok\":1}"}}}));
    TransportJob j = job(byok(), c.path, "req-" + c.path);
    j.response_mode = c.mode;
    json answer = run(std::move(j));
    EXPECT_EQ(answer, (json{{"outcome", "completed"}, {"response", {{"status", 200}, {"response_mode", c.mode}, {"body", "{\"ok\":1}"}}}}));
    auto log = service().log();
    ASSERT_EQ(log.size(), 1u);
    const auto& r = log[0];
    EXPECT_EQ(r.body, R"({"model":"m"})");
    // Accept follows the response mode: event-stream for sse, JSON otherwise.
    EXPECT_EQ(r.header("Accept"), c.mode == "sse" ? "text/event-stream" : "application/json");
    if (c.path == "/messages") {
      // The /messages path takes the key in x-api-key; the other paths take it as a Bearer
      // Authorization header, never both.
      EXPECT_EQ(r.header("x-api-key"), kKey) << "trimmed";
      EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
      EXPECT_FALSE(r.header("Authorization"));
    } else {
      EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kKey);
      EXPECT_FALSE(r.header("x-api-key"));
    }
    // BYOK requests carry neither the idempotency key nor the product header; those belong to
    // managed calls only.
    EXPECT_FALSE(r.header("Idempotency-Key"));
    EXPECT_FALSE(r.header("X-VYR-Product"));
    auto f = fact("req-" + c.path);
    EXPECT_EQ(f.state, FactState::ResponseReceived);
    EXPECT_EQ(f.http_status, 200);
    EXPECT_EQ(f.server_request_id, "srv-9");
    EXPECT_EQ(f.to_stored_json().find(kKey), std::string::npos);
  }
}

TEST_F(TransportWorkerTest, EveryStatusIsRelayedAndBookedAsReceived) {
  service().script("POST /chat/completions",
                   json::array({json{{"status", 401}, {"headers", {{"X-Request-ID", "bad\x01id"}}}, {"body", "denied"}}}));
  json answer = run(job(byok()));
  EXPECT_EQ(answer["response"]["status"], 401);
  EXPECT_EQ(answer["response"]["body"], "denied");
  auto f = fact();
  EXPECT_EQ(f.state, FactState::ResponseReceived);
  EXPECT_EQ(f.http_status, 401);
  EXPECT_FALSE(f.server_request_id) << "a request id with a control character is not taken";
}

TEST_F(TransportWorkerTest, RefusalsSendNothingAndAreBookedRejected) {
  struct Case {
    const char* name;
    std::function<void(TransportJob&)> change;
    const char* reason;
  };
  // Each case changes one field of a valid job, and all must be refused before any byte is sent.
  // Malformed paths, modes, headers or keys give invalid_request; origin problems give
  // origin_violation; a refused send check, a missing credential, an unknown authorization or a
  // cancelled execution give forbidden.
  const std::vector<Case> cases = {
      {"path with trailing slash", [](TransportJob& j) { j.path = "/chat/completions/"; }, "invalid_request"},
      {"path in capitals", [](TransportJob& j) { j.path = "/MESSAGES"; }, "invalid_request"},
      {"unknown mode", [](TransportJob& j) { j.response_mode = "text"; }, "invalid_request"},
      {"unknown header", [](TransportJob& j) { j.headers["x-api-key"] = "other"; }, "invalid_request"},
      {"empty header name", [](TransportJob& j) { j.headers[""] = "v"; }, "invalid_request"},
      {"content type with charset", [](TransportJob& j) { j.headers["Content-Type"] = "application/json; charset=utf-8"; }, "invalid_request"},
      {"version header on another path", [](TransportJob& j) { j.headers["anthropic-version"] = "2023-06-01"; }, "invalid_request"},
      {"messages without version", [](TransportJob& j) { j.path = "/messages"; }, "invalid_request"},
      {"messages with another version", [](TransportJob& j) {
         j.path = "/messages";
         j.headers["anthropic-version"] = "2024-01-01";
       }, "invalid_request"},
      {"header value with line break", [](TransportJob& j) { j.headers["Content-Type"] = "application/json\r\nX-A: 1"; }, "invalid_request"},
      {"key with line break", [](TransportJob& j) { j.host_context.provider_key = "sk-a\r\nX-Injected: 1"; }, "invalid_request"},
      {"origin with default port", [](TransportJob& j) { j.host_context.pinned_origin = "http://127.0.0.1:80"; }, "origin_violation"},
      {"origin host in capitals", [](TransportJob& j) {
         // A pinned origin in capitals is refused, even though `canonical_origin` would lower-case
         // it.
         j.host_context.pinned_origin = "HTTP://127.0.0.1:" + std::to_string(service().port());
       }, "origin_violation"},
      {"plain http to another host", [](TransportJob& j) { j.host_context.pinned_origin = "http://example.com"; }, "origin_violation"},
      {"send check refuses", [](TransportJob& j) {
         j.host_context.pre_send_check = []() -> std::expected<void, std::string> { return std::unexpected("Gmail AI consent changed"); };
       }, "forbidden"},
      {"blank key to an https endpoint", [](TransportJob& j) {
         // A key of only whitespace counts as no key, which is refused for https, though
         // `PlainHttpOffThisMachineCarriesNoCredential` lets a keyless request through over plain
         // http.
         j.host_context.provider_key = " \t";
         j.host_context.pinned_origin = "https://127.0.0.1:" + std::to_string(service().port());
       }, "forbidden"},
      {"key over plain http off this machine", [](TransportJob& j) {
         j.host_context.pinned_origin = "http://0.0.0.0:" + std::to_string(service().port());
       }, "origin_violation"},
      {"unknown authorization", [](TransportJob& j) { j.host_context.authorization = "oauth"; }, "forbidden"},
      {"managed without token", [](TransportJob& j) { j.host_context.authorization = "managed"; }, "forbidden"},
  };
  // Fallback answers for both paths mean any request that slipped through would be answered and
  // logged; the empty log at the end proves none did.
  service().script("POST /chat/completions", json::array(), json{{"status", 200}, {"body", "{}"}});
  service().script("POST /messages", json::array(), json{{"status", 200}, {"body", "{}"}});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string key = "refused-" + std::to_string(n++);
    TransportJob j = job(byok(), "/chat/completions", key);
    c.change(j);
    json answer = run(std::move(j));
    EXPECT_EQ(answer, (json{{"outcome", "rejected"}, {"reason", c.reason}}));
    EXPECT_EQ(fact(key).state, FactState::Rejected);
    EXPECT_FALSE(fact(key).http_status);
  }
  EXPECT_TRUE(service().log().empty()) << service().log().size() << " requests reached the service";
}

TEST_F(TransportWorkerTest, RevokedExecutionSendsNothing) {
  service().script("POST /chat/completions", json::array(), json{{"status", 200}, {"body", "{}"}});
  TransportJob j = job(byok());
  // Cancelled after booking but before the run, so the worker itself must notice the revoked
  // execution.
  execution->cancel();
  EXPECT_EQ(run(std::move(j)), (json{{"outcome", "rejected"}, {"reason", "forbidden"}}));
  EXPECT_EQ(fact().state, FactState::Rejected);
  EXPECT_TRUE(service().log().empty());
}

// A port on this machine that nobody listens on (taken and given back).
int closed_port() {
  // Binding to port 0 makes the kernel pick a free loopback port, `getsockname` reads it back, and
  // closing the socket leaves nothing listening there.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Nothing of the request left this machine: a definite failure, booked "rejected", so the core
// never calls it a request that may have reached the provider.
TEST_F(TransportWorkerTest, AProviderThatCannotBeReachedIsADefiniteFailure) {
  struct Case {
    const char* name;
    std::string origin;
  } cases[] = {
      {"connection refused", "http://127.0.0.1:" + std::to_string(closed_port())},
      {"TLS handshake fails before the request", "https://127.0.0.1:" + std::to_string(service().port())},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string key = "unreachable-" + std::to_string(n++);
    TransportJob j = job(byok(), "/chat/completions", key);
    j.host_context.pinned_origin = c.origin;
    EXPECT_EQ(run(std::move(j)), (json{{"outcome", "rejected"}, {"reason", "unreachable"}}));
    EXPECT_EQ(fact(key).state, FactState::Rejected);
  }
  EXPECT_TRUE(service().log().empty());
}

// A model server on the local network without a key: the request goes over plain http without
// any credential; with a key, plain http is refused off this machine. (0.0.0.0 is not this
// machine's loopback name, yet a connection to it reaches the local mock.)
TEST_F(TransportWorkerTest, PlainHttpOffThisMachineCarriesNoCredential) {
  // Keyless requests over plain http to a host other than this machine's loopback are allowed,
  // because no credential leaves with them.
  const std::string lan = "http://0.0.0.0:" + std::to_string(service().port());
  for (const char* path : {"/chat/completions", "/messages"}) {
    SCOPED_TRACE(path);
    service().clear();
    service().script(std::string("POST ") + path, json::array(), json{{"status", 200}, {"body", "{}"}});
    CoreHostContext keyless = byok();
    // A whitespace-only key trims to nothing and is treated as keyless, so neither auth header is
    // set.
    keyless.provider_key = "  ";
    keyless.pinned_origin = lan;
    json answer = run(job(keyless, path, std::string("keyless") + path));
    EXPECT_EQ(answer["outcome"], "completed") << answer.dump();
    auto log = service().log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_FALSE(log[0].header("Authorization"));
    EXPECT_FALSE(log[0].header("x-api-key"));
  }
  service().clear();
  CoreHostContext keyed = byok();
  keyed.pinned_origin = lan;
  // The same origin with a real key is refused before sending.
  EXPECT_EQ(run(job(keyed, "/chat/completions", "keyed")), (json{{"outcome", "rejected"}, {"reason", "origin_violation"}}));
  EXPECT_TRUE(service().log().empty());
}

TEST_F(TransportWorkerTest, BodyCapIsSixteenMebibytesAndTheRelayFitsTheCoreFrame) {
  // Two scripted responses: one body exactly at the `kMaxProviderBody` cap and one a single byte
  // over it.
  service().script("POST /chat/completions", json::array({json{{"status", 200}, {"body_size", kMaxProviderBody}},
                                                          json{{"status", 200}, {"body_size", kMaxProviderBody + 1}}}));
  // A body at the cap is received and booked with status 200, but relaying it would exceed the
  // core's frame limit, so the answer is a small completed reply with status 502.
  json at_cap = run(job(byok(), "/chat/completions", "exact"));
  EXPECT_EQ(fact("exact").state, FactState::ResponseReceived);
  EXPECT_EQ(fact("exact").http_status, 200);
  // The answer frame would exceed what the core reads: a provider error instead of a broken frame.
  EXPECT_EQ(at_cap["outcome"], "completed");
  EXPECT_EQ(at_cap["response"]["status"], 502);
  EXPECT_LT(at_cap.dump().size(), 1024u);
  // One byte over the cap makes the outcome unknown: the provider may have acted, so the answer
  // and the fact are pending_unknown.
  json over = run(job(byok(), "/chat/completions", "over"));
  EXPECT_EQ(over["outcome"], "pending_unknown");
  EXPECT_EQ(fact("over").state, FactState::PendingUnknown);
}

TEST_F(TransportWorkerTest, TimeLimitIsClampedAndEndsTheRequest) {
  // The limit is clamped to between 1 ms and 600000 ms: 0 becomes 1, 900000 becomes 600000, and
  // 1500 stays 1500.
  EXPECT_EQ(worker_time_limit(0), std::chrono::milliseconds(1));
  EXPECT_EQ(worker_time_limit(900000), std::chrono::milliseconds(600000));
  EXPECT_EQ(worker_time_limit(1500), std::chrono::milliseconds(1500));
  // The server waits 1500 ms while the job allows 200 ms; the 1200 ms bound shows the worker stops
  // at its own limit, not at the server's reply.
  service().script("POST /chat/completions", json::array({json{{"status", 200}, {"body", "{}"}, {"delay_ms", 1500}}}));
  TransportJob j = job(byok());
  j.timeout_ms = 200;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run(std::move(j))["outcome"], "pending_unknown");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1200));
  EXPECT_EQ(fact().state, FactState::PendingUnknown);
}

TEST_F(TransportWorkerTest, JournalFailureReplacesTheAnswer) {
  service().script("POST /chat/completions", json::array({json{{"status", 200}, {"body", "{}"}}}));
  TransportJob j = job(byok());
  // With the journal lock broken the outcome cannot be recorded, so the provider's answer is
  // replaced by the job's `pending_answer`.
  rig.journal->mark_lock_broken();
  EXPECT_EQ(run(std::move(j)), (json{{"outcome", "pending_unknown"}, {"request_ref", "req-1"}}));
}

// Beyond the two fixed values, every key must give 36 characters with version digit '5' at index
// 14 and one of 8, 9, a or b at index 19, and the same key must always give the same UUID.
TEST(ManagedIdempotencyKey, NameBasedVersionFiveUuid) {
  EXPECT_EQ(managed_idempotency_key("req-1"), "2ba65fa8-6bf3-565f-ba2c-7b1cdbb2dd75");
  EXPECT_EQ(managed_idempotency_key(""), "63cb2a6b-9243-5bea-8bbf-3b1564fa12d6");
  for (std::string k : {"a", "b", "some-longer-key-with-ünïcode"}) {
    std::string u = managed_idempotency_key(k);
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '5');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    EXPECT_EQ(u, managed_idempotency_key(k));
  }
}

TEST(ProviderUrl, OneSlashAtEachJoin) {
  // `provider_url` leaves one slash at each join whatever the input has, and an empty or
  // slash-only middle part adds nothing.
  EXPECT_EQ(provider_url("https://api.x.test//", "/v1/", "/messages"), "https://api.x.test/v1/messages");
  EXPECT_EQ(provider_url("https://api.x.test", "///", "messages"), "https://api.x.test/messages");
  EXPECT_EQ(provider_url("https://api.x.test", "", "/responses"), "https://api.x.test/responses");
  // `canonical_origin` lower-cases scheme and host and drops the default port and the path; text
  // that is not a URL gives nullopt.
  EXPECT_EQ(canonical_origin("HTTPS://API.X.test:443/v1/x"), "https://api.x.test");
  EXPECT_EQ(canonical_origin("http://127.0.0.1:8080/x"), "http://127.0.0.1:8080");
  EXPECT_EQ(canonical_origin("not a url"), std::nullopt);
  // Plain http may carry credentials to localhost and [::1], but not to a host that merely begins
  // with 127 or to a private-network address.
  EXPECT_TRUE(origin_may_carry_credentials("http://localhost:9"));
  EXPECT_TRUE(origin_may_carry_credentials("http://[::1]:9"));
  EXPECT_FALSE(origin_may_carry_credentials("http://127.example.com"));
  EXPECT_FALSE(origin_may_carry_credentials("http://10.0.0.1"));
}

// Managed requests: the account token, the product and data-review headers and the idempotency key.
class ManagedWorkerTest : public TransportWorkerTest {
 protected:
  void SetUp() override {
    TransportWorkerTest::SetUp();
    // The session must be set before the execution and credentials are created, so both see
    // tok-old and ref-old.
    ai::testing::set_session(rig.host, ai::AccountSession{"tok-old", "ref-old", "dev-1", "u-1", "a@example.com"});
    execution = rig.execution();
    account = rig.account(service().origin(), ai::make_http_transport({}, {std::chrono::milliseconds(1), 1}));
    // The credentials share the host session, the account, the refresh lock and the execution, so
    // a refresh can replace the session and be stopped by a cancel.
    credentials = std::make_shared<ManagedCredentials>(rig.host.session(), account, refresh_lock, execution);
  }

  CoreHostContext managed() {
    CoreHostContext c;
    c.authorization = "managed";
    c.pinned_origin = service().origin();
    c.path_prefix = kManagedPrefix;
    c.product_key = "mail";
    c.data_review_ids = {"r1", "r2"};
    c.managed_token = "tok-old";
    c.managed_credentials = credentials;
    return c;
  }

  std::shared_ptr<ai::AccountContext> account;
  // One lock shared by every credentials object built here;
  // `TwoWorkersRefusedWithTheSameTokenCauseOneRefresh` expects it to allow only one refresh at a
  // time.
  std::shared_ptr<std::mutex> refresh_lock = std::make_shared<std::mutex>();
  std::shared_ptr<ManagedCredentials> credentials;
};

TEST_F(ManagedWorkerTest, FirstAttemptCarriesTokenProductReviewsAndIdempotencyKey) {
  service().script(std::string("POST ") + kManagedPrefix + "/chat/completions", json::array({json{{"status", 200}, {"body", "{}"}}}));
  EXPECT_EQ(run(job(managed(), "/chat/completions", "m-1"))["outcome"], "completed");
  auto log = service().log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, std::string(kManagedPrefix) + "/chat/completions");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer tok-old");
  EXPECT_EQ(log[0].header("X-VYR-Product"), "mail");
  EXPECT_EQ(log[0].header("X-VYR-Mail-Data-Reviews"), "r1,r2");
  EXPECT_EQ(log[0].header("Idempotency-Key"), managed_idempotency_key("m-1"));
  // A first attempt records the token it sent, so a retry on this connection can tell whether that
  // token has since been refused.
  EXPECT_EQ(*slot->lock().guard, "tok-old") << "the token this connection used is kept for its retries";
}

TEST_F(ManagedWorkerTest, SecondAttemptRefreshesOnceAndStoresTheRotatedPair) {
  // Provider requests fall back to a 200 answer, while the refresh endpoint is scripted for
  // exactly one call.
  service().script(std::string("POST ") + kManagedPrefix + "/chat/completions", json::array(), json{{"status", 200}, {"body", "{}"}});
  service().script("POST /api/v1/auth/refresh",
                   json::array({json{{"status", 200}, {"body", R"({"data":{"access_token":"tok-new","refresh_token":"ref-new"}})"}}}));
  *slot->lock().guard = "tok-old";
  EXPECT_EQ(run(job(managed(), "/chat/completions", "m-2", 2))["outcome"], "completed");
  auto log = service().log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/api/v1/auth/refresh");
  // The refresh sends the old refresh token, which the service then rotates.
  EXPECT_EQ(json::parse(log[0].body), (json{{"refresh_token", "ref-old"}}));
  EXPECT_EQ(log[1].header("Authorization"), "Bearer tok-new");
  EXPECT_EQ((*rig.host.session()->lock().guard)->access_token, "tok-new");
  EXPECT_EQ((*rig.host.session()->lock().guard)->refresh_token, "ref-new");
  // The rotated pair must be kept both in memory and in the stored session.
  auto stored = ai::load_stored_session(*account);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, "tok-new");
  EXPECT_EQ(stored->refresh_token, "ref-new");
  EXPECT_EQ(*slot->lock().guard, "tok-new");
}

TEST_F(ManagedWorkerTest, SecondAttemptOnAFreshConnectionIsExpiredWithoutTraffic) {
  // Nothing in the slot means this connection never sent a token, so a second attempt is refused
  // as auth_expired with status 401 and sends nothing.
  json answer = run(job(managed(), "/chat/completions", "m-3", 2));
  EXPECT_EQ(answer, (json{{"outcome", "rejected"}, {"reason", "auth_expired"}}));
  EXPECT_TRUE(service().log().empty());
  auto f = fact("m-3");
  EXPECT_EQ(f.state, FactState::Rejected);
  EXPECT_EQ(f.http_status, 401);
}

TEST_F(ManagedWorkerTest, FailedRefreshIsExpiredAndKeepsTheOldSession) {
  // An access token of only a space counts as a failed refresh: the old session stays and nothing
  // is written to the vault.
  service().script("POST /api/v1/auth/refresh",
                   json::array({json{{"status", 200}, {"body", R"({"access_token":" ","refresh_token":"ref-new"})"}}}));
  *slot->lock().guard = "tok-old";
  EXPECT_EQ(run(job(managed(), "/chat/completions", "m-4", 2))["reason"], "auth_expired");
  EXPECT_EQ((*rig.host.session()->lock().guard)->refresh_token, "ref-old");
  EXPECT_FALSE(rig.secrets->value(ai::session_key(*account)));
}

TEST_F(ManagedWorkerTest, TwoWorkersRefusedWithTheSameTokenCauseOneRefresh) {
  service().script(std::string("POST ") + kManagedPrefix + "/chat/completions", json::array(), json{{"status", 200}, {"body", "{}"}});
  service().script("POST /api/v1/auth/refresh",
                   json::array({json{{"status", 200}, {"delay_ms", 300},
                                     {"body", R"({"access_token":"tok-new","refresh_token":"ref-new"})"}}}));
  // A second connection on its own slot that also last used tok-old, so both workers try to
  // refresh the same token.
  auto other_slot = std::make_shared<MarkedMutex<std::optional<std::string>>>(std::optional<std::string>("tok-old"));
  *slot->lock().guard = "tok-old";
  TransportJob a = job(managed(), "/chat/completions", "c-a", 2);
  TransportJob b = job(managed(), "/chat/completions", "c-b", 2);
  b.transport_slot = other_slot;
  json answer_a, answer_b;
  std::thread ta([&] { answer_a = run(std::move(a)); });
  std::thread tb([&] { answer_b = run(std::move(b)); });
  ta.join();
  tb.join();
  EXPECT_EQ(answer_a["outcome"], "completed");
  EXPECT_EQ(answer_b["outcome"], "completed");
  int refreshes = 0;
  // Every provider request, from either worker, must carry the refreshed token.
  for (const auto& r : service().log()) {
    if (r.path == "/api/v1/auth/refresh") ++refreshes;
    else EXPECT_EQ(r.header("Authorization"), "Bearer tok-new");
  }
  EXPECT_EQ(refreshes, 1);
}

TEST_F(ManagedWorkerTest, CancelDuringARefreshStillKeepsTheRotatedPair) {
  service().script("POST /api/v1/auth/refresh",
                   json::array({json{{"status", 200}, {"delay_ms", 300}, {"body", R"({"access_token":"tok-new","refresh_token":"ref-new"})"}}}));
  // The cancel arrives 100 ms into the 300 ms refresh, while the request is still in flight.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    execution->cancel();
  });
  // Calls `refresh` directly with the token it believes has been refused.
  auto token = credentials->refresh("tok-old");
  canceller.join();
  EXPECT_FALSE(token) << "the cancelled execution gets no token";
  // The old refresh token is spent: the new pair is kept in memory and in the vault.
  EXPECT_EQ((*rig.host.session()->lock().guard)->refresh_token, "ref-new");
  EXPECT_EQ(ai::load_stored_session(*account)->refresh_token, "ref-new");
}

TEST_F(ManagedWorkerTest, RefreshForASessionReplacedMeanwhileInstallsNothing) {
  service().script("POST /api/v1/auth/refresh",
                   json::array({json{{"status", 200}, {"delay_ms", 300}, {"body", R"({"access_token":"tok-new","refresh_token":"ref-new"})"}}}));
  // Another sign-in replaces the session while the refresh is in flight, so the refreshed pair
  // belongs to a session that is no longer current.
  std::thread signin([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ai::testing::set_session(rig.host, ai::AccountSession{"tok-other", "ref-other", "dev-1", "u-1", "a@example.com"});
  });
  // No token is returned, the replacing session's refresh token stays in place, and nothing is
  // stored in the vault.
  EXPECT_FALSE(credentials->refresh("tok-old"));
  signin.join();
  EXPECT_EQ((*rig.host.session()->lock().guard)->refresh_token, "ref-other");
  EXPECT_FALSE(rig.secrets->value(ai::session_key(*account)));
}

}  // namespace
}  // namespace vyr::corehost
