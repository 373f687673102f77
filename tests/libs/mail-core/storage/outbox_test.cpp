/*
 * Tests for the outgoing-mail store. Sent-archive rows move through the states sending, pending,
 * uncertain and the checking and appending states, and `claim_sent_archive` acts as a
 * compare-and-set that treats rows older than 300 seconds as stale. A message can be stored whole
 * in the row's `raw` column or streamed through `SentArchiveWriter` into `sent_archive_bodies`,
 * and every reader returns the same message either way. Local drafts keep their attachments as a
 * JSON list. An outgoing attachment is deleted only when no draft of any account lists it.
 */
#include "libs/mail-core/storage/blob_io.hpp"
#include "libs/mail-core/storage/drafts.hpp"
#include "libs/mail-core/storage/sent_archives.hpp"
#include "tests/libs/mail-core/storage/store_fixture.hpp"

namespace vyr::store {
namespace {

using testing::exec;
using testing::scalar;

class SentArchives : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_account("a1");
    add_account("a2");
  }
  // Sets `updated_at` to the current time minus `seconds`, so an age of 0 means the row was just
  // changed.
  void age(const std::string& id, int seconds) {
    exec(db, "UPDATE sent_archives SET updated_at=unixepoch()-" + std::to_string(seconds) + " WHERE id='" + id + "'");
  }
};

// A row of a large message becomes "pending" in place: the message and the other columns stay as
// they were, the row is then claimable, and only a "sending" row is changed.
TEST_F(SentArchives, PendingInPlaceKeepsTheMessage) {
  std::string raw = "From: me\r\n\r\n";
  // Twenty thousand lines make a message that spans many pages.
  for (int i = 0; i < 20000; ++i) raw += "line " + std::to_string(i) + "\r\n";  // spans many pages
  ASSERT_TRUE(insert_sent_archive(db, "big", "a1", raw));
  // `sent_archive_rowid` returns the table's own rowid for the row.
  EXPECT_EQ(*sent_archive_rowid(db, "big"), scalar(db, "SELECT rowid FROM sent_archives WHERE id='big'"));
  // `mark_sent_archive_pending` returns true only when it changed a row that was "sending". The
  // message and the empty folder path stay as they were.
  ASSERT_EQ(*mark_sent_archive_pending(db, "big"), true);
  auto rows = list_sent_archives(db, "a1");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<SentArchiveRow>{{"big", "a1", raw, "", "pending"}}));
  EXPECT_EQ(scalar(db, "SELECT typeof(state)='text' AND typeof(raw)='text' FROM sent_archives"), 1);
  // The single pending row counts in the first member of the pair.
  EXPECT_EQ(*count_sent_archives(db, "a1"), (std::pair<std::uint32_t, std::uint32_t>{1, 0}));
  // The claim returns the number of rows changed; a claimed pending row becomes
  // "checking_pending".
  EXPECT_EQ(*claim_sent_archive(db, "big", "pending"), 1);
  EXPECT_EQ(*mark_sent_archive_pending(db, "big"), false);  // now "checking_pending"
  EXPECT_EQ(**sent_archive_state(db, "big"), "checking_pending");
  EXPECT_EQ(*mark_sent_archive_pending(db, "gone"), false);
}

