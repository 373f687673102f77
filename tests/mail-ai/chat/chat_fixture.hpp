// Shared pieces of the mailbox tool and chat tests: an in-memory mailbox behind ScopedMailAccess
// (fixture messages with real RFC 5322 sources), and an installed hooks object whose assistant
// slot points at a loopback provider.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/common/utf8.hpp"
#include "mail-ai/chat/assistant_chat.hpp"
#include "mail-ai/hooks/mail_ai_hooks.hpp"
#include "mail-ai/tools/scoped_mail_access.hpp"
#include "tests/mail-ai/host_rig.hpp"
#include "tests/mail-ai/temp_dir.hpp"

namespace vyr::ai::testing {

// A plain-text (or, with `html`, HTML-only) message source.
inline std::string raw_message(const std::string& from, const std::string& subject, const std::string& body,
                               bool html = false, const std::string& date = "Mon, 7 Dec 2026 09:30:00 +0000") {
  return "From: " + from + "\r\nTo: me@home.test\r\nSubject: " + subject + "\r\nDate: " + date +
         "\r\nMIME-Version: 1.0\r\nContent-Type: " + (html ? "text/html" : "text/plain") +
         "; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + body;
}

struct FakeMessage {
  MailSummary summary;
  std::optional<std::string> raw;
};

// One mailbox in memory. Queries match every word case-insensitively as a substring (terms in
// subject, sender or preview; from in the sender; subject in the subject) and are recorded.
class FakeAccess final : public ScopedMailAccess {
 public:
  explicit FakeAccess(std::string mailbox = "acct-1") : mailbox_(std::move(mailbox)) {}

  std::expected<std::string, std::string> mailbox_info() override {
    if (info_failure) return std::unexpected(*info_failure);
    return mailbox_;
  }
  bool supports_drafts() override { return drafts; }
  std::expected<std::vector<MailSummary>, std::string> query_messages(const MailQuery& q) override {
    {
      std::lock_guard lk(mu);
      queries.push_back(q);
    }
    if (query_failure) return std::unexpected(*query_failure);
    if (q.mailbox && *q.mailbox != mailbox_) return std::unexpected(std::string("cross-mailbox query denied"));
    auto has = [](const std::string& field, const std::vector<std::string>& words) {
      std::string f = utf8::to_lower(field);
      for (const auto& w : words)
        if (f.find(utf8::to_lower(w)) == std::string::npos) return false;
      return true;
    };
    std::vector<MailSummary> out;
    for (const auto& m : messages) {
      const auto& s = m.summary;
      if (!has(s.subject + " " + s.from_addr + " " + s.preview, q.terms) || !has(s.from_addr, q.from) ||
          !has(s.subject, q.subject))
        continue;
      if (out.size() == bounded_query_limit(q.limit)) break;
      out.push_back(s);
    }
    return out;
  }
  std::expected<std::optional<std::string>, std::string> read_message(const std::string& id) override {
    {
      std::lock_guard lk(mu);
      reads.push_back(id);
    }
    if (read_failure) return std::unexpected(*read_failure);
    for (const auto& m : messages)
      if (m.summary.id == id) return m.raw;
    return std::unexpected(std::string("cross-mailbox message denied"));
  }

  // Adds a message whose summary follows its source.
  FakeMessage& add(const std::string& id, const std::string& from_name, const std::string& from_addr,
                   const std::string& subject, const std::string& body, bool unread = false, bool html = false) {
    FakeMessage m;
    m.summary = MailSummary{id, mailbox_, subject, from_name, from_addr,
                            std::string(utf8::cut_scalars(body, 200)), std::string("2026-12-07T09:30:00+00:00"), unread};
    std::string from = from_name.empty() ? from_addr : "\"" + from_name + "\" <" + from_addr + ">";
    m.raw = raw_message(from, subject, body, html);
    messages.push_back(std::move(m));
    return messages.back();
  }

  std::vector<FakeMessage> messages;
  bool drafts = true;
  std::optional<std::string> info_failure, query_failure, read_failure;
  std::mutex mu;
  std::vector<MailQuery> queries;
  std::vector<std::string> reads;

 private:
  std::string mailbox_;
};

// Every mailbox id it is given is eligible; no consent is needed.
class OpenDirectory final : public MailboxDirectory {
 public:
  std::expected<std::vector<std::string>, std::string> eligible_mailboxes() const override {
    return std::vector<std::string>{"acct-1", "acct-2"};
  }
  std::expected<std::optional<AiConfig>, std::string> require_consent(const std::string&) const override {
    return std::optional<AiConfig>();
  }
  std::expected<bool, std::string> gmail_probe_clear() const override { return true; }
  std::expected<bool, std::string> gmail_probe_hit() const override { return false; }
};

inline constexpr const char* kProviderKey = "sk-test-CHAT-PROVIDER-KEY-0042";

inline corehost::SpawnOptions real_core() {
  corehost::SpawnOptions s;
  s.location = corehost::CoreLocationInputs{};
  s.location->executable = std::filesystem::path(VYR_BINARY_DIR) / "bin" / "vyr-mail";
  return s;
}

// An installed hooks object whose assistant slot is an OpenAI-compatible provider at `origin`.
struct ChatRig {
  corehost::testing::TempDir dir;
  std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
  std::unique_ptr<MailAiHooks> hooks;

  explicit ChatRig(const std::string& origin = "http://127.0.0.1:9") {
    HooksInputs in;
    in.account_origin = "https://account.example.test";
    in.transport = make_http_transport({}, {});
    in.credentials = secrets;
    in.spawn = real_core();
    hooks = std::make_unique<MailAiHooks>(std::move(in));
    auto installed = hooks->install_host(HostConfig{dir.path() / "data", "test", std::make_shared<OpenDirectory>()});
    EXPECT_TRUE(installed) << (installed ? "" : installed.error().message);
    EXPECT_TRUE(secrets->set("ai.assistant.mock", kProviderKey));
    AiConfig config;
    config.assistant = SlotConfig{"mock", "test-model", origin, "openai_chat"};
    auto set = hooks->set_model_config(config);
    EXPECT_TRUE(set) << (set ? "" : set.error().message);
  }

  // A chat over this hooks object with `runner` in place of the core's tool session.
  std::shared_ptr<AssistantChat> chat(ToolSessionRunner runner = {}) {
    return std::make_shared<AssistantChat>(
        ChatHost{[h = hooks.get()] { return h->call_host(); }, hooks->draft_store(), &Clock::system(), std::move(runner)});
  }
  std::string principal() { return *require_principal(hooks->host()); }
  std::string key(const std::string& mailbox, const std::string& session) {
    return AssistantChat::conversation_key(principal(), "mailbox:" + mailbox,
                                           hooks->host().control()->epoch.load(), session);
  }
};

}  // namespace vyr::ai::testing
