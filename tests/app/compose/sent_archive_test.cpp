// The Sent-archive stage against a scripted IMAP backend: which rows are claimed, how often they
// are searched, when they are uploaded, and the state each outcome leaves. Also the recording of a
// streamed send (a composed message with stored attachments) that the stage later uploads.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <random>
#include <mutex>

#include "app/compose/outgoing_attachments.hpp"
#include "app/compose/outgoing_delivery.hpp"
#include "app/compose/stored_message.hpp"
#include "app/sync/sent_archive.hpp"
#include "libs/common/base64.hpp"
#include "libs/common/runtime.hpp"
#include "libs/mail-smtp/mime_builder.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/schema.hpp"
#include "libs/mail-core/storage/sent_archives.hpp"
#include "tests/libs/mail-core/storage/store_fixture.hpp"

namespace vyr::sync {
namespace {

using namespace std::chrono_literals;
using store::testing::TempDir;

// Builds a folder of account "acc" whose id is "acc:" plus its path; the selectable flag is stored
// in subscribed, and the folder-choice test passes false to make a Sent-role folder no candidate.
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
  // By default one folder has the Sent role, so a test that leaves this alone sees "Sent" as the
  // only choice and every search and upload is recorded under "Sent|".
  std::vector<store::FolderRecord> folders = {folder("INBOX", store::SpecialUse::Inbox), folder("Sent", store::SpecialUse::Sent)};
  // Each search takes the front answer, so answers apply in call order; once the queue is empty
  // every search returns not found, which is what drives the five-search upload case.
  std::deque<MailResult<std::optional<std::uint32_t>>> finds;  // empty: not found
  // A default-constructed MailResult<void> is success, so append, create and list all succeed
  // unless a test assigns an error.
  MailResult<void> append_result;
  MailResult<void> create_result;
  MailResult<void> list_result;
  // Reported by both session checks; login_password sets it, so a test that starts with false sees
  // exactly one login before the searches.
  bool session = true;

  // Tests expect the row id after the bar (row "m1" gives "Sent|m1"), so this also shows which id
  // the stage looked for and in which folder.
  std::vector<std::string> searched;  // "folder path|wanted"
  std::vector<std::string> appended;  // "folder path|raw"
  std::vector<std::string> created;
  std::vector<std::string> logins;

