/*
 * Drives ProductContract::dispatch against a fresh ProductContext to pin its request contract.
 * Initialize must come first and exactly once, with a binding that matches the pack digest; any
 * other order, or a bad binding, closes the context. Session methods check their params before
 * they open, cancel or close a session. The CoreContract fixture numbers requests from 1, turns
 * test Json into the core Value type by re-reading its dump, and pulls the refusal reason out of
 * the error data. Tests rebuild ctx whenever a case needs a context that is not already Closed or
 * ShutDown.
 */
#include <gtest/gtest.h>

#include "core/app_server/product_contract.hpp"
#include "core/app_server/server.hpp"
#include "tests/support/core_host/host_simulator.hpp"

namespace vyr::core {
namespace {

using vyr::testing::Json;

class CoreContract : public ::testing::Test {
 protected:
  // Each test gets its own context. Tests swap in a new build when an earlier case left this one
  // Closed or ShutDown, because those states refuse every later call, as the BindingRefusals loop
  // shows.
  std::shared_ptr<ProductContext> ctx = *build_product_context();
  // Increments on every call, so each dispatch within a test carries a distinct numeric request
  // id.
  std::int64_t next = 1;

  // Null params leave Request::params as nullopt, which is how the tests send a request with no
  // params at all; any other Json is serialized and re-read into the core's Value type.
  DispatchOutcome call(const std::string& method, const Json& params, std::optional<std::string> trace = std::nullopt) {
    Request r{RequestId{next++}, method, std::nullopt, std::move(trace)};
    if (!params.is_null()) r.params = json::read_document(params.dump())->value;
    return ProductContract::dispatch(*ctx, std::move(r));
  }
  // Every refusal the tests expect is a -32602 "invalid params" error whose data object carries a
  // "reason" string. A success maps to "<ok>" so that a failed assertion prints something
  // readable.
  static std::string reason(const DispatchOutcome& o) {
    if (!o.response.error) return "<ok>";
    EXPECT_EQ(o.response.error->code, -32602);
    EXPECT_EQ(o.response.error->message, "invalid params");
    return o.response.error->data->at("reason").get<std::string>();
  }
  // Builds the pinned binding from the context's own pack digest, which is the binding initialize
  // accepts.
  DispatchOutcome initialize() {
    return call("initialize", Json{{"product_core", vyr::testing::pinned_binding(ctx->pack.content_sha256)}});
  }
  ContextState state() { return ctx->state.state; }
};

TEST_F(CoreContract, InitializeEchoesTheBinding) {
  auto o = initialize();
  ASSERT_TRUE(o.response.result) << reason(o);
  EXPECT_FALSE(o.stop);
  EXPECT_EQ(state(), ContextState::Initialized);
  const auto& r = *o.response.result;
  EXPECT_EQ(r.at("execution_available"), true);
  EXPECT_EQ(r.at("protocol_version"), "v1");
  EXPECT_EQ(json::write_compact(r.at("methods")),
            R"(["initialize","shutdown","session/open","session/close","session/cancel","text/complete","structured/complete","tool/session"])");
  // The echoed product_core must equal the binding that was sent; it is compared as parsed Json
  // values, not as text.
  Json sent = vyr::testing::pinned_binding(ctx->pack.content_sha256);
  EXPECT_EQ(Json::parse(json::write_compact(r.at("product_core"))), sent);
  // No trace was supplied, so the response carries a generated one with the vyr- prefix.
  EXPECT_TRUE(o.response.trace->starts_with("vyr-"));
}

TEST_F(CoreContract, BindingRefusals) {
  std::string good = ctx->pack.content_sha256;
  std::string one_digit = good;
  // Changes only the last character of the digest ('0' becomes '1', any other character becomes
  // '0'), so the digest differs from the good one in exactly one place.
  one_digit.back() = one_digit.back() == '0' ? '1' : '0';
  // Each entry is wrong in one way: null, an array, an empty object, a wrong digest, an extra
  // top-level key, a changed pack version or a changed profile.
  Json bindings[] = {
      nullptr,
      Json::array(),
      Json::object(),
      Json{{"product_core", vyr::testing::pinned_binding(one_digit)}},
      Json{{"product_core", vyr::testing::pinned_binding(good)}, {"extra", 1}},
      [&] {
        Json b = vyr::testing::pinned_binding(good);
        b["pack"]["version"] = 7;
        return Json{{"product_core", b}};
      }(),
      [&] {
        Json b = vyr::testing::pinned_binding(good);
        b["profile"] = "todo";
        return Json{{"product_core", b}};
      }(),
  };
  for (const auto& b : bindings) {
    // A rejected initialize closes the context, so each case starts from a new one.
    ctx = *build_product_context();
    auto o = call("initialize", b);
    EXPECT_EQ(reason(o), "product core binding rejected") << b.dump();
    EXPECT_TRUE(o.stop);
    EXPECT_EQ(state(), ContextState::Closed);
    // Once the context is Closed, even shutdown is refused, with a fixed reason.
    EXPECT_EQ(reason(call("shutdown", nullptr)), "product context closed");
  }
}

TEST_F(CoreContract, StateMachine) {
  // Anything but initialize first closes the context.
  auto first = call("session/open", Json::object());
  EXPECT_EQ(reason(first), "product initialization required exactly once");
  EXPECT_TRUE(first.stop);
  EXPECT_EQ(state(), ContextState::Closed);

  ctx = *build_product_context();
  // Shutdown is accepted before initialize: it answers {"ok":true}, sets stop and leaves the
  // context ShutDown, after which initialize is refused.
  auto bye = call("shutdown", nullptr);
  EXPECT_TRUE(bye.stop);
  EXPECT_EQ(json::write_compact(*bye.response.result), R"({"ok":true})");
  EXPECT_EQ(state(), ContextState::ShutDown);
  EXPECT_EQ(reason(call("initialize", nullptr)), "product context closed");

  ctx = *build_product_context();
  // From here on the context is Initialized, and the refusals below must keep it so without
  // setting stop.
  initialize();
  // Method names are matched case-sensitively. "Session/Open" and an unknown name get the same
  // generic refusal, while text/complete and embedding/generate each have their own reason.
  struct Case {
    const char* method;
    const char* reason;
  } refusals[] = {
      {"embedding/generate", "embedding contract unsupported in this build; dependent surfaces stay closed"},
      {"text/complete", "product contract requires the async executor"},
      {"Session/Open", "product execution is not enabled in this build"},
      {"nope", "product execution is not enabled in this build"},
  };
  for (const auto& c : refusals) {
    auto o = call(c.method, Json::object());
    EXPECT_EQ(reason(o), c.reason);
    EXPECT_FALSE(o.stop);
    EXPECT_EQ(state(), ContextState::Initialized);
  }
  // A second initialize stops and closes the context even though the first one succeeded.
  auto twice = initialize();
  EXPECT_EQ(reason(twice), "product initialization required exactly once");
  EXPECT_TRUE(twice.stop);
  EXPECT_EQ(state(), ContextState::Closed);
  // Finishing a context that was closed this way reports the binding as rejected.
  auto finished = finish_product_context(*ctx);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message, "product core binding rejected");
}

TEST_F(CoreContract, Traces) {
  // A supplied trace is echoed exactly as given, surrounding spaces included.
  EXPECT_EQ(*call("shutdown", nullptr, " t1 ").response.trace, " t1 ");
  ctx = *build_product_context();
  // A trace made only of spaces counts as absent and is replaced by a generated one.
  EXPECT_TRUE(call("shutdown", nullptr, "   ").response.trace->starts_with("vyr-"));
}

TEST_F(CoreContract, SessionMethods) {
  initialize();
  Json scope = vyr::testing::scope_json(5);
  EXPECT_EQ(reason(call("session/open", nullptr)), "session/open params are required");
  // A scope alone does not satisfy session/open; its other required fields must be present too.
  EXPECT_EQ(reason(call("session/open", Json{{"scope", scope}})), "malformed session/open params");
  for (const char* origin : {"ftp://a.test", "HTTPS://a.test", "a.test"}) {
    EXPECT_EQ(reason(call("session/open", vyr::testing::session_open_params(scope, Json::array(), nullptr, origin))),
              "session origin must be an http(s) URL");
  }
  // An origin with a path is refused, with the reason that the target resource lies outside the
  // session scope.
  EXPECT_EQ(reason(call("session/open", vyr::testing::session_open_params(scope, Json::array(), nullptr, "https://a.test/v1"))),
            "target resource outside session scope");

  // Requested limits above the caps are clamped, not refused: 40 tool rounds becomes 16, 9 auth
  // refreshes becomes 3, and 900000 ms becomes 600000 ms.
  auto opened = call("session/open", vyr::testing::session_open_params(
                                         scope, Json::array(), Json{{"max_tool_rounds", 40}, {"max_auth_refreshes", 9}, {"host_timeout_ms", 900000}}));
  ASSERT_TRUE(opened.response.result) << reason(opened);
  const auto& r = *opened.response.result;
  EXPECT_EQ(json::write_compact(r.at("surface")), R"({"embedding":false,"structured_json":true,"text":true,"tool_session":true})");
  EXPECT_EQ(r.at("epoch"), 5);
  std::string id = r.at("session_id").get<std::string>();
  // The lookup succeeds only with the same scope the session was opened under, epoch included.
  auto session = ctx->sessions->find(id, ProductScope{"mail", "test", "user-1", "acct-1", 5});
  ASSERT_TRUE(session);
  EXPECT_EQ(session->limits.max_tool_rounds, 16u);
  EXPECT_EQ(session->limits.max_auth_refreshes, 3u);
  EXPECT_EQ(session->limits.host_timeout_ms, 600000u);

  // An open that carries an older epoch (4, after 5) is refused as stale.
  EXPECT_EQ(reason(call("session/open", vyr::testing::session_open_params(vyr::testing::scope_json(4)))),
            "stale scope epoch; late result dropped");

  EXPECT_EQ(reason(call("session/close", nullptr)), "session reference params are required");
  // session/close needs both session_id and scope; either one alone is malformed.
  EXPECT_EQ(reason(call("session/close", Json{{"session_id", id}})), "malformed session reference params");
  // A blank id is rejected with its own reason; the shape check passes first because both keys are
  // present.
  EXPECT_EQ(reason(call("session/close", Json{{"session_id", " "}, {"scope", scope}})), "session id must not be empty");
  // A matching id under a different epoch does not find the session.
  EXPECT_EQ(reason(call("session/close", Json{{"session_id", id}, {"scope", vyr::testing::scope_json(6)}})),
            "unknown or closed product session");
  // Cancel marks the session cancelled and answers with both flags; after that the session can no
  // longer be closed.
  auto cancel = call("session/cancel", Json{{"session_id", id}, {"scope", scope}});
  EXPECT_EQ(json::write_compact(*cancel.response.result), R"({"cancelled":true,"ok":true})");
  EXPECT_TRUE(session->cancelled());
  EXPECT_EQ(reason(call("session/close", Json{{"session_id", id}, {"scope", scope}})), "unknown or closed product session");
  // None of these session refusals changes the context state.
  EXPECT_EQ(state(), ContextState::Initialized);
}

}  // namespace
}  // namespace vyr::core
