// An application state with an installed assistant host for the draft-send tests: a scratch store,
// the hooks object over a real journal and draft store in the scratch folder, a signed-in account
// session, and a dispatcher with the send bodies installed on chosen delivery services.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/ai/send_bodies.hpp"
#include "app/center/center.hpp"
#include "app/state.hpp"
#include "mail-ai/hooks/mail_ai_hooks.hpp"
#include "mail-ai/journal/execution_journal.hpp"
#include "tests/app/dispatch/harness.hpp"
#include "tests/mail-ai/host_fixture.hpp"
#include "tests/support/scratch_store.hpp"

namespace vyr::send_test {

inline constexpr const char* kUser = "me@vyr.test";

struct SendRig {
  testing::ScratchStore scratch{"vyr-ai-send", "rig"};
  std::shared_ptr<AppState> state = scratch.state;
  std::shared_ptr<ai::testing::FakeMailboxes> mailboxes;
  std::shared_ptr<ai::MailAiHooks> hooks;
  std::shared_ptr<ai::ExecutionJournal> journal;
  test::Harness harness;

  // With `external`, the assistant is installed on that state instead of the scratch one.
  explicit SendRig(std::vector<std::string> eligible = {"acct-1", "center:c1"},
                   std::shared_ptr<AppState> external = nullptr) {
    if (external) state = std::move(external);
    mailboxes = std::make_shared<ai::testing::FakeMailboxes>(std::move(eligible));
    hooks = make_hooks(scratch.dir(), mailboxes, journal);
    sign_in(*hooks, "user-1");
    state->assistant = hooks;
    harness.dispatcher.manage(state);
    harness.dispatcher.manage(std::make_shared<center::Runtime>());
  }

  // A hooks object over the journal and drafts of `dir` (a second one stands for a second process).
  static std::shared_ptr<ai::MailAiHooks> make_hooks(const std::filesystem::path& dir,
                                                     std::shared_ptr<ai::testing::FakeMailboxes> mailboxes,
                                                     std::shared_ptr<ai::ExecutionJournal>& journal) {
    ai::HooksInputs in;
    in.account_origin = "https://account.example.test";
    in.transport = ai::make_http_transport({}, {});
    auto hooks = std::make_shared<ai::MailAiHooks>(std::move(in));
    auto j = ai::ExecutionJournal::open(dir, "assistant.sqlite");
    if (!j) throw std::runtime_error(j.error());
    journal = *j;
    if (!ai::open_draft_store(*hooks->draft_store(), dir, "assistant.sqlite")) throw std::runtime_error("drafts");
    if (!hooks->host().install(ai::InstalledHost{"test", *journal->installation_id(), journal, std::move(mailboxes)}))
      throw std::runtime_error("install");
    return hooks;
  }
  static void sign_in(ai::MailAiHooks& hooks, const std::string& user_id) {
    auto [s, marked] = hooks.host().session()->lock();
    *s = ai::AccountSession{"access", "refresh", "device", user_id, kUser};
  }

  void whitelist(std::vector<ai::WhitelistEntry> entries) {
    ASSERT_TRUE(hooks->set_autonomy(ai::AutonomyConfig{ai::AutonomyLevel::WhitelistAuto, std::move(entries)}));
  }

  ai::DraftView draft(const std::string& account, const std::string& to, const std::string& subject = "Re: 报价",
                      const std::string& body = "好的，周五见。\n.\n这一行在点之后。") {
    ai::DraftFields f;
    f.in_reply_to = "<orig@dest.example>";
    f.to = to;
    f.subject = subject;
    f.body = body;
    f.account_id = account;
    f.created_at = 1700000000000;
    f.locked_to = to;
    auto d = hooks->draft_store()->save(kUser, f);
    if (!d) throw std::runtime_error("draft");
    return d->view;
  }

  static json::Value request(const ai::DraftView& d, bool human = false, const std::string& token = "") {
    json::Value r = json::Value::object();
    r["draftId"] = d.id;
    r["accountId"] = d.account_id;
    r["to"] = d.to;
    r["subject"] = d.subject;
    r["body"] = d.body;
    r["humanApproved"] = human;
    if (!token.empty()) r["confirmationToken"] = token;
    return r;
  }
  // Calls a command with {"req": request} and answers the parsed envelope.
  json::Value call(const std::string& command, const json::Value& args) {
    auto out = harness.call(command, json::write(args));
    EXPECT_TRUE(out.resolved) << out.text;
    auto v = json::read(out.text);
    return v ? *v : json::Value(out.text);
  }
  json::Value send(const json::Value& req) { return call("ai_send_draft", json::Value{{"req", req}}); }
  std::string confirm(const json::Value& req) {
    auto v = call("ai_confirm_draft", json::Value{{"req", req}});
    EXPECT_EQ(v.value("ok", false), true) << v.dump();
    return v.value("data", std::string());
  }
  std::vector<ai::FactRecord> facts() {
    auto l = journal->list(kUser, "");
    return l ? *l : std::vector<ai::FactRecord>{};
  }
  json::Value listed() { return call("ai_pending_drafts", json::Value::object())["data"]; }
};

inline json::Value error(const std::string& code, const std::string& message) {
  return json::Value{{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
}

}  // namespace vyr::send_test
