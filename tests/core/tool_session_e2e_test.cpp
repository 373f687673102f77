// Tool sessions end to end: the model calls a mailbox tool, the core dispatches it through the
// host, and the second round answers; refusals happen before any dispatch.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/core/provider_mock.hpp"
#include "tests/support/core_host/host_simulator.hpp"

using namespace vyr::testing;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// The pinned hash as the independent oracle computes it from the literal pack texts.
std::string pinned_hash() { return vyr::testing::pack_oracle()["mail"].get<std::string>(); }

ProviderMock& mock() {
  static ProviderMock* m = new ProviderMock();
  return *m;
}

Json schema(Json properties, Json required = nullptr) {
  Json s{{"type", "object"}, {"additionalProperties", false}, {"properties", std::move(properties)}};
  if (!required.is_null()) s["required"] = std::move(required);
  return s;
}

Json mailbox_tools() {
  Json str{{"type", "string"}}, integer{{"type", "integer"}};
  return Json::array({
      {{"name", "search_mails"}, {"description", "Search the mailbox by keyword/date filters; returns a summary list."},
       {"parameters_schema", schema({{"query", str}, {"limit", integer}})}},
      {{"name", "read_mail"}, {"description", "Read one message's content by messageId."},
       {"parameters_schema", schema({{"messageId", str}}, {"messageId"})}},
      {{"name", "list_folders"}, {"description", "List mailbox folders."}, {"parameters_schema", schema(Json::object())}},
      {{"name", "unread_summary"}, {"description", "Summarize recent unread messages."},
       {"parameters_schema", schema({{"limit", integer}})}},
      {{"name", "thread_context"}, {"description", "Fetch the full thread around a message for context."},
       {"parameters_schema", schema({{"messageId", str}}, {"messageId"})}},
      {{"name", "draft_reply"}, {"description", "Prepare a reply draft for explicit user review; never sends."},
       {"parameters_schema", schema({{"messageId", str}, {"body", str}}, {"messageId", "body"})}},
  });
}

// A provider answer calling one tool with id "c1".
ScriptedAnswer tool_call(const std::string& protocol, const std::string& name, const std::string& args) {
  const std::string a = Json(args).dump();
  if (protocol == "openai_chat")
    return {200, "application/json",
            R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":")" + name +
                R"(","arguments":)" + a + R"(}}]},"finish_reason":"tool_calls"}]})"};
  if (protocol == "openai_responses")
    return {200, "application/json",
            R"({"status":"completed","output":[{"type":"function_call","call_id":"c1","name":")" + name +
                R"(","arguments":)" + a + "}]}"};
  return {200, "application/json",
          R"({"id":"m","type":"message","stop_reason":"tool_use","content":[{"type":"text","text":"Looking."},{"type":"tool_use","id":"c1","name":")" +
              name + R"(","input":)" + args + "}]}"};
}

ScriptedAnswer final_text(const std::string& protocol) {
  if (protocol == "openai_chat")
    return {200, "application/json", R"({"choices":[{"message":{"content":"Done."},"finish_reason":"stop"}]})"};
  if (protocol == "openai_responses")
    return {200, "application/json",
            R"({"status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"Done."}]}]})"};
  return {200, "application/json", R"({"id":"m","type":"message","stop_reason":"end_turn","content":[{"type":"text","text":"Done."}]})"};
}

struct Session {
  CoreEndpoint endpoint;
  HostSimulator host;
  Json scope = scope_json(1);
  std::string session_id;
  std::vector<Json> dispatched;

  explicit Session(const std::string& protocol)
      : endpoint(CoreEndpoint::spawn(core_binary_path())), host(endpoint) {
    EXPECT_TRUE(host.initialize(pinned_hash()));
    Json params = session_open_params(scope, mailbox_tools());
    params["provider"] = {{"protocol", protocol}, {"model", "test-model"}, {"response_mode", "json"}};
    auto opened = host.open_session(params);
    EXPECT_TRUE(opened && opened->contains("result")) << (opened ? opened->dump() : "");
    if (opened && opened->contains("result")) session_id = (*opened)["result"]["session_id"];
    host.on_transport = [](const Json& p) { return mock().relay(p); };
    host.on_tool = [this](const Json& p) {
      dispatched.push_back(p);
      return Json{{"outcome", "succeeded"}, {"result", {{"subject", "Hi"}, {"body", "see you"}}}};
    };
  }
  std::optional<Json> run() { return host.request(Json(77), "tool/session", call_params(session_id, scope, "find it"), 10000ms); }
};

const char* kProtocols[] = {"openai_chat", "openai_responses", "anthropic_messages"};

}  // namespace

