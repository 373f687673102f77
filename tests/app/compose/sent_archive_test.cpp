// The Sent-archive stage against a scripted IMAP backend: which rows are claimed, how often they
// are searched, when they are uploaded, and the state each outcome leaves.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "app/sync/sent_archive.hpp"
#include "libs/common/runtime.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/schema.hpp"
#include "libs/mail-core/storage/sent_archives.hpp"
#include "tests/libs/mail-core/storage/store_fixture.hpp"

namespace vyr::sync {
namespace {

using namespace std::chrono_literals;
using store::testing::TempDir;

store::FolderRecord folder(const std::string& path, std::optional<store::SpecialUse> use, bool selectable = true) {
  store::FolderRecord f;
  f.id = "acc:" + path;
  f.account_id = "acc";
  f.name = f.path = path;
  f.special_use = use;
  f.subscribed = selectable;
  return f;
}

// Answers from a script; records what the stage asked.
class ScriptedImap final : public imap::ImapBackend {
 public:
  std::vector<store::FolderRecord> folders = {folder("INBOX", store::SpecialUse::Inbox), folder("Sent", store::SpecialUse::Sent)};
  std::deque<MailResult<std::optional<std::uint32_t>>> finds;  // empty: not found
  MailResult<void> append_result;
  MailResult<void> create_result;
  MailResult<void> list_result;
  bool session = true;

  std::vector<std::string> searched;  // "folder path|wanted"
  std::vector<std::string> appended;  // "folder path|raw"
  std::vector<std::string> created;
  std::vector<std::string> logins;

  imap::AsyncResult<std::vector<store::FolderRecord>> list_folders(std::string) override {
    if (!list_result) co_return std::unexpected(list_result.error());
    co_return folders;
  }
  imap::AsyncResult<std::optional<std::uint32_t>> find_by_message_id(std::string, store::FolderRecord f,
                                                                     std::string wanted) override {
    searched.push_back(f.path + "|" + wanted);
    if (finds.empty()) co_return std::optional<std::uint32_t>{};
    auto next = finds.front();
    finds.pop_front();
    co_return next;
  }
  imap::AsyncResult<void> append(std::string, store::FolderRecord f, std::string raw) override {
    appended.push_back(f.path + "|" + raw);
    co_return append_result;
  }
  imap::AsyncResult<void> create_folder(std::string, std::string name) override {
    created.push_back(name);
    co_return create_result;
  }
  bool has_session_for(const AccountConfig&) override { return session; }
  MailResult<void> login_password(const AccountConfig&, std::string_view user, std::string_view password) override {
    logins.push_back(std::string(user) + ":" + std::string(password));
    session = true;
    return {};
  }

  // Not used by the stage.
  imap::AsyncResult<void> probe(AccountConfig) override { co_return unused(); }
  imap::AsyncResult<std::vector<imap::FetchedMessage>> fetch_messages(std::string, store::FolderRecord, std::uint32_t,
                                                                      std::uint32_t) override {
    co_return unused();
  }
  imap::AsyncResult<imap::IdleOutcome> idle(std::string, store::FolderRecord) override { co_return unused(); }
  imap::AsyncResult<std::vector<std::pair<std::uint32_t, store::MessageFlags>>> fetch_flags(
      std::string, store::FolderRecord, std::vector<std::uint32_t>) override {
    co_return unused();
  }
  imap::AsyncResult<void> store_flags(std::string, store::FolderRecord, std::vector<std::uint32_t>, store::MessageFlags) override {
    co_return unused();
  }
  imap::AsyncResult<void> expunge(std::string, store::FolderRecord, std::vector<std::uint32_t>) override { co_return unused(); }
  imap::AsyncResult<void> move_messages(std::string, store::FolderRecord, store::FolderRecord, std::vector<std::uint32_t>) override {
    co_return unused();
  }
  imap::AsyncResult<std::pair<std::uint32_t, std::uint32_t>> folder_state(std::string, store::FolderRecord) override {
    co_return unused();
  }
  imap::AsyncResult<void> logout(std::string) override { co_return unused(); }
  MailResult<void> login_xoauth2(const AccountConfig&, std::string_view, std::string_view) override { return unused(); }
  bool has_session(std::string_view) override { return session; }
  void remove_session(std::string_view) override {}

