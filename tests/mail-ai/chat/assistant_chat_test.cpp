// The mailbox chat over an installed hooks object: turns whose tool session is scripted (the model's
// tool calls go straight to the turn's dispatcher), and turns through the real agent core against
// the scriptable loopback provider (events, drafts, cancellation).
#include "mail-ai/chat/assistant_chat.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tests/mail-ai/chat/chat_fixture.hpp"
#include "tests/support/account_service.hpp"
#include "tests/support/chat_completions.hpp"

namespace vyr::ai {
namespace {

using nlohmann::json;
using testing::ChatRig;
using testing::FakeAccess;
using vyr::testing::AccountService;
using vyr::testing::chat_text_reply;
using vyr::testing::chat_tool_call;

// Collects chat events under a mutex, because the sink may be called from a thread other than the
// one reading the events.
struct Recorder {
  std::mutex mu;
  std::vector<ChatEvent> events;
  ChatEventSink sink() {
    return [this](ChatEvent e) {
      std::lock_guard lk(mu);
      events.push_back(std::move(e));
    };
  }
  std::vector<std::string> kinds() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(chat_event_kind(e));
    return out;
  }
  // Re-parses the event's own JSON through nlohmann, whose default object keeps keys in sorted
  // order, so the expected strings below list their keys alphabetically.
  std::string json_at(std::size_t i) {
    std::lock_guard lk(mu);
    return json::parse(vyr::json::write(chat_event_json(events.at(i)))).dump();
  }
};

// A model that makes the given tool calls in order, then answers `reply`; it keeps the prompts and
// offered tool names it saw.
struct ScriptedModel {
  // Tool name and arguments pairs, passed to the dispatcher in order on every session.
  std::vector<std::pair<std::string, json>> calls;
  std::string reply = "Done.";
  std::optional<AiError> failure;
  std::vector<std::string> prompts;
  std::vector<std::vector<std::string>> offered;
  // The dispatcher's outcome for each scripted call, in call order and collected over all
  // sessions.
  std::vector<corehost::ToolOutcome> outcomes;
  // An optional hook run after the tool calls and before the reply; tests use it to block the turn
  // or to revoke it mid-session.
  std::function<void(const CallSetup&)> during;

  ToolSessionRunner runner() {
    // Stands in for the core: it checks the chat budget, records the prompt and offered tool
    // names, runs every scripted call through the turn's dispatcher, and then either fails or
    // replies.
    return [this](const CallSetup& call, const std::vector<ToolSpec>& tools, const std::string& content,
                  const CompletionBudget& budget, const corehost::DomainDispatcher& dispatch)
               -> std::expected<CoreReply, AiError> {
      EXPECT_EQ(budget.context_tokens, 32768u);
      EXPECT_EQ(budget.l2_tokens, 24576u);
      prompts.push_back(content);
      std::vector<std::string> names;
      for (const auto& t : tools) names.push_back(t.name);
      offered.push_back(names);
      for (const auto& [tool, args] : calls) outcomes.push_back(dispatch(tool, args));
      if (during) during(call);
      if (failure) return std::unexpected(*failure);
      // Reports calls.size() + 1 rounds, which means one model round per tool call plus the final
      // answer.
      return CoreReply{reply, std::nullopt, calls.size() + 1};
    };
  }
};

// Defaults put every turn in conversation "s-1" with operation "op-1", unless a test needs
// overlapping or fresh operations.
ChatTurn turn(std::string message, std::string session = "s-1", std::string op = "op-1") {
  return ChatTurn{std::move(op), std::move(message), std::move(session)};
}

struct ChatTest : ::testing::Test {
  ChatRig rig;
  FakeAccess access;
  ScriptedModel model;
  // Declared after model, so the runner captures a ScriptedModel that is already constructed.
  std::shared_ptr<AssistantChat> chat = rig.chat(model.runner());
  Recorder rec;

