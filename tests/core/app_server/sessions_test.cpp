/*
 * Tests how product sessions are opened and registered: scope and tool checks at build time, epoch
 * rules in the session registry, limit resolution, id generation and scope keys. The fixture
 * builds one ProductContext per test. Every session in a test is built through
 * open_product_session with handles from that context, so all of them share one registry and one
 * issued-request store. Building a session and registering it with ctx->sessions->open are
 * separate steps, and only registration judges whether an epoch is stale. Tests start from valid
 * baseline parameters, change one field, then check the error text or kind.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/app_server/product_context.hpp"

namespace vyr::core {
namespace {

// The read_document result is dereferenced without a check, so every text passed here must be
// valid JSON.
Value parse(const std::string& text) { return json::read_document(text)->value; }

// Only the epoch and environment vary here, so two calls with the same arguments describe the same
// scope.
ProductScope scope(std::uint64_t epoch, std::string environment = "e") {
  return ProductScope{"mail", std::move(environment), "p", "r", epoch};
}

// These are the accepted baseline parameters; each rejection case below changes exactly one field
// of them.
SessionOpenParams params(const ProductScope& s) {
  SessionOpenParams p;
  p.scope = s;
  p.origin = "https://api.example.test";
  p.provider = WireConfig{WireProtocol::OpenAiChat, "model", ResponseMode::Json};
  p.authorization = AuthorizationKind::Byok;
  return p;
}

class CoreSessions : public ::testing::Test {
 protected:
  // The fixture object is new for each test, so the registry starts empty and the size counts
  // below start from zero.
  std::shared_ptr<ProductContext> ctx = *build_product_context();

  SessionHandles handles() {
    // Each call makes a new cancellation flag that starts false, so sessions built here never
    // share one flag.
    return SessionHandles{ctx->transport_host, ctx->tool_host, ctx->estimator, std::make_shared<std::atomic<bool>>(false)};
  }
  std::expected<std::shared_ptr<ProductSession>, ProductError> build(const SessionOpenParams& p,
                                                                     ResolvedLimits limits = {}) {
    // Every session uses the Mail profile; limits default to a value-initialised ResolvedLimits
    // unless a test passes its own.
    return open_product_session(p, handles(), limits, ProductProfile::Mail);
  }
  std::shared_ptr<ProductSession> opened(const ProductScope& s) {
    auto session = build(params(s));
    // EXPECT is used because gtest's ASSERT macros only work in functions returning void.
    EXPECT_TRUE(session);
    EXPECT_TRUE(ctx->sessions->open(*session));
    return *session;
  }
};

TEST_F(CoreSessions, OutsideScopeChecks) {
  auto p = params(scope(1));
  // The cases are a wrong product, a zero epoch, a blank principal, a byte-escaped resource, an
  // empty environment, an origin that spells out its port, and a whitespace-only model; all give
  // the same message.
  std::vector<SessionOpenParams> bad;
  // The comma operator pushes a copy of the baseline and then edits that copy in place.
  bad.push_back(p), bad.back().scope.product = "todo";
  bad.push_back(p), bad.back().scope.epoch = 0;
  bad.push_back(p), bad.back().scope.principal = " ";
  bad.push_back(p), bad.back().scope.resource = "\xE3\x80\x80";
  bad.push_back(p), bad.back().scope.environment = "";
  bad.push_back(p), bad.back().origin = "https://api.example.test:443";
  bad.push_back(p), bad.back().provider.model = "\t";
  for (const auto& b : bad) {
    auto s = build(b);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "target resource outside session scope");
  }
  // A zero host timeout is refused with the OutsideScope kind even though the scope itself is
  // valid.
  ResolvedLimits zero_timeout;
  zero_timeout.host_timeout_ms = 0;
  EXPECT_EQ(build(p, zero_timeout).error().kind, ProductError::Kind::OutsideScope);
  auto ok = build(p);
  ASSERT_TRUE(ok);
  // The exact size is pinned, so any edit to the built layer text breaks this check.
  EXPECT_EQ((*ok)->layers.text_l1.size(), 1123u);
}

TEST_F(CoreSessions, ToolDeclarations) {
  // The schema requires a string q, allows an integer n, and forbids any other member.
  auto schema = parse(R"({"type":"object","additionalProperties":false,"properties":{"q":{"type":"string"},"n":{"type":"integer"}},"required":["q"]})");
  auto p = params(scope(1));
  // Names differing only in case or trailing space are separate keys, so all three tools are kept.
  p.tools = {{"search", "d", schema}, {"Search", "d", schema}, {"search ", "d", schema}};
  auto s = build(p);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->tool_schemas.size(), 3u);
  const auto& v = *(*s)->tool_schemas.at("search");
  EXPECT_TRUE(v.is_valid(parse(R"({"q":"x","n":2})")));
  // The validator treats 2.0 as an integer but refuses 2.5.
  EXPECT_TRUE(v.is_valid(parse(R"({"q":"x","n":2.0})")));
  EXPECT_FALSE(v.is_valid(parse(R"({"q":"x","n":2.5})")));
  EXPECT_FALSE(v.is_valid(parse(R"({"n":2})")));
  EXPECT_FALSE(v.is_valid(parse(R"({"q":"x","z":1})")));
  EXPECT_FALSE(v.is_valid(parse(R"([])")));

  // The refused cases are a remote $ref, a non-string type, a $ref to another document, an invalid
  // regex pattern, and a schema that is not an object.
  const char* refused[] = {
      R"({"$ref":"https://example.test/schema.json"})",
      R"({"type":5})",
      R"({"type":"object","properties":{"q":{"$ref":"other.json#/q"}}})",
      R"({"type":"object","properties":{"q":{"type":"string","pattern":"(unclosed"}}})",
      R"("not a schema")",
  };
  for (const char* r : refused) {
    auto q = params(scope(1));
    q.tools = {{"t", "d", parse(r)}};
    auto built = build(q);
    ASSERT_FALSE(built) << r;
    EXPECT_EQ(built.error().text(), "domain tool is ungranted or arguments violate schema");
  }
  // Empty and whitespace-only tool names are refused.
  for (const char* name : {"", "  "}) {
    auto q = params(scope(1));
    q.tools = {{name, "d", schema}};
    EXPECT_FALSE(build(q));
  }
  // An exact duplicate name is refused with ToolRejected even when the descriptions differ.
  auto dup = params(scope(1));
  dup.tools = {{"a", "d", schema}, {"a", "d2", schema}};
  EXPECT_EQ(build(dup).error().kind, ProductError::Kind::ToolRejected);
}

TEST_F(CoreSessions, EpochsSupersedeAndStale) {
  auto five = opened(scope(5));
  auto five_b = opened(scope(5));  // same epoch: both stay
  EXPECT_FALSE(five->cancelled());
  EXPECT_EQ(ctx->sessions->size(), 2u);

  // Epoch 3 is below the registered 5 for the same scope, so building still succeeds but
  // registration refuses it.
  auto stale = build(params(scope(3)));
  ASSERT_TRUE(stale);
  EXPECT_EQ(ctx->sessions->open(*stale).error().text(), "stale scope epoch; late result dropped");

  auto other_env = opened(scope(1, "other"));  // separate epochs per scope
  EXPECT_FALSE(other_env->cancelled());

  // The issued entry names an epoch-5 session, so opening epoch 6 must cancel both epoch-5
  // sessions and drop that entry too.
  ctx->issued->insert(1000000001, parse(R"({"session_id":")" + five->session_id + R"(","epoch":5,"reference":"r"})"));
  auto six = opened(scope(6));
  EXPECT_TRUE(five->cancelled());
  EXPECT_TRUE(five_b->cancelled());
  EXPECT_FALSE(ctx->issued->contains(1000000001));
  // After being superseded, the old session can be neither found nor closed under its old scope.
  EXPECT_FALSE(ctx->sessions->find(five->session_id, scope(5)));
  EXPECT_FALSE(ctx->sessions->close(five->session_id, scope(5)));
  EXPECT_TRUE(ctx->sessions->find(six->session_id, scope(6)));

  // Stale stays stale after the newer session closes.
  EXPECT_TRUE(ctx->sessions->close(six->session_id, scope(6)));
  // The registry keeps the highest epoch it has seen after its sessions close, so epoch 5 is still
  // refused here.
  auto again = build(params(scope(5)));
  EXPECT_FALSE(ctx->sessions->open(*again));
}

// A close succeeds only with the exact id and the full scope including the epoch; a failed close
// leaves the session open.
TEST_F(CoreSessions, CloseNeedsTheExactScope) {
  auto s = opened(scope(4));
  EXPECT_FALSE(ctx->sessions->close(s->session_id, scope(5)));
  EXPECT_FALSE(ctx->sessions->close("vyr-unknown", scope(4)));
  EXPECT_TRUE(ctx->sessions->find(s->session_id, scope(4)));
  EXPECT_TRUE(ctx->sessions->close(s->session_id, scope(4)));
  EXPECT_TRUE(s->cancelled());
  EXPECT_FALSE(ctx->sessions->close(s->session_id, scope(4)));
}

// Given values are capped: 40 rounds become 16, 9 refreshes become 3, and 900000 ms becomes
// 600000. Unset values take the defaults 8, 1 and 300000.
TEST(CoreLimits, CapsAndDefaults) {
  Limits given{40, 9, 900000};
  auto r = resolve_limits(given);
  EXPECT_EQ(r.max_tool_rounds, 16u);
  EXPECT_EQ(r.max_auth_refreshes, 3u);
  EXPECT_EQ(r.host_timeout_ms, 600000u);
  auto d = resolve_limits(Limits{});
  EXPECT_EQ(d.max_tool_rounds, 8u);
  EXPECT_EQ(d.max_auth_refreshes, 1u);
  EXPECT_EQ(d.host_timeout_ms, 300000u);
  // An explicit zero round count stays zero rather than taking the default, so Limits{} and
  // Limits{0,0,0} resolve differently.
  EXPECT_EQ(resolve_limits(Limits{0, 0, 0}).max_tool_rounds, 0u);
}

// 8 threads each make 2000 ids, which must give 16000 distinct values. Each thread fills its own
// vector, so no container is shared while the threads run.
TEST(CoreProductIds, UniqueAcrossThreads) {
  std::vector<std::vector<std::string>> per(8);
  std::vector<std::thread> threads;
  for (auto& v : per) {
    threads.emplace_back([&v] {
      for (int i = 0; i < 2000; ++i) v.push_back(new_product_id());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (auto& v : per) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 16000u);
  // Only the first id in sort order is checked for the prefix.
  EXPECT_TRUE(all.begin()->starts_with("vyr-"));
}

TEST(CoreScopeKey, EscapesAndOmitsEpoch) {
  // The key is a JSON array of the four strings with the quote escaped and the epoch 9 left out,
  // so one scope shares one key across epochs.
  EXPECT_EQ(scope_key(ProductScope{"mail", "e\"x", "p", "r", 9}), R"(["mail","e\"x","p","r"])");
}

}  // namespace
}  // namespace vyr::core