 private:
  static std::unexpected<MailError> unused() { return std::unexpected(MailError::Internal("not scripted")); }
};

class SentArchiveStage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = store::open_store(dir.file("vyr-mail.db"));
    ASSERT_TRUE(c.has_value());
    state = std::make_unique<AppState>(std::move(*c));
    account = store::testing::make_account("acc", "me@example.com");
    auto [g, marked] = state->store.lock();
    ASSERT_TRUE(store::upsert_account(*g, account).has_value());
    options.wait = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      waits.push_back(d);
      co_return;
    };
    options.session_hooks.read_credential = [](std::string) -> asio::awaitable<MailResult<std::string>> {
      co_return std::string("pw");
    };
  }
  // A row in `state`, last written `age` seconds ago.
  void row(const std::string& id, const std::string& row_state, int age = 0, const std::string& folder_path = "") {
    auto [g, marked] = state->store.lock();
    ASSERT_TRUE(store::execute(*g,
                               "INSERT INTO sent_archives(id,account_id,raw,folder_path,state,updated_at) "
                               "VALUES(?1,'acc',?2,?3,?4,unixepoch()-?5)",
                               {id, "raw of " + id, folder_path, row_state, age})
                    .has_value());
  }
  // The row's state and folder, or "gone".
  std::string stored(const std::string& id) {
    auto [g, marked] = state->store.lock();
    auto r = store::query_optional<std::string>(*g, "SELECT state||'@'||folder_path FROM sent_archives WHERE id=?1",
                                                {id}, [](const store::Row& row) { return row.text(0); });
    EXPECT_TRUE(r.has_value());
    return r && *r ? **r : "gone";
  }
  MailResult<void> pass() { return rt.block_on(run_sent_archive_stage(*state, imap, account, options)); }

  TempDir dir;
  std::unique_ptr<AppState> state;
  AccountConfig account;
  std::shared_ptr<ScriptedImap> imap = std::make_shared<ScriptedImap>();
  SentArchiveOptions options;
  std::vector<std::chrono::milliseconds> waits;
  Runtime rt{Runtime::Options{2, 4}};
};

TEST_F(SentArchiveStage, PendingFoundAtTheThirdSearchIsRemoved) {
  row("m1", "pending");
  imap->finds = {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{9}};
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(stored("m1"), "gone");
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{350ms, 700ms}));
  EXPECT_EQ(imap->searched, (std::vector<std::string>(3, "Sent|m1")));
  EXPECT_TRUE(imap->appended.empty());
}

TEST_F(SentArchiveStage, PendingNeverFoundIsUploadedOnceAfterFiveSearches) {
  row("m1", "pending");
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{350ms, 700ms, 1400ms, 2800ms}));
  EXPECT_EQ(imap->searched.size(), 5u);
  EXPECT_EQ(imap->appended, std::vector<std::string>{"Sent|raw of m1"});
  EXPECT_EQ(stored("m1"), "gone");
}

TEST_F(SentArchiveStage, FailedUploadLeavesUncertainAndIsNeverRetried) {
  row("m1", "pending");
  imap->append_result = std::unexpected(MailError::Network("connection reset"));
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(stored("m1"), "uncertain@Sent");
  waits.clear();
  imap->searched.clear();
  imap->append_result = {};
  // Later passes search once each, never upload.
  ASSERT_TRUE(pass().has_value());
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(imap->searched, (std::vector<std::string>(2, "Sent|m1")));
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(imap->appended.size(), 1u);
  EXPECT_EQ(stored("m1"), "uncertain@Sent");
  imap->finds = {std::optional<std::uint32_t>{4}};
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(stored("m1"), "gone");
}