  void SetUp() override {
    access.add("m1", "Carol", "carol@corp.test", "Plan", "Let us meet on Friday.", true);
    access.add("m2", "Dave", "dave@corp.test", "Plan B", "Or Monday.");
  }
};

// Four tool calls (two searches, a read and a draft) must yield this event order, with the reply
// delta, egress summary and done at the end.
TEST_F(ChatTest, ATurnEmitsToolEventsThenTheReplyEgressAndDone) {
  model.calls = {{"search_mails", {{"query", "plan"}}},
                 {"search_mails", {{"query", "Friday"}}},
                 {"read_mail", {{"messageId", "m2"}}},
                 {"draft_reply", {{"messageId", "m1"}, {"body", "Friday works."}}}};
  model.reply = "I drafted a reply to Carol.";
  auto r = chat->run_turn(turn("Answer Carol"), access, rec.sink());
  ASSERT_TRUE(r) << r.error().code << " " << r.error().message;
  EXPECT_EQ(rec.kinds(), (std::vector<std::string>{"tool", "tool", "draftCreated", "delta", "egress", "done"}));
  // The first turn has no history, so its conversation block is empty and the user's message
  // follows it.
  EXPECT_EQ(model.prompts[0], "<conversation>\n</conversation>\n<user_message>\nAnswer Carol\n</user_message>");
  EXPECT_EQ(model.offered[0], (std::vector<std::string>{"search_mails", "read_mail", "list_folders", "unread_summary",
                                                        "thread_context", "draft_reply"}));
  // Sums the lengths of the string results of all four tools; the egress event must report this
  // total as injectedChars.
  std::uint64_t injected = 0;
  for (const auto& o : model.outcomes) {
    ASSERT_EQ(o.kind, corehost::ToolOutcome::Kind::Succeeded) << o.reason;
    injected += o.result.get<std::string>().size();
  }
  EXPECT_EQ(rec.json_at(4), json({{"injectedChars", injected}, {"kind", "egress"},
                                  {"readMessageIds", {"m1", "m2"}}, {"toolCalls", 4}}).dump());
  EXPECT_EQ(rec.json_at(3), R"({"kind":"delta","text":"I drafted a reply to Carol."})");
  EXPECT_EQ(rec.json_at(5), R"({"interrupted":false,"kind":"done","text":"I drafted a reply to Carol."})");
  // The draft went to Carol's address from m1 on account acct-1, and the stored draft stays locked
  // to that address.
  auto drafts = rig.hooks->pending_drafts();
  ASSERT_EQ(drafts->size(), 1u);
  EXPECT_EQ((*drafts)[0].to, "carol@corp.test");
  EXPECT_EQ((*drafts)[0].account_id, "acct-1");
  auto stored = rig.hooks->draft_store()->load(rig.principal(), (*drafts)[0].id);
  EXPECT_EQ((*stored)->locked_to, std::optional<std::string>("carol@corp.test"));
}

// Eleven turns make 22 entries; keeping the last 20 drops "message 1" and "reply 1", so the oldest
// entry left is "message 2".
TEST_F(ChatTest, MemoryKeepsTheLastTwentyEntriesPerConversation) {
  for (int i = 1; i <= 11; ++i) {
    model.reply = "reply " + std::to_string(i);
    ASSERT_TRUE(chat->run_turn(turn("message " + std::to_string(i)), access, rec.sink()));
  }
  auto memory = chat->memory(rig.key("acct-1", "s-1"));
  ASSERT_EQ(memory.size(), 20u);
  EXPECT_EQ(memory.front(), (MemoryEntry{"user", "message 2"}));
  EXPECT_EQ(memory.back(), (MemoryEntry{"assistant", "reply 11"}));
  // The second turn's prompt already carries turn 1's user and assistant lines.
  EXPECT_TRUE(model.prompts[1].starts_with("<conversation>\nuser: message 1\nassistant: reply 1\n</conversation>\n"))
      << model.prompts[1];

  // The same session id on another mailbox is another conversation.
  FakeAccess other("acct-2");
  model.reply = "";
  ASSERT_TRUE(chat->run_turn(turn("elsewhere"), other, rec.sink()));
  EXPECT_TRUE(model.prompts.back().starts_with("<conversation>\n</conversation>\n"));
  EXPECT_EQ(chat->memory(rig.key("acct-2", "s-1")), (std::vector<MemoryEntry>{{"user", "elsewhere"}}))
      << "an empty reply records only the user's entry";
  EXPECT_EQ(chat->memory(rig.key("acct-1", "s-1")).size(), 20u);
  // An empty reply: no delta, still egress and done.
  std::vector<std::string> kinds = rec.kinds();
  // The last turn's reply was empty, so its final events are egress and done with no delta; the
  // event before them is the previous turn's done.
  EXPECT_EQ(std::vector<std::string>(kinds.end() - 2, kinds.end()), (std::vector<std::string>{"egress", "done"}));
  EXPECT_EQ(kinds[kinds.size() - 3], "done");

  // A new epoch (sign-in, new configuration) starts the conversation afresh.
  rig.hooks->bump_execution_epoch();
  model.reply = "fresh";
  ASSERT_TRUE(chat->run_turn(turn("again"), access, rec.sink()));
  EXPECT_TRUE(model.prompts.back().starts_with("<conversation>\n</conversation>\n"));
}

// A second turn of "s-1" is refused while the first is still inside its session, while another
// conversation can still run.
TEST_F(ChatTest, AnOverlappingTurnOfTheSameConversationIsBusy) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  // The first turn signals that it has entered its session and then blocks until it is released.
  model.during = [&](const CallSetup&) {
    entered.set_value();
    released.wait();
  };
  auto first = std::async(std::launch::async, [&] { return chat->run_turn(turn("one", "s-1", "op-a"), access, rec.sink()); });
  entered.get_future().wait();
  // Cleared once the first turn is inside the hook, so later turns do not block.
  model.during = nullptr;

