// The mailbox tools over an in-memory mailbox: what each tool asks the access, the exact text the
// model receives, the failure texts, the chat events and the per-turn accounting.
#include "mail-ai/chat/mail_tools.hpp"

#include <gtest/gtest.h>

#include "tests/mail-ai/chat/chat_fixture.hpp"

namespace vyr::ai {
namespace {

using testing::FakeAccess;

// One tool turn. The context points at the tracking wrapper rather than the raw FakeAccess, so
// every id a tool lists or reads shows up in `tracked.read_ids()`, while `access.queries` and
// `access.reads` still record what reached the mailbox.
struct Turn {
  FakeAccess access;
  // Declared after `access` because members are built in declaration order and the wrapper holds a
  // reference to it; swapping the two would bind it to an unconstructed object.
  TrackedMailAccess tracked{access};
  ToolContext ctx;
  std::shared_ptr<PendingDraftStore> drafts = std::make_shared<PendingDraftStore>();

  Turn() {
    ctx.access = &tracked;
    ctx.mailbox_id = "acct-1";
    ctx.principal = "local:install-1";
    ctx.drafts = drafts;
    // A fixed creation time lets the draft tests compare `created_at` and the event's `createdAt`
    // against 1765000000 exactly.
    ctx.created_at = 1765000000;
  }
  // Runs a call whose arguments are JSON text (repeated members noted, as a record reader needs).
  std::expected<std::string, std::string> call(const std::string& tool, const std::string& args = "{}") {
    // Arguments go through the document reader rather than a plain value, so a repeated member
    // such as two `messageId`s still reaches the dispatcher and can be reported as a duplicate
    // field.
    auto doc = json::read_document(args);
    EXPECT_TRUE(doc) << args;
    return dispatch_tool(tool, doc->node(), ctx);
  }
  // Copies the pending events under their lock, so each test inspects a snapshot of what the tools
  // queued so far.
  std::vector<ChatEvent> events() { return *ctx.pending_events.lock().guard; }
};

// Every successful tool text arrives in this envelope, so expected outputs are built with it and
// compared as whole strings.
std::string wrap(const std::string& tool, const std::string& body) {
  return "<tool_result tool=\"" + tool + "\">\n" + body + "\n</tool_result>";
}

// The order is pinned because the schema checks below index `tools[0]` as search_mails, `tools[2]`
// as list_folders and `tools[5]` as draft_reply; the expected JSON lists keys alphabetically.
TEST(MailTools, DeclaresTheSixToolsWithStrictSchemas) {
  auto tools = tool_declarations();
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"search_mails", "read_mail", "list_folders", "unread_summary",
                                             "thread_context", "draft_reply"}));
  EXPECT_EQ(json::write(tools[5].parameters_schema),
            R"({"additionalProperties":false,"properties":{"body":{"type":"string"},"messageId":{"type":"string"}},)"
            R"("required":["messageId","body"],"type":"object"})");
  EXPECT_EQ(json::write(tools[2].parameters_schema), R"({"additionalProperties":false,"properties":{},"type":"object"})");
  EXPECT_EQ(json::write(tools[0].parameters_schema),
            R"({"additionalProperties":false,"properties":{"limit":{"type":"integer"},"query":{"type":"string"}},"type":"object"})");
  EXPECT_EQ(tools[5].description, "Prepare a reply draft for explicit user review; never sends.");
}