  // When list_result holds an error the listing fails with it; otherwise the scripted folders are
  // returned as they stand.
  imap::AsyncResult<std::vector<store::FolderRecord>> list_folders(std::string) override {
    if (!list_result) co_return std::unexpected(list_result.error());
    co_return folders;
  }
  imap::AsyncResult<std::optional<std::uint32_t>> find_by_message_id(std::string, store::FolderRecord f,
                                                                     std::string wanted) override {
    // Recorded before the scripted answer is taken, so searches that end in an error are counted
    // too.
    searched.push_back(f.path + "|" + wanted);
    if (finds.empty()) co_return std::optional<std::uint32_t>{};
    auto next = finds.front();
    finds.pop_front();
    co_return next;
  }
  imap::AsyncResult<void> append(std::string, store::FolderRecord f, std::string raw) override {
    // Recorded before the scripted result is returned, so an upload that fails still shows here;
    // the failed-upload test relies on the count staying at 1.
    appended.push_back(f.path + "|" + raw);
    co_return append_result;
  }
  imap::AsyncResult<void> create_folder(std::string, std::string name) override {
    created.push_back(name);
    co_return create_result;
  }
  bool has_session_for(const AccountConfig&) override { return session; }
  MailResult<void> login_password(const AccountConfig&, std::string_view user, std::string_view password) override {
    // Kept as "user:password"; the session test expects the account's email and the credential
    // that read_credential yields.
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
  // Every member the stage is not expected to call fails with this Internal error, so an
  // unexpected call shows up as a failed step rather than a silent success.
  static std::unexpected<MailError> unused() { return std::unexpected(MailError::Internal("not scripted")); }
};

// Each test gets a store file in its own temporary directory, the scripted backend, and a wait
// hook that records delays instead of sleeping.
class SentArchiveStage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = store::open_store(dir.file("vyr-mail.db"));
    ASSERT_TRUE(c.has_value());
    state = std::make_unique<AppState>(std::move(*c));
    account = store::testing::make_account("acc", "me@example.com");
    auto [g, marked] = state->store.lock();
    ASSERT_TRUE(store::upsert_account(*g, account).has_value());
    // Waits return at once and are only recorded, so the backoff tests can compare the exact
    // sequence of delays without taking seconds to run.
    options.wait = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      waits.push_back(d);
      co_return;
    };
    // Every credential read yields "pw"; the session test replaces this hook to make the read
    // fail.
    options.session_hooks.read_credential = [](std::string) -> asio::awaitable<MailResult<std::string>> {
      co_return std::string("pw");
    };
  }
  // A row in `state`, last written `age` seconds ago.
  void row(const std::string& id, const std::string& row_state, int age = 0, const std::string& folder_path = "") {
    auto [g, marked] = state->store.lock();
    // Written with raw SQL so the state, the recorded folder and the age can be set directly:
    // updated_at is unixepoch() minus age, so age 301 gives a row last written 301 seconds ago;
    // raw is "raw of " plus the id.
    ASSERT_TRUE(store::execute(*g,
                               "INSERT INTO sent_archives(id,account_id,raw,folder_path,state,updated_at) "
                               "VALUES(?1,'acc',?2,?3,?4,unixepoch()-?5)",
                               {id, "raw of " + id, folder_path, row_state, age})
                    .has_value());
  }
  // The row's state and folder, or "gone".
  std::string stored(const std::string& id) {
    auto [g, marked] = state->store.lock();
    // The state and folder are joined with '@', so a row with no recorded folder reads "pending@"
    // and one the stage tied to Sent reads "uncertain@Sent"; no row gives "gone".
    auto r = store::query_optional<std::string>(*g, "SELECT state||'@'||folder_path FROM sent_archives WHERE id=?1",
                                                {id}, [](const store::Row& row) { return row.text(0); });
    EXPECT_TRUE(r.has_value());
    return r && *r ? **r : "gone";
  }
  // Passes the fixture's current backend, so a test that swaps in a new ScriptedImap affects the
  // following passes only.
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
  // Not found twice, then found at uid 9: three searches with a wait before the second and third,
  // so the waits are 350 ms and 700 ms, and nothing is uploaded.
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
  // Nothing is scripted, so all five searches miss; the four waits between them double from 350
  // ms, and only then is the message uploaded once and the row removed.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{350ms, 700ms, 1400ms, 2800ms}));
  EXPECT_EQ(imap->searched.size(), 5u);
  EXPECT_EQ(imap->appended, std::vector<std::string>{"Sent|raw of m1"});
  EXPECT_EQ(stored("m1"), "gone");
}

