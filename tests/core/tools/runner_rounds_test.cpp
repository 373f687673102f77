// Provider and tool rounds with an in-process transport and dispatch: outcome mapping, limits.
#include <gtest/gtest.h>

#include <deque>

#include "core/packs/packs.hpp"
#include "core/packs/token_estimator.hpp"
#include "core/tools/call_runner.hpp"
#include "core/tools/tool_schema.hpp"

using namespace vyr::core;

namespace {

// Fake transport that answers each send with the next scripted outcome and records every request
// it was given; each test scripts exactly as many outcomes as it expects sends, since every send
// pops one from the front.
class ScriptTransport final : public ManagedTransport {
 public:
  std::deque<TransportOutcome> script;
  // Requests in send order, so tests can compare attempt numbers, idempotency keys and bodies
  // across retries.
  std::vector<TransportRequest> seen;
  // Raises the call's cancel flag while the given attempt (1-based) is on the wire.
  std::shared_ptr<std::atomic<bool>> cancel_during;
  // Compared with the request's attempt number, which starts at 1, so the default of 0 never
  // raises the flag.
  std::uint32_t cancel_on_attempt = 0;
  // The flag is raised before the outcome is returned, so the runner sees the cancellation only
  // after an answer has arrived; this is how the tests reach the "after every answer" check.
  TransportOutcome send(const TransportRequest& r, const std::atomic<bool>&) override {
    seen.push_back(r);
    if (cancel_during && r.attempt == cancel_on_attempt) cancel_during->store(true);
    auto o = script.front();
    script.pop_front();
    return o;
  }
};

// Counts dispatches and always succeeds with {"ok":true}; the count lets tests prove that a
// refused tool call never reached dispatch.
class OkDispatch final : public DomainToolDispatch {
 public:
  int calls = 0;
  DomainToolOutcome dispatch(const ToolDispatchRequest&, const std::atomic<bool>&) override {
    ++calls;
    return tool_outcome::Succeeded{Value{{"ok", true}}};
  }
};

// Wraps a completed JSON wire response with the given HTTP status; the default body "{}" has no
// choices at all.
TransportOutcome status(std::uint16_t s, std::string body = "{}") {
  return transport_outcome::Completed{WireResponse{s, ResponseMode::Json, std::move(body)}};
}
// Builds a chat completion with one message and finish_reason "stop"; `t` is spliced into the JSON
// unescaped, so callers pass plain text. The completion token count is what the output budget is
// checked against: 2049 fails and 2048 passes.
TransportOutcome text(const std::string& t, int completion_tokens = 1) {
  return status(200, R"({"choices":[{"message":{"content":")" + t + R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":)" +
                         std::to_string(completion_tokens) + R"(,"total_tokens":2}})");
}
// One call to list_folders with empty arguments under the given id, and finish_reason
// "tool_calls"; the body carries no usage block.
TransportOutcome call_tool(const std::string& id) {
  return status(200, R"({"choices":[{"message":{"tool_calls":[{"id":")" + id +
                         R"(","function":{"name":"list_folders","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})");
}

// A fresh session, fake transport, dispatch and audit log; table tests build one per case so audit
// entries and counters never carry over.
struct Fixture {
  std::shared_ptr<ProductSession> s = std::make_shared<ProductSession>();
  std::shared_ptr<ScriptTransport> transport = std::make_shared<ScriptTransport>();
  std::shared_ptr<OkDispatch> dispatch = std::make_shared<OkDispatch>();
  std::shared_ptr<AuditLog> audit = std::make_shared<AuditLog>();
  ProductCallRunner runner;

  // Registers a single tool, list_folders, whose compiled schema accepts only an empty object. The
  // layer pack and the compiled schema are dereferenced unchecked, so both must succeed for any
  // test to start. The cancel flag starts false.
  Fixture() {
    auto pack = select_product_layers(true);
    s->session_id = "vyr-test";
    s->layers = *pack;
    s->profile = pack->profile;
    ProductToolDeclaration tool{"list_folders", "List mailbox folders.",
                                Value::parse(R"({"additionalProperties":false,"properties":{},"type":"object"})")};
    s->tools = {tool};
    s->tool_schemas["list_folders"] = *compile_tool_schema(tool);
    s->wire.model = "m";
    s->transport = transport;
    s->tool_dispatch = dispatch;
    s->estimator = std::make_shared<HeuristicTokenEstimator>();
    s->cancel_flag = std::make_shared<std::atomic<bool>>(false);
  }
  // Each call gets the same budget and prompt "hi"; the shared audit log collects every round's
  // entries.
  CallInput input() { return CallInput{std::nullopt, Budget{32000, 4096, 2048, 8000}, audit, "hi", "task"}; }
  // Flattens the audit log to "kind:state" strings in the order they were recorded.
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& e : audit->snapshot()) out.push_back(e.kind + ":" + e.state);
    return out;
  }
};

}  // namespace

