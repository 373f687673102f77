// `ai_chat` through the real dispatcher on a real store file, with the hooks built as at start-up,
// the real agent core and the scriptable loopback provider: the events the page receives, the
// answer, the draft left for review, and the refusals before any turn runs.
#include "app/ai/chat_bodies.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "app/ai/assistant_setup.hpp"
#include "app/state.hpp"
#include "tests/app/dispatch/harness.hpp"
#include "tests/app/dispatch/store_fixture.hpp"
#include "tests/mail-ai/host_rig.hpp"
#include "tests/support/account_service.hpp"
#include "tests/support/chat_completions.hpp"
#include "tests/support/recording_app.hpp"

namespace vyr {
namespace {

using nlohmann::json;
using vyr::testing::AccountService;
using vyr::testing::chat_text_reply;
using vyr::testing::chat_tool_call;

// Put into the in-memory secrets under "ai.assistant.mock" before the model config that names
// provider "mock" for the assistant slot, so the slot has a credential when a turn calls the
// model.
constexpr const char* kKey = "sk-test-CHAT-COMMAND-KEY-7781";

// One loopback provider for the whole test binary. It is built on first use and never destroyed,
// so its script and request log carry over between tests; SetUp checks that it is ready and clears
// it before each test.
AccountService& provider() {
  static AccountService* s = new AccountService();
  return *s;
}


// Builds the `ai_chat` argument: accountId beside a turn of sessionId, operationId and
// userMessage. The defaults "s-1" and "op-1" are the ids the event checks expect; tests that need
// a second or overlapping turn pass their own ids, and the refusal cases pass 257-byte ones.
std::string chat_payload(const std::string& account, const std::string& message, const std::string& session = "s-1",
                         const std::string& op = "op-1") {
  return json{{"request", {{"accountId", account}, {"turn", {{"sessionId", session}, {"operationId", op}, {"userMessage", message}}}}}}
      .dump();
}

// A real store file seeded with four accounts, one hosted center account with a cached list, and
// three local messages, then moved into AppState. Hooks are built as at start-up, pointed at the
// loopback provider and installed in the dispatcher harness.
struct ChatCommand : ::testing::Test {
  test::StoreFile store;
  // Initialised after `store`, because members are built in declaration order. Kept as a copy
  // because SetUp moves the store into AppState with take(), and the hooks still need the path and
  // its directory.
  std::string store_path = store.path();
  std::shared_ptr<ai::testing::MemorySecrets> secrets = std::make_shared<ai::testing::MemorySecrets>();
  // Records each event the dispatcher emits toward the page; events() and kinds() read it under
  // its mutex.
  std::shared_ptr<testing::RecordingApp> app = std::make_shared<testing::RecordingApp>();
  std::shared_ptr<AppState> state;
  std::shared_ptr<ai::MailAiHooks> hooks;
  test::Harness h;