TEST(ToolSessions, ModelCallsToolThenAnswers) {
  for (const char* protocol : kProtocols) {
    SCOPED_TRACE(protocol);
    mock().script({tool_call(protocol, "read_mail", R"({"messageId":"m-1"})"), final_text(protocol)});
    Session s(protocol);
    auto reply = s.run();
    ASSERT_TRUE(reply && reply->contains("result")) << (reply ? reply->dump() : "");
    const Json& r = (*reply)["result"];
    EXPECT_EQ(r["text"], "Done.");
    EXPECT_EQ(r["tool_rounds"], 2);
    EXPECT_EQ(r["tools"], Json::parse(R"([{"tool":"read_mail","call_id":"c1","succeeded":true}])"));
    ASSERT_EQ(r["audit"].size(), 3u);
    EXPECT_EQ(r["audit"][0]["kind"], "model");
    EXPECT_EQ(r["audit"][1]["kind"], "tool");
    EXPECT_EQ(r["audit"][1]["state"], "succeeded");
    EXPECT_EQ(r["audit"][2]["state"], "completed");
    EXPECT_NE(r["audit"][0]["reference"], r["audit"][2]["reference"]);
    ASSERT_EQ(s.dispatched.size(), 1u);
    const Json& d = s.dispatched[0];
    EXPECT_EQ(d["tool"], "read_mail");
    EXPECT_EQ(d["call_id"], "c1");
    EXPECT_EQ(d["arguments"], Json({{"messageId", "m-1"}}));
    EXPECT_EQ(d["session_id"], s.session_id);
    EXPECT_EQ(d["dispatch_id"], r["audit"][1]["reference"]);
    // The first request offers all six tools; the second shows the model the tool's result.
    auto bodies = mock().bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(Json::parse(bodies[0])["tools"].size(), 6u);
    EXPECT_NE(bodies[1].find(R"(\"request_id\":\"c1\",\"status\":\"ok\",\"tool\":\"read_mail\",\"truncated\":false)"),
              std::string::npos)
        << bodies[1];
  }
}

TEST(ToolSessions, BadCallsAreRejectedBeforeAnyDispatch) {
  struct Case {
    const char* name;
    const char* args;
  } cases[] = {
      {"send_mail", R"({"to":"x"})"},           // not granted
      {"read_mail", R"({})"},                   // required member missing
      {"read_mail", R"({"messageId":1})"},      // wrong type
      {"read_mail", R"({"messageId":"a","x":1})"},  // additional property
      {"read_mail", R"(["a"])"},                // not an object
      {"read_mail", ""},                        // empty arguments
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    mock().script({tool_call("openai_chat", c.name, c.args)});
    Session s("openai_chat");
    auto reply = s.run();
    ASSERT_TRUE(reply && reply->contains("error")) << (reply ? reply->dump() : "");
    EXPECT_EQ((*reply)["error"]["data"]["reason"], "domain tool is ungranted or arguments violate schema");
    EXPECT_TRUE(s.dispatched.empty());
    EXPECT_EQ((*reply)["error"]["data"]["audit"].size(), 1u);
  }
}

namespace {

// A session granting one tool "probe" with the given schema, host time-out 10 s.
struct SchemaSession {
  CoreEndpoint endpoint;
  HostSimulator host;
  Json scope = scope_json(1);
  std::string session_id;
  std::vector<Json> dispatched;

  explicit SchemaSession(const Json& parameters_schema)
      : endpoint(CoreEndpoint::spawn(core_binary_path())), host(endpoint) {
    EXPECT_TRUE(host.initialize(pinned_hash()));
    Json tools = Json::array({{{"name", "probe"}, {"description", "d"}, {"parameters_schema", parameters_schema}}});
    auto opened = host.open_session(session_open_params(scope, tools, Json{{"host_timeout_ms", 10000}}));
    EXPECT_TRUE(opened && opened->contains("result")) << (opened ? opened->dump() : "");
    if (opened && opened->contains("result")) session_id = (*opened)["result"]["session_id"];
    host.on_transport = [](const Json& p) { return mock().relay(p); };
    host.on_tool = [this](const Json& p) {
      dispatched.push_back(p);
      return Json{{"outcome", "succeeded"}, {"result", "ok"}};
    };
  }
  Json params() const { return call_params(session_id, scope, "go"); }
};

// One chat completion calling "probe" `count` times with the same arguments.
ScriptedAnswer probe_calls(int count, const std::string& args) {
  Json calls = Json::array();
  for (int i = 1; i <= count; ++i)
    calls.push_back({{"id", "c" + std::to_string(i)}, {"type", "function"}, {"function", {{"name", "probe"}, {"arguments", args}}}});
  Json body{{"choices", Json::array({{{"message", {{"content", nullptr}, {"tool_calls", calls}}}, {"finish_reason", "tool_calls"}}})}};
  return {200, "application/json", body.dump()};
}

}  // namespace