  Recorder other;
  // Uses its own recorder to show that the refused turn emitted nothing.
  auto second = chat->run_turn(turn("two", "s-1", "op-b"), access, other.sink());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), (AiError{"AI_BUSY", "Conversation already has an active turn"}));
  EXPECT_TRUE(other.kinds().empty());
  // Another conversation runs meanwhile.
  EXPECT_TRUE(chat->run_turn(turn("three", "s-2", "op-c"), access, other.sink()));

  // Lets the first turn finish; afterwards "s-1" takes a new turn.
  release.set_value();
  ASSERT_TRUE(first.get());
  EXPECT_TRUE(chat->run_turn(turn("four", "s-1", "op-d"), access, other.sink())) << "free again after the first turn";
}

// Every refusal here happens before any tool session starts: no events, no model call and no
// change to the memory built by the first turn.
TEST_F(ChatTest, RefusalsBeforeTheSessionEmitNothingAndKeepMemory) {
  ASSERT_TRUE(chat->run_turn(turn("first"), access, rec.sink()));
  const auto before = chat->memory(rig.key("acct-1", "s-1"));
  const std::size_t sessions = model.prompts.size();
  const AiError bad_ids{"INVALID_ARGUMENT", "Conversation and operation IDs must be nonempty and bounded"};
  struct Case {
    const char* name;
    ChatTurn t;
    std::function<void()> arrange;
    AiError expected;
  } cases[] = {
      {"operation id of 257 bytes", turn("hi", "s-1", std::string(257, 'o')), [] {}, bad_ids},
      {"empty session id", turn("hi", "", "op-x"), [] {}, bad_ids},
      {"unusable mailbox", turn("hi"), [&] { access.info_failure = "mailbox unavailable"; },
       AiError{"AI_SCOPE_DENIED", "Select an authorized mailbox"}},
      {"cancelled before it started", turn("hi", "s-1", "op-early"), [&] { ASSERT_TRUE(rig.hooks->cancel_execution("op-early")); },
       AiError{"AI_CANCELLED", "Turn already cancelled"}},
      {"no assistant model", turn("hi"), [&] { ASSERT_TRUE(rig.hooks->set_model_config(AiConfig{})); },
       AiError{"INVALID_ARGUMENT", "请先选择模型"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    Recorder none;
    auto r = chat->run_turn(c.t, access, none.sink());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected) << r.error().code << " " << r.error().message;
    EXPECT_TRUE(none.kinds().empty());
    EXPECT_EQ(model.prompts.size(), sessions) << "no tool session was started";
    // Undoes the mailbox failure so it cannot affect the next case.
    access.info_failure.reset();
  }
  EXPECT_EQ(chat->memory(rig.key("acct-1", "s-1")), before);
}

// A session that fails after its tool calls shows the tool event, returns the model's error
// unchanged, and leaves memory as it was.
TEST_F(ChatTest, AFailedSessionEmitsItsToolEventsThenFailsWithoutTouchingMemory) {
  ASSERT_TRUE(chat->run_turn(turn("first"), access, rec.sink()));
  const auto before = chat->memory(rig.key("acct-1", "s-1"));
  model.calls = {{"search_mails", json::object()}};
  model.failure = AiError{"AI_LLM", "provider said no (rejected)"};
  Recorder r2;
  auto r = chat->run_turn(turn("second", "s-1", "op-2"), access, r2.sink());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), *model.failure);
  // The search's tool event is still emitted, and nothing follows it.
  EXPECT_EQ(r2.kinds(), std::vector<std::string>{"tool"}) << "no delta, egress or done after a failure";
  EXPECT_EQ(chat->memory(rig.key("acct-1", "s-1")), before);
  // The conversation is free again.
  model.failure.reset();
  EXPECT_TRUE(chat->run_turn(turn("third", "s-1", "op-3"), access, r2.sink()));
}