TEST_F(SentArchiveStage, FailedUploadLeavesUncertainAndIsNeverRetried) {
  row("m1", "pending");
  // The upload fails, so the row cannot be known to be on the server and must stay uncertain,
  // still tied to Sent.
  imap->append_result = std::unexpected(MailError::Network("connection reset"));
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(stored("m1"), "uncertain@Sent");
  waits.clear();
  imap->searched.clear();
  // Uploads would now succeed; the later passes show an uncertain row is only searched for, once
  // per pass, with no waits.
  imap->append_result = {};
  // Later passes search once each, never upload.
  ASSERT_TRUE(pass().has_value());
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(imap->searched, (std::vector<std::string>(2, "Sent|m1")));
  EXPECT_TRUE(waits.empty());
  // Still 1: the one entry is the failed upload of the first pass, and no later pass added
  // another.
  EXPECT_EQ(imap->appended.size(), 1u);
  EXPECT_EQ(stored("m1"), "uncertain@Sent");
  // Once a search finds the message, the uncertain row is removed.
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
  // Default-constructed, so it is a success result.
  const MailResult<void> ok;
  const MailResult<void> refused = std::unexpected(MailError::Protocol("NO [CANNOT] create refused"));
  // Cases: two selectable Sent folders are ambiguous and the row is restored with no folder and no
  // search; a Noselect Sent folder is skipped for the other Sent-role folder; a folder with no
  // special use is chosen by its name; with no Sent folder "Sent" is created, and if creation is
  // refused the row is restored; a recorded folder that no longer exists leaves the row pending
  // with that path and no search; a recorded folder that still exists wins over the Sent role.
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
    // A fresh backend per case keeps searches, creations and uploads from adding up across cases.
    imap = std::make_shared<ScriptedImap>();
    imap->folders = c.folders;
    imap->create_result = c.create;
    // The one search a case may make finds the message at uid 1, so a case that searches ends with
    // "gone" and never uploads.
    imap->finds = {std::optional<std::uint32_t>{1}};
    row("m", "pending", 0, c.recorded_path);
    ASSERT_TRUE(pass().has_value());
    EXPECT_EQ(stored("m"), c.want_state);
    EXPECT_EQ(imap->created, c.created);
    EXPECT_EQ(imap->searched.size(), c.searches);
    EXPECT_TRUE(imap->appended.empty());
    auto [g, marked] = state->store.lock();
    // Emptied at the end of each case so the next one can reuse the id "m".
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
  // Rows in the sending, checking and appending states are left alone at 10 seconds old and taken
  // back at 301; a stale checking_pending row is treated as pending and uploaded, while stale
  // sending, appending and checking_uncertain rows end as uncertain, so a message that may already
  // be on the server is never uploaded again.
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
    // No finds are scripted, so every search in these cases misses, and the outcome shows only how
    // the row was claimed.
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
  // Both rows' searches fail, one answer each; each row goes back to the state it had, now tied to
  // Sent, and the pass still succeeds.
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
  // With no session open, the stage logs in with the account's email and the stored credential
  // before it searches.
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
    // Reading the credential fails, so no session can be opened: the row is restored with no
    // folder and nothing is searched.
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
    // A second account whose row is pending; the pass for "acc" must neither search for it nor
    // change it.
    ASSERT_TRUE(store::upsert_account(*g, store::testing::make_account("other")).has_value());
    ASSERT_TRUE(store::insert_sent_archive(*g, "theirs", "other", "raw").has_value());
    ASSERT_TRUE(store::update_sent_archive(*g, "theirs", "pending", "").has_value());
  }
  ASSERT_TRUE(pass().has_value());
  EXPECT_TRUE(imap->searched.empty());
  EXPECT_EQ(stored("theirs"), "pending@");
}

// What a send puts on the wire: the header, then the body as it streams (for a recorded send, read
// back from the recorded copy).
struct WireSender final : smtp::MailSender {
  std::vector<std::string> sent;
  // The wire is the header in raw followed by every piece the body streams; a streaming error ends
  // the send before anything is recorded in sent.
  asio::awaitable<MailResult<void>> send(const PreparedDelivery& d) override {
    std::string wire = d.raw;
    if (d.body) {
      auto r = d.body->write_to([&](std::string_view piece) -> MailResult<void> {
        wire += piece;
        return {};
      });
      if (!r) co_return std::unexpected(r.error());
    }
    sent.push_back(std::move(wire));
    co_return MailResult<void>{};
  }
};

// Collects every piece a body streams and fails the test if streaming fails.
std::string bytes_of(const smtp::MessageBody& body) {
  std::string out;
  EXPECT_TRUE(body.write_to([&](std::string_view p) -> MailResult<void> {
    out += p;
    return {};
  }));
  return out;
}