  void SetUp() override {
    // A provider that failed to start stops the test here rather than letting every model call
    // fail later.
    ASSERT_TRUE(provider().ready());
    provider().clear();
    // "acc" is the mailbox most turns run against; its messages m1 and m2 are added below.
    store.add_account(test::plain_account("acc"));
    auto oauth = test::plain_account("g-oauth");
    oauth.email = "x@gmail.com";
    oauth.auth_method = AuthMethod::OAuth2;
    oauth.oauth = OAuthMeta{OAuthProviderId::Gmail, "cid", {}};
    oauth.disabled = true;  // an enabled one would pause every assistant model call
    store.add_account(oauth);
    // A Gmail account using an app password; the refusal test expects it to get the same Google
    // data-policy error as the OAuth one.
    store.add_account(test::gmail_app_password("g-app", "a@gmail.com"));
    // "other" owns x9, the message a turn for "acc" must not read.
    store.add_account(test::plain_account("other"));
    // One hosted mail-center account, "c1". A turn addresses it as "center:c1".
    store.put_setting("mail-center:accounts",
                      R"([{"id":"c1","connectionId":"k","origin":"o","subject":"s","email":"me@x.com","displayName":"d"}])");
    // The cached list for c1 holds a single item, "i1", whose subject and body contain "hosted".
    // The center test finds it by searching for "hosted" and expects its id to come back as
    // "center:c1:i1".
    store.put_setting("mail-center:data:c1:cache:list-1",
                      R"({"offline":true,"cachedAt":"2026-12-01T10:00:00Z","data":{"total":1,"items":[)"
                      R"({"id":"i1","mailbox":"me@x.com","subject":"Hosted plan","sender":"hal@x.com","recipients":["me@x.com"],)"
                      R"("text_body":"hosted body","received_at":"2026-12-01T09:00:00Z","is_read":false}]}})");
    add_local("m1", "Quarterly plan", "carol@corp.test", 1,
              "From: Carol <carol@corp.test>\r\nTo: me@home.test\r\nSubject: Quarterly plan\r\n\r\nCan you confirm Friday?");
    add_local("m2", "Lunch", "dave@corp.test", 2, "From: dave@corp.test\r\nSubject: Lunch\r\n\r\nNoon?");
    // Filed under "other", so it lies outside the mailbox of every "acc" turn.
    add_local("x9", "Secret", "eve@corp.test", 1, "From: eve@corp.test\r\nSubject: Secret\r\n\r\nOther mailbox.", "other");

    // From here on the store is reached only through `state`; the fixture's own handle was emptied
    // by take().
    state = std::make_shared<AppState>(store.take());
    AssistantSetup setup;
    setup.account_origin = "https://account.example.test";
    setup.credentials = secrets;
    // Data directory beside the store file, inside the store fixture's directory.
    setup.data_dir = std::filesystem::path(store_path).parent_path() / "data";
    setup.store_path = store_path;
    setup.spawn.location = corehost::CoreLocationInputs{};
    // The agent core executable from the build tree; the hooks start it as a separate process.
    setup.spawn.location->executable = std::filesystem::path(VYR_BINARY_DIR) / "bin" / "vyr-mail";
    hooks = build_assistant_hooks(setup);
    // Unavailable hooks would turn every test into an AI_NOT_AVAILABLE refusal, so setup stops
    // here instead.
    ASSERT_TRUE(hooks->is_available());
    ASSERT_TRUE(secrets->set("ai.assistant.mock", kKey));
    ai::AiConfig config;
    // Points the assistant slot at the loopback provider's origin, so every model request of a
    // turn is answered from the script and logged.
    config.assistant = ai::SlotConfig{"mock", "test-model", provider().origin(), "openai_chat"};
    ASSERT_TRUE(hooks->set_model_config(config));
    // Installed before the dispatcher manages the state, so commands see the assistant from the
    // first call.
    state->assistant = hooks;
    h.dispatcher.manage(state);
    // Without an app handle there is nowhere to emit chat events, and `events()` would stay empty.
    h.dispatcher.set_app_handle(app);
  }

  // Adds folder "f-<account>" once (INSERT OR IGNORE) and the message under it, with the raw text
  // stored as a blob. The values are spliced into the SQL as quoted literals, so every one passed
  // here is free of single quotes.
  void add_local(const std::string& id, const std::string& subject, const std::string& from, int uid, const std::string& raw,
                 const std::string& account = "acc") {
    test::exec(store.conn(), "INSERT OR IGNORE INTO folders (id, account_id, name, path) VALUES ('f-" + account + "', '" +
                                 account + "', 'INBOX', 'INBOX');");
    test::exec(store.conn(), "INSERT INTO messages (id, account_id, folder_id, uid, subject, from_addr, seen, raw) VALUES ('" + id +
                                 "', '" + account + "', 'f-" + account + "', " + std::to_string(uid) + ", '" + subject + "', '" +
                                 from + "', 0, CAST('" + raw + "' AS BLOB));");
  }

  // Returns a copy taken under the lock, because a turn may emit from a task thread while the test
  // reads.
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lk(app->mutex);
    return app->events;
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events())
      if (name == "ai://chat-event") out.push_back(json::parse(payload)["event"]["kind"]);
    return out;
  }
};

