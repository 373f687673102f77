// The callback handler and the booking of a call's outcome, driven by the scripted fake core: it
// sends the callbacks a test lists, records the host's replies and answers with a scripted result.
#include "mail-ai/callbacks/core_callbacks.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "mail-ai/calls/core_calls.hpp"
#include "tests/mail-ai/core_fixture.hpp"
#include "tests/mail-ai/host_rig.hpp"

namespace vyr::ai {
namespace {

using corehost::ToolOutcome;
using corehost::testing::FakeCoreLayout;
using corehost::testing::slurp;
using corehost::testing::write_file;
using nlohmann::json;

// Runs calls against the scripted fake core: `callbacks.json` lists callback frames per core
// method, `answers.json` gives the core's answer per method, and `replies.json` collects the
// host's replies.
class CallbackTest : public ::testing::Test {
 protected:
  CallSetup call() {
    // A BYOK rewrite call on the fixture's execution and scope; its spawn options point at the
    // fake core layout, so every call in these tests runs against that fake.
    CallSetup c;
    c.host_context.authorization = "byok";
    c.host_context.pinned_origin = "https://api.example.test";
    c.host_context.provider_key = "sk-never-used";
    c.wire = WireSettings{"openai_chat", "m", "json"};
    c.execution = execution;
    c.scope = execution->scope();
    c.operation = "rewrite";
    c.fact_store = rig.journal;
    c.spawn = layout.options();
    return c;
  }

  json scope(std::uint64_t epoch_delta = 0) {
    // The scope as JSON, in the shape a callback must echo to be accepted; `epoch_delta` shifts
    // only the epoch field.
    const Scope& s = execution->scope();
    return json{{"product", s.product}, {"environment", s.environment}, {"principal", s.principal},
                {"resource", s.resource}, {"epoch", s.epoch + epoch_delta}};
  }

  json tool_frame(json id, std::string dispatch_id, std::string tool = "read_mail") {
    // A tool dispatch frame whose `dispatch_id` becomes the fact's request reference; a repeated
    // `dispatch_id` is answered without running the tool again.
    return json{{"id", id}, {"method", "product/tool@dispatch"},
                {"params", {{"scope", scope()}, {"session_id", "s-1"}, {"tool", tool}, {"arguments", {{"messageId", "m-1"}}},
                            {"dispatch_id", dispatch_id}, {"call_id", "c1"}}}};
  }

  json transport_frame(json id, std::string key) {
    // The transport tag must match the call's session, origin, authorization and operation; the
    // refusal cases below change one of these at a time.
    json tag = scope();
    tag["session_id"] = "s-1";
    tag["origin"] = "https://api.example.test";
    tag["authorization"] = "byok";
    tag["operation"] = "rewrite";
    return json{{"id", id}, {"method", "product/transport@send"},
                {"params", {{"tag", tag}, {"idempotency_key", key}, {"attempt", 1}, {"timeout_ms", 5000},
                            {"wire", {{"path", "/chat/completions"}, {"response_mode", "json"}, {"body", {{"model", "m"}}},
                                      {"headers", {{"Content-Type", "application/json"}}}}}}}};
  }

  void script(const json& callbacks, const json& answers) {
    // Both scripts must be written before the call starts, since the fake core reads them while
    // running.
    write_file(layout.home.path() / "callbacks.json", callbacks.dump());
    write_file(layout.home.path() / "answers.json", answers.dump());
  }

  // The host's reply frames, one list per request that carried callbacks.
  std::vector<json> replies() {
    std::vector<json> out;
    // One JSON line per request that carried callbacks, each line holding the host's reply frames
    // in order.
    std::ifstream in(layout.home.path() / "replies.json");
    std::string line;
    while (std::getline(in, line)) out.push_back(json::parse(line));
    return out;
  }