// A message written in pieces as it streams (the row's own `raw` left empty) is read back whole by
// every reader, next to a row whose message is in `raw`; other connections see neither table's row
// until the writer commits, and the row's state changes leave the message alone.
TEST_F(SentArchives, MessageWrittenInPiecesReadsBackThroughEveryReader) {
  std::string message = "From: me\r\nSubject: streamed\r\n\r\n";
  for (int i = 0; message.size() < 300000; ++i) message += "part " + std::to_string(i * 7919) + "\r\n";
  ASSERT_TRUE(insert_sent_archive(db, "old", "a1", "From: me\r\n\r\nkept in its row"));
  exec(db, "UPDATE sent_archives SET updated_at=50 WHERE id='old'");

  // A second connection on the same file checks what other readers see while the writer's
  // transaction is still open.
  auto other = Connection::open_read_write(path);
  ASSERT_TRUE(other);
  {
    // The writer is told the exact length up front; `commit` refuses any other total.
    auto w = SentArchiveWriter::begin(db, "new", "a1", message.size());
    ASSERT_TRUE(w) << w.error().to_string();
    // Pieces of uneven sizes, one empty, one longer than a page, as a streamed body gives them.
    const std::size_t cuts[] = {0, 31, 31, 5000, 70000, 70001, 200000, message.size()};
    for (std::size_t i = 1; i < std::size(cuts); ++i)
      ASSERT_TRUE(w->write(std::string_view(message).substr(cuts[i - 1], cuts[i] - cuts[i - 1])));
    // Nothing is visible to the other connection in either table before commit.
    EXPECT_EQ(scalar(*other, "SELECT count(*) FROM sent_archives WHERE id='new'"), 0);
    EXPECT_EQ(scalar(*other, "SELECT count(*) FROM sent_archive_bodies"), 0);
    // `commit` returns the rowid of the `sent_archive_bodies` row, which `Blob::open` then reads
    // by.
    auto rowid = w->commit();
    ASSERT_TRUE(rowid) << rowid.error().to_string();
    EXPECT_EQ(*rowid, scalar(db, "SELECT rowid FROM sent_archive_bodies WHERE id='new'"));
    // In pieces by that rowid, as the send reads its message back.
    auto blob = Blob::open(*other, "sent_archive_bodies", "raw", *rowid);
    ASSERT_TRUE(blob);
    std::string back(blob->size(), '\0');
    ASSERT_TRUE(blob->read(0, back));
    EXPECT_TRUE(back == message);
  }
  // After commit the archive row has an empty `raw` and starts in the "sending" state.
  EXPECT_EQ(scalar(*other, "SELECT count(*) FROM sent_archives WHERE id='new' AND raw='' AND state='sending'"), 1);

  ASSERT_EQ(*mark_sent_archive_pending(db, "new"), true);
  // The new row is now pending and "old" is still sending, giving one in each count.
  EXPECT_EQ(*count_sent_archives(db, "a1"), (std::pair<std::uint32_t, std::uint32_t>{1, 1}));
  ASSERT_TRUE(update_sent_archive(db, "new", "pending", "Sent"));
  EXPECT_EQ(*claim_sent_archive(db, "new", "pending"), 1);
  auto rows = list_sent_archives(*other, "a1");
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 2u);
  // "old" comes first because its `updated_at` of 50 is older.
  EXPECT_EQ((*rows)[0], (SentArchiveRow{"old", "a1", "From: me\r\n\r\nkept in its row", "", "sending"}));
  EXPECT_EQ((*rows)[1].id, "new");
  EXPECT_TRUE((*rows)[1].raw == message);
  EXPECT_EQ((*rows)[1].state, "checking_pending");
  EXPECT_EQ((*rows)[1].folder_path, "Sent");
  // `sent_archive_raw` returns the whole message whether it sits in `raw` or in the bodies table.
  EXPECT_TRUE(**sent_archive_raw(*other, "new") == message);
  EXPECT_EQ(**sent_archive_raw(*other, "old"), "From: me\r\n\r\nkept in its row");
  auto heads = list_sent_archive_heads(db, "a1");
  ASSERT_TRUE(heads);
  // Heads leave `raw` empty even for the streamed row.
  EXPECT_EQ((*heads)[1].raw, "");
}

// A writer that is not given exactly the measured bytes keeps nothing: neither the row nor its
// message, and the id stays free for a later send.
TEST_F(SentArchives, MessageOfAnotherLengthLeavesNoRow) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool commit;
  };
  const std::vector<Case> cases = {
      {"shorter", {"abc", "de"}, true},
      {"longer", {"abc", "defg"}, true},
      {"longer in one piece", {"abcdefg"}, true},
      {"dropped before commit", {"abc", "def"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto w = SentArchiveWriter::begin(db, "s1", "a1", 6);
      ASSERT_TRUE(w);
      bool refused = false;
      // The short-circuit stops calling `write` after the first refusal. A longer input may be
      // refused here or at commit; either way it must leave nothing.
      for (const auto& p : c.pieces) refused = refused || !w->write(p);
      if (c.commit) {
        EXPECT_FALSE(w->commit());
      } else {
        // Pieces that fit are accepted, and dropping the writer without `commit` keeps nothing.
        EXPECT_FALSE(refused);
      }
    }
    // Both tables stay empty after every case, so the id "s1" can be used again.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM sent_archives"), 0);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM sent_archive_bodies"), 0);
  }
  auto w = SentArchiveWriter::begin(db, "s1", "a1", 6);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write("abcdef"));
  ASSERT_TRUE(w->commit());
  EXPECT_EQ(**sent_archive_raw(db, "s1"), "abcdef");
  // An id already recorded is refused as an insert of the row alone would be.
  EXPECT_FALSE(SentArchiveWriter::begin(db, "s1", "a1", 3));
  EXPECT_EQ(**sent_archive_raw(db, "s1"), "abcdef");
}