TEST_F(ChatCommand, ATurnSearchesReadsAndDraftsAndThePageReceivesItsEvents) {
  // Four replies, consumed one per model request in order: three tool calls, then the final text.
  // The provider log therefore ends with four requests.
  provider().script("POST /chat/completions",
                    json::array({chat_tool_call("c1", "search_mails", {{"query", "plan"}}),
                                 chat_tool_call("c2", "read_mail", {{"messageId", "m1"}}),
                                 chat_tool_call("c3", "draft_reply", {{"messageId", "m1"}, {"body", "Friday is fine."}}),
                                 chat_text_reply("A draft is ready for your review.")}));
  // The message is padded on both sides; the check on the first request below shows the model got
  // it trimmed.
  auto out = h.call("ai_chat", chat_payload("acc", "  Reply to Carol  "));
  EXPECT_EQ(out.text, R"({"ok":true,"data":true})");
  // Expected order: a tool event, the draft event, the answer text, an egress summary, then done.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"tool", "draftCreated", "delta", "egress", "done"}));
  for (const auto& [name, payload] : events()) {
    ASSERT_EQ(name, "ai://chat-event");
    // A plain json::parse would sort the keys (nlohmann's default object is a std::map), so the
    // key order on the wire can only be checked with read_ordered.
    auto ordered = vyr::json::read_ordered(payload);
    ASSERT_TRUE(ordered) << payload;
    std::vector<std::string> keys;
    for (const auto& [k, v] : ordered->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"accountId", "event", "operationId", "sessionId"})) << payload;
    EXPECT_EQ((*ordered)["accountId"], "acc");
    EXPECT_EQ((*ordered)["operationId"], "op-1");
    EXPECT_EQ((*ordered)["sessionId"], "s-1");
    std::vector<std::string> event_keys;
    for (const auto& [k, v] : (*ordered)["event"].items()) event_keys.push_back(k);
    EXPECT_TRUE(std::is_sorted(event_keys.begin(), event_keys.end())) << payload;
  }
  // Index 3 is the egress event, per the kinds above. All three tool calls are counted, while only
  // the message passed to read_mail (m1) is listed as read.
  auto egress = json::parse(events()[3].second)["event"];
  EXPECT_EQ(egress["toolCalls"], 3);
  EXPECT_EQ(egress["readMessageIds"], json({"m1"}));
  // The search for "plan" over "acc" matches m1 only: m2 is "Lunch", x9 belongs to "other", and
  // the hosted item is in the center mailbox. So the summary carries a count of 1.
  EXPECT_EQ(json::parse(events()[0].second)["event"]["summary"], "找到 1");
  EXPECT_EQ(json::parse(events()[4].second)["event"],
            json({{"interrupted", false}, {"kind", "done"}, {"text", "A draft is ready for your review."}}));
  // The model saw the trimmed message.
  EXPECT_NE(provider().log()[0].body.find(R"(<user_message>\\nReply to Carol\\n</user_message>)"), std::string::npos);

  // The draft is listed for review, locked to the replied-to sender.
  auto listed = json::parse(h.call("ai_pending_drafts").text);
  // Exactly one pending draft, from the single draft_reply call.
  ASSERT_EQ(listed["data"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["data"][0]["to"], "carol@corp.test");
  EXPECT_EQ(listed["data"][0]["inReplyTo"], "m1");
  // The draftCreated event carries the same object the listing returns.
  EXPECT_EQ(json::parse(events()[1].second)["event"]["draft"], listed["data"][0]);
  // Loaded under the hooks' principal; require_principal is dereferenced, so the host must have
  // one by now.
  auto stored = hooks->draft_store()->load(*ai::require_principal(hooks->host()), listed["data"][0]["id"]);
  EXPECT_EQ((*stored)->locked_to, std::optional<std::string>("carol@corp.test"));
}