  testing::HostRig rig;
  std::shared_ptr<Execution> execution = rig.execution();
  FakeCoreLayout layout;
};

// Answers both text/complete and tool/session with the text "ok", so a call only fails when a test
// scripts it to.
const json kTextOk = json{{"text/complete", {{"result", {{"text", "ok"}}}}}, {"tool/session", {{"result", {{"text", "ok"}}}}}};

TEST_F(CallbackTest, ToolDispatchRunsOnceAndEchoesTheCallback) {
  json first = tool_frame(5, "d-1");
  // The callback value must come back unchanged in the reply to this frame.
  first["params"]["callback"] = 7;
  // The three frames: the first runs read_mail under d-1, the second repeats d-1 with a text id,
  // and the third dispatches search_mails, which the dispatcher below denies.
  script(json{{"tool/session", {first, tool_frame("text-id", "d-1"), tool_frame(6, "d-2", "search_mails")}}}, kTextOk);
  int runs = 0;
  corehost::DomainDispatcher dispatcher = [&](const std::string& tool, const json& args) {
    ++runs;
    // Denied is answered as "denied" and booked Rejected, as facts[1] shows.
    if (tool == "search_mails") return ToolOutcome{ToolOutcome::Kind::Denied, nullptr, ""};
    return ToolOutcome{ToolOutcome::Kind::Succeeded, json{{"got", args}}, ""};
  };
  auto reply = run_tool_session(call(), {}, "go", kToolSessionBudget, dispatcher);
  ASSERT_TRUE(reply) << reply.error().message;
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][0], (json{{"id", 5}, {"result", {{"outcome", "succeeded"}, {"result", {{"got", {{"messageId", "m-1"}}}}}, {"callback", 7}}}}));
  EXPECT_EQ(r[0][1], (json{{"id", 0}, {"result", {{"outcome", "pending_unknown"}, {"request_ref", "d-1"}}}}))
      << "a repeated dispatch id is not run again; a text id is answered as 0";
  EXPECT_EQ(r[0][2], (json{{"id", 6}, {"result", {{"outcome", "denied"}}}}));
  // Two runs, not three, because the repeated d-1 never reaches the dispatcher.
  EXPECT_EQ(runs, 2);
  auto facts = rig.facts(execution->scope());
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(facts[0].state, FactState::Succeeded);
  EXPECT_EQ(facts[0].kind, "tool");
  EXPECT_EQ(facts[0].session_id, "s-1");
  // The request hash is the SHA-256 hex of the compact arguments JSON, here {"messageId":"m-1"}.
  EXPECT_EQ(facts[0].request_hash, corehost::sha256_hex(R"({"messageId":"m-1"})"));
  EXPECT_EQ(facts[1].state, FactState::Rejected);
}

TEST_F(CallbackTest, NullDispatcherFailsTheTool) {
  // `run_text_completion` takes no dispatcher, so a tool callback during it is answered "failed"
  // and booked Failed.
  script(json{{"text/complete", {tool_frame(1, "d-9")}}}, kTextOk);
  ASSERT_TRUE(run_text_completion(call(), "i", "d", kCompletionBudget));
  EXPECT_EQ(replies()[0][0]["result"], (json{{"outcome", "failed"}, {"reason", "no domain dispatcher for this call"}}));
  EXPECT_EQ(rig.facts(execution->scope())[0].state, FactState::Failed);
}