TEST(MailTools, SearchSplitsTheQueryIntoFiltersAndBoundsTheLimit) {
  Turn t;
  // Prefixed tokens become lowercased filters (`From:Carol` gives "carol"), `has:attachment` sets
  // a flag, and the remaining words keep their case, CJK included; a double space and a tab both
  // split words.
  ASSERT_TRUE(t.call("search_mails", R"({"query":"From:Carol  Hello\tSubject:Plan has:attachment To:Bob 预算"})"));
  const MailQuery& q = t.access.queries.back();
  EXPECT_EQ(q.from, std::vector<std::string>{"carol"});
  EXPECT_EQ(q.subject, std::vector<std::string>{"plan"});
  EXPECT_EQ(q.to, std::vector<std::string>{"bob"});
  EXPECT_EQ(q.terms, (std::vector<std::string>{"Hello", "预算"}));
  EXPECT_TRUE(q.has_attachment);
  // Without `accountId` no mailbox is passed, so FakeAccess skips its cross-mailbox check.
  EXPECT_FALSE(q.mailbox);

  struct Case {
    const char* args;
    std::uint32_t limit;
  } cases[] = {{"{}", 20}, {R"({"limit":0})", 1}, {R"({"limit":999})", 50}, {R"({"limit":7})", 7}, {R"([null,"x",3])", 3}};
  for (const auto& c : cases) {
    ASSERT_TRUE(t.call("search_mails", c.args)) << c.args;
    EXPECT_EQ(t.access.queries.back().limit, c.limit) << c.args;
  }
  // `accountId` becomes `q.mailbox`; FakeAccess accepts it only when it equals its own "acct-1",
  // while "acct-2" is refused in the failure cases.
  ASSERT_TRUE(t.call("search_mails", R"({"accountId":"acct-1"})"));
  EXPECT_EQ(t.access.queries.back().mailbox, std::optional<std::string>("acct-1"));
}

TEST(MailTools, SearchListsSummaryLinesAndAddsAToolEvent) {
  Turn t;
  // The summary preview keeps up to 200 characters of the 100-character body, but the summary line
  // cuts it to 80, which is why the expected line has 80 x's.
  t.access.add("m1", "Carol", "carol@corp.test", "Plan", std::string(100, 'x'));
  // With no display name, the summary line shows the sender address in the name column.
  t.access.add("m2", "", "dave@corp.test", "Plan B", "short");
  auto out = t.call("search_mails", R"({"query":"plan"})");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, wrap("search_mails", "共 2 条:\n[m1] 2026-12-07T09:30:00+00:00 | Carol | Plan | " + std::string(80, 'x') +
                                           "\n[m2] 2026-12-07T09:30:00+00:00 | dave@corp.test | Plan B | short"));
  auto none = t.call("search_mails", R"({"query":"nothing-here"})");
  EXPECT_EQ(*none, wrap("search_mails", "(无匹配邮件)"));
  // Each search queues one tool event carrying its hit count, including a search that finds
  // nothing.
  auto events = t.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(json::write(chat_event_json(events[0])), R"({"kind":"tool","name":"search_mails","summary":"找到 2"})");
  EXPECT_EQ(json::write(chat_event_json(events[1])), R"({"kind":"tool","name":"search_mails","summary":"找到 0"})");
  // Listing counts as reading: both listed ids are recorded, and the empty search adds none.
  EXPECT_EQ(t.tracked.read_ids(), (std::vector<std::string>{"m1", "m2"}));
}