// Removing a row, or its account, removes its message too.
TEST_F(SentArchives, DeletingTheRowOrItsAccountLeavesNoMessage) {
  // Two messages for a1 and one for a2, all streamed through the writer.
  for (const char* id : {"m1", "m2"}) {
    auto w = SentArchiveWriter::begin(db, id, "a1", 4);
    ASSERT_TRUE(w && w->write("body") && w->commit());
  }
  auto w = SentArchiveWriter::begin(db, "theirs", "a2", 4);
  ASSERT_TRUE(w && w->write("body") && w->commit());
  ASSERT_TRUE(delete_sent_archive(db, "m1"));
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sent_archive_bodies WHERE id='m1'"), 0);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sent_archive_bodies"), 2);
  // Deleting a1 removes m2's message too, while a2's row and message stay.
  ASSERT_TRUE(delete_account(db, "a1"));
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sent_archives"), 1);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sent_archive_bodies WHERE id='theirs'"), 1);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sent_archive_bodies"), 1);
}

TEST_F(SentArchives, LifecycleAndCounts) {
  ASSERT_TRUE(insert_sent_archive(db, "s1", "a1", "From: me\r\n\r\nbody"));
  auto rows = list_sent_archives(db, "a1");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<SentArchiveRow>{{"s1", "a1", "From: me\r\n\r\nbody", "", "sending"}}));
  // A new row starts as "sending" with no folder path and an `updated_at` within a second of now.
  EXPECT_LE(std::abs(scalar(db, "SELECT updated_at - unixepoch() FROM sent_archives")), 1);
  ASSERT_TRUE(update_sent_archive(db, "s1", "pending", "Sent"));
  // An empty folder path leaves the stored "Sent" in place, as the next check shows.
  ASSERT_TRUE(update_sent_archive(db, "s1", "uncertain", ""));
  EXPECT_EQ((*list_sent_archives(db, "a1"))[0].folder_path, "Sent");
  EXPECT_EQ(**sent_archive_state(db, "s1"), "uncertain");

  for (const char* s : {"pending", "checking_pending", "appending", "weird"}) {
    std::string id = std::string("x-") + s;
    ASSERT_TRUE(insert_sent_archive(db, id, "a1", "r"));
    ASSERT_TRUE(update_sent_archive(db, id, s, ""));
  }
  // Five rows (uncertain, pending, checking_pending, appending, weird) are counted as 2 and 3.
  EXPECT_EQ(*count_sent_archives(db, "a1"), (std::pair<std::uint32_t, std::uint32_t>{2, 3}));
  EXPECT_EQ(*count_sent_archives(db, "a2"), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
  ASSERT_TRUE(delete_sent_archive(db, "s1"));
  EXPECT_FALSE(sent_archive_state(db, "s1")->has_value());
  // Deleting a row that is already gone still succeeds.
  ASSERT_TRUE(delete_sent_archive(db, "s1"));
  ASSERT_TRUE(delete_account(db, "a1"));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sent_archives"), 0);
}

TEST_F(SentArchives, ListedOldestChangeThenId) {
  for (const char* id : {"c", "a", "b"}) ASSERT_TRUE(insert_sent_archive(db, id, "a1", "r"));
  // Rows are listed oldest `updated_at` first and then by id: c (50), then a and b (100).
  exec(db, "UPDATE sent_archives SET updated_at=100 WHERE id IN ('a','b'); UPDATE sent_archives SET updated_at=50 WHERE id='c'");
  std::vector<std::string> ids;
  auto rows = list_sent_archives(db, "a1");
  ASSERT_TRUE(rows);
  for (const auto& r : *rows) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
}

