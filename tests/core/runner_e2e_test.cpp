// Product calls end to end: the built core, the host simulator relaying its transport requests
// to a scripted provider on 127.0.0.1, for the three protocols in JSON and SSE mode.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/packs/sha256.hpp"
#include "tests/core/provider_mock.hpp"
#include "tests/support/core_host/host_simulator.hpp"

using namespace vyr::testing;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// The pinned hash as the independent oracle computes it from the literal pack texts.
std::string pinned_hash() { return vyr::testing::pack_oracle()["mail"].get<std::string>(); }

// One mock is shared by every test in the binary. It is created on first use and never deleted, so
// its server thread stays up across tests; each test resets it with script().
ProviderMock& mock() {
  static ProviderMock* m = new ProviderMock();
  return *m;
}

// A provider answer of "Hello there" with 11 prompt and 3 completion tokens.
ScriptedAnswer hello(const std::string& protocol, const std::string& mode, const std::string& text = "Hello there") {
  // The text is split at its midpoint for the SSE variants. For example, "Hello there" (11
  // characters) gives "Hello" and " there", so the core has to join two deltas to get the whole
  // text.
  const std::string a = text.substr(0, text.size() / 2), b = text.substr(text.size() / 2);
  // This quotes a string as a JSON literal with escaping, so texts containing quotes or braces,
  // like the structured test's, keep the body valid JSON.
  auto q = [](const std::string& s) { return Json(s).dump(); };
  if (mode == "json") {
    if (protocol == "openai_chat")
      return {200, "application/json",
              R"({"choices":[{"message":{"content":)" + q(text) +
                  R"(},"finish_reason":"stop"}],"usage":{"prompt_tokens":11,"completion_tokens":3,"total_tokens":14}})"};
    if (protocol == "openai_responses")
      return {200, "application/json",
              R"({"status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":)" + q(text) +
                  R"(}]}],"usage":{"input_tokens":11,"output_tokens":3}})"};
    // Any protocol other than the two OpenAI names gets the Messages shape.
    return {200, "application/json",
            R"({"id":"msg_1","type":"message","stop_reason":"end_turn","content":[{"type":"text","text":)" + q(text) +
                R"(}],"usage":{"input_tokens":11,"output_tokens":3}})"};
  }
  std::string s;
  if (protocol == "openai_chat") {
    // Chat streaming sends two content deltas, the second carrying finish_reason, then a
    // usage-only chunk with empty choices, then the [DONE] line.
    s = "data: {\"choices\":[{\"delta\":{\"content\":" + q(a) + "}}]}\n\n" +
        "data: {\"choices\":[{\"delta\":{\"content\":" + q(b) + "},\"finish_reason\":\"stop\"}]}\n\n" +
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":11,\"completion_tokens\":3,\"total_tokens\":14}}\n\n" +
        "data: [DONE]\n\n";
  } else if (protocol == "openai_responses") {
    // In Responses streaming, usage arrives only in the closing response.completed event.
    s = "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":" + q(a) + "}\n\n" +
        "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":" + q(b) + "}\n\n" +
        "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"status\":\"completed\",\"usage\":{\"input_tokens\":11,\"output_tokens\":3}}}\n\n";
  } else {
    // In Messages streaming, input tokens come in message_start and output tokens in
    // message_delta, so the usage has to be assembled from two events.
    s = "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":11}}}\n\n"
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":" +
        q(a) + "}}\n\n" +
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":" +
        q(b) + "}}\n\n" +
        "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":3}}\n\n"
        "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  }
  return {200, "text/event-stream", s};
}

// Each Core is one spawned core process with its own host simulator and a session opened for one
// protocol and mode. Each test builds a fresh one, so no session state carries over between runs.
struct Core {
  CoreEndpoint endpoint;
  // host is initialised from endpoint, so endpoint has to stay declared first; members are
  // constructed in declaration order.
  HostSimulator host;
  Json scope = scope_json(1);
  std::string session_id;
  // Request ids start at 1000 and rise per call, apart from the fixed id 90 that the cancel test
  // sends.
  int next_id = 1000;

