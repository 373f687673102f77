// A real store under the dispatcher with small helpers to lay down accounts, folders and messages
// the way the application stores them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "app/state.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/folders.hpp"
#include "libs/mail-core/storage/messages.hpp"
#include "tests/app/dispatch/harness.hpp"
#include "tests/support/scratch_store.hpp"

// Tests name only the fields of a Mail they care about; the others keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vyr::testing {

struct Mail {
  std::string id;
  std::string account = "a1";
  std::string from;
  std::string to;  // recipient text; "" for none
  std::string subject;
  std::string date;
  bool deleted = false;
  std::string preview = "";
  bool seen = false;
  std::string raw = "";  // the stored source; "" for none
};

struct MailRig : test::Harness {
  ScratchStore scratch{"vyr-ai-mail", "t"};
  std::uint32_t next_uid = 1;

  MailRig() { dispatcher.manage(scratch.state); }
  AppState& state() { return *scratch.state; }

  void account(AccountConfig a) {
    if (a.imap_host.empty()) a.imap_host = "imap.example.test";
    if (a.smtp_host.empty()) a.smtp_host = "smtp.example.test";
    auto [g, m] = state().store.lock();
    ASSERT_TRUE(store::upsert_account(*g, a));
    ASSERT_TRUE(store::upsert_folder(*g, a.id + "-inbox", a.id, "INBOX", "INBOX", store::SpecialUse::Inbox, 1, true));
  }
  void account(const std::string& id, const std::string& email) {
    AccountConfig a;
    a.id = id;
    a.email = email;
    account(a);
  }
  void mail(const Mail& m) {
    store::NewMessage n;
    n.id = m.id;
    n.account_id = m.account;
    n.folder_id = m.account + "-inbox";
    n.uid = next_uid++;
    n.subject = m.subject;
    n.from_addr = m.from;
    n.from_name = m.from.empty() ? "" : "Name " + m.from;
    n.date = m.date;
    n.deleted = m.deleted;
    n.seen = m.seen;
    n.preview = m.preview;
    n.raw.assign(m.raw.begin(), m.raw.end());
    auto [g, lock_marked] = state().store.lock();
    auto r = store::insert_message(*g, n);
    ASSERT_TRUE(r) << r.error().to_string();
    if (!m.to.empty()) {
      ASSERT_TRUE(store::set_message_to_addr(*g, m.id, m.to));
    }
  }
  json::Value data(std::string_view name, std::string payload) {
    auto out = call(name, std::move(payload));
    auto v = json::Value::parse(out.text);
    EXPECT_TRUE(v.value("ok", false)) << out.text;
    return v.value("data", json::Value());
  }
};

}  // namespace vyr::testing