// A composed message with `files` stored as attachments of account "acc", streamed from the store.
PreparedDelivery streamed_delivery(AppState& state, const AccountConfig& account,
                                   const std::vector<std::string>& files) {
  std::vector<smtp::AttachmentRef> refs;
  std::string path;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Each file is stored base64-encoded under "f0.bin", "f1.bin" and so on for account "acc"; the
    // empty string is a valid file here.
    auto added = compose::add_outgoing_attachment(state.store, "acc", "f" + std::to_string(i) + ".bin",
                                                  base64_encode(files[i]));
    EXPECT_TRUE(added.has_value());
    if (!added) continue;
    auto [g, marked] = state.store.lock();
    // The store's file path, later handed to the opener that reads attachments back when the body
    // streams.
    path = compose::store_file(*g);
    auto info = **store::outgoing_attachment_info(*g, added->id, "acc");
    refs.push_back({info.filename, info.mime, info.size, info.rowid});
  }
  auto built = smtp::build_outgoing_stream(account, "to@example.com", "", "", "files", "see the files", false,
                                           std::move(refs), compose::stored_attachment_opener(state.store, path));
  EXPECT_TRUE(built.has_value());
  if (!built) return {};
  // On a failed build the delivery is empty and has no body, which the callers check before going
  // on.
  return PreparedDelivery{account, "pw", std::move(built->header), std::move(built->body)};
}

std::string random_bytes(std::size_t n, unsigned seed) {
  // Seeded, so each seed gives the same bytes on every run.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::int64_t count(AppState& state, const std::string& sql) {
  auto [g, marked] = state.store.lock();
  return store::testing::scalar(*g, sql);
}

// A streamed send is recorded with its message apart from its row and sent from that copy: what
// went on the wire is what every reader of the row gives, and what the stage uploads, byte for
// byte; a row recorded with its message in the row itself is uploaded in the same pass.
TEST_F(SentArchiveStage, StreamedSendIsRecordedSentAndUploadedByteForByte) {
  // An older row whose message is kept in the row itself; the same pass must upload it before the
  // streamed one.
  row("before", "pending", 10);
  const std::vector<std::string> files = {random_bytes(700'000, 1), "", random_bytes(3, 2)};
  auto delivery = streamed_delivery(*state, account, files);
  ASSERT_TRUE(delivery.body);
  const std::string body = bytes_of(*delivery.body);
  WireSender sender;
  auto counts = rt.block_on(record_sent_delivery(state->store, sender, delivery));
  ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
  EXPECT_EQ(*counts, (SentArchiveCounts{2, 0}));
  ASSERT_EQ(sender.sent.size(), 1u);
  const std::string& wire = sender.sent[0];
  ASSERT_GT(wire.size(), body.size());
  // The wire must end with exactly the bytes the body streams when read alone.
  EXPECT_TRUE(wire.compare(wire.size() - body.size(), body.size(), body) == 0);

  std::string id;
  {
    auto [g, marked] = state->store.lock();
    auto rows = store::list_sent_archives(*g, "acc");
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].raw, "raw of before");
    id = (*rows)[1].id;
    // The row's own raw column is empty (checked below), yet the listing returns the whole wire,
    // so it reads the message from sent_archive_bodies.
    EXPECT_TRUE((*rows)[1].raw == wire);
    EXPECT_EQ((*rows)[1].state, "pending");
    EXPECT_TRUE(**store::sent_archive_raw(*g, id) == wire);
  }
  EXPECT_EQ(count(*state, "SELECT count(*) FROM sent_archives WHERE raw=''"), 1);
  EXPECT_EQ(count(*state, "SELECT count(*) FROM sent_archive_bodies"), 1);

  ASSERT_TRUE(pass().has_value());
  // The rows are uploaded oldest first, and the streamed one is uploaded byte for byte as it went
  // on the wire.
  ASSERT_EQ(imap->appended.size(), 2u);
  EXPECT_EQ(imap->appended[0], "Sent|raw of before");
  EXPECT_TRUE(imap->appended[1] == "Sent|" + wire);
  EXPECT_EQ(stored(id), "gone");
  // Removing the row also removed its stored message.
  EXPECT_EQ(count(*state, "SELECT count(*) FROM sent_archive_bodies"), 0);
}