// The pass lists the rows without their messages and reads each message alone: the same rows in
// the same order, and the message of a row that is gone is none.
TEST_F(SentArchives, HeadsListTheRowsAndEachMessageIsReadAlone) {
  for (const char* id : {"c", "a", "b"}) ASSERT_TRUE(insert_sent_archive(db, id, "a1", std::string("raw of ") + id));
  ASSERT_TRUE(insert_sent_archive(db, "other", "a2", "r"));
  exec(db, "UPDATE sent_archives SET updated_at=100 WHERE id IN ('a','b'); UPDATE sent_archives SET updated_at=50 WHERE id='c'");
  auto full = list_sent_archives(db, "a1");
  auto heads = list_sent_archive_heads(db, "a1");
  ASSERT_TRUE(full && heads);
  // Heads must match the full rows in count and order, differing only in the empty `raw`.
  ASSERT_EQ(heads->size(), full->size());
  for (std::size_t i = 0; i < full->size(); ++i) {
    SentArchiveRow expected = (*full)[i];
    EXPECT_EQ(**sent_archive_raw(db, expected.id), expected.raw);
    expected.raw.clear();
    EXPECT_EQ((*heads)[i], expected);
  }
  // A missing id gives no value rather than an error.
  EXPECT_FALSE(sent_archive_raw(db, "gone")->has_value());
}

TEST_F(SentArchives, ClaimIsCompareAndSetWithStaleness) {
  // A claim changes a row only when its state equals the expected one. Pending and uncertain rows
  // change at any age; other states change only after more than 300 seconds, so 299 is refused and
  // 301 is taken. Stale appending or sending rows become "checking_uncertain", and stale checking
  // rows keep their state but still count as changed.
  struct Case { const char* state; int age; const char* expected; std::int64_t changed; const char* after; };
  const Case cases[] = {
      {"pending", 0, "pending", 1, "checking_pending"},
      {"uncertain", 0, "uncertain", 1, "checking_uncertain"},
      {"checking_pending", 0, "checking_pending", 0, "checking_pending"},
      {"checking_pending", 301, "checking_pending", 1, "checking_pending"},
      {"checking_uncertain", 301, "checking_uncertain", 1, "checking_uncertain"},
      {"appending", 299, "appending", 0, "appending"},
      {"appending", 301, "appending", 1, "checking_uncertain"},
      {"sending", 0, "sending", 0, "sending"},
      {"sending", 301, "sending", 1, "checking_uncertain"},
      {"pending", 0, "uncertain", 0, "pending"},  // expected state differs
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "s" + std::to_string(++n);
    ASSERT_TRUE(insert_sent_archive(db, id, "a1", "r"));
    // The state is set directly so that any value, including ones that `update_sent_archive` would
    // not produce here, can be tested.
    exec(db, "UPDATE sent_archives SET state='" + std::string(c.state) + "' WHERE id='" + id + "'");
    age(id, c.age);
    EXPECT_EQ(*claim_sent_archive(db, id, c.expected), c.changed) << n;
    EXPECT_EQ(**sent_archive_state(db, id), c.after) << n;
  }
  EXPECT_EQ(*claim_sent_archive(db, "gone", "pending"), 0);
}

TEST_F(SentArchives, TwoConnectionsClaimOnce) {
  ASSERT_TRUE(insert_sent_archive(db, "s1", "a1", "r"));
  ASSERT_TRUE(update_sent_archive(db, "s1", "pending", ""));
  auto other = Connection::open_read_write(path);
  ASSERT_TRUE(other);
  // Both passes read "pending"; only the first claim wins.
  EXPECT_EQ(**sent_archive_state(*other, "s1"), "pending");
  EXPECT_EQ(*claim_sent_archive(db, "s1", "pending"), 1);
  EXPECT_EQ(*claim_sent_archive(*other, "s1", "pending"), 0);
  // The new "checking_pending" state was just set, so it is not stale and cannot be claimed again.
  EXPECT_EQ(*claim_sent_archive(*other, "s1", "checking_pending"), 0);  // not stale yet
}

class Drafts : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_account("a1");
    add_account("a2");
  }
  // Builds an HTML draft with fixed recipient, subject and body for the given account.
  LocalDraft draft(const std::string& id, const std::string& account) {
    LocalDraft d;
    d.id = id;
    d.account_id = account;
    d.to = "x@y";
    d.subject = "Hi";
    d.body = "<p>x</p>";
    d.html = true;
    return d;
  }
};