// Each case pairs a scripted reply sequence and a refresh limit with the expected error text and
// audit trail. For example, two 401s with a limit of 1: the first 401 uses the one refresh, the
// second exceeds it, and both attempts are audited as rejected. With a limit of 0, a single 401
// already fails. Replies with no confirmed outcome (5xx, 408, an empty choices list, a bridge
// failure) are audited as pending_unknown. A disconnect is audited as rejected but still reported
// as unconfirmed.
TEST(ProviderRound, OutcomeMapping) {
  struct Case {
    std::vector<TransportOutcome> script;
    std::uint32_t refreshes;
    std::string error;
    std::vector<std::string> audit;
  } cases[] = {
      {{status(401), status(401)}, 1, "auth refresh limit reached", {"model:rejected", "model:rejected"}},
      {{status(401)}, 0, "auth refresh limit reached", {"model:rejected"}},
      {{status(429)}, 1, "managed transport rejected: RateLimited { retry_safe: false }", {"model:rejected"}},
      {{transport_outcome::Rejected{{TransportError::Kind::RateLimited, true}}}, 1,
       "managed transport rejected: RateLimited { retry_safe: true }", {"model:rejected"}},
      {{transport_outcome::Rejected{{TransportError::Kind::Disconnected, false}}}, 1, "managed completion unconfirmed",
       {"model:rejected"}},
      {{status(302)}, 1, "managed transport rejected: OriginViolation", {"model:rejected"}},
      {{status(402)}, 1, "managed transport rejected: InsufficientBalance", {"model:rejected"}},
      {{status(403)}, 1, "managed transport rejected: Forbidden", {"model:rejected"}},
      {{status(400)}, 1, "managed transport rejected: InvalidRequest", {"model:rejected"}},
      {{status(404)}, 1, "managed transport rejected: InvalidRequest", {"model:rejected"}},
      {{status(101)}, 1, "managed transport rejected: InvalidRequest", {"model:rejected"}},
      {{status(600)}, 1, "managed transport rejected: InvalidRequest", {"model:rejected"}},
      {{status(500)}, 1, "managed completion unconfirmed", {"model:pending_unknown"}},
      {{status(599)}, 1, "managed completion unconfirmed", {"model:pending_unknown"}},
      {{transport_outcome::Rejected{{TransportError::Kind::Forbidden, false}}}, 1,
       "managed transport rejected: Forbidden", {"model:rejected"}},
      {{transport_outcome::Rejected{{TransportError::Kind::AuthExpired, false}},
        transport_outcome::Rejected{{TransportError::Kind::AuthExpired, false}}},
       1, "auth refresh limit reached", {"model:rejected", "model:rejected"}},
      {{status(408)}, 1, "managed completion unconfirmed", {"model:pending_unknown"}},
      {{status(200, "{\"choices\":[]}")}, 1, "managed completion unconfirmed", {"model:pending_unknown"}},
      {{transport_outcome::BridgeFailed{}}, 1, "managed completion unconfirmed", {"model:pending_unknown"}},
      {{text("x", 2049)}, 1, "product generation exceeded output budget", {"model:completed"}},
  };
  for (auto& c : cases) {
    Fixture f;
    f.s->limits.max_auth_refreshes = c.refreshes;
    f.transport->script.assign(c.script.begin(), c.script.end());
    auto r = f.runner.execute_product_call(f.s, f.input(), CallMode::Text);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(f.states(), c.audit) << c.error;
  }
  // The success side of the output budget: exactly 2048 completion tokens is accepted.
  Fixture ok;
  ok.transport->script = {text("fine", 2048)};
  auto r = ok.runner.execute_product_call(ok.s, ok.input(), CallMode::Text);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "fine");
}

// With a limit of 2, both the 401 and the AuthExpired rejection count as refreshes, and the third
// attempt succeeds. All three attempts must carry the same key and body.
TEST(ProviderRound, AuthRefreshResendsTheSameRequestUnderTheSameReference) {
  Fixture f;
  f.s->limits.max_auth_refreshes = 2;
  f.transport->script = {status(401), transport_outcome::Rejected{{TransportError::Kind::AuthExpired, false}}, text("late")};
  auto r = f.runner.execute_product_call(f.s, f.input(), CallMode::Text);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->text, "late");
  ASSERT_EQ(f.transport->seen.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(f.transport->seen[i].attempt, i + 1);
    EXPECT_EQ(f.transport->seen[i].idempotency_key, f.transport->seen[0].idempotency_key);
    EXPECT_EQ(f.transport->seen[i].body, f.transport->seen[0].body);
  }
  EXPECT_EQ(f.s->request_count(), 1u);  // one round, however many attempts
  EXPECT_EQ(f.states(), (std::vector<std::string>{"model:rejected", "model:rejected", "model:completed"}));
}