TEST(MailTools, ReadMailCutsLongBodiesAndReadsHtmlOutsideTheTags) {
  Turn t;
  std::string cjk = "預";  // three bytes: counts are in characters, not bytes
  std::string body4001;
  // 4001 three-byte characters make 12003 bytes; the cut keeps 4000 characters, 12000 bytes, never
  // splitting one.
  for (int i = 0; i < 4001; ++i) body4001 += cjk;
  t.access.add("long", "Ann", "ann@corp.test", "Long", body4001);
  t.access.add("exact", "Ann", "ann@corp.test", "Exact", std::string(4000, 'a'));
  t.access.add("html", "Ann", "ann@corp.test", "Html", "<p>Hello <b>world</b></p>", false, true);

  auto long_out = t.call("read_mail", R"({"messageId":"long"})");
  ASSERT_TRUE(long_out) << long_out.error();
  std::string cut;
  for (int i = 0; i < 4000; ++i) cut += cjk;
  // The date comes from the source's `Date:` header, normalised to `Z`, not from the summary's
  // "+00:00"; the truncation marker comes before the body.
  EXPECT_EQ(*long_out, wrap("read_mail", "主题: Long\n发件人: Ann <ann@corp.test>\n日期: 2026-12-07T09:30:00Z\n"
                                         "(正文已截断)\n\n" + cut));
  auto exact = t.call("read_mail", R"({"messageId":"exact"})");
  // A body of exactly 4000 characters is not cut, so the limit is inclusive.
  EXPECT_EQ(exact->find("(正文已截断)"), std::string::npos);
  // `maxChars` replaces the default limit: 5 keeps "aaaaa" and still adds the marker.
  auto limited = t.call("read_mail", R"({"messageId":"exact","maxChars":5})");
  EXPECT_TRUE(limited->ends_with("(正文已截断)\n\naaaaa\n</tool_result>")) << *limited;
  // Positional arguments again, with a null `maxChars` meaning the default; an HTML-only body is
  // returned with its tags removed.
  auto html = t.call("read_mail", R"(["html",null])");
  EXPECT_TRUE(html->ends_with("\n\nHello world\n</tool_result>")) << *html;
  // read_mail queues no chat events.
  EXPECT_TRUE(t.events().empty());
}

TEST(MailTools, FailuresCarryTheirTexts) {
  Turn t;
  t.access.add("m1", "Ann", "ann@corp.test", "Hi", "text");
  // `nosrc` has no source at all and reports NOT_FOUND, while `blank` has a whitespace-only source
  // and fails MIME parsing instead.
  MailSummary nosrc, blank;
  nosrc.id = "nosrc";
  blank.id = "blank";
  t.access.messages.push_back({nosrc, std::nullopt});
  t.access.messages.push_back({blank, std::string("  \r\n")});
  struct Case {
    const char* tool;
    const char* args;
    const char* failure;
  } cases[] = {
      {"send_mail", "{}", "未知工具 send_mail"},
      {"Search_mails", "{}", "未知工具 Search_mails"},
      {"read_mail", "{}", "read_mail 参数：missing field `messageId`"},
      {"read_mail", R"({"messageId":"m1","messageId":"m1"})", "read_mail 参数：duplicate field `messageId`"},
      {"read_mail", R"({"messageId":7})", "read_mail 参数：invalid type: integer `7`, expected a string"},
      {"read_mail", R"({"messageId":"m1","maxChars":-1})", "read_mail 参数：invalid value: integer `-1`, expected u64"},
      {"search_mails", R"({"limit":"5"})", "search_mails 参数：invalid type: string \"5\", expected u32"},
      {"search_mails", R"({"limit":4294967296})", "search_mails 参数：invalid value: integer `4294967296`, expected u32"},
      {"draft_reply", R"({"messageId":"m1"})", "draft_reply 参数：missing field `body`"},
      {"thread_context", R"("m1")", "thread_context 参数：invalid type: string \"m1\", expected struct ThreadContextArgs"},
      {"read_mail", R"({"messageId":"other-box-9"})", "AI_UNAVAILABLE: cross-mailbox message denied"},
      {"read_mail", R"({"messageId":"nosrc"})", "NOT_FOUND: 邮件不存在"},
      {"read_mail", R"({"messageId":"blank"})", "PARSE: failed to parse MIME"},
      {"search_mails", R"({"accountId":"acct-2"})", "AI_UNAVAILABLE: cross-mailbox query denied"},
      {"draft_reply", R"({"messageId":"nosrc","body":"x"})", "NOT_FOUND: 邮件不存在"},
  };
  // Tool names match case-sensitively; argument errors are prefixed with the tool name, and errors
  // from the access pass through behind `AI_UNAVAILABLE:` with FakeAccess's own text.
  for (const auto& c : cases) {
    auto out = t.call(c.tool, c.args);
    ASSERT_FALSE(out) << c.tool << " " << c.args;
    EXPECT_EQ(out.error(), c.failure) << c.args;
  }
  // Set only after the table, so the earlier search cases still reach the mailbox; unread_summary
  // fails through its query.
  t.access.query_failure = "store unavailable";
  EXPECT_EQ(t.call("unread_summary").error(), "AI_UNAVAILABLE: store unavailable");
  EXPECT_TRUE(t.events().empty());
  // None of the failures queued an event or stored a draft.
  EXPECT_TRUE(t.drafts->list("local:install-1")->empty());
}

