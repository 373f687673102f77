/*
 * Tests for the per-principal store of pending reply drafts: the exact JSON byte form of drafts
 * and owned records, saving and loading with ownership checks, listing order, refusal of rows that
 * cannot be decoded, and in-memory keeping before a database file is installed. The draft store
 * shares the execution journal's SQLite file. raw_exec and direct queries go around the store to
 * read or plant rows.
 */
#include "mail-ai/journal/pending_drafts.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "mail-ai/journal/execution_journal.hpp"
#include "tests/mail-ai/temp_dir.hpp"

namespace vyr::ai {
namespace {

using corehost::testing::TempDir;
namespace fs = std::filesystem;

// Found: the draft; absent (no error): nullopt.
std::optional<PendingDraft> found(const std::expected<std::optional<PendingDraft>, AiError>& r) {
  // Any error fails the current test and is then treated as absent, so callers can compare against
  // an empty optional.
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r ? *r : std::nullopt;
}

// The recipient lock is set to the recipient; created_at is varied by the tests to drive listing
// order.
DraftFields fields(std::uint64_t created_at, std::string body = "hello") {
  DraftFields d;
  d.in_reply_to = "<m1@example.com>";
  d.to = "b@example.com";
  d.subject = "Re: plan";
  d.body = std::move(body);
  d.quoted = "> earlier";
  d.account_id = "acc-1";
  d.created_at = created_at;
  d.locked_to = d.to;
  return d;
}

// The flags open an existing file read-write without creating it. Rows are written straight to the
// table, around the store's own encoding.
void raw_exec(const fs::path& db, const std::string& sql, store::Params params = {}) {
  sqlite3* h = nullptr;
  sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr);
  store::Connection conn(h);
  ASSERT_TRUE(store::execute(conn, sql, params));
}

TEST(PendingDraft, JsonBytesAreStable) {
  PendingDraft d{DraftView{"0b0e6e2c-5d3a-4c1e-9a7b-2f64b1c0d9e8", "<m1@x>", "b@x.com", "Re: \"报价\" ok",
                           "第一行\n第二行\t\\end\x01", "> 引用\r\n", "acc-1", 1700000000123ULL, {}},
                 std::string("b@x.com")};
  const std::string golden =
      R"({"view":{"id":"0b0e6e2c-5d3a-4c1e-9a7b-2f64b1c0d9e8","inReplyTo":"<m1@x>","to":"b@x.com",)"
      R"("subject":"Re: \"报价\" ok","body":"第一行\n第二行\t\\end\u0001","quoted":"> 引用\r\n",)"
      R"("accountId":"acc-1","createdAt":1700000000123},"locked_to":"b@x.com"})";
  EXPECT_EQ(d.to_json(), golden);
  d.locked_to.reset();
  // A missing lock is written as an explicit null, not left out.
  EXPECT_TRUE(d.to_json().ends_with(R"("createdAt":1700000000123},"locked_to":null})"));
  OwnedDraft owned{"a@x.com", d};
  EXPECT_EQ(owned.to_json(), R"({"principal":"a@x.com","draft":)" + d.to_json() + "}");
  auto back = OwnedDraft::from_json(owned.to_json());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->draft, d);
  EXPECT_EQ(back->draft.to_json(), d.to_json());

  // A reply's thread follows the recipient lock; a draft without one keeps the form above.
  d.thread = mail::ReplyThread{"m1@x", {"root@x", "m1@x"}};
  EXPECT_TRUE(d.to_json().ends_with(R"("locked_to":null,"thread":{"messageId":"m1@x","references":["root@x","m1@x"]}})"))
      << d.to_json();
  auto threaded = OwnedDraft::from_json(OwnedDraft{"a@x.com", d}.to_json());
  ASSERT_TRUE(threaded) << threaded.error();
  EXPECT_EQ(threaded->draft.thread, d.thread);
  // golden starts with the 8 characters {"view":, so this substring is the view object alone. It
  // is rebuilt with a thread that has no references, which must be refused.
  EXPECT_FALSE(OwnedDraft::from_json(R"({"principal":"a","draft":{"view":)" + golden.substr(8, golden.find(R"(,"locked_to")") - 8) +
                                     R"(,"locked_to":null,"thread":{"messageId":"m"}}})"))
      << "a thread without its references is refused";
}