// The execution is revoked from inside the session, after both tools ran; the turn ends with no
// events at all, not even the tool or draft ones.
TEST_F(ChatTest, ARevokedExecutionEndsTheTurnSilently) {
  model.calls = {{"search_mails", json::object()}, {"draft_reply", {{"messageId", "m1"}, {"body", "x"}}}};
  model.during = [&](const CallSetup&) { ASSERT_TRUE(rig.hooks->cancel_execution("op-1")); };
  auto r = chat->run_turn(turn("hi"), access, rec.sink());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (AiError{"AI_CANCELLED", "Execution revoked"}));
  EXPECT_TRUE(rec.kinds().empty());
  EXPECT_TRUE(chat->memory(rig.key("acct-1", "s-1")).empty());
}

TEST_F(ChatTest, AReadOnlyMailboxIsNotOfferedDraftReply) {
  // The mailbox cannot take drafts, so draft_reply is left out of the offered list.
  access.drafts = false;
  model.calls = {{"draft_reply", {{"messageId", "m1"}, {"body", "x"}}}};
  ASSERT_TRUE(chat->run_turn(turn("hi"), access, rec.sink()));
  EXPECT_EQ(std::count(model.offered[0].begin(), model.offered[0].end(), "draft_reply"), 0);
  // Five tools remain out of the usual six.
  EXPECT_EQ(model.offered[0].size(), 5u);
  // The model called draft_reply anyway; the dispatcher refuses it with this reason and stores no
  // draft.
  EXPECT_EQ(model.outcomes[0].reason,
            "This provider supports read-only assistant tools; use the composer to prepare and send mail.");
  EXPECT_TRUE(rig.hooks->pending_drafts()->empty());
}

// Each broken lock gets its own chat, so marking one does not affect the others.
TEST_F(ChatTest, BrokenLocksGiveTheirErrors) {
  {
    auto c = rig.chat(model.runner());
    c->mark_active_lock_broken();
    EXPECT_EQ(c->run_turn(turn("hi"), access, rec.sink()).error(), (AiError{"INTERNAL", "conversation lock"}));
  }
  {
    auto c = rig.chat(model.runner());
    c->mark_memory_lock_broken();
    EXPECT_EQ(c->run_turn(turn("hi"), access, rec.sink()).error(), (AiError{"INTERNAL", "lock"}));
    // The busy mark did not stay behind.
    EXPECT_EQ(c->run_turn(turn("hi"), access, rec.sink()).error(), (AiError{"INTERNAL", "lock"}));
  }
  // Marks the shared configuration cell, which every later turn on this rig sees.
  rig.hooks->config_cell()->mark();
  EXPECT_EQ(chat->run_turn(turn("hi"), access, rec.sink()).error(), (AiError{"INTERNAL", "配置状态异常，请重启应用"}));
  EXPECT_TRUE(rec.kinds().empty());
}