TEST(MailTools, UnreadSummaryKeepsUnreadMessagesButRecordsEveryListedId) {
  Turn t;
  // Every third message is unread (u0, u3, …), 70 of the 210.
  for (int i = 0; i < 210; ++i) t.access.add("u" + std::to_string(i), "S", "s@corp.test", "n" + std::to_string(i), "b", i % 3 == 0);
  auto out = t.call("unread_summary", R"({"limit":2})");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, wrap("unread_summary", "未读 2 条:\n[u0] 2026-12-07T09:30:00+00:00 | S | n0 | b\n"
                                         "[u3] 2026-12-07T09:30:00+00:00 | S | n3 | b"));
  // unread_summary asks the access for 200 regardless of its own limit, then keeps the unread ones
  // and applies the limit to them.
  EXPECT_EQ(t.access.queries.back().limit, 200u);
  EXPECT_EQ(t.tracked.read_ids().size(), 200u) << "every message the access returned counts as seen";
  // Limits: 0 keeps one, the low 32 bits of a larger value count (here 50), a negative one is the default 20.
  for (auto [args, lines] : std::vector<std::pair<std::string, std::size_t>>{
           {R"({"limit":0})", 1}, {R"({"limit":4294967346})", 50}, {R"({"limit":-3})", 20}, {R"({"limit":"9"})", 20}}) {
    auto r = t.call("unread_summary", args);
    ASSERT_TRUE(r);
    // The wrapped text has one newline after the opening tag, one after the header, one between
    // each pair of lines and one before the closing tag, so N lines give N+2 newlines; a limit of
    // 2 gives 4.
    EXPECT_EQ(static_cast<std::size_t>(std::count(r->begin(), r->end(), '\n')) - 2, lines) << args;
  }
  // A fresh turn whose only message is read, to reach the empty-result text.
  Turn u;
  u.access.add("r", "S", "s@corp.test", "read", "b", false);
  EXPECT_EQ(*u.call("unread_summary"), wrap("unread_summary", "(无未读)"));
}

TEST(MailTools, ThreadContextSearchesTheBareSubjectAndLeavesTheMessageOut) {
  Turn t;
  // Its subject reduces to "Budget" once the "Re:", "FW:" and full-width "回复：" prefixes are
  // stripped, and that bare subject is the only search term.
  t.access.add("a", "Ann", "ann@corp.test", "Re: FW: 回复：Budget", "x");
  t.access.add("b", "Bob", "bob@corp.test", "Budget", "y");
  t.access.add("c", "Cy", "cy@corp.test", "Re: ", "z");
  auto out = t.call("thread_context", R"({"messageId":"a"})");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(t.access.queries.back().terms, std::vector<std::string>{"Budget"});
  EXPECT_EQ(t.access.queries.back().limit, 10u);
  EXPECT_EQ(*out, wrap("thread_context", "[b] 2026-12-07T09:30:00+00:00 | Bob | Budget | y"));
  // Message "a" is read for its subject and also listed by the search, yet is recorded once; it is
  // left out of the output though its subject matches.
  EXPECT_EQ(t.tracked.read_ids(), (std::vector<std::string>{"a", "b"}));

  std::size_t queries = t.access.queries.size();
  // "Re: " reduces to an empty subject, so the tool answers without querying.
  EXPECT_EQ(*t.call("thread_context", R"({"messageId":"c"})"), wrap("thread_context", "(无主题，无线索)"));
  EXPECT_EQ(t.access.queries.size(), queries) << "an empty thread subject asks nothing";
  // Removing "b" leaves only the message itself matching, which is excluded, so the
  // no-other-messages text appears.
  t.access.messages.erase(t.access.messages.begin() + 1);
  EXPECT_EQ(*t.call("thread_context", R"({"messageId":"a"})"), wrap("thread_context", "(无其他同主题邮件)"));
}