// The writer emits the keys id, filename, mime and size in that order, escapes quotes, and gives
// "[]" for an empty list. The reader accepts any key order, whitespace, and extra keys with nested
// values.
TEST_F(Drafts, AttachmentsJsonFormAndReader) {
  std::vector<OutgoingAttachment> list{{"att-1", "报告 \"final\".pdf", "application/pdf", 3}, {"att-2", "b", "c", 0}};
  EXPECT_EQ(outgoing_attachments_json({}), "[]");
  EXPECT_EQ(outgoing_attachments_json(list),
            R"([{"id":"att-1","filename":"报告 \"final\".pdf","mime":"application/pdf","size":3},)"
            R"({"id":"att-2","filename":"b","mime":"c","size":0}])");
  EXPECT_EQ(*parse_outgoing_attachments(outgoing_attachments_json(list)), list);
  auto one = parse_outgoing_attachments(R"( [ {"size":3, "mime":"m", "extra":[1,{}], "filename":"f", "id":"i"} ] )");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (std::vector<OutgoingAttachment>{{"i", "f", "m", 3}}));
  // Rejected inputs: a missing key, a repeated key, a negative or fractional size, an id that is
  // not a string, text after the array, a top-level object, and empty input.
  const char* bad[] = {
      R"([{"id":"i","filename":"f","mime":"m"}])",                    // missing size
      R"([{"id":"i","id":"j","filename":"f","mime":"m","size":1}])",  // key twice
      R"([{"id":"i","filename":"f","mime":"m","size":-1}])",
      R"([{"id":"i","filename":"f","mime":"m","size":1.5}])",
      R"([{"id":1,"filename":"f","mime":"m","size":1}])",
      R"([] x)",
      R"({})",
      "",
  };
  for (const char* b : bad) {
    auto r = parse_outgoing_attachments(b);
    ASSERT_FALSE(r) << b;
    EXPECT_EQ(r.error().kind(), MailErrorKind::Storage);
  }
  auto pos = parse_outgoing_attachments("[\n  {\"id\": }]");
  ASSERT_FALSE(pos);
  // The parse error gives the line and column where the input failed.
  EXPECT_NE(pos.error().text().find(" at line 2 column "), std::string::npos) << pos.error().text();
}

TEST_F(Drafts, SaveListAndOriginSetOnce) {
  LocalDraft d = draft("d1", "a1");
  d.origin_message_id = "orig-1";
  // The first save sets the origin. Later saves with another origin or none leave it as "orig-1"
  // while the other fields are updated.
  ASSERT_TRUE(upsert_local_draft(db, d, "[]"));
  d.origin_message_id = "orig-2";
  d.subject = "Second";
  ASSERT_TRUE(upsert_local_draft(db, d, outgoing_attachments_json({{"att", "f", "m", 3}})));
  d.origin_message_id.reset();
  ASSERT_TRUE(upsert_local_draft(db, d, outgoing_attachments_json({{"att", "f", "m", 3}})));
  auto list = list_local_drafts(db, "a1");
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].origin_message_id, "orig-1");
  EXPECT_EQ((*list)[0].subject, "Second");
  EXPECT_TRUE((*list)[0].html);
  EXPECT_EQ((*list)[0].attachments, (std::vector<OutgoingAttachment>{{"att", "f", "m", 3}}));
  auto ts = **local_draft_updated_at(db, "d1");
  // The timestamp has the 20-character form of "2024-01-01T00:00:00Z", with 'T' at index 10 and
  // 'Z' at the end.
  EXPECT_EQ(ts.size(), 20u);
  EXPECT_EQ(ts[10], 'T');
  EXPECT_EQ(ts.back(), 'Z');
  EXPECT_TRUE(list_local_drafts(db, "a2")->empty());
}