// Another mailbox's message is refused by the store access; the model gets the failure text and the
// turn goes on without reading it.
TEST_F(ChatCommand, AnotherMailboxsMessageStaysOutOfTheTurn) {
  // Reads x9, drafts a reply to it, searches "secret" with limit 50, then answers. Each tool
  // result reaches the model in the following request.
  provider().script("POST /chat/completions",
                    json::array({chat_tool_call("c1", "read_mail", {{"messageId", "x9"}}),
                                 chat_tool_call("c2", "draft_reply", {{"messageId", "x9"}, {"body", "hi"}}),
                                 chat_tool_call("c3", "search_mails", {{"query", "secret"}, {"limit", 50}}),
                                 chat_text_reply("I cannot see that message.")}));
  EXPECT_EQ(h.call("ai_chat", chat_payload("acc", "read x9")).text, R"({"ok":true,"data":true})");
  auto log = provider().log();
  // One request per scripted reply; the refusals do not end the turn.
  ASSERT_EQ(log.size(), 4u);
  // The request after read_mail carries the refusal text and none of x9's body.
  EXPECT_NE(log[1].body.find("AI_UNAVAILABLE: cross-mailbox message denied"), std::string::npos);
  EXPECT_EQ(log[1].body.find("Other mailbox."), std::string::npos);
  EXPECT_NE(log[2].body.find("AI_UNAVAILABLE: cross-mailbox message denied"), std::string::npos);
  // The only message whose subject is "Secret" is x9, which lies in "other", so the next request
  // carries the no-match text.
  EXPECT_NE(log[3].body.find("(无匹配邮件)"), std::string::npos) << "a search never lists another mailbox";
  // No draftCreated event, because the draft on x9 was refused.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"tool", "delta", "egress", "done"}));
  EXPECT_EQ(json::parse(events()[2].second)["event"]["readMessageIds"], json::array());
  EXPECT_EQ(json::parse(h.call("ai_pending_drafts").text)["data"], json::array());
}

TEST_F(ChatCommand, ACachedCenterMailboxIsAccepted) {
  provider().script("POST /chat/completions",
                    json::array({chat_tool_call("c1", "search_mails", {{"query", "hosted"}}), chat_text_reply("One hosted message.")}));
  // A center mailbox is addressed by "center:" plus its center account id.
  EXPECT_EQ(h.call("ai_chat", chat_payload("center:c1", "what is new?")).text, R"({"ok":true,"data":true})");
  ASSERT_EQ(kinds(), (std::vector<std::string>{"tool", "delta", "egress", "done"}));
  EXPECT_EQ(json::parse(events()[0].second)["event"]["summary"], "找到 1");
  // Hosted message ids come back prefixed with the mailbox id: "center:c1:" plus "i1".
  EXPECT_EQ(json::parse(events()[2].second)["event"]["readMessageIds"], json({"center:c1:i1"}));
  EXPECT_EQ(json::parse(events()[0].second)["accountId"], "center:c1");
}