TEST(ProviderRound, CancellationIsCheckedBeforeSendingAndAfterEveryAnswer) {
  // Cancelled before the round: nothing is sent and nothing is audited.
  Fixture before;
  // Set before the call, so the runner must refuse before building or auditing anything.
  before.s->cancel_flag->store(true);
  auto b = before.runner.execute_product_call(before.s, before.input(), CallMode::Text);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "product call cancelled");
  EXPECT_TRUE(before.transport->seen.empty());
  EXPECT_TRUE(before.audit->snapshot().empty());

  // Cancelled while an answer is on the wire: a good answer is dropped, and so is an auth refresh.
  struct Case {
    std::vector<TransportOutcome> script;
    std::uint32_t cancel_on;
    std::size_t sends;
    std::vector<std::string> audit;
  } cases[] = {
      {{text("too late")}, 1, 1, {"model:completed"}},
      {{status(401), text("too late")}, 1, 1, {"model:rejected"}},
      {{status(401), text("too late")}, 2, 2, {"model:rejected", "model:completed"}},
      {{status(503)}, 1, 1, {"model:pending_unknown"}},
  };
  // A refresh limit of 3 keeps the refresh limit from ending any case first. When cancellation
  // lands on attempt 1's 401, the refresh is dropped after one send. When it lands on attempt 2,
  // the good answer is still audited as completed but its result is discarded.
  for (auto& c : cases) {
    Fixture f;
    f.s->limits.max_auth_refreshes = 3;
    f.transport->script.assign(c.script.begin(), c.script.end());
    f.transport->cancel_during = f.s->cancel_flag;
    f.transport->cancel_on_attempt = c.cancel_on;
    auto r = f.runner.execute_product_call(f.s, f.input(), CallMode::Text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "product call cancelled");
    EXPECT_EQ(f.transport->seen.size(), c.sends);
    EXPECT_EQ(f.states(), c.audit);
  }
}

// A PendingUnknown outcome carries the host's reference, which must become the error's
// request_ref. A model name that is only whitespace fails before any send or audit, and leaves the
// request count at 0.
TEST(ProviderRound, HostPendingReferenceWinsAndBlankModelStopsEarly) {
  Fixture f;
  f.transport->script = {transport_outcome::PendingUnknown{"host-ref"}};
  auto r = f.runner.execute_product_call(f.s, f.input(), CallMode::Text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().request_ref, "host-ref");
  Fixture blank;
  blank.s->wire.model = " \t";
  auto b = blank.runner.execute_product_call(blank.s, blank.input(), CallMode::Text);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "invalid provider response");
  EXPECT_TRUE(blank.audit->snapshot().empty());
  EXPECT_EQ(blank.s->request_count(), 0u);
}

// With max_tool_rounds 1, the first round still dispatches "a" before the limit ends the session.
// A repeated id is refused before its dispatch, so calls stays at 1.
TEST(ToolRound, RoundLimitAndRepeatedIds) {
  Fixture limit;
  limit.s->limits.max_tool_rounds = 1;
  limit.transport->script = {call_tool("a")};
  auto r = limit.runner.execute_tool_session(limit.s, limit.input());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "tool session round limit reached");
  EXPECT_EQ(limit.dispatch->calls, 1);

  // An id repeated in a later round of the same call is refused before its dispatch.
  Fixture repeat;
  repeat.transport->script = {call_tool("a"), call_tool("a")};
  auto rr = repeat.runner.execute_tool_session(repeat.s, repeat.input());
  ASSERT_FALSE(rr);
  EXPECT_EQ(rr.error().text(), "domain tool is ungranted or arguments violate schema");
  EXPECT_EQ(repeat.dispatch->calls, 1);

  // A tool round followed by a text round gives 2 rounds, each with its own idempotency key.
  Fixture two;
  two.transport->script = {call_tool("a"), text("done")};
  auto ok = two.runner.execute_tool_session(two.s, two.input());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->tool_rounds, 2u);
  EXPECT_EQ(two.states(), (std::vector<std::string>{"model:completed", "tool:succeeded", "model:completed"}));
  ASSERT_EQ(two.transport->seen.size(), 2u);
  EXPECT_NE(two.transport->seen[0].idempotency_key, two.transport->seen[1].idempotency_key);
  EXPECT_EQ(two.transport->seen[0].operation, "tool_session");

  // Outside a tool session a tool call ends the call after its round completed.
  Fixture text_call;
  text_call.transport->script = {call_tool("a")};
  auto t = text_call.runner.execute_product_call(text_call.s, text_call.input(), CallMode::Text);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "domain tool is ungranted or arguments violate schema");
  EXPECT_EQ(text_call.states(), (std::vector<std::string>{"model:completed"}));
  // In text mode the request body carries no "tools" member, yet a returned tool call still fails
  // after that round was audited as completed.
  EXPECT_TRUE(text_call.transport->seen[0].body.find("tools") == text_call.transport->seen[0].body.end());
}
