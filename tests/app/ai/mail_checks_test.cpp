// The assistant's checks on local mail through the dispatcher over a real store file: the
// notification filter and the new-mail step, the bulk clean-up by sender, the unsubscribe
// information and the phishing score and review.
#include <gtest/gtest.h>

#include <set>

#include "app/ai/notify_policy.hpp"
#include "app/state.hpp"
#include "libs/common/json.hpp"
#include "libs/mail-core/phish/phish_score.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/db.hpp"
#include "libs/mail-core/storage/folders.hpp"
#include "libs/mail-core/storage/messages.hpp"
#include "libs/mail-core/storage/trash_moves.hpp"
#include "mail-ai/hooks/mail_ai_hooks.hpp"
#include "tests/app/dispatch/harness.hpp"
#include "tests/app/sync/test_store.hpp"

namespace vyr {
namespace {

using json = nlohmann::ordered_json;

// Hooks built with only the account origin set; no summarizer is configured, and the phishing
// review test depends on that for its refusal.
std::shared_ptr<ai::MailAiHooks> make_hooks() {
  ai::HooksInputs in;
  in.account_origin = "https://account.example.test";
  return std::make_shared<ai::MailAiHooks>(std::move(in));
}

AccountConfig account(const std::string& id) {
  AccountConfig a;
  a.id = id;
  a.email = id + "@example.test";
  a.imap_host = a.smtp_host = "mail.example.test";
  return a;
}

// Each Rig opens its own scratch store, so tests never share rows or uids.
struct Rig : test::Harness {
  testing::ScratchStore scratch{"vyr-mail-checks", "t"};
  std::shared_ptr<ai::MailAiHooks> hooks = make_hooks();
  // Last uid handed out; message() pre-increments it, so the first message gets uid 1 and uids
  // keep rising across all folders.
  std::uint32_t uid = 0;

  Rig() {
    // The hooks are put on the state before the dispatcher manages it, so the assistant commands
    // called through the harness find them.
    scratch.state->assistant = hooks;
    dispatcher.manage(scratch.state);
    auto [g, m] = scratch.state->store.lock();
    EXPECT_TRUE(store::upsert_account(*g, account("acc")));
    // INBOX, Sent and Trash carry UIDVALIDITY 7, which the queued trash moves repeat in their
    // payload.
    EXPECT_TRUE(store::upsert_folder(*g, "acc:INBOX", "acc", "INBOX", "INBOX", store::SpecialUse::Inbox, 7, true));
    EXPECT_TRUE(store::upsert_folder(*g, "acc:Sent", "acc", "Sent", "Sent", store::SpecialUse::Sent, 7, true));
    EXPECT_TRUE(store::upsert_folder(*g, "acc:Trash", "acc", "Trash", "Trash", store::SpecialUse::Trash, 7, true));
    // acc:New has no special use and UIDVALIDITY 0: the folder the server never described, where a
    // clean-up hides messages without queuing a server move.
    EXPECT_TRUE(store::upsert_folder(*g, "acc:New", "acc", "New", "New", std::nullopt, 0, true));
  }
  AppState& state() { return *scratch.state; }

