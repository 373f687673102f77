/*
 * Tests the host-facing side of the product core. It checks how answers from the IDE host map to
 * transport and tool outcomes, the exact JSON params built for transport and tool requests, the
 * HostRpcClient request channel and the IssuedCallbacks registry. Each describe overload flattens
 * an outcome variant into a short string, so a table of answer texts can be checked against
 * expected outcomes. The HostRpcClient tests pair a caller thread that blocks in call() with the
 * test thread acting as the serving loop, which takes requests from the outbound receiver and
 * answers them through deliver().
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/app_server/host_rpc.hpp"
#include "core/app_server/product_host.hpp"

namespace vyr::core {
namespace {

// Test inputs are expected to be valid JSON, and a parse failure is reported as a test failure.
Value parse(const std::string& text) {
  auto d = json::read_document(text);
  EXPECT_TRUE(d) << text;
  return d->value;
}

// Anything that is not Completed, Rejected or PendingUnknown prints as "bridge", which the table
// below uses for every malformed answer.
std::string describe(const TransportOutcome& o) {
  using namespace transport_outcome;
  if (auto* c = std::get_if<Completed>(&o)) {
    return "completed " + std::to_string(c->response.status) + " " + std::string(response_mode_name(c->response.response_mode)) +
           " " + c->response.body;
  }
  if (auto* r = std::get_if<Rejected>(&o)) return "rejected " + transport_error_debug(r->error);
  if (auto* p = std::get_if<PendingUnknown>(&o)) return "pending " + p->request_ref;
  return "bridge";
}

TEST(CoreTransportAnswers, MapToOutcomes) {
  // Answers are matched strictly. response is either an object with exactly status, response_mode
  // and body, or a three-element array in that order. A string status, 65536 and -1 are all
  // refused, and outcome and mode names are case-sensitive; any such deviation maps to bridge. For
  // rejections only a boolean true sets retry_safe, AuthExpired carries no retry flag at all, and
  // an unknown reason falls to bridge.
  struct Case {
    const char* answer;
    const char* outcome;
  } cases[] = {
      {R"({"outcome":"completed","response":{"status":200,"response_mode":"json","body":"{}"}})", "completed 200 json {}"},
      {R"({"outcome":"completed","response":[200,"sse","data: x"]})", "completed 200 sse data: x"},
      {R"({"outcome":"completed","response":["200","sse","x"]})", "bridge"},
      {R"({"outcome":"completed","response":{"status":200,"response_mode":"json","body":"{}","x":1}})", "bridge"},
      {R"({"outcome":"completed","response":{"status":200,"response_mode":"json"}})", "bridge"},
      {R"({"outcome":"completed","response":{"status":65536,"response_mode":"json","body":""}})", "bridge"},
      {R"({"outcome":"completed","response":{"status":-1,"response_mode":"json","body":""}})", "bridge"},
      {R"({"outcome":"completed","response":{"status":200,"response_mode":"xml","body":""}})", "bridge"},
      {R"({"outcome":"completed"})", "bridge"},
      {R"({"outcome":"rejected","reason":"rate_limited","retry_safe":true})", "rejected RateLimited { retry_safe: true }"},
      {R"({"outcome":"rejected","reason":"rate_limited","retry_safe":"true"})", "rejected RateLimited { retry_safe: false }"},
      {R"({"outcome":"rejected","reason":"server_error"})", "rejected ServerError { retry_safe: false }"},
      {R"({"outcome":"rejected","reason":"auth_expired","retry_safe":true})", "rejected AuthExpired"},
      {R"({"outcome":"rejected","reason":"insufficient_balance"})", "rejected InsufficientBalance"},
      {R"({"outcome":"rejected","reason":"unreachable"})", "rejected Unreachable"},
      {R"({"outcome":"rejected","reason":"teapot"})", "bridge"},
      {R"({"outcome":"rejected"})", "bridge"},
      {R"({"outcome":"pending_unknown","request_ref":"pmr-1"})", "pending pmr-1"},
      {R"({"outcome":"pending_unknown"})", "bridge"},
      {R"({"outcome":"Completed"})", "bridge"},
      {R"({"outcome":5})", "bridge"},
      {R"([])", "bridge"},
      {R"(null)", "bridge"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(map_transport_answer(parse(c.answer))), c.outcome) << c.answer;
}

// Any outcome other than Succeeded, Failed or Denied prints as "unconfirmed".
std::string describe(const DomainToolOutcome& o) {
  using namespace tool_outcome;
  if (auto* s = std::get_if<Succeeded>(&o)) return "succeeded " + json::write_compact(s->result);
  if (auto* f = std::get_if<Failed>(&o)) return "failed [" + f->reason + "]";
  if (std::holds_alternative<Denied>(o)) return "denied";
  return "unconfirmed";
}

TEST(CoreToolAnswers, MapToOutcomes) {
  // A missing result reads as null. A failed answer without a string reason gets the fixed text
  // "domain tool failed", while an empty string reason is kept. Unknown or case-changed outcomes,
  // pending answers and non-objects all come out unconfirmed rather than refused.
  struct Case {
    const char* answer;
    const char* outcome;
  } cases[] = {
      {R"({"outcome":"succeeded"})", "succeeded null"},
      {R"({"outcome":"succeeded","result":[1,{"a":2}]})", "succeeded [1,{\"a\":2}]"},
      {R"({"outcome":"failed","reason":5})", "failed [domain tool failed]"},
      {R"({"outcome":"failed"})", "failed [domain tool failed]"},
      {R"({"outcome":"failed","reason":""})", "failed []"},
      {R"({"outcome":"denied"})", "denied"},
      {R"({"outcome":"Denied"})", "unconfirmed"},
      {R"({"outcome":"pending_unknown","request_ref":"d"})", "unconfirmed"},
      {R"({})", "unconfirmed"},
      {R"("succeeded")", "unconfirmed"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(map_tool_answer(parse(c.answer))), c.outcome) << c.answer;
}

TEST(CoreHostParams, TransportAndToolShapes) {
  TransportRequest r;
  r.origin = "https://api.example.test";
  r.product = "mail";
  r.environment = "e";
  r.principal = "p";
  r.operation = "single";
  r.resource = "res";
  r.session_id = "vyr-1";
  r.epoch = 4;
  r.authorization = AuthorizationKind::Byok;
  r.idempotency_key = "pmr-abc";
  r.path = "/chat/completions";
  r.headers = {{"z-h", "1"}, {"content-type", "application/json"}};
  r.body = parse(R"({"model":"m"})");
  r.response_mode = ResponseMode::Sse;
  r.timeout_ms = 1000;
  r.attempt = 2;
  // The request is split into callback, tag and wire groups. The callback reference is the
  // idempotency key with ":attempt:" and the attempt number appended. Keys come out in sorted
  // order in the compact text, headers included, even though z-h was given before content-type.
  EXPECT_EQ(json::write_compact(transport_params(r)),
            R"({"attempt":2,"callback":{"epoch":4,"reference":"pmr-abc:attempt:2","session_id":"vyr-1"},)"
            R"("idempotency_key":"pmr-abc","tag":{"authorization":"byok","environment":"e","epoch":4,"operation":"single",)"
            R"("origin":"https://api.example.test","principal":"p","product":"mail","resource":"res","session_id":"vyr-1"},)"
            R"("timeout_ms":1000,"wire":{"body":{"model":"m"},"headers":{"content-type":"application/json","z-h":"1"},)"
            R"("path":"/chat/completions","response_mode":"sse"}})");

  // For a tool dispatch the callback reference is the dispatch id itself, not a derived string.
  ToolDispatchRequest t{ProductScope{"mail", "e", "p", "res", 4}, "vyr-1", "call_1", "search", parse(R"({"q":"x"})"), "vyr-d", 500};
  EXPECT_EQ(json::write_compact(tool_dispatch_params(t)),
            R"({"arguments":{"q":"x"},"call_id":"call_1","callback":{"epoch":4,"reference":"vyr-d","session_id":"vyr-1"},)"
            R"("dispatch_id":"vyr-d","scope":{"environment":"e","epoch":4,"principal":"p","product":"mail","resource":"res"},)"
            R"("session_id":"vyr-1","timeout_ms":500,"tool":"search"})");
}

// Both calls must return at once: the first because its cancel flag is already set, the second
// because its deadline is already past. Neither leaves request id 1000000001 or 1000000002
// pending.
TEST(CoreHostRpcClient, GivesUpWithoutWaiting) {
  auto issued = std::make_shared<IssuedCallbacks>();
  HostRpcClient client(issued);
  std::atomic<bool> cancelled{true};
  auto t0 = std::chrono::steady_clock::now();
  auto r = client.call("product/tool@dispatch", Value::object(), t0 + std::chrono::seconds(10), cancelled);
  EXPECT_EQ(r.error(), "turn cancelled while waiting for the IDE host");
  std::atomic<bool> live{false};
  auto d = client.call("product/tool@dispatch", Value::object(), t0 - std::chrono::seconds(1), live);
  EXPECT_EQ(d.error(), "IDE host response deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  EXPECT_FALSE(client.is_pending(1000000001));
  EXPECT_FALSE(client.is_pending(1000000002));
}

TEST(CoreHostRpcClient, DeliversResultsErrorsAndNull) {
  auto issued = std::make_shared<IssuedCallbacks>();
  HostRpcClient client(issued);
  // The outbound receiver can be taken only once; a second take returns nothing.
  auto rx = client.take_outbound_receiver();
  ASSERT_TRUE(rx);
  EXPECT_FALSE(client.take_outbound_receiver());
  std::atomic<bool> live{false};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);

  std::expected<Value, std::string> results[3];
  // The caller makes three calls in turn, each blocking until the test thread delivers its answer.
  std::thread caller([&] {
    for (auto& r : results) r = client.call("product/transport@send", Value::object(), deadline, live);
  });
  // Host request ids start at kFirstHostRequestId and rise by one per call.
  std::int64_t expected_id = kFirstHostRequestId;
  for (int i = 0; i < 3; ++i, ++expected_id) {
    auto req = rx->recv();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->id.number(), expected_id);
    if (i == 0) client.deliver(expected_id, Value{{"outcome", "x"}});
    // An RpcError answer becomes an error string that carries the code and the message.
    if (i == 1) client.deliver(expected_id, RpcError{-32602, "invalid params", Value::object()});
    // A null result is returned to the caller as a value, not as an error.
    if (i == 2) client.deliver(expected_id, Value(nullptr));
  }
  caller.join();
  EXPECT_EQ(json::write_compact(*results[0]), R"({"outcome":"x"})");
  EXPECT_EQ(results[1].error(), "IDE host error -32602: invalid params");
  EXPECT_TRUE(results[2]->is_null());
  EXPECT_FALSE(client.deliver(expected_id - 1, Value(nullptr)));  // already answered
}

TEST(CoreHostRpcClient, ClosedQueueFailsAtOnce) {
  auto issued = std::make_shared<IssuedCallbacks>();
  HostRpcClient client(issued);
  auto rx = client.take_outbound_receiver();
  ASSERT_TRUE(rx.has_value());
  rx->release();  // the serving loop is gone
  std::atomic<bool> live{false};
  // With the receiver released, the call fails immediately instead of waiting out its five-second
  // deadline.
  auto r = client.call("product/tool@dispatch", Value::object(), std::chrono::steady_clock::now() + std::chrono::seconds(5), live);
  EXPECT_EQ(r.error(), "IDE host request channel is closed");
}

// Entries are keyed by request id and each holds a callback object. forget_reference drops only
// the entry whose reference string matches. forget_session drops every entry for that session id,
// here ids 3 and 4: one with no reference and one with a numeric reference.
TEST(CoreIssuedCallbacks, ForgetByReferenceAndSession) {
  IssuedCallbacks issued;
  issued.insert(1, parse(R"({"session_id":"s1","epoch":1,"reference":"r1"})"));
  issued.insert(2, parse(R"({"session_id":"s1","epoch":1,"reference":"r2"})"));
  issued.insert(3, parse(R"({"session_id":"s2","epoch":1})"));
  issued.insert(4, parse(R"({"session_id":"s2","epoch":1,"reference":5})"));
  issued.forget_reference("r1");
  EXPECT_FALSE(issued.contains(1));
  EXPECT_TRUE(issued.contains(2) && issued.contains(3) && issued.contains(4));
  // take_if_matches needs the same keys holding the same values, though key order does not matter.
  // An epoch of 1.0 against 1, or an extra key, fails and leaves the entry in place.
  EXPECT_FALSE(issued.take_if_matches(2, parse(R"({"session_id":"s1","epoch":1.0,"reference":"r2"})")));
  EXPECT_FALSE(issued.take_if_matches(2, parse(R"({"session_id":"s1","epoch":1,"reference":"r2","x":1})")));
  EXPECT_TRUE(issued.take_if_matches(2, parse(R"({"reference":"r2","epoch":1,"session_id":"s1"})")));
  // A successful take removes the entry, so the same take a second time fails.
  EXPECT_FALSE(issued.take_if_matches(2, parse(R"({"reference":"r2","epoch":1,"session_id":"s1"})")));
  issued.forget_session("s2");
  EXPECT_EQ(issued.size(), 0u);
}

}  // namespace
}  // namespace vyr::core