TEST_F(ChatCommand, RefusalsComeBeforeAnyTurnAndEmitNothing) {
  // One answer for both over-long ids: 257 bytes is one past the 256-byte bound.
  const std::string bad_ids = R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"Conversation and operation IDs must be nonempty and bounded"}})";
  struct Case {
    const char* name;
    std::string payload;
    std::string answer;
  } cases[] = {
      {"blank message", chat_payload("acc", " \n\t\r\n "), R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"消息不能为空"}})"},
      {"gmail oauth account", chat_payload("g-oauth", "hi"),
       R"({"ok":false,"error":{"code":"AI_GOOGLE_DATA_POLICY","message":"Gmail AI 暂不可用，其他邮箱可继续使用"}})"},
      {"gmail app password without consent", chat_payload("g-app", "hi"),
       R"({"ok":false,"error":{"code":"AI_GOOGLE_DATA_POLICY","message":"Gmail AI 暂不可用，其他邮箱可继续使用"}})"},
      {"unknown mailbox", chat_payload("nobody", "hi"), R"({"ok":false,"error":{"code":"AI_SCOPE_DENIED","message":"邮箱不可用于 AI"}})"},
      {"operation id over 256 bytes", chat_payload("acc", "hi", "s-1", std::string(257, 'o')), bad_ids},
      {"session id over 256 bytes", chat_payload("acc", "hi", std::string(257, 's')), bad_ids},
  };
  // Each case resolves with an error body, not a dispatcher failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = h.call("ai_chat", c.payload);
    ASSERT_TRUE(out.resolved);
    EXPECT_EQ(out.text, c.answer);
  }
  // None of the refusals emitted an event or reached the provider.
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(provider().log().empty());

  // An extra key in the turn is the dispatcher's argument error.
  auto extra = h.call("ai_chat", R"({"request":{"accountId":"acc","turn":{"sessionId":"s","operationId":"o","userMessage":"u","x":1}}})");
  // Argument decoding fails in the dispatcher, so the call is not resolved and the text is the raw
  // decoder message rather than an ok/error body.
  EXPECT_FALSE(extra.resolved);
  EXPECT_EQ(extra.text, "invalid args `request` for command `ai_chat`: unknown field `x`, expected one of `sessionId`, `operationId`, `userMessage`");

  // A blank message is refused before the store is touched: a broken store mutex does not show.
  state->store.mark();
  EXPECT_EQ(h.call("ai_chat", chat_payload("acc", "   ")).text,
            R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"消息不能为空"}})");
  EXPECT_EQ(h.call("ai_chat", chat_payload("acc", "hi")).text, R"({"ok":false,"error":{"code":"INTERNAL","message":"存储忙"}})");
  // The store is still marked here, yet the answer is AI_NOT_AVAILABLE, so the assistant check
  // comes before the store lock.
  state->assistant = nullptr;
  EXPECT_EQ(h.call("ai_chat", chat_payload("acc", "hi")).text,
            R"({"ok":false,"error":{"code":"AI_NOT_AVAILABLE","message":"当前构建不支持 AI 助手"}})");
}