// ---- through the real agent core ----

AccountService& provider() {
  // Built once on first use and never deleted; the core-backed tests share it.
  static AccountService* s = new AccountService();
  return *s;
}


struct CoreChatTest : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(provider().ready());
    provider().clear();
    access.add("m1", "Carol", "carol@corp.test", "Quarterly plan", "Can you confirm Friday?", true);
    access.add("m2", "Dave", "dave@corp.test", "Lunch", "Noon?");
  }
  // The rig is given the loopback origin so the real core's provider requests reach the scripted
  // service.
  std::unique_ptr<ChatRig> rig = std::make_unique<ChatRig>(provider().origin());
  FakeAccess access;
  Recorder rec;
};

// Four scripted answers: three tool calls and a final text, each used by one provider request the
// core makes.
TEST_F(CoreChatTest, AModelSearchesReadsAndDraftsThroughTheCore) {
  provider().script("POST /chat/completions",
                    json::array({chat_tool_call("c1", "search_mails", {{"query", "plan"}}),
                                 chat_tool_call("c2", "read_mail", {{"messageId", "m1"}}),
                                 chat_tool_call("c3", "draft_reply", {{"messageId", "m1"}, {"body", "Friday is fine."}}),
                                 chat_text_reply("Draft ready for your review.")}));
  auto chat = rig->hooks->chat_runner();
  ASSERT_TRUE(chat);
  auto r = chat->run_turn(turn("Reply to Carol"), access, rec.sink());
  ASSERT_TRUE(r) << r.error().code << " " << r.error().message;
  EXPECT_EQ(rec.kinds(), (std::vector<std::string>{"tool", "draftCreated", "delta", "egress", "done"}));
  // Index 3 is egress, since the three tool calls yield only one tool event plus draftCreated
  // before the delta.
  auto egress = json::parse(rec.json_at(3));
  EXPECT_EQ(egress["toolCalls"], 3);
  EXPECT_EQ(egress["readMessageIds"], json({"m1"}));
  EXPECT_GT(egress["injectedChars"].get<std::uint64_t>(), 100u);
  EXPECT_EQ(json::parse(rec.json_at(4))["text"], "Draft ready for your review.");
  auto drafts = rig->hooks->pending_drafts();
  ASSERT_EQ(drafts->size(), 1u);
  auto stored = rig->hooks->draft_store()->load(rig->principal(), (*drafts)[0].id);
  EXPECT_EQ((*stored)->locked_to, std::optional<std::string>("carol@corp.test"));
  // The draft's subject is formed from m1's subject with "Re: " in front.
  EXPECT_EQ((*drafts)[0].subject, "Re: Quarterly plan");

  // The model saw the tools' texts and, in the first request, the prompt with the user's message.
  auto log = provider().log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_NE(log[0].body.find("Reply to Carol"), std::string::npos);
  // The third request follows read_mail, so its body must carry m1's message text.
  EXPECT_NE(log[2].body.find("Can you confirm Friday?"), std::string::npos);
  EXPECT_EQ(log[0].header("Authorization"), std::string("Bearer ") + testing::kProviderKey);
  EXPECT_EQ(chat->memory(rig->key("acct-1", "s-1")),
            (std::vector<MemoryEntry>{{"user", "Reply to Carol"}, {"assistant", "Draft ready for your review."}}));
}