  explicit Core(const std::string& protocol, const std::string& mode, const Json& tools = Json::array(),
                const Json& limits = nullptr)
      : endpoint(CoreEndpoint::spawn(core_binary_path())), host(endpoint) {
    EXPECT_TRUE(host.initialize(pinned_hash()));
    Json params = session_open_params(scope, tools, limits);
    params["provider"] = {{"protocol", protocol}, {"model", "test-model"}, {"response_mode", mode}};
    auto opened = host.open_session(params);
    // Failures here are non-fatal, so a failed open leaves session_id empty, and the test's later
    // call carries the failure.
    EXPECT_TRUE(opened && opened->contains("result")) << (opened ? opened->dump() : "");
    if (opened && opened->contains("result")) session_id = (*opened)["result"]["session_id"];
    // Transport callbacks from the core are answered by relaying them to the shared mock.
    host.on_transport = [](const Json& p) { return mock().relay(p); };
  }
  std::optional<Json> call(const std::string& method, const std::string& content = "hello") {
    return host.request(Json(next_id++), method, call_params(session_id, scope, content), 10000ms);
  }
  // This picks the transport sends out of every callback the host recorded, keeping arrival order
  // and only their params.
  std::vector<Json> sends() const {
    std::vector<Json> out;
    for (const auto& c : host.callbacks())
      if (c.value("method", "") == "product/transport@send") out.push_back(c["params"]);
    return out;
  }
};

const char* kProtocols[] = {"openai_chat", "openai_responses", "anthropic_messages"};
const char* kModes[] = {"json", "sse"};

}  // namespace

// Six runs, one per protocol and mode, each on a fresh core with a one-answer script.
TEST(ProductCalls, TextCompleteForEveryProtocolAndMode) {
  const std::map<std::string, std::string> paths{
      {"openai_chat", "/chat/completions"}, {"openai_responses", "/responses"}, {"anthropic_messages", "/messages"}};
  for (const char* protocol : kProtocols) {
    for (const char* mode : kModes) {
      SCOPED_TRACE(std::string(protocol) + " " + mode);
      mock().script({hello(protocol, mode)});
      Core core(protocol, mode);
      // The quotes in the content exercise escaping on the way to the provider.
      auto reply = core.call("text/complete", "Summarise \"this\"");
      ASSERT_TRUE(reply && reply->contains("result")) << (reply ? reply->dump() : "no reply");
      const Json& r = (*reply)["result"];
      EXPECT_EQ(r["text"], "Hello there");
      EXPECT_EQ(r["tool_rounds"], 0);
      EXPECT_EQ(r["tools"], Json::array());
      EXPECT_EQ(r["prompt_tokens"], 11);
      EXPECT_EQ(r["completion_tokens"], 3);
      ASSERT_EQ(r["audit"].size(), 1u);
      EXPECT_EQ(r["audit"][0]["kind"], "model");
      EXPECT_EQ(r["audit"][0]["state"], "completed");
      // Total 14 is expected for every protocol, though only the chat answers script total_tokens;
      // for the others it equals 11 + 3.
      EXPECT_EQ(r["audit"][0]["usage"], Json({{"prompt_tokens", 11}, {"completion_tokens", 3}, {"total_tokens", 14}}));
      ASSERT_EQ(mock().paths().size(), 1u);
      EXPECT_EQ(mock().paths()[0], paths.at(protocol));
      Json sent = Json::parse(mock().bodies()[0]);
      EXPECT_EQ(sent["model"], "test-model");
      EXPECT_EQ(sent["stream"], std::string(mode) == "sse");
      // stream_options is expected only for chat in SSE mode.
      EXPECT_EQ(sent.contains("stream_options"), std::string(mode) == "sse" && std::string(protocol) == "openai_chat");
      // The Responses protocol names the output cap max_output_tokens; the other two use
      // max_tokens, and the cap is 2048 in each.
      EXPECT_EQ(sent[std::string(protocol) == "openai_responses" ? "max_output_tokens" : "max_tokens"], 2048);
      // The call's context reaches the provider as the L2 text.
      EXPECT_NE(mock().bodies()[0].find(R"({\"source\":\"task\",\"content\":\"Summarise \\\"this\\\"\"})"),
                std::string::npos)
          << mock().bodies()[0];
    }
  }
}

