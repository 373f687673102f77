// Assistant draft sends to a mail-center mailbox, through the real dispatcher and the loopback
// HTTPS mock of the desktop API: the outbound request body, the queued and unconfirmed answers
// with their facts, the route's limits, and reconciliation from the outbound listing.
#include <gtest/gtest.h>

#include "app/ai/send_bodies.hpp"
#include "tests/app/ai/send_fixture.hpp"
#include "tests/app/center/center_fixture.hpp"

namespace vyr::send_test {
namespace {

using center_test::CenterMockTest;
// This prefix is shared by every desktop API route the mock is scripted with, and outbound_posts
// filters on it.
const std::string kApi = "/api/v1/mail/desktop";

class CenterSend : public CenterMockTest {
 protected:
  void SetUp() override {
    CenterMockTest::SetUp();
    add_connection("conn-1");
    save_accounts({account("c1", "conn-1", "a@center.test")});
    // rig is optional so it can be built after the base SetUp has created state, and reset before
    // the base TearDown destroys it.
    rig.emplace(std::vector<std::string>{"acct-1", "center:c1"}, state);
    // The no-op deleter lends the fixture-owned runtime to the dispatcher without the shared_ptr
    // ever deleting it; runtime outlives the dispatcher because TearDown resets rig first.
    rig->harness.dispatcher.manage(std::shared_ptr<center::Runtime>(&runtime, [](center::Runtime*) {}));
    rig->whitelist({{"ann@dest.example", false}, {"@trusted.example", true}});
  }
  void TearDown() override {
    // The rig goes first because it holds state and the borrowed runtime that the base teardown
    // releases.
    rig.reset();
    CenterMockTest::TearDown();
  }
  // Each call replaces the whole mock script: the mailbox listing is always answered, the outbound
  // POST gets post_answer, and the outbound GET is scripted only when get_answer is given.
  void script_outbound(const json::Value& post_answer, const json::Value& get_answer = nullptr) {
    json::Value routes = json::Value::object();
    routes["GET " + kApi + "/mailboxes"] = {answer(mailboxes())};
    routes["POST " + kApi + "/outbound"] = {post_answer};
    if (!get_answer.is_null()) routes["GET " + kApi + "/outbound"] = {get_answer};
    script(routes);
  }
  // Keeps only the POSTs to the outbound route from the mock's log, so tests can count how many
  // sends actually reached the network.
  std::vector<json::Value> outbound_posts() {
    std::vector<json::Value> out;
    for (auto& r : api_requests())
      if (r["method"] == "POST" && r["path"] == kApi + "/outbound") out.push_back(r);
    return out;
  }
  json::Value reconcile(const std::string& reference) {
    return rig->call("ai_execution_reconcile", json::Value{{"reference", reference}});
  }

