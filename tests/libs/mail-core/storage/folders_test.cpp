/*
 * Checks how folder rows are read and written for one account. It covers the display order of
 * folders and the parsing of stored roles. It covers counters that are read back out of range. It
 * checks that an upsert by account and path keeps the folder's id, last seen UID and counters. It
 * also covers recounting from the messages table and the JSON form of a folder record.
 */
#include "tests/libs/mail-core/storage/store_fixture.hpp"

namespace vyr::store {
namespace {

using testing::exec;
using testing::scalar;

class Folders : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_account("a1");
    add_account("a2");
  }
};

TEST_F(Folders, DisplayOrderByRoleRankThenPath) {
  add_folder("f-arch", "a1", "Archive", SpecialUse::Archive);
  add_folder("f-inbox", "a1", "INBOX", SpecialUse::Inbox);
  add_folder("f-work", "a1", "Work");
  add_folder("f-drafts", "a1", "Drafts", SpecialUse::Drafts);
  add_folder("f-sent", "a1", "Sent", SpecialUse::Sent);
  add_folder("f-alpha", "a1", "Alpha");
  add_folder("f-trash", "a1", "Trash", SpecialUse::Trash);
  add_folder("f-junk", "a1", "Junk", SpecialUse::Junk);
  add_folder("other", "a2", "INBOX", SpecialUse::Inbox);  // same path, other account
  auto list = load_folders(db, "a1");
  ASSERT_TRUE(list) << list.error().to_string();
  std::vector<std::string> paths;
  for (const auto& f : *list) {
    paths.push_back(f.path);
    EXPECT_EQ(f.account_id, "a1");
  }
  // Folders with a role come first in the fixed order INBOX, Drafts, Sent, Trash, Junk, Archive;
  // folders without a role follow, sorted by path.
  EXPECT_EQ(paths, (std::vector<std::string>{"INBOX", "Drafts", "Sent", "Trash", "Junk", "Archive", "Alpha", "Work"}));
  EXPECT_EQ((*list)[0].special_use, SpecialUse::Inbox);
}

// A stored role that is not in exact lower case, here Inbox, is read as no role at all, so f1
// sorts by its path B after A.
TEST_F(Folders, StoredRoleMustBeExactLowerCase) {
  add_folder("f1", "a1", "B");
  add_folder("f2", "a1", "A");
  exec(db, "UPDATE folders SET special_use='Inbox' WHERE id='f1'");
  auto list = load_folders(db, "a1");
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].path, "A");
  EXPECT_EQ((*list)[1].path, "B");
  EXPECT_FALSE((*list)[1].special_use);
}

TEST_F(Folders, CountersReadNegativeAsZeroAndUidsMustFit) {
  add_folder("f1", "a1", "INBOX", SpecialUse::Inbox);
  exec(db, "UPDATE folders SET unread_count=-3, total_count=4294967297 WHERE id='f1'");
  auto list = load_folders(db, "a1");
  ASSERT_TRUE(list);
  // A negative unread count reads as 0, and a total of 4294967297 reads as 1, which is the value
  // modulo 2^32.
  EXPECT_EQ((*list)[0].unread_count, 0u);
  EXPECT_EQ((*list)[0].total_count, 1u);
  exec(db, "UPDATE folders SET last_seen_uid=-1 WHERE id='f1'");
  // A negative last seen UID does not fit, and the whole load fails.
  EXPECT_FALSE(load_folders(db, "a1"));
}

TEST_F(Folders, ReUpsertKeepsIdLastSeenUidAndCounters) {
  ASSERT_TRUE(upsert_folder(db, "f1", "a1", "Inbox", "INBOX", SpecialUse::Inbox, 7, true));
  ASSERT_TRUE(set_last_seen_uid(db, "f1", 42));
  ASSERT_TRUE(set_folder_counts(db, "f1", 3, 10));
  // Same account and path under a new id: the row keeps id f1, last seen UID 42 and counters
  // (3,10), and takes the new name, role, UIDVALIDITY and subscribed flag.
  ASSERT_TRUE(upsert_folder(db, "f-new-id", "a1", "Posteingang", "INBOX", std::nullopt, 9, false));
  auto list = load_folders(db, "a1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  FolderRecord expected{"f1", "a1", "Posteingang", "INBOX", std::nullopt, 9, 42, 3, 10, false};
  EXPECT_EQ((*list)[0], expected);
}

TEST_F(Folders, RecountCountsLiveAndUnread) {
  add_folder("f1", "a1", "INBOX", SpecialUse::Inbox);
  for (std::uint32_t uid = 1; uid <= 5; ++uid) {
    auto m = testing::make_message("m" + std::to_string(uid), "a1", "f1", uid);
    // UIDs 1 and 2 are seen and UID 5 is deleted, so the unread ones are 3 and 4 and the live ones
    // are 1 to 4.
    m.seen = uid <= 2;
    m.deleted = uid == 5;
    add_message(m);
  }
  EXPECT_EQ(*count_unread(db, "f1"), 2);
  EXPECT_EQ(*count_live_messages(db, "f1"), 4u);
  ASSERT_TRUE(recount_folder(db, "f1"));
  EXPECT_EQ(scalar(db, "SELECT unread_count FROM folders WHERE id='f1'"), 2);
  EXPECT_EQ(scalar(db, "SELECT total_count FROM folders WHERE id='f1'"), 4);
  // Setting counts on a folder that does not exist still succeeds.
  ASSERT_TRUE(set_folder_counts(db, "missing", 1, 1));
}

TEST_F(Folders, JsonFormKeepsKeyOrder) {
  FolderRecord f{"f1", "a1", "Sent", "Sent", SpecialUse::Sent, 5, 6, 1, 2, true};
  // The keys keep the record's field order, and the role is written in lower case.
  EXPECT_EQ(to_json(f).dump(),
            R"({"id":"f1","accountId":"a1","name":"Sent","path":"Sent","specialUse":"sent","uidValidity":5,)"
            R"("lastSeenUid":6,"unreadCount":1,"totalCount":2,"subscribed":true})");
  // A folder without a role writes specialUse as null rather than leaving the key out.
  f.special_use.reset();
  EXPECT_NE(to_json(f).dump().find(R"("specialUse":null)"), std::string::npos);
}

}  // namespace
}  // namespace vyr::store