// Identical text saved twice still gets two distinct ids. The length of 36 and the '4' at index 14
// match the version-4 UUID text form.
TEST(PendingDraftStore, SaveLoadAndOwnership) {
  TempDir dir;
  const fs::path file = dir.path() / "production.sqlite";
  PendingDraftStore store;
  ASSERT_TRUE(open_draft_store(store, dir.path(), "production.sqlite"));
  auto text = fields(7, "引号 \"q\"\n第二行 ✓");
  auto a = save_pending_draft(store, "a@x.com", text);
  auto b = save_pending_draft(store, "a@x.com", text);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->view.id, b->view.id);
  EXPECT_EQ(a->view.id.size(), 36u);
  EXPECT_EQ(a->view.id[14], '4');
  EXPECT_EQ(a->locked_to, "b@example.com");

  auto loaded = load_pending_draft(store, "a@x.com", a->view.id);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, *a);
  EXPECT_EQ((*loaded)->to_json(), a->to_json());
  // Another principal's id reads as absent, not as an error.
  EXPECT_EQ(found(load_pending_draft(store, "b@x.com", a->view.id)), std::optional<PendingDraft>());  // another principal
  EXPECT_EQ(found(load_pending_draft(store, "a@x.com", "no-such-id")), std::optional<PendingDraft>());

  // What the file holds is the owned record's byte form.
  auto row = [&](const std::string& id) {
    sqlite3* h = nullptr;
    sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
    store::Connection c(h);
    return *store::query_one<std::string>(c, "SELECT record FROM ai_pending_drafts WHERE id=?1", {id},
                                          [](const store::Row& r) { return r.text(0); });
  };
  EXPECT_EQ(row(a->view.id), (OwnedDraft{"a@x.com", *a}.to_json()));

  // Discarding someone else's draft succeeds but deletes nothing.
  ASSERT_TRUE(store.discard("b@x.com", a->view.id));  // not theirs: nothing happens
  EXPECT_TRUE(found(load_pending_draft(store, "a@x.com", a->view.id)));
  ASSERT_TRUE(store.discard("a@x.com", a->view.id));
  EXPECT_FALSE(found(load_pending_draft(store, "a@x.com", a->view.id)));
}

// The first two drafts share created_at 5, and the wrapped entropy makes the second id sort lower.
// The listing must therefore be third (created at 3), second, first, and b's draft must not
// appear.
TEST(PendingDraftStore, ListingOrderIsCreatedAtThenId) {
  TempDir dir;
  FakeEntropy entropy(240);  // the first id starts "f0", the next wraps round to "00"
  PendingDraftStore store(entropy);
  ASSERT_TRUE(store.open(dir.path() / "production.sqlite"));
  EXPECT_TRUE(store.list("a@x.com")->empty());
  auto first = store.save("a@x.com", fields(5));
  auto second = store.save("a@x.com", fields(5));
  auto third = store.save("a@x.com", fields(3));
  (void)store.save("b@x.com", fields(1));
  ASSERT_TRUE(first && second && third);
  ASSERT_LT(second->view.id, first->view.id);
  auto listed = store.list("a@x.com");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0], third->view);
  EXPECT_EQ((*listed)[1], second->view);
  EXPECT_EQ((*listed)[2], first->view);
}