TEST_F(CallbackTest, CallbacksThatDoNotBelongAreUnconfirmedAndBookNothing) {
  struct Case {
    const char* name;
    json frame;
    json request_ref;
  };
  // Each case differs from a valid frame in one field; every one must be answered pending_unknown
  // with its own reference, and none may book a fact.
  std::vector<Case> cases;
  {
    json f = tool_frame(1, "d-1");
    // An epoch one above the execution's means the callback does not belong to this call.
    f["params"]["scope"]["epoch"] = f["params"]["scope"]["epoch"].get<std::uint64_t>() + 1;
    cases.push_back({"tool scope of another epoch", f, "d-1"});
  }
  {
    json f = tool_frame(1, "d-2");
    f["params"].erase("session_id");
    cases.push_back({"tool without session id", f, "d-2"});
  }
  {
    json f = transport_frame(1, "k-1");
    // Origins are compared as exact text, so a trailing slash alone is a mismatch.
    f["params"]["tag"]["origin"] = "https://api.example.test/";
    cases.push_back({"origin with trailing slash", f, "k-1"});
  }
  {
    json f = transport_frame(1, "k-2");
    f["params"]["tag"]["authorization"] = "managed";
    cases.push_back({"other authorization", f, "k-2"});
  }
  {
    json f = transport_frame(1, "k-3");
    f["params"]["tag"].erase("principal");
    cases.push_back({"tag without principal", f, "k-3"});
  }
  {
    json f = transport_frame(1, "k-4");
    // Header values must be strings; the number 3 makes the whole frame unconfirmed.
    f["params"]["wire"]["headers"]["X-Count"] = 3;
    cases.push_back({"header value not a text", f, "k-4"});
  }
  json frames = json::array();
  for (const auto& c : cases) frames.push_back(c.frame);
  // An unknown method has no reference of its own, so the reply uses "unexpected-callback" and
  // still echoes its callback value.
  frames.push_back(json{{"id", 9}, {"method", "product/other"}, {"params", {{"callback", "cb"}}}});
  script(json{{"text/complete", frames}}, kTextOk);
  ASSERT_TRUE(run_text_completion(call(), "i", "d", kCompletionBudget));
  auto r = replies()[0];
  ASSERT_EQ(r.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(r[i]["result"], (json{{"outcome", "pending_unknown"}, {"request_ref", cases[i].request_ref}})) << cases[i].name;
  EXPECT_EQ(r.back(), (json{{"id", 9}, {"result", {{"outcome", "pending_unknown"}, {"request_ref", "unexpected-callback"}, {"callback", "cb"}}}}));
  EXPECT_TRUE(rig.facts(execution->scope()).empty());
}

TEST_F(CallbackTest, CallbackDuringInitializeIsUnconfirmed) {
  // A callback arriving during initialize comes before any call state exists, so it is answered
  // unconfirmed and nothing is booked.
  script(json{{"initialize", {transport_frame(3, "k-init")}}}, kTextOk);
  ASSERT_TRUE(run_text_completion(call(), "i", "d", kCompletionBudget));
  EXPECT_EQ(replies()[0][0], (json{{"id", 3}, {"result", {{"outcome", "pending_unknown"}, {"request_ref", "k-init"}}}}));
  EXPECT_TRUE(rig.facts(execution->scope()).empty());
}

// The core's audit booked on the facts, and the core's errors as user errors.
TEST_F(CallbackTest, AuditBookingAndCoreErrors) {
  auto tool_then = [&](json result_or_error) {
    // Scripts one tool callback for d-1 and then the given core answer for tool/session.
    json answers = json{{"tool/session", result_or_error}};
    script(json{{"tool/session", {tool_frame(1, "d-1")}}}, answers);
  };
  // Denied books "rejected", which the audit may still move (a succeeded fact keeps its state).
  corehost::DomainDispatcher ok = [](const std::string&, const json&) {
    return ToolOutcome{ToolOutcome::Kind::Denied, nullptr, ""};
  };
  struct Case {
    const char* name;
    json answer;
    std::optional<AiError> error;
    FactState state;
  };
  // A cancelled audit entry moves Rejected to PendingUnknown. Unknown references and kind
  // mismatches fail with AI_FACTS and leave the fact as it was. An error whose data says
  // pending_unknown maps to the managed-pending error, with its audit moving the fact to Failed. A
  // plain core error becomes AI_LLM with its reason and "(rejected)".
  const std::vector<Case> cases = {
      {"cancelled entry", json{{"result", {{"text", 5}, {"audit", {{{"reference", "d-1"}, {"kind", "tool"}, {"state", "cancelled"}}}}}}},
       std::nullopt, FactState::PendingUnknown},
      {"unknown reference", json{{"result", {{"audit", {{{"reference", "nope"}, {"kind", "tool"}, {"state", "succeeded"}}}}}}},
       AiError{"AI_FACTS", "Missing durable dispatch reference"}, FactState::Rejected},
      {"kind mismatch", json{{"result", {{"audit", {{{"reference", "d-1"}, {"kind", "model"}, {"state", "completed"}}}}}}},
       AiError{"AI_FACTS", "Audit kind mismatch"}, FactState::Rejected},
      {"entry without reference", json{{"result", {{"audit", {{{"kind", "tool"}}}}}}},
       AiError{"INTERNAL", "missing core audit reference"}, FactState::Rejected},
      {"pending without reference",
       json{{"error", {{"code", -32602}, {"message", "invalid params"},
                       {"data", {{"reason", "x"}, {"state", "pending_unknown"},
                                 {"audit", {{{"reference", "d-1"}, {"kind", "tool"}, {"state", "failed"}}}}}}}}},
       AiError{"VYR_MANAGED_PENDING", "请求未确认；请查询本地回执和服务端状态，勿重复提交（unknown）"}, FactState::Failed},
      {"plain core error", json{{"error", {{"code", -32602}, {"message", "m"}, {"data", {{"reason", "model refused"}}}}}},
       AiError{"AI_LLM", "model refused (rejected)"}, FactState::Rejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh execution per case, so each case counts only its own facts.
    execution = rig.execution("operation:audit-" + std::string(c.name));
    tool_then(c.answer);
    auto out = run_tool_session(call(), {}, "go", kToolSessionBudget, ok);
    if (c.error) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), *c.error);
    } else {
      ASSERT_TRUE(out) << out.error().message;
      // The cancelled case answers with the number 5 as text, and the host reads it as an empty
      // string.
      EXPECT_EQ(out->text, "") << "a text that is not a string reads as empty";
    }
    auto facts = rig.facts(execution->scope());
    ASSERT_EQ(facts.size(), 1u);
    EXPECT_EQ(facts[0].state, c.state);
  }
}