TEST_F(ChatCommand, AnOverlappingTurnIsBusyAndACancelStopsTheTurnSilently) {
  // The second reply is held back by 4000, more than the 3000 ms bound checked after the cancel. A
  // turn that ends in time must therefore have been stopped, not answered.
  provider().script("POST /chat/completions",
                    json::array({chat_tool_call("c1", "search_mails", {{"query", "plan"}}), chat_text_reply("late", 4000)}));
  test::Answer first;
  // Queues the turn without waiting; run_all() starts its task, and `first` resolves when the turn
  // ends.
  h.dispatcher.invoke_handler("ai_chat", InvokePayload{InvokePayload::Kind::Json, chat_payload("acc", "find it")}, first.resolver());
  h.tasks.run_all();
  // Polls for up to 500 × 10 ms = 5 s until the request for the delayed reply has been sent.
  for (int i = 0; i < 500 && provider().log().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(provider().log().size(), 2u) << "the turn is waiting for the model's second answer";

  // Same session "s-1" with a new operation id while op-1 runs: refused busy, not queued.
  EXPECT_EQ(h.call("ai_chat", chat_payload("acc", "again", "s-1", "op-2")).text,
            R"({"ok":false,"error":{"code":"AI_BUSY","message":"Conversation already has an active turn"}})");
  auto started = std::chrono::steady_clock::now();
  // An unknown operation id is answered with false, not an error.
  EXPECT_EQ(h.call("ai_execution_cancel", R"({"operationId":"op-other"})").text, R"({"ok":true,"data":false})")
      << "no running turn has that id: not confirmed";
  EXPECT_EQ(h.call("ai_execution_cancel", R"({"operationId":"op-1"})").text, R"({"ok":true,"data":true})");
  ASSERT_TRUE(first.wait(std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3000));
  auto answer = json::parse(first.outcome.text);
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"]["code"], "AI_CANCELLED");
  // Not even the tool event of the search that already ran reaches the page.
  EXPECT_TRUE(events().empty()) << "nothing is emitted once the turn is cancelled";

  // The conversation takes a new turn, which starts with an empty memory.
  provider().clear();
  provider().script("POST /chat/completions", json::array({chat_text_reply("fresh")}));
  EXPECT_EQ(h.call("ai_chat", chat_payload("acc", "hello", "s-1", "op-3")).text, R"({"ok":true,"data":true})");
  // The cancelled turn left nothing in the conversation of "s-1".
  EXPECT_NE(provider().log()[0].body.find(R"(<conversation>\\n</conversation>)"), std::string::npos);
}

// A stop pressed right after send reaches the native side before the turn's task has run: the
// cancel pre-empts the turn and says so; once a turn has ended, a stop is too late and says that.
TEST_F(ChatCommand, AStopBeforeTheTurnStartsPreEmptsItAndIsConfirmed) {
  provider().script("POST /chat/completions", json::array({chat_text_reply("never sent")}));
  test::Answer first;
  h.dispatcher.invoke_handler("ai_chat", InvokePayload{InvokePayload::Kind::Json, chat_payload("acc", "hi", "s-1", "op-9")},
                              first.resolver());
  // invoke_handler only queued the turn; its task runs at run_all() below.
  ASSERT_EQ(h.tasks.pending(), 1u) << "the turn's task has not run";
  test::Answer stop;
  // Sent while the turn is still queued; it resolves at once with true.
  h.dispatcher.invoke_handler("ai_execution_cancel", InvokePayload{InvokePayload::Kind::Json, R"({"operationId":"op-9"})"},
                              stop.resolver());
  ASSERT_TRUE(stop.wait());
  EXPECT_EQ(stop.outcome.text, R"({"ok":true,"data":true})");
  // The queued task now runs, finds its operation cancelled, and ends without calling the model.
  h.tasks.run_all();
  ASSERT_TRUE(first.wait(std::chrono::seconds(10)));
  auto answer = json::parse(first.outcome.text);
  EXPECT_EQ(answer["error"]["code"], "AI_CANCELLED") << first.outcome.text;
  EXPECT_TRUE(provider().log().empty()) << "nothing reached the provider";
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(h.call("ai_execution_cancel", R"({"operationId":"op-9"})").text, R"({"ok":true,"data":false})")
      << "the pre-empted turn has ended";

  provider().script("POST /chat/completions", json::array({chat_text_reply("done")}));
  // h.call runs the turn to completion, so by the next line it has already answered.
  EXPECT_EQ(h.call("ai_chat", chat_payload("acc", "hello", "s-2", "op-10")).text, R"({"ok":true,"data":true})");
  EXPECT_EQ(h.call("ai_execution_cancel", R"({"operationId":"op-10"})").text, R"({"ok":true,"data":false})")
      << "a turn that has answered cannot be stopped";
}

TEST_F(ChatCommand, DiagnosticLinesMarkTheStepsOfATurn) {
  const std::string dispatching = "[ai_chat] dispatching to chat impl\n";
  const std::string opening = "[ai_chat] blocking: opening read-only db\n";
  const std::string calling = "[ai_chat] blocking: db open, calling chat\n";
  provider().script("POST /chat/completions", json::array({chat_text_reply("hi")}));
  ::testing::internal::CaptureStderr();
  auto ok = h.call("ai_chat", chat_payload("acc", "hello"));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ok.text, R"({"ok":true,"data":true})");
  // Each marker must be present and appear in order: dispatch, then opening the read-only
  // database, then the chat call.
  auto a = err.find(dispatching), b = err.find(opening), c = err.find(calling);
  ASSERT_NE(a, std::string::npos) << err;
  ASSERT_NE(b, std::string::npos) << err;
  ASSERT_NE(c, std::string::npos) << err;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);

  // A mailbox the assistant may not use is refused after the store opened, before the chat.
  ::testing::internal::CaptureStderr();
  // "nobody" gets past opening the store, which the opening line shows, and is refused before the
  // chat call, so the calling line never appears.
  auto refused = h.call("ai_chat", chat_payload("nobody", "hello", "s-2", "op-2"));
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(json::parse(refused.text)["error"]["code"], "AI_SCOPE_DENIED");
  EXPECT_NE(err.find(opening), std::string::npos) << err;
  EXPECT_EQ(err.find(calling), std::string::npos) << err;
}

}  // namespace
}  // namespace vyr