TEST_F(SentArchiveStage, FolderChoiceAndItsFailures) {
  struct Case {
    const char* name;
    std::vector<store::FolderRecord> folders;
    std::string recorded_path;
    MailResult<void> create;
    std::string want_state;            // after the pass
    std::vector<std::string> created;  // folders created
    std::size_t searches;
  };
  const MailResult<void> ok;
  const MailResult<void> refused = std::unexpected(MailError::Protocol("NO [CANNOT] create refused"));
  const std::vector<Case> cases = {
      {"two selectable sent folders", {folder("Sent", store::SpecialUse::Sent), folder("Sent Messages", std::nullopt)}, "", ok,
       "pending@", {}, 0},
      {"a \\Noselect sent folder is no candidate",
       {folder("Sent", store::SpecialUse::Sent, false), folder("Outbox Copies", store::SpecialUse::Sent)}, "", ok,
       "gone", {}, 1},
      {"role from the name", {folder("INBOX", store::SpecialUse::Inbox), folder("已发送", std::nullopt)}, "", ok, "gone", {}, 1},
      {"no sent folder: created", {folder("INBOX", store::SpecialUse::Inbox)}, "", ok, "gone", {"Sent"}, 1},
      {"no sent folder, creation refused", {folder("INBOX", store::SpecialUse::Inbox)}, "", refused, "pending@", {"Sent"}, 0},
      {"recorded folder gone", {folder("Sent", store::SpecialUse::Sent)}, "Old Sent", ok, "pending@Old Sent", {}, 0},
      {"recorded folder kept over the role", {folder("Sent", store::SpecialUse::Sent), folder("Mine", std::nullopt)}, "Mine",
       ok, "gone", {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    imap = std::make_shared<ScriptedImap>();
    imap->folders = c.folders;
    imap->create_result = c.create;
    imap->finds = {std::optional<std::uint32_t>{1}};
    row("m", "pending", 0, c.recorded_path);
    ASSERT_TRUE(pass().has_value());
    EXPECT_EQ(stored("m"), c.want_state);
    EXPECT_EQ(imap->created, c.created);
    EXPECT_EQ(imap->searched.size(), c.searches);
    EXPECT_TRUE(imap->appended.empty());
    auto [g, marked] = state->store.lock();
    ASSERT_TRUE(store::execute(*g, "DELETE FROM sent_archives").has_value());
  }
}

TEST_F(SentArchiveStage, ClaimsFollowStateAndAge) {
  struct Case {
    const char* state;
    int age;
    std::string want;     // state after a pass in which nothing is found
    bool uploaded;
  };
  const std::vector<Case> cases = {
      {"sending", 10, "sending@", false},              // a send may still be running
      {"sending", 301, "uncertain@Sent", false},       // cut off: searched as uncertain
      {"checking_pending", 10, "checking_pending@", false},
      {"checking_pending", 301, "gone", true},         // an interrupted stage: pending again
      {"checking_uncertain", 10, "checking_uncertain@", false},
      {"checking_uncertain", 301, "uncertain@Sent", false},
      {"appending", 10, "appending@", false},
      {"appending", 301, "uncertain@Sent", false},     // never uploaded a second time
      {"uncertain", 0, "uncertain@Sent", false},
      {"pending", 0, "gone", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + std::to_string(c.age));
    imap = std::make_shared<ScriptedImap>();
    row("m", c.state, c.age);
    ASSERT_TRUE(pass().has_value());
    EXPECT_EQ(stored("m"), c.want);
    EXPECT_EQ(imap->appended.size(), c.uploaded ? 1u : 0u);
    auto [g, marked] = state->store.lock();
    ASSERT_TRUE(store::execute(*g, "DELETE FROM sent_archives").has_value());
  }
}

TEST_F(SentArchiveStage, ImapErrorsRestoreTheRowAndThePassGoesOn) {
  row("a-pending", "pending", 20);
  row("b-uncertain", "uncertain", 10);
  imap->finds = {std::unexpected(MailError::Network("reset")), std::unexpected(MailError::Network("reset"))};
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(stored("a-pending"), "pending@Sent");
  EXPECT_EQ(stored("b-uncertain"), "uncertain@Sent");
  EXPECT_TRUE(imap->appended.empty());
  // A listing failure restores too.
  imap->list_result = std::unexpected(MailError::Network("reset"));
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(stored("a-pending"), "pending@Sent");
}

TEST_F(SentArchiveStage, OpensASessionWithTheStoredCredentialWhenNoneIsOpen) {
  imap->session = false;
  row("m", "pending");
  imap->finds = {std::optional<std::uint32_t>{1}};
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(imap->logins, std::vector<std::string>{"me@example.com:pw"});
  EXPECT_EQ(stored("m"), "gone");
  // Without a credential the row is restored.
  imap = std::make_shared<ScriptedImap>();
  imap->session = false;
  options.session_hooks.read_credential = [](std::string) -> asio::awaitable<MailResult<std::string>> {
    co_return std::unexpected(MailError::NeedsReauth());
  };
  row("n", "pending");
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(stored("n"), "pending@");
  EXPECT_TRUE(imap->searched.empty());
}

TEST_F(SentArchiveStage, OtherAccountsRowsAreLeftAlone) {
  {
    auto [g, marked] = state->store.lock();
    ASSERT_TRUE(store::upsert_account(*g, store::testing::make_account("other")).has_value());
    ASSERT_TRUE(store::insert_sent_archive(*g, "theirs", "other", "raw").has_value());
    ASSERT_TRUE(store::update_sent_archive(*g, "theirs", "pending", "").has_value());
  }
  ASSERT_TRUE(pass().has_value());
  EXPECT_TRUE(imap->searched.empty());
  EXPECT_EQ(stored("theirs"), "pending@");
}

TEST_F(SentArchiveStage, MarkedStoreEndsThePass) {
  row("m", "pending");
  try {
    auto locked = state->store.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto r = pass();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), MailError::Internal("Storage busy"));
  EXPECT_TRUE(imap->searched.empty());
}

}  // namespace
}  // namespace vyr::sync