TEST_F(CallbackTest, MalformedSessionOpenResult) {
  // A session/open result holding only a "session" field is not accepted, so the call fails before
  // any method runs.
  script(json::object(), json{{"session/open", {{"result", {{"session", "s-1"}}}}}});
  EXPECT_EQ(run_text_completion(call(), "i", "d", kCompletionBudget).error(),
            (AiError{"AI_LLM", "malformed session/open result (rejected)"}));
}

TEST_F(CallbackTest, CoreThatDiesMidCall) {
  // The core exits after the tool callback has been answered, so the host's read finds the pipe
  // closed.
  script(json{{"text/complete", {tool_frame(1, "d-1")}}}, json{{"text/complete", {{"exit", true}}}});
  EXPECT_EQ(run_text_completion(call(), "i", "d", kCompletionBudget).error(),
            (AiError{"AI_LLM", "read: core closed (rejected)"}));
  EXPECT_EQ(rig.facts(execution->scope()).size(), 1u) << "the tool run before the end stays booked";
  // The same with the execution cancelled meanwhile: the revocation is what the user sees.
  execution = rig.execution("operation:second");
  script(json{{"tool/session", {tool_frame(1, "d-1")}}}, json{{"tool/session", {{"exit", true}}}});
  corehost::DomainDispatcher cancel_inside = [&](const std::string&, const json&) {
    // Cancelling inside the dispatch means that, when the core then dies, the call reports
    // revocation instead of the read failure.
    execution->cancel();
    return ToolOutcome{ToolOutcome::Kind::Succeeded, 1, ""};
  };
  EXPECT_EQ(run_tool_session(call(), {}, "go", kToolSessionBudget, cancel_inside).error(),
            (AiError{"AI_CANCELLED", "Execution revoked; recorded effects remain queryable"}));
}

}  // namespace
}  // namespace vyr::ai