TEST_F(Drafts, NewestChangeFirstAndOneBadDraftFailsTheList) {
  ASSERT_TRUE(upsert_local_draft(db, draft("old", "a1"), "[]"));
  ASSERT_TRUE(upsert_local_draft(db, draft("new", "a1"), "[]"));
  exec(db, "UPDATE local_drafts SET updated_at='2024-01-01T00:00:00Z' WHERE id='old'");
  auto list = list_local_drafts(db, "a1");
  ASSERT_TRUE(list);
  // Drafts are listed newest `updated_at` first.
  EXPECT_EQ((*list)[0].id, "new");
  EXPECT_EQ((*list)[1].id, "old");
  // One stored list missing "size" makes the whole listing fail with an error that names the key.
  exec(db, R"(UPDATE local_drafts SET attachments_json='[{"id":"x","filename":"f","mime":"m"}]' WHERE id='old')");
  auto broken = list_local_drafts(db, "a1");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().text().find("size"), std::string::npos);
  // `local_draft_attachments` does not parse the list, so it still returns the owning account
  // first.
  auto pair = local_draft_attachments(db, "old");
  ASSERT_TRUE(pair && pair->has_value());
  EXPECT_EQ((*pair)->first, "a1");
}

TEST_F(Drafts, AttachmentGuardAcrossAccounts) {
  Bytes content{'a', 'b', 'c'};
  ASSERT_TRUE(insert_outgoing_attachment(db, "att1", "a1", "f.txt", "text/plain", content));
  auto info = **outgoing_attachment_info(db, "att1", "a1");
  EXPECT_EQ(info.filename, "f.txt");
  EXPECT_EQ(info.mime, "text/plain");
  EXPECT_EQ(info.size, 3u);
  // Info and load are scoped to the owning account; asking as a2 gives no value.
  EXPECT_FALSE(outgoing_attachment_info(db, "att1", "a2")->has_value());
  EXPECT_FALSE(load_outgoing_attachment(db, "att1", "a2")->has_value());
  EXPECT_EQ(std::get<2>(**load_outgoing_attachment(db, "att1", "a1")), content);
  {
    // The content read in pieces through its rowid; reads past the end are refused, and a change
    // of the row ends the handle rather than showing other bytes.
    auto blob = Blob::open(db, "outgoing_attachments", "content", info.rowid);
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(blob->size(), 3u);
    char two[2];
    // Reads two bytes from offset 1, giving "bc". Offset 2 would need bytes 2 and 3 of a 3-byte
    // value, so it is refused.
    ASSERT_TRUE(blob->read(1, two).has_value());
    EXPECT_EQ(std::string_view(two, 2), "bc");
    EXPECT_FALSE(blob->read(2, two).has_value());
    ASSERT_TRUE(execute(db, "UPDATE outgoing_attachments SET content=x'78797a' WHERE id='att1'"));
    // Once the row is changed, the open handle fails instead of returning the new bytes.
    EXPECT_FALSE(blob->read(0, two).has_value());
  }

  // A draft of another account that lists the id still protects it.
  ASSERT_TRUE(upsert_local_draft(db, draft("d2", "a2"), outgoing_attachments_json({{"att1", "f.txt", "text/plain", 3}})));
  // `delete_unreferenced_attachment` returns the number of rows deleted: 0 while any draft, even
  // one of another account, lists the id.
  EXPECT_EQ(*delete_unreferenced_attachment(db, "att1", "a1"), 0);
  EXPECT_EQ(*delete_unreferenced_attachment(db, "att1", "a2"), 0);  // wrong owner
  EXPECT_EQ(*delete_local_draft(db, "d2"), 1);
  // With the draft gone, a2 still cannot delete because a1 owns the attachment.
  EXPECT_EQ(*delete_unreferenced_attachment(db, "att1", "a2"), 0);
  EXPECT_EQ(*delete_unreferenced_attachment(db, "att1", "a1"), 1);
  // The draft is already deleted, so this call removes no row.
  EXPECT_EQ(*delete_local_draft(db, "d2"), 0);
}

TEST_F(Drafts, InvalidStoredListMakesGuardedDeleteFail) {
  ASSERT_TRUE(insert_outgoing_attachment(db, "att1", "a1", "f", "m", Bytes{}));
  // A stored list that is not JSON makes the guard fail with a storage error rather than delete
  // the attachment.
  ASSERT_TRUE(upsert_local_draft(db, draft("d1", "a1"), "not json"));
  auto r = delete_unreferenced_attachment(db, "att1", "a1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), MailErrorKind::Storage);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM outgoing_attachments"), 1);
}

}  // namespace
}  // namespace vyr::store
