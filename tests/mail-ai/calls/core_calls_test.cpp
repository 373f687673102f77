// Model calls through the real agent core: the core's provider requests reach the scriptable
// loopback service through the host's callbacks and transport worker, tool calls reach a
// table-driven dispatcher, and the core's audit is booked on the journal's facts.
#include "mail-ai/calls/core_calls.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "mail-ai/corehost/core_pairing.hpp"
#include "tests/mail-ai/host_rig.hpp"
#include "tests/support/account_service.hpp"

namespace vyr::ai {
namespace {

using corehost::ToolOutcome;
using nlohmann::json;
using testing::HostRig;
using vyr::testing::AccountService;

// The key is checked in the provider's request headers, and it must never appear in a stored fact
// or an error message.
constexpr const char* kKey = "sk-test-SECRET-PROVIDER-KEY-5678";

// The loopback service is built once on first use and never deleted, so every test in this file
// shares it; that sharing is why each test starts by clearing its script and log.
AccountService& provider() {
  static AccountService* s = new AccountService();
  return *s;
}

// Maps a wire protocol to the endpoint the scripted service answers on; any name other than the
// two chat/responses protocols falls through to "/messages", as "anthropic_messages" does.
std::string path_of(const std::string& protocol) {
  return protocol == "openai_chat" ? "/chat/completions" : protocol == "openai_responses" ? "/responses" : "/messages";
}

// Builds a final text answer in the response shape of the given protocol, with the same usage in
// each shape (11 prompt or input tokens and 7 completion or output tokens) so the booked fact can
// be checked against those numbers for all protocols.
json text_answer(const std::string& protocol, const std::string& text) {
  if (protocol == "openai_chat")
    return json{{"choices", {{{"message", {{"content", text}}}, {"finish_reason", "stop"}}}},
                {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 7}, {"total_tokens", 18}}}};
  if (protocol == "openai_responses")
    return json{{"status", "completed"},
                {"output", {{{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", text}}}}}}},
                {"usage", {{"input_tokens", 11}, {"output_tokens", 7}}}};
  return json{{"id", "m"}, {"type", "message"}, {"stop_reason", "end_turn"},
              {"content", {{{"type", "text"}, {"text", text}}}}, {"usage", {{"input_tokens", 11}, {"output_tokens", 7}}}};
}

// Builds an answer that asks for one tool call; the two openai shapes carry the arguments as a
// JSON string (args.dump()), while the messages shape carries them as a JSON object under "input".
json tool_call_answer(const std::string& protocol, const std::string& id, const std::string& name, const json& args) {
  if (protocol == "openai_chat")
    return json{{"choices",
                 {{{"message", {{"content", nullptr},
                                {"tool_calls", {{{"id", id}, {"type", "function"},
                                                 {"function", {{"name", name}, {"arguments", args.dump()}}}}}}}},
                   {"finish_reason", "tool_calls"}}}}};
  if (protocol == "openai_responses")
    return json{{"status", "completed"},
                {"output", {{{"type", "function_call"}, {"call_id", id}, {"name", name}, {"arguments", args.dump()}}}}};
  return json{{"id", "m"}, {"type", "message"}, {"stop_reason", "tool_use"},
              {"content", {{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", args}}}}};
}

// Wraps a body in the scripted-service envelope: status 200 and the body as text; "delay_ms" is
// added only when nonzero, so a zero delay leaves the key absent.
json answer(const json& body, int delay_ms = 0) {
  json a{{"status", 200}, {"body", body.dump()}};
  if (delay_ms) a["delay_ms"] = delay_ms;
  return a;
}

// Tool parameter schemas are closed objects (no extra properties), and by default no property is
// required.
json schema(json properties, json required = json::array()) {
  return json{{"type", "object"}, {"additionalProperties", false}, {"properties", std::move(properties)}, {"required", required}};
}

// Two tools for the session test: search_mails requires nothing, while read_mail requires
// messageId.
std::vector<ToolSpec> mailbox_tools() {
  json str{{"type", "string"}}, integer{{"type", "integer"}};
  return {
      {"search_mails", "Search the mailbox by keyword/date filters; returns a summary list.", schema({{"query", str}, {"limit", integer}})},
      {"read_mail", "Read one message's content by messageId.", schema({{"messageId", str}}, {"messageId"})},
  };
}

class CoreCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops the test at once if the loopback service could not start, rather than letting every
    // call fail later.
    ASSERT_TRUE(provider().ready());
    provider().clear();
  }

  // Prepares one model call that authorizes with the test key, is pinned to the loopback origin,
  // uses the "json" setting, and spawns the built core executable from the binary directory.
  CallSetup call(const std::string& protocol) {
    CallSetup c;
    c.host_context.authorization = "byok";
    c.host_context.pinned_origin = provider().origin();
    c.host_context.provider_key = kKey;
    c.wire = WireSettings{protocol, "test-model", "json"};
    // A resource of its own per call, so each call lists only its own facts.
    c.execution = rig.execution("operation:rewrite-" + std::to_string(++calls_made));
    c.scope = c.execution->scope();
    c.operation = "rewrite";
    c.fact_store = rig.journal;
    c.spawn.location = corehost::CoreLocationInputs{};
    c.spawn.location->executable = std::filesystem::path(VYR_BINARY_DIR) / "bin" / "vyr-mail";
    return c;
  }

  HostRig rig;
  int calls_made = 0;
};

const char* kProtocols[] = {"openai_chat", "openai_responses", "anthropic_messages"};

// Covers every protocol in both text and structured mode: six calls, each answered by exactly one
// scripted request.
TEST_F(CoreCallsTest, TextAndStructuredCompletionsBookTheirRequestWithUsage) {
  for (const char* protocol : kProtocols) {
    for (bool structured : {false, true}) {
      SCOPED_TRACE(std::string(protocol) + (structured ? " structured" : " text"));
      // Clears the shared service before each pass, so the single log entry and the single script
      // answer belong to this pass.
      provider().clear();
      std::string text = structured ? R"({"label":"work"})" : "Rewritten.";
      provider().script("POST " + path_of(protocol), json::array({answer(text_answer(protocol, text))}));
      CallSetup c = call(protocol);
      auto out = structured ? run_structured_completion(c, "Classify.", "Hello there", kCompletionBudget)
                            : run_text_completion(c, "Rewrite politely.", "hi", kCompletionBudget);
      ASSERT_TRUE(out) << out.error().code << " " << out.error().message;
      EXPECT_EQ(*out, text);
      auto log = provider().log();
      ASSERT_EQ(log.size(), 1u);
      if (std::string(protocol) == "anthropic_messages") {
        EXPECT_EQ(log[0].header("x-api-key"), kKey);
        EXPECT_EQ(log[0].header("anthropic-version"), "2023-06-01");
      } else {
        EXPECT_EQ(log[0].header("Authorization"), std::string("Bearer ") + kKey);
      }
      // The configured model name must reach the provider inside the request body.
      EXPECT_NE(log[0].body.find("test-model"), std::string::npos);
      // Because each call has its own scope, exactly one fact is expected here even though earlier
      // passes booked facts of their own.
      auto facts = rig.facts(c.scope);
      ASSERT_EQ(facts.size(), 1u);
      const FactRecord& f = facts[0];
      EXPECT_EQ(f.kind, "model");
      EXPECT_EQ(f.state, FactState::Completed);
      EXPECT_EQ(f.http_status, 200) << "the worker booked the response before the core's audit completed it";
      EXPECT_EQ(f.prompt_tokens, 11u);
      EXPECT_EQ(f.completion_tokens, 7u);
      EXPECT_EQ(f.authorization, "byok");
      EXPECT_EQ(f.operation, "rewrite");
      // The booked hash must be the SHA-256 of the exact bytes the provider received, which ties
      // the fact to the logged request.
      EXPECT_EQ(f.request_hash, corehost::sha256_hex(log[0].body));
      EXPECT_FALSE(f.session_id.empty());
      EXPECT_EQ(f.to_stored_json().find(kKey), std::string::npos);
    }
  }
}

// For each protocol, the model asks for two tools in turn and then answers with text; the three
// scripted answers are used in order, one per provider request.
TEST_F(CoreCallsTest, ToolSessionRunsTwoToolsThroughTheDispatcher) {
  for (const char* protocol : kProtocols) {
    SCOPED_TRACE(protocol);
    provider().clear();
    provider().script("POST " + path_of(protocol),
                      json::array({answer(tool_call_answer(protocol, "c1", "search_mails", {{"query", "invoice"}})),
                                   answer(tool_call_answer(protocol, "c2", "read_mail", {{"messageId", "m-7"}})),
                                   answer(text_answer(protocol, "Found it."))}));
    // search_mails succeeds with one item whose id is m-7, and read_mail fails with a reason; the
    // session must carry on after the failure.
    std::map<std::string, ToolOutcome> table = {
        {"search_mails", ToolOutcome{ToolOutcome::Kind::Succeeded, json{{"items", {{{"id", "m-7"}}}}}, ""}},
        {"read_mail", ToolOutcome{ToolOutcome::Kind::Failed, nullptr, "message gone"}},
    };
    std::vector<std::pair<std::string, json>> calls;
    // Records every call in order; a tool not in the table gets Denied.
    corehost::DomainDispatcher dispatcher = [&](const std::string& tool, const json::value_type& args) {
      calls.emplace_back(tool, args);
      auto it = table.find(tool);
      return it == table.end() ? ToolOutcome{ToolOutcome::Kind::Denied, nullptr, ""} : it->second;
    };
    CallSetup c = call(protocol);
    auto reply = run_tool_session(c, mailbox_tools(), "Find the invoice", kToolSessionBudget, dispatcher);
    ASSERT_TRUE(reply) << reply.error().code << " " << reply.error().message;
    EXPECT_EQ(reply->text, "Found it.");
    // The count is three because the session made three model requests: two that ended in tool
    // calls and the final text.
    EXPECT_EQ(reply->tool_rounds, 3u);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::pair<std::string, json>{"search_mails", {{"query", "invoice"}}}));
    EXPECT_EQ(calls[1], (std::pair<std::string, json>{"read_mail", {{"messageId", "m-7"}}}));
    auto facts = rig.facts(c.scope);
    // Five facts alternate between model and tool: model, search_mails, model, read_mail, model.
    // Tool facts are named by their operation, so the two tools can be told apart.
    ASSERT_EQ(facts.size(), 5u);
    std::vector<std::pair<std::string, FactState>> seen;
    for (const auto& f : facts) seen.emplace_back(f.kind == "tool" ? f.operation : f.kind, f.state);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, FactState>>{{"model", FactState::Completed},
                                                                     {"search_mails", FactState::Succeeded},
                                                                     {"model", FactState::Completed},
                                                                     {"read_mail", FactState::Failed},
                                                                     {"model", FactState::Completed}}));
    // The second request (index 1) must contain the search result, so "m-7" in its body shows that
    // the tool's output went back to the model.
    auto second = json::parse(provider().log()[1].body).dump();
    EXPECT_NE(second.find("m-7"), std::string::npos) << "the tool's result went back to the model";
  }
}

// The scripted answer is held back for 1500 ms, so the cancel arrives while the request is still
// in flight.
TEST_F(CoreCallsTest, CancelDuringAProviderRequestEndsTheCallAndTheLateOutcomeIsBooked) {
  provider().script("POST /chat/completions", json::array({answer(text_answer("openai_chat", "late"), 1500)}));
  CallSetup c = call("openai_chat");
  // Copies the execution handle so the canceller thread can revoke it without touching the
  // CallSetup that the call is using.
  auto execution = c.execution;
  // Written by the canceller thread and read only after join(), which orders the write before the
  // read.
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    // Wait until the request is at the provider.
    for (int i = 0; i < 200 && provider().log().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancelled_at = std::chrono::steady_clock::now();
    execution->cancel();
  });
  auto out = run_text_completion(c, "Rewrite.", "x", kCompletionBudget);
  auto ended = std::chrono::steady_clock::now();
  canceller.join();
  // The call returns before the late answer arrives, so at that moment the fact is still
  // Dispatched.
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), (AiError{"AI_CANCELLED", "Execution revoked; recorded effects remain queryable"}));
  EXPECT_LT(ended - cancelled_at, std::chrono::milliseconds(500)) << "the wait notices the cancel within a slice";
  auto facts = rig.facts(c.scope);
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0].state, FactState::Dispatched);
  // The worker runs on and books what the provider answered.
  for (int i = 0; i < 300; ++i) {
    if (rig.facts(c.scope)[0].state != FactState::Dispatched) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(rig.facts(c.scope)[0].state, FactState::ResponseReceived);
  EXPECT_EQ(rig.facts(c.scope)[0].http_status, 200);
}

