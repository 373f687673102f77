// The host bridge through a real serving loop: the core's requests on the wire, the matching of
// answers by their echoed callback, deadlines, cancellation and the gate that keeps requests of
// closed sessions and stale epochs off the wire.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "core/app_server/product_context.hpp"
#include "core/app_server/server.hpp"
#include "tests/support/core_host/host_simulator.hpp"

namespace vyr::core {
namespace {

using vyr::testing::CoreEndpoint;
using vyr::testing::HostSimulator;
using vyr::testing::Json;
using namespace std::chrono_literals;

// A runner driven by the call's content: {"do":"send"|"tool", ...}. It reports the outcome as the
// call's text, so tests see exactly what the bridge handed back.
class ScriptedRunner final : public CallRunner {
 public:
  // Calls that have reached the runner, that is whose worker has found their session.
  static inline std::atomic<int> entered{0};
  // Both entry points go through run, so product calls and tool sessions share one script format.
  std::expected<CallResult, ProductError> execute_product_call(const std::shared_ptr<ProductSession>& s,
                                                               const CallInput& in, CallMode) override {
    return run(s, in);
  }
  std::expected<CallResult, ProductError> execute_tool_session(const std::shared_ptr<ProductSession>& s,
                                                               const CallInput& in) override {
    return run(s, in);
  }

 private:
  // Counts the entry, parses the call's content as the script, sleeps if asked, picks a cancel
  // flag, then sends one transport request or one tool dispatch. The outcome comes back as text or
  // an error.
  std::expected<CallResult, ProductError> run(const std::shared_ptr<ProductSession>& s, const CallInput& in) {
    // entered is static and never reset, so tests compare it with a value read before their own
    // call.
    entered.fetch_add(1);
    Json script = Json::parse(in.content);
    if (script.contains("delay_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(script["delay_ms"].get<int>()));
    // "ignore_cancel" waits on a flag nobody sets, so only the serving loop's gate keeps the
    // request off the wire.
    static std::atomic<bool> never{false};
    // With ignore_cancel the send waits on a flag that stays false, so the runner itself never
    // stops on a session cancel.
    const std::atomic<bool>& cancel = script.value("ignore_cancel", false) ? never : *s->cancel_flag;
    CallResult result;
    if (script["do"] == "send") {
      TransportRequest r;
      r.origin = s->origin;
      r.product = s->scope.product;
      r.environment = s->scope.environment;
      r.principal = s->scope.principal;
      r.operation = "single";
      r.resource = s->scope.resource;
      r.session_id = s->session_id;
      // A script epoch lets a test send a request whose epoch differs from the session's own.
      r.epoch = script.value("epoch", s->scope.epoch);
      r.authorization = s->authorization;
      // The fixed key appears in the wire test, together with the reference built from it and the
      // attempt, as in key:attempt:2.
      r.idempotency_key = "pmr-" + std::string(64, 'a');
      r.path = "/chat/completions";
      r.headers = {{"content-type", "application/json"}};
      r.body = Value{{"model", s->wire.model}};
      r.response_mode = s->wire.response_mode;
      r.timeout_ms = s->limits.host_timeout_ms;
      r.attempt = script.value("attempt", 1u);
      auto outcome = s->transport->send(r, cancel);
      if (auto* c = std::get_if<transport_outcome::Completed>(&outcome)) {
        result.text = "completed " + std::to_string(c->response.status) + " " + c->response.body;
      } else if (std::holds_alternative<transport_outcome::BridgeFailed>(outcome)) {
        if (s->cancelled()) return std::unexpected(ProductError::of(ProductError::Kind::Cancelled));
        return std::unexpected(ProductError::of(ProductError::Kind::TransportBridgeFailed));
      } else {
        result.text = "other";
      }
      // Recorded for every send that did not fail at the bridge; the usage of 3 and 4 gives the
      // total of 7 that the wire test reads from the reply's audit.
      in.audit->record(AuditEntry{"model", r.idempotency_key, "completed", TokenUsage{3, 4, 7}});
    } else {
      // The tool request uses the fixed call id "call_1" and the script's arguments read back into
      // the document type. A new product id becomes the dispatch id, which the wire test expects
      // to start with "vyr-".
      ToolDispatchRequest t{s->scope, s->session_id, "call_1", script["tool"].get<std::string>(),
                            json::read_document(script["arguments"].dump())->value, new_product_id(),
                            s->limits.host_timeout_ms};
      auto outcome = s->tool_dispatch->dispatch(t, cancel);
      if (auto* ok = std::get_if<tool_outcome::Succeeded>(&outcome)) result.text = "succeeded " + json::write_compact(ok->result);
      else if (auto* f = std::get_if<tool_outcome::Failed>(&outcome)) result.text = "failed " + f->reason;
      else if (std::holds_alternative<tool_outcome::Denied>(outcome)) result.text = "denied";
      else result.text = "unconfirmed";
      // Marks the tool succeeded only for a Succeeded outcome.
      result.tools.push_back({t.tool, t.call_id, std::holds_alternative<tool_outcome::Succeeded>(outcome)});
    }
    return result;
  }
};

// Runs the real serving loop on a thread over two pipes, with the host simulator on the other
// ends, and initializes with the pack's digest before any test opens a session.
class CoreBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = *build_product_context();
    ctx->runner = std::make_shared<ScriptedRunner>();
    int to_core[2], from_core[2];
    ASSERT_EQ(::pipe2(to_core, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_core, O_CLOEXEC), 0);
    // Kept so TearDown can close this write end once the loop has been joined.
    core_out_fd = from_core[1];
    ServeOptions options{to_core[0], from_core[1], {}};
    // served keeps the loop's return so a test can check it ended without an I/O error.
    server = std::thread([this, options] { served = serve_stdio(ctx, options); });
    endpoint.emplace(CoreEndpoint::over(to_core[1], from_core[0]));
    host.emplace(*endpoint);
    auto init = host->initialize(ctx->pack.content_sha256);
    ASSERT_TRUE(init && init->contains("result"));
  }
  // Sends shutdown, then closes the host's writing end so the loop also sees end of input, then
  // joins it.
  void TearDown() override {
    host->send_request(999999, "shutdown", nullptr);
    endpoint->close_input();
    server.join();
    ::close(core_out_fd);  // the core side's input end stays with its reader thread
  }