// A schema whose "anyOf" recurses through "$ref" on every level of the arguments branches without
// end; the check gives up at its step budget and the call is refused long before the host time-out
// (10 s here; well under a second in an optimised build, the bound leaves room for sanitizers).
// The core then serves the next call of the same session.
TEST(ToolSessions, RecursiveSchemaIsRefusedWithinTheTimeOut) {
  const Json schema = Json::parse(R"({"$defs":{"a":{"type":"object","properties":{"x":{"anyOf":[
      {"$ref":"#/$defs/a"},{"$ref":"#/$defs/a"},{"type":"string"}]}}}},"$ref":"#/$defs/a"})");
  std::string deep = "1";
  for (int i = 0; i < 40; ++i) deep = R"({"x":)" + deep + "}";
  mock().script({probe_calls(1, deep)});
  SchemaSession s(schema);
  const auto start = std::chrono::steady_clock::now();
  auto reply = s.host.request(Json(77), "tool/session", s.params(), 10000ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(reply && reply->contains("error")) << (reply ? reply->dump() : "no answer");
  EXPECT_EQ((*reply)["error"]["data"]["reason"], "domain tool is ungranted or arguments violate schema");
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(s.dispatched.empty());

  mock().script({probe_calls(1, R"({"x":{"x":"leaf"}})"), final_text("openai_chat")});
  auto next = s.host.request(Json(78), "tool/session", s.params(), 10000ms);
  ASSERT_TRUE(next && next->contains("result")) << (next ? next->dump() : "no answer");
  EXPECT_EQ(s.dispatched.size(), 1u);
}

// Sixty calls whose arguments are valid but costly to check (a failing branch of about half the
// step budget before the passing one): "session/cancel" during the checks ends the call within
// 400 ms.
TEST(ToolSessions, CancelEndsALongSchemaCheckPromptly) {
  Json defs = Json::object();
  const int levels = 17;
  for (int i = 0; i < levels; ++i) {
    const std::string next = "#/$defs/d" + std::to_string(i + 1);
    defs["d" + std::to_string(i)] = {{"anyOf", Json::array({{{"$ref", next}}, {{"$ref", next}}})}};
  }
  defs["d" + std::to_string(levels)] = {{"type", "string"}};
  const Json schema{{"$defs", defs},
                    {"properties", {{"x", {{"anyOf", Json::array({{{"$ref", "#/$defs/d0"}}, {{"type", "integer"}}})}}}}}};
  mock().script({probe_calls(60, R"({"x":1})"), final_text("openai_chat")});
  SchemaSession s(schema);
  ASSERT_TRUE(s.host.send_request(Json(77), "tool/session", s.params()));
  // The provider round is answered meanwhile; the checks of the sixty calls take seconds.
  EXPECT_FALSE(s.host.await_response(Json(77), 300ms));
  const auto cancelled_at = std::chrono::steady_clock::now();
  auto cancel = s.host.request(Json(78), "session/cancel", {{"session_id", s.session_id}, {"scope", s.scope}}, 2000ms);
  ASSERT_TRUE(cancel && cancel->contains("result"));
  auto reply = s.host.await_response(Json(77), 2000ms);
  const auto took = std::chrono::steady_clock::now() - cancelled_at;
  ASSERT_TRUE(reply && reply->contains("error")) << (reply ? reply->dump() : "no answer");
  EXPECT_EQ((*reply)["error"]["data"]["reason"], "product call cancelled");
  EXPECT_LT(took, 400ms);
  EXPECT_TRUE(s.dispatched.empty());
}

namespace {

// A chat completion calling "read_mail" under the given call id.
ScriptedAnswer read_mail_call(const std::string& id) {
  Json calls = Json::array(
      {{{"id", id}, {"type", "function"}, {"function", {{"name", "read_mail"}, {"arguments", R"({"messageId":"m-1"})"}}}}});
  Json body{{"choices", Json::array({{{"message", {{"content", nullptr}, {"tool_calls", calls}}}, {"finish_reason", "tool_calls"}}})}};
  return {200, "application/json", body.dump()};
}

std::size_t transport_sends(const HostSimulator& host) {
  std::size_t n = 0;
  for (const auto& c : host.callbacks()) n += c.value("method", "") == "product/transport@send" ? 1 : 0;
  return n;
}

}  // namespace

// A call result of over 16 MiB (15 MiB of text and a 1 MiB call id from the round before) is
// answered with the call's product error instead of a frame the host would refuse; the core serves
// on.
TEST(ToolSessions, ResultOverTheFrameLimitIsAnsweredWithAnError) {
  std::string id;
  for (int i = 0; i < (1 << 18); ++i) id += "\U0001F600";  // 1 MiB in 262144 characters
  mock().script({read_mail_call(id), {200, "application/json",
                                      Json{{"choices", Json::array({{{"message", {{"content", std::string(15 << 20, 't')}}},
                                                                      {"finish_reason", "stop"}}})}}.dump()}});
  Session s("openai_chat");
  Json params = call_params(s.session_id, s.scope, "find it");
  params["budget"]["context_tokens"] = 1048576;
  // Building and checking a 16 MiB answer takes seconds under the sanitizers on a loaded machine.
  auto reply = s.host.request(Json(77), "tool/session", params, 30000ms);
  ASSERT_TRUE(reply && reply->contains("error")) << (reply ? reply->dump().substr(0, 300) : "no answer");
  EXPECT_EQ((*reply)["error"]["data"]["reason"], "invalid provider response");
  EXPECT_EQ(transport_sends(s.host), 2u);
  mock().script({final_text("openai_chat")});
  auto next = s.host.request(Json(78), "text/complete", call_params(s.session_id, s.scope, "again"), 10000ms);
  ASSERT_TRUE(next && next->contains("result")) << (next ? next->dump().substr(0, 300) : "no answer");
}