// Three rows are planted: x has no body, y has no locked_to, and z under principal b is not JSON.
TEST(PendingDraftStore, UndecodableRowsFailWithTheStorageError) {
  TempDir dir;
  const fs::path file = dir.path() / "production.sqlite";
  PendingDraftStore store;
  ASSERT_TRUE(store.open(file));
  auto good = store.save("a@x.com", fields(1));
  ASSERT_TRUE(good);
  const std::string view_missing_body =
      R"({"principal":"a@x.com","draft":{"view":{"id":"x","inReplyTo":"","to":"","subject":"","quoted":"","accountId":"","createdAt":2}}})";
  const std::string no_locked_to =
      R"({"principal":"a@x.com","draft":{"view":{"id":"y","inReplyTo":"","to":"t","subject":"","body":"","quoted":"","accountId":"","createdAt":2}}})";
  raw_exec(file, "INSERT INTO ai_pending_drafts VALUES('x','a@x.com',?1)", {view_missing_body});
  raw_exec(file, "INSERT INTO ai_pending_drafts VALUES('y','a@x.com',?1)", {no_locked_to});
  raw_exec(file, "INSERT INTO ai_pending_drafts VALUES('z','b@x.com','not json')");

  EXPECT_EQ(store.load("a@x.com", "x").error(), draft_storage_error());
  auto y = store.load("a@x.com", "y");
  ASSERT_TRUE(y && *y);
  // A record without locked_to still loads, with no lock.
  EXPECT_FALSE((*y)->locked_to);
  auto listed = store.list("a@x.com");
  // One bad row (x) fails the whole listing; after it is deleted, the good draft and y are listed.
  ASSERT_FALSE(listed);  // no partial list
  EXPECT_EQ(listed.error(), (AiError{"AI_DRAFT_STORAGE", "Cannot read or save private draft"}));
  EXPECT_EQ(store.list("b@x.com").error(), draft_storage_error());
  raw_exec(file, "DELETE FROM ai_pending_drafts WHERE id='x'");
  EXPECT_EQ(store.list("a@x.com")->size(), 2u);
}

// Before open(), drafts live in memory, still per principal. Installing the file does not carry
// them over, and a second open() is refused. Drafts saved after open() survive into a new store
// opened on the same file.
TEST(PendingDraftStore, MemoryUntilTheConnectionIsInstalled) {
  TempDir dir;
  PendingDraftStore store;
  auto early = store.save("a@x.com", fields(1));
  ASSERT_TRUE(early);
  EXPECT_EQ(found(store.load("a@x.com", early->view.id)), std::optional(*early));
  EXPECT_EQ(found(store.load("b@x.com", early->view.id)), std::optional<PendingDraft>());
  EXPECT_EQ(store.list("a@x.com")->size(), 1u);

  ASSERT_TRUE(store.open(dir.path() / "production.sqlite"));
  EXPECT_EQ(store.open(dir.path() / "production.sqlite").error(), "draft storage already installed");
  EXPECT_EQ(found(store.load("a@x.com", early->view.id)), std::optional<PendingDraft>());  // not moved over
  auto durable = store.save("a@x.com", fields(2));
  ASSERT_TRUE(durable);

  PendingDraftStore after_restart;
  ASSERT_TRUE(after_restart.open(dir.path() / "production.sqlite"));
  EXPECT_EQ(after_restart.list("a@x.com")->size(), 1u);
  EXPECT_EQ(found(after_restart.load("a@x.com", durable->view.id)), std::optional(*durable));

  // mark_lock_broken makes save and list fail with the storage error, and makes open() refuse on a
  // store that is not yet open.
  after_restart.mark_lock_broken();
  EXPECT_EQ(after_restart.save("a@x.com", fields(3)).error(), draft_storage_error());
  EXPECT_EQ(after_restart.list("a@x.com").error(), draft_storage_error());
  PendingDraftStore broken;
  broken.mark_lock_broken();
  EXPECT_EQ(broken.open(dir.path() / "production.sqlite").error(), "draft storage lock");
}

// The journal and the draft store open the same file side by side. Opening the same file through a
// symbolic link fails with SQLite's open error.
TEST(PendingDraftStore, SharesTheJournalFile) {
  TempDir dir;
  auto journal = ExecutionJournal::open(dir.path() / "production.sqlite");
  ASSERT_TRUE(journal);
  PendingDraftStore store;
  ASSERT_TRUE(store.open(dir.path() / "production.sqlite"));
  ASSERT_TRUE(store.save("a@x.com", fields(1)));
  auto linked = dir.path() / "alias.sqlite";
  fs::create_symlink(dir.path() / "production.sqlite", linked);
  PendingDraftStore through_link;
  EXPECT_EQ(through_link.open(linked).error(), "unable to open database file");
}

}  // namespace
}  // namespace vyr::ai