// The same on a store kept in memory, where the copy is written and read on the store's own
// connection.
TEST(StreamedSendInMemory, IsRecordedAndSentFromTheCopy) {
  auto c = store::open_store(":memory:");
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  AppState state(std::move(*c));
  AccountConfig account = store::testing::make_account("acc", "me@example.com");
  {
    auto [g, marked] = state.store.lock();
    ASSERT_TRUE(store::upsert_account(*g, account).has_value());
    // An in-memory store has no file path, so the stored copy has to go through the store's own
    // connection.
    ASSERT_EQ(compose::store_file(*g), "");
  }
  auto delivery = streamed_delivery(state, account, {random_bytes(400'000, 3)});
  ASSERT_TRUE(delivery.body);
  const std::string body = bytes_of(*delivery.body);
  WireSender sender;
  Runtime rt{Runtime::Options{2, 4}};
  auto counts = rt.block_on(record_sent_delivery(state.store, sender, delivery));
  ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_TRUE(sender.sent[0].ends_with(body));
  auto [g, marked] = state.store.lock();
  auto rows = store::list_sent_archives(*g, "acc");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE((*rows)[0].raw == sender.sent[0]);
}

// A body that streams another length than it measured.
class ShiftingBody final : public smtp::MessageBody {
 public:
  // size() reports the claimed length while write_to streams the real bytes in 1000-byte pieces,
  // so 5000 bytes claimed as 4999 stream one byte more than measured.
  ShiftingBody(std::string bytes, std::uint64_t claimed) : bytes_(std::move(bytes)), claimed_(claimed) {}
  std::uint64_t size() const override { return claimed_; }
  bool eight_bit() const override { return false; }
  MailResult<void> write_to(const smtp::ChunkSink& sink) const override {
    for (std::size_t at = 0; at < bytes_.size(); at += 1000)
      if (auto r = sink(std::string_view(bytes_).substr(at, 1000)); !r) return r;
    return {};
  }

 private:
  std::string bytes_;
  std::uint64_t claimed_;
};

// A message whose length changes while it is recorded is not sent and leaves no row, neither in
// sent_archives nor its message.
TEST_F(SentArchiveStage, MessageChangedWhileRecordedIsNotSentAndLeavesNoRow) {
  const std::string header = "From: me@example.com\r\nTo: to@example.com\r\nSubject: s\r\n\r\n";
  const std::string text(5000, 'x');
  struct Case {
    const char* name;
    std::function<PreparedDelivery()> make;
    MailError error;
  };
  const std::vector<Case> cases = {
      {"longer", [&] { return PreparedDelivery{account, "pw", header, std::make_shared<ShiftingBody>(text, 4999)}; },
       MailError::Internal("message changed while recorded")},
      {"shorter", [&] { return PreparedDelivery{account, "pw", header, std::make_shared<ShiftingBody>(text, 5001)}; },
       MailError::Internal("message changed while recorded")},
      {"attachment replaced after the message was built",
       [&] {
         auto d = streamed_delivery(*state, account, {random_bytes(50'000, 4)});
         auto [g, marked] = state->store.lock();
         // Replaces every stored attachment's content after the message was built, so the bytes
         // read while recording differ from what the build measured.
         EXPECT_TRUE(store::execute(*g, "UPDATE outgoing_attachments SET content=zeroblob(10)").has_value());
         return d;
       },
       MailError::Internal("stored message changed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireSender sender;
    // Each case must fail before any send: nothing goes on the wire, and neither the row nor its
    // message is left behind.
    auto r = rt.block_on(record_sent_delivery(state->store, sender, c.make()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(sender.sent.empty());
    EXPECT_EQ(count(*state, "SELECT count(*) FROM sent_archives"), 0);
    EXPECT_EQ(count(*state, "SELECT count(*) FROM sent_archive_bodies"), 0);
  }
}

TEST_F(SentArchiveStage, MarkedStoreEndsThePass) {
  row("m", "pending");
  try {
    // The guard is still held when the exception leaves this block; this is what marks the store
    // here.
    auto locked = state->store.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto r = pass();
  ASSERT_FALSE(r.has_value());
  // The pass ends with this error before any search, so the pending row is never touched.
  EXPECT_EQ(r.error(), MailError::Internal("Storage busy"));
  EXPECT_TRUE(imap->searched.empty());
}

}  // namespace
}  // namespace vyr::sync