  std::optional<SendRig> rig;
};

TEST_F(CenterSend, AnAcceptedSendPostsTheSortedOutboundObjectAndIsQueued) {
  ai::DraftView d = rig->draft("center:c1", "ann@dest.example, bob@trusted.example", "Re: 报价", "正文\n第二行");
  // The answer echoes the draft id as id and revision with queued true, and that combination makes
  // the send count as queued.
  script_outbound(answer({{"id", d.id}, {"revision", d.id}, {"queued", true}}));
  json::Value out = rig->send(SendRig::request(d));
  EXPECT_EQ(out, (json::Value{{"ok", true}, {"data", {{"kind", "queued"}, {"reference", "center-" + d.id}}}}));
  auto posts = outbound_posts();
  ASSERT_EQ(posts.size(), 1u);
  // The body is compact JSON with sorted keys and non-ASCII text left as UTF-8; the draft id also
  // serves as request_id.
  EXPECT_EQ(posts[0]["body"].get<std::string>(),
            R"({"attachments":[],"cc":[],"id":")" + d.id + R"(","include_attachments":false,"include_original":false,)"
            R"("mailbox":"a@center.test","mode":"new","request_id":")" + d.id + R"(","revision":"new","send":true,)"
            R"("subject":"Re: 报价","text":"正文\n第二行","to":["ann@dest.example","bob@trusted.example"]})");
  ASSERT_EQ(rig->facts().size(), 1u);
  EXPECT_EQ(rig->facts()[0].state, ai::FactState::Queued);
  EXPECT_EQ(rig->facts()[0].kind, "center");
  EXPECT_EQ(rig->listed(), json::Value::array());
  // Never twice.
  EXPECT_EQ(rig->send(SendRig::request(d)), error("AI_SEND_ALREADY_DISPATCHED", "发送已派发或结果未知，请查询回执，勿重发"));
  // The refused retry made no second POST.
  EXPECT_EQ(outbound_posts().size(), 1u);
}

TEST_F(CenterSend, AnAnswerThatDoesNotConfirmTheQueueLeavesTheSendUnknown) {
  // There are two ways of not confirming: an explicit queued false for this draft, and an HTTP 500
  // with no data at all.
  for (const json::Value& reply : {answer({{"queued", false}}), status(500)}) {
    ai::DraftView d = rig->draft("center:c1", "ann@dest.example");
    json::Value confirmed = reply;
    // Only the answer carrying data gets this draft's id and revision, so that refusal comes from
    // queued false and not from a mismatched draft.
    if (reply.contains("data")) confirmed["data"] = {{"id", d.id}, {"revision", d.id}, {"queued", false}};
    script_outbound(confirmed);
    EXPECT_EQ(rig->send(SendRig::request(d)),
              error("AI_SEND_PENDING", "发送结果未确认，请查询回执，勿重发（center-" + d.id + "）"));
    // back() is used because facts accumulate across iterations, one per draft.
    EXPECT_EQ(rig->facts().back().state, ai::FactState::PendingUnknown);
  }
}

TEST_F(CenterSend, TheRouteLimitsAreCheckedBeforeAnythingIsBound) {
  script_outbound(answer({{"queued", true}}));
  auto recipients = [](int n) {
    std::string to;
    for (int i = 0; i < n; ++i) to += (i ? ", " : "") + std::string("p") + std::to_string(i) + "@trusted.example";
    return to;
  };
  struct Case {
    const char* what;
    std::string to;
    std::string subject;
    std::size_t body_bytes;
    bool accepted;
  };
  // Each limit is tried at its edge and one past it: 50 recipients, 500 subject bytes and 1048576
  // body bytes; a recipient domain with no dot is refused.
  const std::vector<Case> cases = {
      {"51 recipients", recipients(51), "s", 10, false},
      {"50 recipients", recipients(50), "s", 10, true},
      {"501-byte subject", "ann@dest.example", std::string(501, 's'), 10, false},
      {"500-byte subject", "ann@dest.example", std::string(500, 's'), 10, true},
      {"body over 1 MiB", "ann@dest.example", "s", 1048577, false},
      {"body of 1 MiB", "ann@dest.example", "s", 1048576, true},
      {"no domain dot", "ann@dest", "s", 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ai::DraftView d = rig->draft("center:c1", c.to, c.subject, std::string(c.body_bytes, 'b'));
    // Counts are taken before the send so that each case checks only its own effect.
    const std::size_t facts = rig->facts().size();
    const std::size_t posts = outbound_posts().size();
    // Confirmed by the user, so that only the route's own rules decide.
    json::Value out = rig->send(SendRig::request(d, true, rig->confirm(SendRig::request(d))));
    if (c.accepted) {
      EXPECT_EQ(out["error"]["code"], "AI_SEND_PENDING");  // the mock's answer names another draft
      // An accepted case posts once and records one fact, even though its answer stays
      // unconfirmed.
      EXPECT_EQ(outbound_posts().size(), posts + 1);
      EXPECT_EQ(rig->facts().size(), facts + 1);
    } else {
      // Refused cases fail with the generic mail-center error before any POST or fact exists.
      EXPECT_EQ(out, error("INVALID_ARGUMENT", "邮件中心操作失败，请重试。"));
      EXPECT_EQ(outbound_posts().size(), posts);
      EXPECT_EQ(rig->facts().size(), facts);
    }
  }
}

TEST_F(CenterSend, ReconciliationBooksWhatTheListingReports) {
  ai::DraftView d = rig->draft("center:c1", "ann@dest.example");
  // queued false leaves the send pending, which is the state reconciliation starts from.
  script_outbound(answer({{"queued", false}}));
  ASSERT_EQ(rig->send(SendRig::request(d))["error"]["code"], "AI_SEND_PENDING");
  const std::string ref = "center-" + d.id;
  // Builds an outbound listing with one entry for this draft, matched by id and compose.revision;
  // the mailbox parameter lets the next step test a mismatch.
  auto item = [&](const std::string& status, const std::string& mailbox = "a@center.test") {
    return answer({{"items", {{{"id", d.id}, {"mailbox", mailbox}, {"compose", {{"revision", d.id}}}, {"status", status}}}}});
  };

  // An entry on another mailbox is not taken as this send, so the result stays pending.
  script_outbound(answer({{"queued", false}}), item("sent", "other@center.test"));
  EXPECT_EQ(reconcile(ref), error("AI_SEND_PENDING", "原发送结果仍未确认，请勿重发"));
  struct Step {
    std::string status;
    ai::FactState state;
  };
  // The listing status maps to the fact state: sending to Queued, failed to Failed, bounced to
  // PendingUnknown and sent to Succeeded; each step overwrites facts()[0].
  for (const Step& s : {Step{"sending", ai::FactState::Queued}, Step{"failed", ai::FactState::Failed},
                        Step{"bounced", ai::FactState::PendingUnknown}, Step{"sent", ai::FactState::Succeeded}}) {
    SCOPED_TRACE(s.status);
    script_outbound(answer({{"queued", false}}), item(s.status));
    EXPECT_EQ(reconcile(ref), (json::Value{{"ok", true}, {"data", {{"reference", ref}, {"state", s.status}}}}));
    EXPECT_EQ(rig->facts()[0].state, s.state);
  }
  // After the sent step the draft is gone: the load itself succeeds but holds no value.
  auto gone = rig->hooks->draft_store()->load(kUser, d.id);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  auto gets = api_requests();
  bool asked = false;
  // At least one GET must have asked for this draft by putting its id in the query.
  for (auto& r : gets) asked = asked || (r["method"] == "GET" && r["query"].get<std::string>().find("id=" + d.id) != std::string::npos);
  EXPECT_TRUE(asked);

  // A well-formed reference that no fact owns is refused as out of scope.
  EXPECT_EQ(reconcile("center-0b0e6e2c-5d3a-4c1e-9a7b-2f64b1c0d9e8"), error("AI_SCOPE_DENIED", "Unknown owned delivery"));
  // With the mock down, reconciliation returns a network error instead of a state.
  set_down(true);
  EXPECT_EQ(reconcile(ref)["error"]["code"], "MAIL_NETWORK");
}

}  // namespace
}  // namespace vyr::send_test
