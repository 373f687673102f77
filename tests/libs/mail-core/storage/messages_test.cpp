/*
 * Tests for the message writes made during sync: listing folder uids, uniqueness, refreshing a row
 * from the server while local flags and queued read state are kept, reading recipients, and
 * replacing attachments. `SyncWrites` builds one account with two folders.
 */
#include "libs/mail-core/storage/envelopes.hpp"
#include "tests/libs/mail-core/storage/store_fixture.hpp"

namespace vyr::store {
namespace {

using testing::exec;
using testing::make_message;
using testing::scalar;

class SyncWrites : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_account("a1");
    add_folder("f1", "a1", "INBOX", SpecialUse::Inbox);
    add_folder("f2", "a1", "Other");
  }
  // The id given here can differ from the stored one; a later call passes "ignored-id" and still
  // updates m1, because the row is found by account, folder and uid.
  ServerMessageUpdate server_copy(const std::string& id, std::uint32_t uid, bool seen) {
    ServerMessageUpdate u;
    u.id = id;
    u.message_id = "<new@x>";
    u.subject = "New subject";
    u.from_name = "New";
    u.from_addr = "new@x";
    u.date = "2025-01-01";
    u.seen = seen;
    u.size = 999;
    u.preview = "new preview";
    u.account_id = "a1";
    u.folder_id = "f1";
    u.uid = uid;
    return u;
  }
  // Queues a `set_flags_v1` operation for the uid in f1, the kind that protects local read state.
  void queue_pending(std::uint32_t uid) {
    exec(db, "INSERT INTO pending_ops (id, account_id, kind, uid, folder_id) VALUES ('op" + std::to_string(uid) +
                 "','a1','set_flags_v1'," + std::to_string(uid) + ",'f1')");
  }
};

TEST_F(SyncWrites, UidsAscendingAndExistence) {
  EXPECT_TRUE(list_folder_uids(db, "f1")->empty());
  add_message("m3", "a1", "f1", 30);
  add_message("m1", "a1", "f1", 10);
  add_message("o1", "a1", "f2", 20);
  EXPECT_EQ(*list_folder_uids(db, "f1"), (std::vector<std::uint32_t>{10, 30}));
  EXPECT_TRUE(*message_exists(db, "a1", "f1", 10));
  EXPECT_FALSE(*message_exists(db, "a1", "f1", 20));
  // The (account, folder, uid) triple and the id are unique.
  EXPECT_FALSE(insert_message(db, make_message("dup", "a1", "f1", 10)));
  EXPECT_FALSE(insert_message(db, make_message("m1", "a1", "f1", 11)));
}

TEST_F(SyncWrites, ServerRefreshKeepsLocalFlagsAndQueuedReadState) {
  auto m = make_message("m1", "a1", "f1", 1);
  m.seen = true;
  m.flagged = true;
  m.draft = true;
  m.has_attachments = true;
  m.raw = {'x'};
  add_message(m);
  ASSERT_TRUE(set_message_to_addr(db, "m1", "to@x"));
  queue_pending(1);
  // Server fields such as subject, message id and size are taken from the update. Local flags,
  // has_attachments and `to` are kept, and seen stays true because an operation is queued.
  ASSERT_TRUE(update_message_from_server(db, server_copy("ignored-id", 1, false)));
  auto e = (*get_envelopes(db, {"m1"}))[0];
  EXPECT_TRUE(e.flags.seen);  // the queued local read state wins
  EXPECT_TRUE(e.flags.flagged);
  EXPECT_TRUE(e.flags.draft);
  EXPECT_TRUE(e.has_attachments);
  EXPECT_EQ(e.to, "to@x");
  EXPECT_EQ(e.subject, "New subject");
  EXPECT_EQ(e.message_id, "<new@x>");
  EXPECT_EQ(e.size, 999u);
  // Once the operation is gone the server's value is taken.
  exec(db, "DELETE FROM pending_ops");
  ASSERT_TRUE(update_message_from_server(db, server_copy("m1", 1, false)));
  EXPECT_FALSE((*get_envelopes(db, {"m1"}))[0].flags.seen);
}

TEST_F(SyncWrites, PendingOpOfOtherKindDoesNotProtect) {
  auto m = make_message("m1", "a1", "f1", 1);
  m.seen = true;
  add_message(m);
  // Only an operation of the kind `queue_pending` writes protects the read state; any other kind
  // lets the server value through.
  exec(db, "INSERT INTO pending_ops (id, account_id, kind, uid, folder_id) VALUES ('x','a1','other',1,'f1')");
  ASSERT_TRUE(update_message_from_server(db, server_copy("m1", 1, false)));
  EXPECT_FALSE((*get_envelopes(db, {"m1"}))[0].flags.seen);
}

TEST_F(SyncWrites, RecipientsReadNullAsEmpty) {
  add_message("m1", "a1", "f1", 1);
  // A message with no stored recipients reads as "", while an unknown id is an error.
  EXPECT_EQ(*message_to_addr(db, "m1"), "");
  ASSERT_TRUE(set_message_to_addr(db, "m1", "a@b, c@d"));
  EXPECT_EQ(*message_to_addr(db, "m1"), "a@b, c@d");
  EXPECT_FALSE(message_to_addr(db, "missing"));
}

TEST_F(SyncWrites, AttachmentsAreReplaced) {
  add_message("m1", "a1", "f1", 1);
  NewAttachment a{"att1", "m1", "a.pdf", "application/pdf", 10, std::nullopt, std::nullopt, false};
  ASSERT_TRUE(insert_attachment(db, a));
  // A second insert with the same attachment id is refused.
  EXPECT_FALSE(insert_attachment(db, a));  // same id
  ASSERT_TRUE(delete_attachments(db, "m1"));
  NewAttachment b{"att2", "m1", "run.exe", "application/octet-stream", 5, "cid1", "/tmp/x", true};
  ASSERT_TRUE(insert_attachment(db, b));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM attachments WHERE message_pk='m1'"), 1);
  EXPECT_EQ(scalar(db, "SELECT dangerous FROM attachments WHERE id='att2'"), 1);
  // The remaining attachment has a cid set, so no row is left with a NULL cid.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM attachments WHERE cid IS NULL"), 0);
}

}  // namespace
}  // namespace vyr::store