  // A stored message; returns its id.
  std::string message(const std::string& from, const std::string& subject, std::int64_t size = 1000, bool seen = true,
                      std::string raw = "", const std::string& folder = "acc:INBOX") {
    // The id is the folder id, a colon and the uid, so the first INBOX message is "acc:INBOX:1";
    // an empty raw leaves the message without a stored source.
    store::NewMessage m;
    m.id = folder + ":" + std::to_string(++uid);
    m.account_id = "acc";
    m.folder_id = folder;
    m.uid = uid;
    m.from_addr = from;
    m.subject = subject;
    m.size = size;
    m.seen = seen;
    m.raw.assign(raw.begin(), raw.end());
    auto [g, mk] = state().store.lock();
    EXPECT_TRUE(store::insert_message(*g, m));
    // Recounting after every insert keeps the folder's total and unread counts in step, which the
    // clean-up test reads before and after execution.
    EXPECT_TRUE(store::recount_folder(*g, folder));
    return m.id;
  }
  // Reads one integer from the first column of the first row; a failed query flags the test and
  // yields -1, so any comparison still fails visibly.
  std::int64_t num(const std::string& sql, store::Params params = {}) {
    auto [g, m] = state().store.lock();
    auto r = store::query_one<std::int64_t>(*g, sql, params, [](const store::Row& row) { return row.i64(0); });
    EXPECT_TRUE(r.has_value()) << sql;
    return r ? *r : -1;
  }
  // Expects the call to resolve, error answers included, and parses its text so fields can be
  // checked one by one.
  json answer(std::string_view name, const std::string& payload) {
    auto out = call(name, payload);
    EXPECT_TRUE(out.resolved) << out.text;
    return json::parse(out.text);
  }
};

// Builds the exact INVALID_ARGUMENT body the dispatcher sends; ordered_json keeps the ok, error,
// code, message order, so the dump compares as a plain string.
std::string invalid(const std::string& text) {
  return json{{"ok", false}, {"error", {{"code", "INVALID_ARGUMENT"}, {"message", text}}}}.dump();
}

// ---- notification filter ----

TEST(NotifyFilterCommand, DecidesEachCandidateUnderTheGivenOrTheStrictnessInForce) {
  Rig rig;
  // An empty candidate list is answered with an empty array, not an error.
  EXPECT_EQ(rig.call("ai_notify_filter", R"({"candidates":[]})").text, R"({"ok":true,"data":[]})");
  const std::string cands =
      R"([{"messageId":"a","fromAddr":"x@y","subject":"Invoice 7","preview":"","class":null,"isContact":false},)"
      R"({"messageId":"b","fromAddr":"x@y","subject":"请确认","preview":"","class":"newsletter","isContact":true}])";
  // Under the default strictness, smart, the action word in "Invoice 7" gives a notify, while the
  // newsletter class suppresses the second candidate even though its sender is a contact.
  EXPECT_EQ(rig.call("ai_notify_filter", R"({"candidates":)" + cands + "}").text,
            R"({"ok":true,"data":[{"notify":true,"reason":"smart: 行动词「invoice」"},)"
            R"({"notify":false,"reason":"smart: 非重要（newsletter）"}]})");
  // A strictness in the payload overrides the setting: contactsOnly decides by isContact alone,
  // turning both answers around.
  EXPECT_EQ(rig.call("ai_notify_filter", R"({"candidates":)" + cands + R"(,"strictness":"contactsOnly"})").text,
            R"({"ok":true,"data":[{"notify":false,"reason":"contacts-only + 非联系人"},)"
            R"({"notify":true,"reason":"contacts-only + 联系人"}]})");
  ASSERT_TRUE(rig.hooks->set_notify_strictness(ai::NotifyStrictness::All));
  // A null strictness falls back to the setting in force, here All, which notifies every
  // candidate.
  EXPECT_EQ(rig.call("ai_notify_filter", R"({"candidates":)" + cands + R"(,"strictness":null})").text,
            R"({"ok":true,"data":[{"notify":true,"reason":"strictness=all"},{"notify":true,"reason":"strictness=all"}]})");
  // With the setting locks broken, reading the strictness fails and the whole command answers
  // INTERNAL instead of a partial list.
  rig.hooks->mark_setting_locks_broken();
  EXPECT_EQ(rig.call("ai_notify_filter", R"({"candidates":)" + cands + "}").text,
            R"({"ok":false,"error":{"code":"INTERNAL","message":"lock"}})");
}

// The label-rule engine as the new-mail step sees it: from_addr rules matched exactly.
std::vector<std::optional<ai::MailClass>> by_sender(const std::vector<store::LabelRuleRow>& rules,
                                                    const std::vector<ai::NotifyCandidate>& cs) {
  // Maps each candidate to the label of the first from_addr rule whose value equals its sender
  // exactly; the !hit guard keeps later rules from overriding it, and a label mail_class_from_name
  // does not know leaves the entry empty.
  std::vector<std::optional<ai::MailClass>> out;
  for (const auto& c : cs) {
    std::optional<ai::MailClass> hit;
    for (const auto& r : rules)
      if (!hit && r.match_kind == "from_addr" && r.match_value == c.from_addr) hit = ai::mail_class_from_name(r.label);
    out.push_back(hit);
  }
  return out;
}

TEST(NewMailNotification, FollowsTheStrictnessAndTheBuiltInRules) {
  Rig rig;
  // carol is a correspondent: the account wrote to her.
  {
    // The Sent message addressed to Carol is what makes her a correspondent; no contact row is
    // added.
    store::NewMessage sent;
    sent.id = "sent-1";
    sent.account_id = "acc";
    sent.folder_id = "acc:Sent";
    sent.uid = 900;
    sent.from_addr = "acc@example.test";
    auto [g, m] = rig.state().store.lock();
    ASSERT_TRUE(store::insert_message(*g, sent));
    ASSERT_TRUE(store::set_message_to_addr(*g, "sent-1", "Carol <carol@x.test>"));
  }
  // Installs by_sender as the label-rule check, so the seed rule reaches the policy through the
  // hooks.
  rig.hooks->set_mail_checks({by_sender, {}});
  const std::vector<store::LabelRuleRow> seeds = {
      {"seed-n", "", "from_addr", "noreply@shop.test", "notification", true, 0, 0}};
  // The policy takes its rules from the lambda on each use; here they are a fixed copy of the
  // seeds.
  auto policy = std::make_shared<HooksNotifyPolicy>(rig.hooks, [seeds] { return seeds; });
  const std::vector<sync::NotifyCandidate> fresh = {{"m1", "carol@x.test", "Photos", "from Bali"},
                                                    {"m2", "noreply@shop.test", "Your order shipped?", ""},
                                                    {"m3", "stranger@x.test", "Lunch tomorrow?", ""}};
  // Runs the new-mail step once under strictness s and returns the bodies shown on the desktop,
  // which carry each candidate's subject.
  auto shown_for = [&](ai::NotifyStrictness s) {
    EXPECT_TRUE(rig.hooks->set_notify_strictness(s));
    sync::testing::RecordingNotifier desktop;
    testing::RecordingSink sink;
    sync::testing::run(sync::notify_new_mail(sync::NewMailOutputs{&sink, &desktop, policy.get()}, rig.state(), "acc", fresh));
    std::vector<std::string> subjects;
    for (const auto& [title, body] : desktop.shown) subjects.push_back(body);
    return subjects;
  };
  // All shows all three candidates, in the order they arrived.
  EXPECT_EQ(shown_for(ai::NotifyStrictness::All),
            (std::vector<std::string>{"Photos", "Your order shipped?", "Lunch tomorrow?"}));
  // The seed rule makes m2 a notification, which smart does not show; carol is a contact.
  EXPECT_EQ(shown_for(ai::NotifyStrictness::Smart), (std::vector<std::string>{"Photos", "Lunch tomorrow?"}));
  // ContactsOnly keeps only Carol: the stranger's question and the shop's noreply mail both drop.
  EXPECT_EQ(shown_for(ai::NotifyStrictness::ContactsOnly), (std::vector<std::string>{"Photos"}));
}

TEST(NewMailNotification, TheHooksOwnRulesFollowARuleThatChanged) {
  Rig rig;
  ASSERT_TRUE(rig.hooks->set_notify_strictness(ai::NotifyStrictness::Smart));
  // The hooks' own classifier (RE2 subject patterns), not a test stand-in.
  auto rules = std::make_shared<std::vector<store::LabelRuleRow>>(std::vector<store::LabelRuleRow>{
      {"r-1", "", "subject_regex", "^Team", "notification", false, 0, 0}});
  // The lambda holds the shared pointer, so edits to *rules below are seen by the policy on its
  // next run.
  auto policy = std::make_shared<HooksNotifyPolicy>(rig.hooks, [rules] { return *rules; });
  // Questions: smart shows them unless a rule makes them notifications.
  const std::vector<sync::NotifyCandidate> fresh = {{"m1", "a@x.test", "Team lunch?", ""},
                                                    {"m2", "b@x.test", "Photos from Bali?", ""}};
  auto shown = [&] {
    sync::testing::RecordingNotifier desktop;
    testing::RecordingSink sink;
    sync::testing::run(sync::notify_new_mail(sync::NewMailOutputs{&sink, &desktop, policy.get()}, rig.state(), "acc", fresh));
    std::vector<std::string> subjects;
    for (const auto& [title, body] : desktop.shown) subjects.push_back(body);
    return subjects;
  };
  // "^Team" turns m1 into a notification, which smart hides; m2 is a question and is shown.
  EXPECT_EQ(shown(), std::vector<std::string>{"Photos from Bali?"});
  (*rules)[0].hits = 7;  // a counted hit changes nothing
  EXPECT_EQ(shown(), std::vector<std::string>{"Photos from Bali?"});
  (*rules)[0].match_value = "^Photos";  // the same rule, another pattern: never the old one
  // After the pattern changes, m1 is shown and m2 hidden: the result follows the rule's current
  // pattern even though its id is unchanged.
  EXPECT_EQ(shown(), std::vector<std::string>{"Team lunch?"});
  rules->clear();
  // With no rules left, smart shows both questions.
  EXPECT_EQ(shown(), (std::vector<std::string>{"Team lunch?", "Photos from Bali?"}));
}

// ---- clean-up ----

TEST(CleanupCommands, GroupsAndHeadlineWithEveryMessageTestedOnItsOwnSubject) {
  Rig rig;
  // Seven 2 MiB mails from one sender, the first three unread: 3 of 7 is 42.9%, reported as 43.
  for (int i = 0; i < 7; ++i) rig.message("news@shop.test", "Weekly " + std::to_string(i), 2 << 20, i >= 3);
  // The greatest subject is harmless; one message is a boarding pass.
  rig.message("air@fly.test", "Your Boarding Pass", 1 << 20);
  for (int i = 0; i < 4; ++i) rig.message("air@fly.test", "Zeta deals " + std::to_string(i), 1 << 20);
  // These two 100-byte mails do not form a group and appear nowhere in the answer.
  for (int i = 0; i < 2; ++i) rig.message("small@x.test", "hi", 100);
  // The folder id is trimmed before use.
  auto r = rig.answer("ai_cleanup_candidates", R"({"folderId":"  acc:INBOX "})");
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(r["data"]["groups"].dump(),
            R"([{"key":"news@shop.test","kind":"fromAddr","count":7,"bytes":14680064,"oldest":"","unreadPercent":43,"protected":0},)"
            R"({"key":"air@fly.test","kind":"fromAddr","count":5,"bytes":5242880,"oldest":"","unreadPercent":0,"protected":1}])");
  // Cleanable counts leave out the protected message: 7 + 5 − 1 = 11 messages and 14680064 +
  // 4194304 = 18874368 bytes, which the headline shows as 18 MB (18874368 / 1048576).
  EXPECT_EQ(r["data"]["summary"].dump(),
            R"({"groups":2,"cleanableMessages":11,"protectedMessages":1,"cleanableBytes":18874368,)"
            R"("headline":"2 组 · 11 封 · 18 MB · 另 1 封受保护"})");

  // A folder with no groups still gets a full headline, all zeros.
  auto empty = rig.answer("ai_cleanup_candidates", R"({"folderId":"acc:Sent"})");
  EXPECT_EQ(empty["data"]["summary"]["headline"], "0 组 · 0 封 · 0 MB · 另 0 封受保护");
  // Whitespace-only folder ids, tabs included, are refused as empty.
  EXPECT_EQ(rig.call("ai_cleanup_candidates", R"({"folderId":" \t"})").text, invalid("folder_id 不能为空"));
}

TEST(CleanupCommands, ExecuteHidesOnlyUnprotectedMessagesAndQueuesTheServerMove) {
  Rig rig;
  std::set<std::string> news;
  // Six news mails, the even-numbered ones seen, so three are unread.
  for (int i = 0; i < 6; ++i) news.insert(rig.message("news@shop.test", "Weekly", 100, i % 2 == 0));
  const std::string code = rig.message("bank@b.test", "Your verification code", 100, false);
  const std::string other = rig.message("bank@b.test", "Statement ready", 100, false);  // "statement" protects it
  const std::string promo = rig.message("bank@b.test", "New card offers", 100, false);
  rig.message("small@x.test", "hi", 100);
  const std::string unsynced = rig.message("small@x.test", "hi", 100, true, "", "acc:New");
  // Before execution INBOX holds 6 news, 3 bank and 1 small mail, 10 in all; the unread are 3 news
  // plus the 3 bank mails, 6. The acc:New message is not counted here.
  ASSERT_EQ(rig.num("SELECT total_count FROM folders WHERE id='acc:INBOX'"), 10);
  ASSERT_EQ(rig.num("SELECT unread_count FROM folders WHERE id='acc:INBOX'"), 6);

  // The sender list mixes duplicates, an upper-case variant and an unknown sender; none of them
  // raises the count.
  auto r = rig.answer("ai_cleanup_execute",
                      R"({"folderId":"acc:INBOX","senders":["news@shop.test","bank@b.test","small@x.test",)"
                      R"("NEWS@shop.test","news@shop.test","nobody@x.test"]})");
  // Moved 8 = 6 news + the card offer + the small sender's mail; the verification code and the
  // statement are the 2 skipped.
  EXPECT_EQ(r.dump(), R"({"ok":true,"data":{"moved":8,"skippedProtected":2}})");
  // Each protected message stays; the small sender, never offered as a group, is cleaned.
  EXPECT_EQ(rig.num("SELECT deleted FROM messages WHERE id=?1", {code}), 0);
  EXPECT_EQ(rig.num("SELECT deleted FROM messages WHERE id=?1", {other}), 0);
  EXPECT_EQ(rig.num("SELECT deleted FROM messages WHERE id=?1", {promo}), 1);
  // Left in INBOX are the two protected bank mails, both unread, so the recounted totals are 2 and
  // 2.
  EXPECT_EQ(rig.num("SELECT COUNT(*) FROM messages WHERE folder_id='acc:INBOX' AND deleted=0"), 2);
  EXPECT_EQ(rig.num("SELECT total_count FROM folders WHERE id='acc:INBOX'"), 2);
  EXPECT_EQ(rig.num("SELECT unread_count FROM folders WHERE id='acc:INBOX'"), 2);
  // Every hidden message has its move to Trash queued, with the folder's UIDVALIDITY.
  EXPECT_EQ(rig.num("SELECT COUNT(*) FROM pending_ops WHERE kind='move_trash_v1' AND folder_id='acc:INBOX' "
                    "AND payload='{\"uidValidity\":7}'"),
            8);
  {
    auto [g, m] = rig.state().store.lock();
    // pending_trash_moves reports each queued move with its message key; every news message id
    // must be among them.
    auto moves = store::pending_trash_moves(*g, "acc");
    ASSERT_TRUE(moves);
    std::set<std::string> ids;
    for (const auto& mv : *moves) ids.insert(mv.message_pk.value_or(""));
    for (const auto& id : news) EXPECT_TRUE(ids.contains(id)) << id;
  }
  // A second run finds nothing left; the same sender in the folder the server never described is
  // hidden without a server move.
  EXPECT_EQ(rig.answer("ai_cleanup_execute", R"({"folderId":"acc:INBOX","senders":["news@shop.test"]})").dump(),
            R"({"ok":true,"data":{"moved":0,"skippedProtected":0}})");
  // In acc:New the message is hidden and counted, but no pending op is written for that folder.
  EXPECT_EQ(rig.answer("ai_cleanup_execute", R"({"folderId":"acc:New","senders":["small@x.test"]})").dump(),
            R"({"ok":true,"data":{"moved":1,"skippedProtected":0}})");
  EXPECT_EQ(rig.num("SELECT deleted FROM messages WHERE id=?1", {unsynced}), 1);
  EXPECT_EQ(rig.num("SELECT COUNT(*) FROM pending_ops WHERE folder_id='acc:New'"), 0);
}

TEST(CleanupCommands, BadSenderListsAreRefusedBeforeTheStoreIsTouched) {
  Rig rig;
  rig.message("news@shop.test", "Weekly");
  // From here every store use answers the busy text, so each refusal below shows the validation
  // ran before the store.
  rig.state().store.mark();  // any store use would now answer the busy text
  std::string many = "[";
  // 201 senders, s0 to s200: one past the limit of 200.
  for (int i = 0; i < 201; ++i) many += (i ? ",\"s" : "\"s") + std::to_string(i) + "\"";
  many += "]";
  EXPECT_EQ(rig.call("ai_cleanup_execute", R"({"folderId":"acc:INBOX","senders":)" + many + "}").text,
            invalid("单次上限 200 组"));
  // An empty sender list and a blank folder id are each refused before the store as well.
  EXPECT_EQ(rig.call("ai_cleanup_execute", R"({"folderId":"acc:INBOX","senders":[]})").text, invalid("未选择任何分组"));
  EXPECT_EQ(rig.call("ai_cleanup_execute", R"({"folderId":"  ","senders":["a"]})").text, invalid("folder_id 不能为空"));
  // 200 is allowed: it reaches the store, which is busy here.
  many = "[";
  // Exactly 200 passes validation and so meets the busy store, answered as INTERNAL.
  for (int i = 0; i < 200; ++i) many += (i ? ",\"s" : "\"s") + std::to_string(i) + "\"";
  many += "]";
  EXPECT_EQ(rig.call("ai_cleanup_execute", R"({"folderId":"acc:INBOX","senders":)" + many + "}").text,
            R"({"ok":false,"error":{"code":"INTERNAL","message":"内部存储忙，请重试"}})");
}

// ---- unsubscribe ----

std::string eml(const std::string& headers, const std::string& body = "hello") {
  // A minimal plain-text MIME message: the given headers, then version and content type, a blank
  // line and the body.
  return headers + "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

TEST(UnsubscribeCommands, FillsTheCacheOnceAndAnswersFromIt) {
  Rig rig;
  const std::string id = rig.message("list@x.test", "News", 100, true,
                                     eml("From: List <list@x.test>\r\nSubject: News\r\n"
                                         "List-Unsubscribe: <mailto:leave@x.test?subject=unsub>\r\n"));
  // The id is trimmed; the mailto target comes back without its angle brackets and its "mailto:"
  // scheme, with its query kept.
  EXPECT_EQ(rig.call("ai_unsubscribe_info", R"({"messageId":" )" + id + R"( "})").text,
            R"({"ok":true,"data":{"mailto":"leave@x.test?subject=unsub","http":"","oneClick":false}})");
  // The first answer stores one cache row for the message.
  EXPECT_EQ(rig.num("SELECT COUNT(*) FROM unsubscribe_headers WHERE message_pk=?1", {id}), 1);
  // The row is the answer from now on (the raw message is not read again).
  {
    auto [g, m] = rig.state().store.lock();
    // Editing the row directly shows the next answer comes from the cache, not from the raw
    // source, which has no http target.
    ASSERT_TRUE(store::execute(*g, "UPDATE unsubscribe_headers SET http='https://x.test/u' WHERE message_pk=?1", {id}));
  }
  EXPECT_EQ(rig.call("ai_unsubscribe_info", R"({"messageId":")" + id + R"("})").text,
            R"({"ok":true,"data":{"mailto":"leave@x.test?subject=unsub","http":"https://x.test/u","oneClick":false}})");
  // needs_draft is false because a usable target exists.
  EXPECT_EQ(rig.call("ai_unsubscribe_needs_draft", R"({"messageId":")" + id + R"("})").text, R"({"ok":true,"data":false})");
  // A blank row counts as missing: parsed again and replaced.
  {
    auto [g, m] = rig.state().store.lock();
    // A row whose mailto is only a space and whose http is empty counts as missing, so the source
    // is parsed again and the row replaced, dropping the edited http.
    ASSERT_TRUE(store::execute(*g, "UPDATE unsubscribe_headers SET mailto=' ', http='' WHERE message_pk=?1", {id}));
  }
  EXPECT_EQ(rig.call("ai_unsubscribe_info", R"({"messageId":")" + id + R"("})").text,
            R"({"ok":true,"data":{"mailto":"leave@x.test?subject=unsub","http":"","oneClick":false}})");
}

TEST(UnsubscribeCommands, NoUsableTargetGivesNullAndADraftOfferOnlyWithASender) {
  Rig rig;
  struct Case {
    const char* name;
    std::string raw;
    const char* info;
    const char* draft;
  };
  // info is null whenever no usable target is found; a draft is offered only when the raw source
  // has a From header. A one-click post header alone is no target, and the ftp link is not taken
  // either.
  const std::vector<Case> cases = {
      {"one-click without a target", eml("From: a@x.test\r\nList-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"), "null",
       "true"},
      {"garbage header", eml("From: a@x.test\r\nList-Unsubscribe: ;;; <> <ftp://x> garbage\r\n"), "null", "true"},
      {"no header and no From", eml("Subject: x\r\n"), "null", "false"},
      {"not a message", "", "null", "false"},
  };
  for (const auto& c : cases) {
    const std::string id = rig.message("a@x.test", c.name, 100, true, c.raw);
    EXPECT_EQ(rig.call("ai_unsubscribe_info", R"({"messageId":")" + id + R"("})").text,
              std::string(R"({"ok":true,"data":)") + c.info + "}")
        << c.name;
    EXPECT_EQ(rig.call("ai_unsubscribe_needs_draft", R"({"messageId":")" + id + R"("})").text,
              std::string(R"({"ok":true,"data":)") + c.draft + "}")
        << c.name;
  }
  // needs_draft never writes the cache, even for a message with targets.
  const std::string with = rig.message("l@x.test", "s", 100, true, eml("From: l@x.test\r\nList-Unsubscribe: <https://x.test/u>\r\n"));
  EXPECT_EQ(rig.call("ai_unsubscribe_needs_draft", R"({"messageId":")" + with + R"("})").text, R"({"ok":true,"data":false})");
  // The count is over the whole table: neither the null info answers above nor this needs_draft
  // call left a row.
  EXPECT_EQ(rig.num("SELECT COUNT(*) FROM unsubscribe_headers"), 0);
  // An unknown id is not an error: null info and no draft.
  EXPECT_EQ(rig.call("ai_unsubscribe_info", R"({"messageId":"missing"})").text, R"({"ok":true,"data":null})");
  EXPECT_EQ(rig.call("ai_unsubscribe_needs_draft", R"({"messageId":"missing"})").text, R"({"ok":true,"data":false})");
  // With the store marked busy, blank ids are still refused as INVALID_ARGUMENT, so that check
  // comes before any store use.
  rig.state().store.mark();
  EXPECT_EQ(rig.call("ai_unsubscribe_info", R"({"messageId":"  "})").text, invalid("message_id 不能为空"));
  EXPECT_EQ(rig.call("ai_unsubscribe_needs_draft", R"({"messageId":""})").text, invalid("message_id 不能为空"));
}

// ---- phishing ----

std::string html_eml(const std::string& headers, const std::string& html) {
  // Like eml but with a text/html body, for the link rule that compares an href with its visible
  // text.
  return headers + "MIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html;
}

TEST(PhishScoreCommand, EachRuleIsReachableFromAStoredMessage) {
  Rig rig;
  struct Case {
    const char* rule;
    std::string raw;
  };
  const std::string from = "From: a@example.com\r\nSubject: hello\r\n";
  const std::vector<Case> cases = {
      {"payment-change-account", eml(from, "我们更换收款账户了，请务必使用新账户")},
      {"urgent-deadline", eml(from, "紧急：您的账户异常")},
      {"secrecy", eml(from, "此事请保密")},
      {"credential-request", eml(from, "请输入您的密码")},
      {"lookalike-domain", eml("From: a@paypa1.com\r\nSubject: hello\r\n", "hi")},
      {"link-mismatch", html_eml(from, "<a href=\"http://203.0.113.9/login\">https://www.example.org/</a>")},
      {"display-spoof", eml("From: \"PayPal Service\" <a@example.com>\r\nSubject: hello\r\n", "hi")},
      {"replyto-mismatch", eml("From: a@example.com\r\nReply-To: b@other.test\r\nSubject: hello\r\n", "hi")},
      {"attachment-urge", eml(from, "请查收附件，今日处理")},
      {"greeting-generic", eml(from, "尊敬的客户：关于您的余额")},
  };
  for (const auto& c : cases) {
    const std::string id = rig.message("a@example.com", c.rule, 100, true, c.raw);
    auto r = rig.answer("ai_phish_score", R"({"messageId":")" + id + R"("})");
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    // Exactly one hit per case, and with one hit the score equals that hit's weight.
    ASSERT_EQ(r["data"]["hits"].size(), 1u) << c.rule << " " << r.dump();
    EXPECT_EQ(r["data"]["hits"][0]["id"], c.rule);
    EXPECT_EQ(r["data"]["score"], r["data"]["hits"][0]["weight"]);
  }
}

TEST(PhishScoreCommand, ScoresTrimmedIdsAndAnswersMissingAndMalformedMessages) {
  Rig rig;
  const std::string id =
      rig.message("a@example.com", "s", 100, true, eml("From: a@example.com\r\nSubject: hi\r\n", "此事请保密，请输入您的密码"));
  const std::string want = rig.call("ai_phish_score", R"({"messageId":")" + id + R"("})").text;
  // Surrounding spaces and a newline in the id are trimmed, giving the identical answer text.
  EXPECT_EQ(rig.call("ai_phish_score", R"({"messageId":"  )" + id + R"(\n"})").text, want);
  auto j = json::parse(want);
  // Two hits, 40 + 30 = 70, which reaches alert and asks for review; the heavier hit is listed
  // first.
  EXPECT_EQ(j["data"]["score"], 70);
  EXPECT_EQ(j["data"]["level"], "alert");
  EXPECT_EQ(j["data"]["hits"][0]["id"], "credential-request");  // weight 40 before 30
  EXPECT_TRUE(j["data"]["shouldReview"].get<bool>());

  // A message stored without a source is answered NOT_FOUND, the same as an unknown id.
  const std::string unsynced = rig.message("a@example.com", "no body yet");
  EXPECT_EQ(rig.call("ai_phish_score", R"({"messageId":")" + unsynced + R"("})").text,
            R"({"ok":false,"error":{"code":"NOT_FOUND","message":"邮件不存在"}})");
  EXPECT_EQ(rig.call("ai_phish_score", R"({"messageId":"nope"})").text,
            R"({"ok":false,"error":{"code":"NOT_FOUND","message":"邮件不存在"}})");
  // A source of blank lines still counts as a message: it scores 0, level none, with no hits.
  const std::string blank = rig.message("a@example.com", "blank", 100, true, "\r\n \r\n");
  EXPECT_EQ(rig.call("ai_phish_score", R"({"messageId":")" + blank + R"("})").text,
            R"({"ok":true,"data":{"score":0,"level":"none","hits":[],"shouldReview":false}})");
  rig.state().store.mark();
  // A busy store gives INTERNAL with the storage-lock text.
  EXPECT_EQ(rig.call("ai_phish_score", R"({"messageId":")" + id + R"("})").text,
            R"({"ok":false,"error":{"code":"INTERNAL","message":"storage lock"}})");
}

TEST(PhishScoreLevels, BoundariesAndTheCap) {
  struct Case {
    std::vector<std::uint8_t> weights;
    unsigned score;
    const char* level;
    bool review;
  };
  // The levels these cases pin down: under 40 none, 40 to 69 warn, 70 and up alert with review;
  // six weights summing to 240 are capped at 100.
  for (const auto& c : std::vector<Case>{{{39}, 39, "none", false},
                                         {{20, 20}, 40, "warn", false},
                                         {{34, 35}, 69, "warn", false},
                                         {{35, 35}, 70, "alert", true},
                                         {{55, 45, 40, 40, 35, 25}, 100, "alert", true}}) {
    std::vector<phish::PhishHit> hits;
    // Hits get distinct ids and an empty second field; only the weights drive the score.
    for (std::size_t i = 0; i < c.weights.size(); ++i) hits.push_back({"r" + std::to_string(i), "", c.weights[i]});
    auto s = phish::score_from_hits(hits);
    EXPECT_EQ(s.score, c.score);
    EXPECT_EQ(s.level, c.level);
    EXPECT_EQ(s.should_review, c.review);
  }
}

TEST(PhishReviewCommand, RefusalsComeBeforeAnyModelCall) {
  Rig rig;
  const std::string id =
      rig.message("a@example.com", "s", 100, true, eml("From: a@example.com\r\nSubject: hi\r\n", "hello"));
  // No summarizer configured: the hooks' own refusal, after the scope check passed.
  auto r = rig.answer("ai_phish_review", R"({"messageId":")" + id + R"("})");
  EXPECT_EQ(r["error"]["code"], "INVALID_ARGUMENT") << r.dump();
  // A message the assistant cannot see: the scope refusal.
  EXPECT_EQ(rig.answer("ai_phish_review", R"({"messageId":"center:none:x"})")["error"]["code"], "AI_SCOPE_DENIED");
  rig.state().store.mark();
  // With the store busy, the review answers INTERNAL with the storage-lock text, as the score
  // command does.
  EXPECT_EQ(rig.call("ai_phish_review", R"({"messageId":")" + id + R"("})").text,
            R"({"ok":false,"error":{"code":"INTERNAL","message":"storage lock"}})");
}

}  // namespace
}  // namespace vyr