// Each run scripts two answers consumed by two calls on the same core: an object with surrounding
// spaces is accepted, and an array is refused.
TEST(ProductCalls, StructuredAcceptsObjectRefusesArray) {
  for (const char* protocol : kProtocols) {
    for (const char* mode : kModes) {
      SCOPED_TRACE(std::string(protocol) + " " + mode);
      mock().script({hello(protocol, mode, " {\"a\": 1} "), hello(protocol, mode, "[1, 2]")});
      Core core(protocol, mode);
      auto ok = core.call("structured/complete");
      ASSERT_TRUE(ok && ok->contains("result")) << (ok ? ok->dump() : "");
      // The text comes back exactly as the model gave it, spaces included, not re-serialised.
      EXPECT_EQ((*ok)["result"]["text"], " {\"a\": 1} ");
      auto bad = core.call("structured/complete");
      ASSERT_TRUE(bad && bad->contains("error"));
      EXPECT_EQ((*bad)["error"]["data"]["reason"], "structured output contract violated");
    }
  }
}

TEST(ProductCalls, AuthExpiredThenSuccessReusesTheKey) {
  for (const char* protocol : kProtocols) {
    SCOPED_TRACE(protocol);
    mock().script({{401, "application/json", "{}"}, hello(protocol, "json")});
    // One auth refresh is allowed, so the 401 is retried once and the retry consumes the second
    // scripted answer.
    Core core(protocol, "json", Json::array(), Json{{"max_auth_refreshes", 1}});
    auto reply = core.call("text/complete");
    ASSERT_TRUE(reply && reply->contains("result")) << (reply ? reply->dump() : "");
    auto sends = core.sends();
    ASSERT_EQ(sends.size(), 2u);
    // The retry is a second attempt of the same request: the attempt numbers differ, while the
    // idempotency key and the audit reference stay the same.
    EXPECT_EQ(sends[0]["attempt"], 1);
    EXPECT_EQ(sends[1]["attempt"], 2);
    EXPECT_EQ(sends[0]["idempotency_key"], sends[1]["idempotency_key"]);
    const Json& audit = (*reply)["result"]["audit"];
    ASSERT_EQ(audit.size(), 2u);
    EXPECT_EQ(audit[0]["state"], "rejected");
    EXPECT_EQ(audit[1]["state"], "completed");
    EXPECT_EQ(audit[0]["reference"], audit[1]["reference"]);
  }
}

TEST(ProductCalls, ServerErrorIsPendingUnknownWithTheRoundReference) {
  for (const char* protocol : kProtocols) {
    SCOPED_TRACE(protocol);
    // A 503 is not a rejection: the call ends pending_unknown, since the provider may or may not
    // have acted.
    mock().script({{503, "application/json", "{}"}});
    Core core(protocol, "json");
    auto reply = core.call("text/complete");
    ASSERT_TRUE(reply && reply->contains("error"));
    const Json& data = (*reply)["error"]["data"];
    EXPECT_EQ(data["state"], "pending_unknown");
    EXPECT_EQ(data["reason"], "managed completion unconfirmed");
    // Recomputed here: session id, counter 1 as 8 little-endian bytes, operation word, body as sent.
    auto sends = core.sends();
    ASSERT_EQ(sends.size(), 1u);
    // The length argument is needed because the literal holds NUL bytes; without it the string
    // would stop after the first byte. The check also relies on dump() of the sent body
    // reproducing the bytes the core hashed.
    std::string material = core.session_id + std::string("\x01\0\0\0\0\0\0\0", 8) + "single" + sends[0]["wire"]["body"].dump();
    // The expected reference is "pmr-" followed by the hex SHA-256 of that material.
    const std::string expected = "pmr-" + vyr::core::sha256_hex(material);
    EXPECT_EQ(data["request_ref"], expected);
    ASSERT_EQ(data["audit"].size(), 1u);
    EXPECT_EQ(data["audit"][0]["state"], "pending_unknown");
    EXPECT_EQ(data["audit"][0]["reference"], expected);
  }
}