TEST(MailTools, DraftReplyStoresALockedDraftAndAddsItsEvent) {
  Turn t;
  // The padded sender address is trimmed for the draft's recipient, and the 600-character body is
  // quoted only up to 500 characters after the "Carol:" line.
  t.access.add("m1", "Carol", " carol@corp.test ", "Re: Plan", std::string(600, 'q'));
  auto out = t.call("draft_reply", R"({"messageId":"m1","body":"Sounds good."})");
  ASSERT_TRUE(out) << out.error();
  auto list = t.drafts->list("local:install-1");
  ASSERT_EQ(list->size(), 1u);
  const DraftView& d = (*list)[0];
  EXPECT_EQ(*out, "草稿已创建（id=" + d.id + "），收件人锁定为 carol@corp.test。已交由用户审阅后才可能发送，你的这轮回答不要声称邮件已发出。");
  EXPECT_EQ(d.to, "carol@corp.test");
  // A subject that already starts with "Re: " is kept as is.
  EXPECT_EQ(d.subject, "Re: Plan");
  EXPECT_EQ(d.in_reply_to, "m1");
  EXPECT_EQ(d.account_id, "acct-1");
  EXPECT_EQ(d.created_at, 1765000000u);
  EXPECT_EQ(d.quoted, "Carol:\n" + std::string(500, 'q'));
  // The draft body is the reply, a blank line, then the quotation.
  EXPECT_EQ(d.body, "Sounds good.\n\n" + d.quoted);
  auto stored = t.drafts->load("local:install-1", d.id);
  EXPECT_EQ((*stored)->locked_to, std::optional<std::string>("carol@corp.test"));
  auto events = t.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::write(chat_event_json(events[0])),
            R"({"draft":{"id":")" + d.id + R"(","inReplyTo":"m1","to":"carol@corp.test","subject":"Re: Plan","body":)" +
                json::write(json::Value(d.body)) + R"(,"quoted":)" + json::write(json::Value(d.quoted)) +
                R"(,"accountId":"acct-1","createdAt":1765000000},"kind":"draftCreated"})");

  // With quotePolicy exactly "none", the body is kept verbatim, surrounding spaces included, and
  // nothing is quoted.
  ASSERT_TRUE(t.call("draft_reply", R"({"messageId":"m1","body":"  exact  ","quotePolicy":"none"})"));
  auto second = t.drafts->list("local:install-1");
  ASSERT_EQ(second->size(), 2u);
  // The store's listing order is not relied on, so the new draft is picked by id.
  const DraftView& plain = (*second)[0].id == d.id ? (*second)[1] : (*second)[0];
  EXPECT_EQ(plain.body, "  exact  ");
  EXPECT_EQ(plain.quoted, "");
  // "None" with a capital still quotes, as the assertion below shows.
  ASSERT_TRUE(t.call("draft_reply", R"({"messageId":"m1","body":"b","quotePolicy":"None"})"));
  auto third = t.drafts->list("local:install-1");
  auto quoted = std::find_if(third->begin(), third->end(), [](const DraftView& v) { return v.body.starts_with("b\n\n"); });
  ASSERT_NE(quoted, third->end()) << "only \"none\" exactly leaves the quotation out";
  EXPECT_EQ(quoted->quoted.substr(0, 7), "Carol:\n");
}