TEST_F(CoreCallsTest, RevokedExecutionStartsNoCore) {
  CallSetup c = call("openai_chat");
  // Revoked before the call starts, so the error message lacks the "recorded effects" part and the
  // empty log shows no request was sent.
  c.execution->cancel();
  EXPECT_EQ(run_text_completion(c, "a", "b", kCompletionBudget).error(), (AiError{"AI_CANCELLED", "Execution revoked"}));
  EXPECT_TRUE(provider().log().empty());
}

TEST_F(CoreCallsTest, UnreachableCoreIsACoreError) {
  CallSetup c = call("openai_chat");
  // Points the spawn at a path inside the rig's directory where no executable exists, so the core
  // cannot start.
  c.spawn.location->executable = rig.dir.path() / "nowhere" / "vyr-mail";
  EXPECT_EQ(run_text_completion(c, "a", "b", kCompletionBudget).error(),
            (AiError{"AI_CORE", "Private core unavailable or pairing invalid"}));
}

TEST_F(CoreCallsTest, ProviderRefusalBecomesAnLlmErrorWithTheRequestBooked) {
  // The empty script plus the fallback second argument means every request gets the 400 answer.
  provider().script("POST /chat/completions", json::array(), json{{"status", 400}, {"body", R"({"error":{"message":"bad model"}})"}});
  CallSetup c = call("openai_chat");
  auto out = run_text_completion(c, "a", "b", kCompletionBudget);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "AI_LLM");
  // The provider's error text is passed along, but the key must not leak into it.
  EXPECT_EQ(out.error().message.find(kKey), std::string::npos);
  auto facts = rig.facts(c.scope);
  ASSERT_FALSE(facts.empty());
  EXPECT_EQ(facts[0].http_status, 400);
  // The 400 was booked, so the fact has moved past Dispatched.
  EXPECT_NE(facts[0].state, FactState::Dispatched);
}

TEST_F(CoreCallsTest, HostRefusalIsReportedAsRefusedNotAsPending) {
  CallSetup c = call("openai_chat");
  // The host's pre-send check refuses, so the request is stopped before it reaches the provider.
  c.host_context.pre_send_check = []() -> std::expected<void, std::string> { return std::unexpected("Gmail AI consent changed"); };
  auto out = run_text_completion(c, "a", "b", kCompletionBudget);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "AI_LLM") << out.error().message;
  // A refusal must not carry the message text that is used for a pending, possibly repeated
  // submission.
  EXPECT_EQ(out.error().message.find("勿重复提交"), std::string::npos);
  EXPECT_TRUE(provider().log().empty());
  auto facts = rig.facts(c.scope);
  ASSERT_EQ(facts.size(), 1u);
  // The one fact records the refusal as Rejected, which a pending Dispatched state would
  // misreport.
  EXPECT_EQ(facts[0].state, FactState::Rejected);
}

}  // namespace
}  // namespace vyr::ai