TEST(ProductCalls, TruncatedStreamNeverGivesPartialText) {
  for (const char* protocol : kProtocols) {
    SCOPED_TRACE(protocol);
    ScriptedAnswer full = hello(protocol, "sse");
    // This drops the last third of the stream, so its final event is never complete and no closing
    // or usage event can be trusted.
    full.body = full.body.substr(0, full.body.size() * 2 / 3);
    mock().script({full});
    Core core(protocol, "sse");
    auto reply = core.call("text/complete");
    ASSERT_TRUE(reply && reply->contains("error")) << (reply ? reply->dump() : "");
    EXPECT_EQ((*reply)["error"]["data"]["state"], "pending_unknown");
    EXPECT_EQ((*reply)["error"]["data"]["audit"][0]["state"], "pending_unknown");
  }
}

TEST(ProductCalls, CancelDuringHeldCallback) {
  mock().script({hello("openai_chat", "json")});
  Core core("openai_chat", "json");
  bool cancel_answered = false;
  // The hook runs when a callback from the core arrives. It acts only on the transport send,
  // cancels the session while that send is still unanswered, then returns false.
  core.host.before_answer = [&](const Json& request) {
    if (request.value("method", "") != "product/transport@send") return true;
    // The hook is cleared before the nested request, so it runs only once.
    core.host.before_answer = nullptr;
    // Id 90 stays clear of the ids that Core::call hands out from 1000.
    auto r = core.host.request(Json(90), "session/cancel", {{"session_id", core.session_id}, {"scope", core.scope}}, 2000ms);
    cancel_answered = r && r->contains("result");
    return false;
  };
  auto reply = core.call("text/complete");
  EXPECT_TRUE(cancel_answered);
  ASSERT_TRUE(reply && reply->contains("error"));
  EXPECT_EQ((*reply)["error"]["data"]["state"], "cancelled");
  EXPECT_EQ((*reply)["error"]["data"]["reason"], "product call cancelled");
}

// A provider body just under the frame limit makes the host's answer frame (envelope and escaping
// added) outgrow it. The core reads past that frame, the call ends with its product error, and the
// core keeps serving the next call.
TEST(ProductCalls, AnswerOverTheFrameLimitFailsTheCallNotTheCore) {
  Core core("openai_chat", "json");
  const std::string head = R"({"choices":[{"message":{"content":")", tail = R"("},"finish_reason":"stop"}]})";
  // The body is 64 bytes under 16777216, exactly 16777152 bytes, so the body itself fits but the
  // host's answer frame, with envelope and escaping added, does not.
  const std::string body = head + std::string(16777216 - 64 - head.size() - tail.size(), 'a') + tail;
  ASSERT_LT(body.size(), 16777216u);
  // This bypasses the mock: the oversized answer is built here directly.
  core.host.on_transport = [&](const Json&) {
    return Json{{"outcome", "completed"}, {"response", {{"status", 200}, {"response_mode", "json"}, {"body", body}}}};
  };
  auto reply = core.call("text/complete");
  ASSERT_TRUE(reply && reply->contains("error")) << (reply ? reply->dump().substr(0, 300) : "no reply");
  EXPECT_EQ((*reply)["error"]["data"]["reason"], "managed completion unconfirmed");
  EXPECT_EQ((*reply)["error"]["data"]["state"], "pending_unknown");

  // The relay is restored so the follow-up call on the same core shows that the core still serves.
  mock().script({hello("openai_chat", "json")});
  core.host.on_transport = [](const Json& p) { return mock().relay(p); };
  auto next = core.call("text/complete");
  ASSERT_TRUE(next && next->contains("result")) << (next ? next->dump() : "no reply");
  EXPECT_EQ((*next)["result"]["text"], "Hello there");

  // A host request over the limit is answered under its id; the core still serves.
  const std::string big =
      R"({"id":"big","method":"text/complete","params":{"content":")" + std::string(16777216, 'b') + R"("}})";
  // The frame is written raw with write_body, so a request of 16 MiB of content plus envelope
  // reaches the core.
  ASSERT_TRUE(core.endpoint.write_body(big));
  auto refused = core.host.await_response(Json("big"));
  ASSERT_TRUE(refused && refused->contains("error"));
  // The refusal names the received length, which is expected to equal big.size().
  EXPECT_EQ((*refused)["error"]["data"]["reason"], "invalid frame length: " + std::to_string(big.size()));
  mock().script({hello("openai_chat", "json")});
  // value_or turns a missing reply into null, so contains yields false instead of the optional
  // being dereferenced empty.
  EXPECT_TRUE(core.call("text/complete").value_or(Json()).contains("result"));
}