  // Stores the scope, because later call params must repeat it; returns the new session id.
  std::string open(std::uint64_t epoch, Json limits = nullptr, Json tools = Json::array()) {
    scope = vyr::testing::scope_json(epoch);
    auto r = host->open_session(vyr::testing::session_open_params(scope, tools, limits));
    EXPECT_TRUE(r && r->contains("result")) << (r ? r->dump() : "no answer");
    return (*r)["result"]["session_id"].get<std::string>();
  }
  // Request ids start at 100 and rise per call, so they never collide with the fixed ids some
  // tests use.
  std::optional<Json> run(const std::string& session_id, const Json& script, const std::string& method = "text/complete",
                          std::chrono::milliseconds timeout = 5000ms) {
    return host->request(next_id++, method, vyr::testing::call_params(session_id, scope, script.dump()), timeout);
  }

  std::shared_ptr<ProductContext> ctx;
  std::thread server;
  std::expected<void, IoError> served;
  int core_out_fd = -1;
  std::optional<CoreEndpoint> endpoint;
  std::optional<HostSimulator> host;
  Json scope;
  std::int64_t next_id = 100;
};

TEST_F(CoreBridge, TransportRequestOnTheWire) {
  std::string sid = open(3);
  host->on_transport = [](const Json&) {
    return Json{{"outcome", "completed"}, {"response", {{"status", 200}, {"response_mode", "json"}, {"body", "{\"x\":1}"}}}};
  };
  auto reply = run(sid, {{"do", "send"}, {"attempt", 2}});
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->contains("result")) << reply->dump();
  EXPECT_EQ((*reply)["result"]["text"], "completed 200 {\"x\":1}");
  EXPECT_EQ((*reply)["result"]["audit"][0]["usage"]["total_tokens"], 7);
  // callbacks() holds the requests the core wrote to the host.
  ASSERT_EQ(host->callbacks().size(), 1u);
  const Json& request = host->callbacks()[0];
  // The core numbers its own requests from 1000000001, one per request of the process.
  EXPECT_EQ(request["id"], 1000000001);
  EXPECT_EQ(request["method"], "product/transport@send");
  EXPECT_FALSE(request.contains("trace"));
  const std::string key = "pmr-" + std::string(64, 'a');
  Json expected = {
      {"tag",
       {{"origin", "https://api.example.test"}, {"product", "mail"}, {"environment", "test"}, {"principal", "user-1"},
        {"operation", "single"}, {"epoch", 3}, {"resource", "acct-1"}, {"session_id", sid}, {"authorization", "byok"}}},
      {"idempotency_key", key},
      {"attempt", 2},
      {"wire",
       {{"path", "/chat/completions"}, {"headers", {{"content-type", "application/json"}}}, {"body", {{"model", "test-model"}}},
        {"response_mode", "json"}}},
      {"timeout_ms", 300000},
      {"callback", {{"session_id", sid}, {"epoch", 3}, {"reference", key + ":attempt:2"}}}};
  // The tag repeats the session's scope and authorization, the wire carries the path, headers,
  // body and mode, and the timeout is the default 300000. The callback echoes session, epoch and a
  // reference of key, ":attempt:" and the attempt.
  EXPECT_EQ(request["params"], expected);