TEST(MailTools, DraftReplyAcceptsAnInternationalisedSender) {
  // An encoded-word display name with a Unicode address, a bare Unicode address and an A-label
  // domain in angle brackets all resolve to the same Unicode address.
  for (const char* from : {"=?UTF-8?B?55So5oi3?= <用户@例子.中国>", "用户@例子.中国", "<用户@xn--fsqu00a.xn--fiqs8s>"}) {
    SCOPED_TRACE(from);
    Turn t;
    t.access.add("m2", "", "x@y.test", "Hi", "b");
    // The source is replaced by a minimal one, so the recipient comes from this `From:` header and
    // not from the summary.
    t.access.messages.back().raw = std::string("From: ") + from + "\r\nSubject: Hi\r\n\r\nbody";
    auto out = t.call("draft_reply", R"({"messageId":"m2","body":"ok"})");
    ASSERT_TRUE(out) << out.error();
    auto list = t.drafts->list("local:install-1");
    ASSERT_EQ(list->size(), 1u);
    const std::string expected = "用户@例子.中国";  // the A-labels are read as the domain they encode
    EXPECT_EQ((*list)[0].to, expected);
    EXPECT_EQ(t.drafts->load("local:install-1", (*list)[0].id)->value().locked_to, std::optional<std::string>(expected));
  }
}

TEST(MailTools, DraftReplyRefusesWithoutStoringAnything) {
  struct Case {
    const char* name;
    std::string from;
    bool read_only;
    bool broken_store;
    std::string failure;
  } cases[] = {
      {"read-only provider", "ann@corp.test", true, false,
       "This provider supports read-only assistant tools; use the composer to prepare and send mail."},
      {"address list as sender", "\"x@evil.test, y@partner.test\"", false, false,
       "INVALID_ARGUMENT: 原邮件发件人地址无效，无法起草回复"},
      {"no domain", "bob", false, false, "INVALID_ARGUMENT: 原邮件发件人地址无效，无法起草回复"},
      {"internationalised list as sender", "\"用户@例子.中国, y@partner.test\"", false, false,
       "INVALID_ARGUMENT: 原邮件发件人地址无效，无法起草回复"},
      {"broken draft store", "ann@corp.test", false, true, "Cannot save owned draft"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Turn t;
    // A mailbox that does not support drafts makes draft_reply refuse with the read-only provider
    // text.
    t.access.drafts = !c.read_only;
    t.access.add("m2", "", "ann@corp.test", "Hi", "b");
    t.access.messages.back().raw = "From: " + c.from + "\r\nSubject: Hi\r\n\r\nbody";
    if (c.broken_store) t.drafts->mark_lock_broken();
    std::size_t reads = t.access.reads.size();
    auto out = t.call("draft_reply", R"({"messageId":"m2","body":"ok"})");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.failure);
    if (c.read_only) {
      // The read-only refusal happens before the source message is read.
      EXPECT_EQ(t.access.reads.size(), reads) << "refused before reading";
    }
    EXPECT_TRUE(t.events().empty());
    // The empty-list check is skipped for the broken-store case.
    if (!c.broken_store) {
      EXPECT_TRUE(t.drafts->list("local:install-1")->empty());
    }
  }
}