// The core's second request is answered only after 4000 ms; the canceller revokes op-1 once that
// request is logged.
TEST_F(CoreChatTest, ACancelDuringTheTurnStopsTheCoreAndNothingMoreIsEmitted) {
  provider().script("POST /chat/completions",
                    json::array({chat_tool_call("c1", "search_mails", {{"query", "plan"}}), chat_text_reply("too late", 4000)}));
  auto chat = rig->hooks->chat_runner();
  std::thread canceller([&] {
    // Polls for up to 500 × 10 ms = 5 s until the second request reaches the service.
    for (int i = 0; i < 500 && provider().log().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(rig->hooks->cancel_execution("op-1"));
  });
  auto started = std::chrono::steady_clock::now();
  auto r = chat->run_turn(turn("find the plan"), access, rec.sink());
  auto took = std::chrono::steady_clock::now() - started;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "AI_CANCELLED");
  // 3500 ms is under the 4000 ms delay, so the turn ended without waiting for the late answer.
  EXPECT_LT(took, std::chrono::milliseconds(3500)) << "the turn did not wait for the provider's late answer";
  EXPECT_TRUE(rec.kinds().empty()) << "not even the search's tool event";
  EXPECT_TRUE(chat->memory(rig->key("acct-1", "s-1")).empty());
  // The same conversation takes a new turn.
  provider().clear();
  provider().script("POST /chat/completions", json::array({chat_text_reply("ok")}));
  EXPECT_TRUE(chat->run_turn(turn("again", "s-1", "op-2"), access, rec.sink()));
}

// A tool runs under the execution gate lock. A tool that needs a model uses the turn's own prepared
// call, which takes no lock; a tool that tried to prepare (register) a call of its own is refused
// at once instead of waiting forever on the lock its own thread holds.
TEST_F(CoreChatTest, AToolThatNeedsAModelDoesNotHang) {
  provider().script("POST /chat/completions",
                    json::array({chat_tool_call("c1", "rank_mails", {{"query", "plan"}}), chat_text_reply("m1 ranks first"),
                                 chat_text_reply("Ranked.")}));
  // Prepares the turn's call before the session starts, outside any tool and so outside the gate
  // lock.
  auto call = begin_mailbox_call(rig->hooks->call_host(), ModelSlot::Assistant,
                                 rig->hooks->model_config()->assistant, "chat", "acct-1");
  ASSERT_TRUE(call) << call.error().message;
  std::optional<AiError> nested_registration;
  // While it holds the gate lock, the tool first tries to register a call of its own and keeps the
  // error, then ranks through the outer prepared call.
  corehost::DomainDispatcher dispatcher = [&](const std::string& tool, const json::value_type&) {
    auto own = begin_mailbox_call(rig->hooks->call_host(), ModelSlot::Assistant,
                                  rig->hooks->model_config()->assistant, "rank", "acct-1");
    if (!own) nested_registration = own.error();
    auto ranked = run_text_completion(*call, "Rank.", "m1, m2", kCompletionBudget);
    return ranked ? corehost::ToolOutcome{corehost::ToolOutcome::Kind::Succeeded, json(*ranked), ""}
                  : corehost::ToolOutcome{corehost::ToolOutcome::Kind::Failed, nullptr, ranked.error().message};
  };
  std::vector<ToolSpec> tools{{"rank_mails", "Rank messages.",
                               json{{"type", "object"}, {"additionalProperties", false},
                                    {"properties", {{"query", {{"type", "string"}}}}}}}};
  // The promise is held in a shared_ptr and the thread is detached, so a hung session cannot stop
  // this thread from timing out after 30 s.
  auto done = std::make_shared<std::promise<std::expected<CoreReply, AiError>>>();
  auto result = done->get_future();
  std::thread([=] { done->set_value(run_tool_session(*call, tools, "rank them", kToolSessionBudget, dispatcher)); }).detach();
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the tool session hung";
    std::_Exit(1);  // the hung thread cannot be joined
  }
  auto reply = result.get();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->text, "Ranked.");
  ASSERT_TRUE(nested_registration);
  EXPECT_EQ(*nested_registration, (AiError{"INTERNAL", "execution gate lock"}));
  // The third request (index 2) follows the nested completion, so its body must carry the ranking
  // that went back as the tool's result.
  EXPECT_NE(provider().log()[2].body.find("m1 ranks first"), std::string::npos);
}

}  // namespace
}  // namespace vyr::ai