  // The next request of the process takes the next id; nothing stays filed once answered.
  run(sid, {{"do", "send"}});
  EXPECT_EQ(host->callbacks().at(1)["id"], 1000000002);
  // An empty issued table shows nothing stays filed once the answer has arrived.
  EXPECT_EQ(ctx->issued->size(), 0u);
}

TEST_F(CoreBridge, ToolDispatchOnTheWire) {
  Json tools = Json::array({{{"name", "search"}, {"description", "d"}, {"parameters_schema", {{"type", "object"}}}}});
  std::string sid = open(2, nullptr, tools);
  host->on_tool = [](const Json& p) { return Json{{"outcome", "succeeded"}, {"result", {{"echo", p["arguments"]}}}}; };
  auto reply = run(sid, {{"do", "tool"}, {"tool", "search"}, {"arguments", {{"q", "\xE4\xBD\xA0\xE5\xA5\xBD"}}}}, "tool/session");
  ASSERT_TRUE(reply && reply->contains("result")) << (reply ? reply->dump() : "");
  EXPECT_EQ((*reply)["result"]["text"], "succeeded {\"echo\":{\"q\":\"\xE4\xBD\xA0\xE5\xA5\xBD\"}}");
  EXPECT_EQ((*reply)["result"]["tools"], Json::parse(R"([{"call_id":"call_1","succeeded":true,"tool":"search"}])"));
  const Json& request = host->callbacks().at(0);
  EXPECT_EQ(request["method"], "product/tool@dispatch");
  const std::string dispatch_id = request["params"]["dispatch_id"].get<std::string>();
  EXPECT_TRUE(dispatch_id.starts_with("vyr-"));
  Json expected = {{"scope", scope},
                   {"session_id", sid},
                   {"call_id", "call_1"},
                   {"tool", "search"},
                   {"arguments", {{"q", "\xE4\xBD\xA0\xE5\xA5\xBD"}}},
                   {"dispatch_id", dispatch_id},
                   {"timeout_ms", 300000},
                   {"callback", {{"session_id", sid}, {"epoch", 2}, {"reference", dispatch_id}}}};
  // The callback of a tool dispatch uses the dispatch id itself as its reference.
  EXPECT_EQ(request["params"], expected);
}

// Each wrong answer differs from the right one in a single way: a member missing, the epoch as
// 4.0, a space after the session id, an extra member, no callback, or the id as a string. Only an
// exact echo under the numeric id counts, and only the first one, so the call sees "succeeded 1".
TEST_F(CoreBridge, AnswersWithAnyOtherCallbackAreIgnored) {
  Json tools = Json::array({{{"name", "t"}, {"description", "d"}, {"parameters_schema", {{"type", "object"}}}}});
  std::string sid = open(4, nullptr, tools);
  host->before_answer = [&](const Json& request) {
    Json cb = request["params"]["callback"];
    std::vector<Json> wrong;
    for (const char* member : {"session_id", "epoch", "reference"}) {
      Json c = cb;
      c.erase(member);
      wrong.push_back(c);
    }
    Json c1 = cb;
    c1["epoch"] = 4.0;
    wrong.push_back(c1);
    Json c2 = cb;
    c2["session_id"] = sid + " ";
    wrong.push_back(c2);
    Json c3 = cb;
    c3["extra"] = nullptr;
    wrong.push_back(c3);
    for (const auto& w : wrong) {
      endpoint->write_message({{"id", request["id"]}, {"result", {{"outcome", "denied"}, {"callback", w}}}});
    }
    endpoint->write_message({{"id", request["id"]}, {"result", {{"outcome", "denied"}}}});  // no callback at all
    endpoint->write_message({{"id", std::to_string(request["id"].get<std::int64_t>())},
                             {"result", {{"outcome", "denied"}, {"callback", cb}}}});  // string id
    endpoint->write_message({{"id", request["id"]}, {"result", {{"outcome", "succeeded"}, {"result", 1}, {"callback", cb}}}});
    // A second matching answer after the first is dropped too.
    endpoint->write_message({{"id", request["id"]}, {"result", {{"outcome", "denied"}, {"callback", cb}}}});
    // Returning false keeps the simulator from sending its own answer; the answers written above
    // are the only ones.
    return false;
  };
  auto reply = run(sid, {{"do", "tool"}, {"tool", "t"}, {"arguments", Json::object()}}, "tool/session");
  ASSERT_TRUE(reply && reply->contains("result")) << (reply ? reply->dump() : "");
  EXPECT_EQ((*reply)["result"]["text"], "succeeded 1");
  // The loop still serves after all of that.
  EXPECT_TRUE(host->request(7, "embedding/generate", Json::object()));
}

// An error answer that echoes the callback becomes an outcome that is not Succeeded, Failed or
// Denied, which the runner reports as "unconfirmed".
TEST_F(CoreBridge, ErrorAnswerWithEchoedCallbackIsAFailedBridge) {
  Json tools = Json::array({{{"name", "t"}, {"description", "d"}, {"parameters_schema", {{"type", "object"}}}}});
  std::string sid = open(4, nullptr, tools);
  host->before_answer = [&](const Json& request) {
    endpoint->write_message({{"id", request["id"]},
                             {"error", {{"code", -32602}, {"message", "invalid params"}, {"data", {{"callback", request["params"]["callback"]}}}}}});
    return false;
  };
  auto reply = run(sid, {{"do", "tool"}, {"tool", "t"}, {"arguments", Json::object()}}, "tool/session");
  ASSERT_TRUE(reply && reply->contains("result"));
  EXPECT_EQ((*reply)["result"]["text"], "unconfirmed");
}

// The cancel is sent from inside before_answer while the call waits on its held callback. The
// reply must follow the cancel within 400 ms and leave nothing filed.
TEST_F(CoreBridge, CancelDuringAWaitEndsItPromptly) {
  std::string sid = open(5);
  std::chrono::steady_clock::time_point cancelled_at;
  bool cancel_answered = false;
  host->before_answer = [&](const Json&) {
    // Hold the callback; cancel the session instead. The cancel is answered at once by the
    // serving thread while the call still waits.
    cancelled_at = std::chrono::steady_clock::now();
    auto r = host->request(50, "session/cancel", {{"session_id", sid}, {"scope", scope}}, 1000ms);
    cancel_answered = r && r->contains("result") && (*r)["result"]["cancelled"] == true;
    return false;
  };
  auto reply = run(sid, {{"do", "send"}});
  auto elapsed = std::chrono::steady_clock::now() - cancelled_at;
  EXPECT_TRUE(cancel_answered);
  ASSERT_TRUE(reply && reply->contains("error")) << (reply ? reply->dump() : "");
  EXPECT_EQ((*reply)["error"]["data"]["state"], "cancelled");
  EXPECT_EQ((*reply)["error"]["data"]["reason"], "product call cancelled");
  EXPECT_LT(elapsed, 400ms);
  EXPECT_EQ(ctx->issued->size(), 0u);
}

TEST_F(CoreBridge, NothingOfAClosedSessionOrAStaleEpochIsWritten) {
  // A 400 ms host timeout keeps both calls short.
  std::string sid = open(6, Json{{"host_timeout_ms", 400}});
  // Stale epoch in the callback: the session is open, but at epoch 6.
  auto stale = run(sid, {{"do", "send"}, {"epoch", 5}});
  ASSERT_TRUE(stale && stale->contains("error"));
  EXPECT_EQ((*stale)["error"]["data"]["reason"], "managed transport bridge failed");

  // A request made after the session closed, while the call ignores its cancel flag: only the
  // gate of the serving loop stands between it and the wire.
  const int entered_before = ScriptedRunner::entered.load();
  // Sent without waiting, so the test can close the session while the runner sleeps 300 ms.
  host->send_request(60, "text/complete",
                     vyr::testing::call_params(sid, scope, Json{{"do", "send"}, {"delay_ms", 300}, {"ignore_cancel", true}}.dump()));
  // Close once the worker has found its session and runs the call (which waits 300 ms before sending).
  for (auto until = std::chrono::steady_clock::now() + 5s;
       ScriptedRunner::entered.load() == entered_before && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  ASSERT_GT(ScriptedRunner::entered.load(), entered_before) << "the call never reached the runner";
  auto closed = host->request(61, "session/close", {{"session_id", sid}, {"scope", scope}});
  ASSERT_TRUE(closed && closed->contains("result"));
  auto late = host->await_response(60, 3000ms);
  ASSERT_TRUE(late && late->contains("error"));
  EXPECT_EQ((*late)["error"]["data"]["state"], "cancelled");
  EXPECT_EQ((*late)["error"]["data"]["reason"], "product call cancelled");
  // Neither request was written, even though the second call ignored its cancel flag.
  EXPECT_TRUE(host->callbacks().empty());
  EXPECT_EQ(ctx->issued->size(), 0u);
}

// The simulator never answers. The reply comes no sooner than the 150 ms timeout, as a rejected
// bridge failure.
TEST_F(CoreBridge, DeadlineWithoutAnswer) {
  std::string sid = open(7, Json{{"host_timeout_ms", 150}});
  host->before_answer = [](const Json&) { return false; };
  auto t0 = std::chrono::steady_clock::now();
  auto reply = run(sid, {{"do", "send"}});
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
  ASSERT_TRUE(reply && reply->contains("error"));
  EXPECT_EQ((*reply)["error"]["data"]["reason"], "managed transport bridge failed");
  EXPECT_EQ((*reply)["error"]["data"]["state"], "rejected");
  EXPECT_EQ(host->callbacks().size(), 1u);
  EXPECT_EQ(ctx->issued->size(), 0u);  // the late answer would find nothing
  // A late answer is dropped and the next call is unaffected.
  endpoint->write_message(HostSimulator::answer_for(host->callbacks()[0], {{"outcome", "denied"}}));
  host->before_answer = nullptr;
  host->on_transport = [](const Json&) {
    // The response is given as an array of status, mode and body, and it is read as well as the
    // object form.
    return Json{{"outcome", "completed"}, {"response", Json::array({201, "sse", "b"})}};
  };
  auto next = run(sid, {{"do", "send"}});
  ASSERT_TRUE(next && next->contains("result"));
  EXPECT_EQ((*next)["result"]["text"], "completed 201 b");
}

TEST_F(CoreBridge, ConcurrentCallsGetTheirOwnAnswers) {
  Json tools = Json::array({{{"name", "t"}, {"description", "d"}, {"parameters_schema", {{"type", "object"}}}}});
  std::string sid = open(9, nullptr, tools);
  // Hold both callbacks, then answer them in reverse order, each with its own argument echoed.
  std::vector<Json> held;
  // A callback may reach the test through before_answer or through the raw reads below, so both
  // paths collect into held.
  host->before_answer = [&](const Json& request) {
    held.push_back(request);
    return false;
  };
  host->send_request(201, "tool/session", vyr::testing::call_params(sid, scope, Json{{"do", "tool"}, {"tool", "t"}, {"arguments", {{"n", 1}}}}.dump()));
  host->send_request(202, "tool/session", vyr::testing::call_params(sid, scope, Json{{"do", "tool"}, {"tool", "t"}, {"arguments", {{"n", 2}}}}.dump()));
  for (int i = 0; i < 100 && held.size() < 2; ++i) {
    auto m = endpoint->read_message(1000ms);
    ASSERT_TRUE(m);
    if (m->contains("method")) {
      held.push_back(*m);
    }
  }
  ASSERT_EQ(held.size(), 2u);
  std::set<std::int64_t> ids{held[0]["id"].get<std::int64_t>(), held[1]["id"].get<std::int64_t>()};
  EXPECT_EQ(ids, (std::set<std::int64_t>{1000000001, 1000000002}));
  // Answers go in reverse order, held[1] first, and each call must still get its own echoed value.
  for (int i = 1; i >= 0; --i) {
    endpoint->write_message(HostSimulator::answer_for(held[i], {{"outcome", "succeeded"}, {"result", held[i]["params"]["arguments"]["n"]}}));
  }
  host->before_answer = nullptr;
  auto first = host->await_response(201);
  auto second = host->await_response(202);
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["result"]["text"], "succeeded 1");
  EXPECT_EQ((*second)["result"]["text"], "succeeded 2");
}

TEST_F(CoreBridge, ShutdownWhileACallWaitsEndsTheLoop) {
  std::string sid = open(10);
  host->before_answer = [](const Json&) { return false; };
  host->send_request(300, "text/complete", vyr::testing::call_params(sid, scope, Json{{"do", "send"}}.dump()));
  // The callback arrives; the call now waits for the host.
  auto request = endpoint->read_message(2000ms);
  ASSERT_TRUE(request && request->contains("method"));
  auto bye = host->request(301, "shutdown", nullptr);
  ASSERT_TRUE(bye);
  EXPECT_EQ((*bye)["result"], Json({{"ok", true}}));
  // The loop ended on shutdown; an empty thread replaces it so TearDown's join has a joinable
  // thread.
  server.join();
  server = std::thread([] {});
  EXPECT_TRUE(served.has_value());
  EXPECT_TRUE(finish_product_context(*ctx).has_value());
}

// Each case breaks one part of otherwise valid params. Every one must be rejected with an empty
// audit before any request reaches the host, and the session-id cases also cover blank ids and
// padded ids that disagree.
TEST_F(CoreBridge, CallChecksBeforeAnyHostRequest) {
  Json tools = Json::array();
  std::string sid = open(8);
  auto p = vyr::testing::call_params(sid, scope, "{}");
  struct Case {
    std::function<void(Json&)> change;
    const char* method;
    const char* reason;
  } cases[] = {
      {[](Json& q) { q["session_id"] = "  "; }, "text/complete", "session id must not be empty"},
      {[](Json& q) { q["trace"] = "x"; }, "text/complete", "malformed product call params"},
      {[](Json& q) { q["overlay"] = Json::object(); }, "text/complete", "malformed product call params"},
      {[](Json& q) { q["source"] = "web"; }, "text/complete", "context source must be task, retrieval or mail_data"},
      {[](Json& q) { q["budget"]["context_tokens"] = 1048577; }, "text/complete", "product call budget is invalid"},
      {[](Json& q) { q["budget"]["reserved_output_tokens"] = 32000; }, "text/complete", "product call budget is invalid"},
      {[](Json& q) { q["budget"]["max_output_tokens"] = 0; }, "text/complete", "product call budget is invalid"},
      {[](Json& q) { q["budget"]["l2_tokens"] = 0; }, "text/complete", "product call budget is invalid"},
      {[](Json& q) { q["scope"]["epoch"] = 9; }, "text/complete", "unknown or closed product session"},
      {[](Json&) {}, "tool/session", "domain tool capability not granted for this operation"},
      {[&](Json& q) { q["session_id"] = " " + sid; }, "text/complete", "product call params disagree on session id"},
  };
  for (const auto& c : cases) {
    Json q = p;
    c.change(q);
    auto r = host->request(next_id++, c.method, q);
    ASSERT_TRUE(r && r->contains("error")) << c.reason;
    EXPECT_EQ((*r)["error"]["data"], (Json{{"reason", c.reason}, {"state", "rejected"}, {"audit", Json::array()}}));
  }
  EXPECT_TRUE(host->callbacks().empty());
  // A valid budget at the limits: {1048576, 4096, 4096, 1}; "overlay": null is no overlay.
  Json q = p;
  // The budget's array form at its limits: 1048576 context tokens is the largest allowed, one
  // below the refused 1048577.
  q["budget"] = Json::array({1048576, 4096, 4096, 1});
  q["overlay"] = nullptr;
  q["content"] = Json{{"do", "send"}}.dump();
  host->on_transport = [](const Json&) { return Json{{"outcome", "completed"}, {"response", Json::array({200, "json", ""})}}; };
  auto r = host->request(next_id++, "text/complete", q);
  ASSERT_TRUE(r && r->contains("result")) << r->dump();
  // A completed call over this budget reports no prompt_tokens in its result.
  EXPECT_FALSE((*r)["result"].contains("prompt_tokens"));
}

}  // namespace
}  // namespace vyr::core