TEST(MailTools, TheDispatcherCountsCallsAndInjectedBytes) {
  Turn t;
  t.access.add("m1", "Ann", "ann@corp.test", "Hi", "text");
  auto dispatcher = tool_dispatcher(t.ctx);
  auto a = dispatcher("search_mails", json::Value::object());
  auto b = dispatcher("read_mail", json::Value{{"messageId", "m1"}});
  auto c = dispatcher("nope", json::Value::object());
  // list_folders with an empty array as arguments still succeeds with its fixed hint text.
  auto d = dispatcher("list_folders", json::Value::array());
  ASSERT_EQ(a.kind, corehost::ToolOutcome::Kind::Succeeded);
  ASSERT_EQ(c.kind, corehost::ToolOutcome::Kind::Failed);
  EXPECT_EQ(c.reason, "未知工具 nope");
  EXPECT_EQ(d.result, json::Value(wrap("list_folders", "(本版本请用 search_mails / unread_summary)")));
  EXPECT_EQ(*t.ctx.tool_calls.lock().guard, 4u) << "an unknown tool still counts as a call";
  // Only succeeded results count toward injected characters; the unknown tool's failure adds
  // nothing.
  EXPECT_EQ(*t.ctx.injected_chars.lock().guard,
            a.result.get<std::string>().size() + b.result.get<std::string>().size() + d.result.get<std::string>().size());
  EXPECT_EQ(t.tracked.read_ids(), std::vector<std::string>{"m1"}) << "listed and read: recorded once";
  // Marking the counter does not stop later calls from being added to it.
  t.ctx.tool_calls.mark();
  (void)dispatcher("list_folders", json::Value::object());
  EXPECT_EQ(*t.ctx.tool_calls.lock().guard, 5u) << "a marked counter keeps counting";
}

TEST(MailTools, TextHelpers) {
  // Everything from a `<` to its `>` is dropped, entities are left undecoded, a stray `>` vanishes
  // ("1 > 0" becomes "1  0") and in "<<x>y>z" only "z" survives.
  EXPECT_EQ(strip_tags("<p>Hello <b>world</b>&amp;</p> 1 > 0 <<x>y>z"), "Hello world&amp; 1  0 z");
  struct Case {
    const char* in;
    const char* out;
  } subjects[] = {{"Re: FW: 回复：Budget", "Budget"}, {"  fwd:RE:  Plan ", "Plan"}, {"转发：回复：周报", "周报"},
                  {"Re: ", ""}, {"Reply", "Reply"}, {"FWD: Fw: x", "x"}, {"Réunion", "Réunion"}};
  // Repeated reply and forward prefixes are stripped regardless of case, with an ASCII or
  // full-width colon, and the rest is trimmed; "Reply" has no colon so it stays, and "Réunion" is
  // untouched.
  for (const auto& c : subjects) EXPECT_EQ(thread_subject(c.in), c.out) << c.in;
  MailSummary s{"id-1", "acct-1", "Subj", "", "a@b.test", "p", std::nullopt, true};
  // A missing date prints as "-" and an empty name falls back to the address.
  EXPECT_EQ(summary_line(s), "[id-1] - | a@b.test | Subj | p");
  // Accepted: Unicode local parts and domains, A-label domains and the full-width "。" as a label
  // separator.
  for (const char* good : {"a@b.test", "first.last+tag@sub.example.org", "x@localhost", "ä@b.test", "用户@例子.中国",
                           "用户@xn--fsqu00a.xn--fiqs8s", "δοκιμή@παράδειγμα.δοκιμή", "user@例子。中国"})
    EXPECT_TRUE(is_single_mail_address(good)) << good;
  // Rejected: empty parts, lists, quotes, angle brackets, trailing separators, CR/LF, empty
  // labels, a lone invalid UTF-8 byte, and non-ASCII space, direction, NEL or zero-width
  // characters.
  for (const char* bad : {"", "a", "@b.test", "a@", "a@b@c", "a@b..test", "a b@c.test", "a@b.test,c@d.test",
                          "<a@b.test>", "\"a\"@b.test", "a@b.test\n", "a@b.test;", "用户@例子.中国, x@y.test",
                          "\"x@evil.test\"@用户.中国", "用户@例子.中国\r\nBcc: x@y.test", "用户@例子..中国", "用户@例子。",
                          "a\xc3@b.test", "a\u00a0b@c.test", "a\u3000b@c.test", "a\u202eb@c.test", "a\u0085@b.test",
                          "a\u200b@b.test"})
    EXPECT_FALSE(is_single_mail_address(bad)) << bad;
}

}  // namespace
}  // namespace vyr::ai
