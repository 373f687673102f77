/*
 * Checks the flag and sync bookkeeping of the store. Setting flags adjusts the folder's unread and
 * total counters. Queueing a change writes one set_flags_v1 pending operation with an exact JSON
 * payload tied to the folder's UIDVALIDITY. Move confirmations hold only while that UIDVALIDITY
 * stays the same, and a new UIDVALIDITY resets the folder's messages and operations. The fixture
 * gives account a1 folder f1 (UIDVALIDITY 77) and folder f2 (5). queue() reproduces the mark
 * command's transaction, and a trigger-injected failure checks that each transactional operation
 * leaves the database file byte-identical.
 */
#include <map>
#include <set>

#include "libs/mail-core/storage/flags.hpp"
#include "libs/mail-core/storage/fts_search.hpp"
#include "libs/mail-core/storage/uidvalidity.hpp"
#include "tests/libs/mail-core/storage/store_fixture.hpp"

namespace vyr::store {
namespace {

using testing::exec;
using testing::make_message;
using testing::read_file_bytes;
using testing::scalar;

// Drops the value but keeps the error, so that operations with different result types fit into one
// table of cases.
template <class T>
MailResult<void> discard(MailResult<T> r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

class Flags : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_account("a1");
    // 77 is the UIDVALIDITY that the payload and move-confirmation tests expect to see.
    add_folder("f1", "a1", "INBOX", SpecialUse::Inbox, 77);
    add_folder("f2", "a1", "Archive", SpecialUse::Archive, 5);
  }
  void add(const std::string& id, std::uint32_t uid, bool seen, bool deleted = false, const std::string& folder = "f1") {
    auto m = make_message(id, "a1", folder, uid);
    m.seen = seen;
    m.deleted = deleted;
    // Every message gets the raw bytes r, a, w, so its payload's rawSha256 is the SHA-256 of those
    // three bytes.
    m.raw = {'r', 'a', 'w'};
    add_message(m);
  }
  // Reads the counters straight from the folders row as the pair (unread, total).
  std::pair<std::int64_t, std::int64_t> counts(const std::string& folder = "f1") {
    return {scalar(db, "SELECT unread_count FROM folders WHERE id='" + folder + "'"),
            scalar(db, "SELECT total_count FROM folders WHERE id='" + folder + "'")};
  }
  // Queues a change as the mark command does: in one transaction, and only for a message that
  // can take one. False when the message was skipped.
  MailResult<bool> queue(const std::string& id, MessageFlags wanted) {
    // An Immediate transaction takes the write lock at begin, so the target lookup and the queued
    // write see the same state.
    auto tx = Transaction::begin(db, Transaction::Mode::Immediate);
    if (!tx) return std::unexpected(tx.error());
    std::optional<FlagChangeTarget> target;
    VYR_TRY_ASSIGN(target, flag_change_target(db, id));
    // A missing message, or one whose target refuses a change, is reported as false and not as an
    // error.
    if (!target || !target->can_queue()) return false;
    VYR_TRY(queue_flag_change(db, id, *target, wanted));
    VYR_TRY(commit_tx(*tx));
    return true;
  }
  // Returns a default FolderRecord when the id is not among a1's folders.
  FolderRecord folder(const std::string& id) {
    auto all = load_folders(db, "a1");
    EXPECT_TRUE(all);
    for (const auto& f : *all)
      if (f.id == id) return f;
    return {};
  }
};

// Worked example: marking an unread message read turns (5,10) into (4,10); deleting an unread one
// turns (5,10) into (4,9); undeleting an unread one turns it into (6,11). The last case would take
// unread below 0, and it stays 0.
TEST_F(Flags, CounterArithmetic) {
  struct Case {
    bool seen0, deleted0;
    MessageFlags wanted;
    std::pair<std::int64_t, std::int64_t> before, after;  // (unread, total)
  };
  const Case cases[] = {
      {false, false, {true, false, false, false}, {5, 10}, {4, 10}},   // mark read
      {true, false, {true, false, false, false}, {5, 10}, {5, 10}},    // no change
      {true, false, {true, false, true, false}, {5, 10}, {5, 9}},      // delete a read message
      {false, false, {false, false, true, false}, {5, 10}, {4, 9}},    // delete an unread message
      {false, true, {false, false, false, false}, {5, 10}, {6, 11}},   // undelete an unread message
      {false, false, {true, true, false, false}, {0, 0}, {0, 0}},      // counters never go below 0
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "m" + std::to_string(++n);
    add(id, n, c.seen0, c.deleted0);
    // Overwrites the counters that add_message left, so that each case starts from its own before
    // pair.
    ASSERT_TRUE(set_folder_counts(db, "f1", c.before.first, c.before.second));
    ASSERT_TRUE(set_message_flags(db, id, c.wanted));
    EXPECT_EQ(counts(), c.after) << n;
    EXPECT_EQ(**get_message_flags(db, id), c.wanted) << n;
  }
  // Setting flags on an unknown id succeeds, and reading that id returns an empty optional.
  ASSERT_TRUE(set_message_flags(db, "missing", {true, true, true, true}));
  EXPECT_FALSE(get_message_flags(db, "missing")->has_value());
}

TEST_F(Flags, QueueWritesOneOpWithExactPayload) {
  add("m1", 9, false);
  // Counters of (1,1) become (0,1) after the queue, so queueing also applies the seen flag to the
  // local counters.
  ASSERT_TRUE(set_folder_counts(db, "f1", 1, 1));
  auto r = queue("m1", {true, false, false, false});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(*r);
  auto ops = list_pending_ops(db, "a1");
  ASSERT_TRUE(ops);
  ASSERT_EQ(ops->size(), 1u);
  const PendingOp& op = (*ops)[0];
  EXPECT_EQ(op.kind, "set_flags_v1");
  EXPECT_EQ(op.uid, 9u);
  EXPECT_EQ(op.folder_id, "f1");
  EXPECT_EQ(op.retries, 0u);
  // The payload keys follow a fixed order, uidValidity comes from folder f1, and rawSha256 is the
  // lower-case hex digest of the message's raw bytes.
  EXPECT_EQ(*op.payload, R"({"uidValidity":77,"flags":{"seen":true,"flagged":false,"deleted":false,"draft":false},"rawSha256":")" +
                             sha256_hex(Bytes{'r', 'a', 'w'}) + "\"}");
  auto parsed = parse_pending_flags(*op.payload);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->uid_validity, 77u);
  EXPECT_EQ(parsed->raw_sha256, sha256_hex(Bytes{'r', 'a', 'w'}));
  EXPECT_TRUE(parsed->flags.seen);
  EXPECT_EQ(counts(), (std::pair<std::int64_t, std::int64_t>{0, 1}));

  // A second change replaces the first: one row, the new flag set, a new id.
  ASSERT_TRUE(queue("m1", {true, true, false, false}));
  // A second change for the same message replaces the first one, so there is still one row, and it
  // has a new id.
  auto ops2 = list_pending_ops(db, "a1");
  ASSERT_EQ(ops2->size(), 1u);
  EXPECT_NE((*ops2)[0].id, op.id);
  EXPECT_TRUE(parse_pending_flags(*(*ops2)[0].payload)->flags.flagged);
}

TEST_F(Flags, PayloadFormWithoutRawMessage) {
  add_message(make_message("m1", "a1", "f1", 1));
  // With no raw message stored, rawSha256 is written as JSON null.
  exec(db, "UPDATE messages SET raw=NULL");
  ASSERT_TRUE(queue("m1", {false, true, false, false}));
  auto ops = list_pending_ops(db, "a1");
  EXPECT_EQ(*(*ops)[0].payload,
            R"({"uidValidity":77,"flags":{"seen":false,"flagged":true,"deleted":false,"draft":false},"rawSha256":null})");
}

TEST_F(Flags, Sha256AndOpIds) {
  // These are the standard SHA-256 digests of the empty input and of abc.
  EXPECT_EQ(sha256_hex(Bytes{}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(Bytes{'a', 'b', 'c'}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::set<std::string> ids;
  // Each operation id is 32 lower-case hex characters, and 10000 of them are all distinct.
  for (int i = 0; i < 10000; ++i) {
    std::string id = new_op_id();
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 10000u);
}

TEST_F(Flags, ThousandQueuedChangesInOneLoop) {
  exec(db, "BEGIN");
  // The messages are added inside one explicit transaction; the 1000 queue calls after it each
  // commit their own.
  for (std::uint32_t uid = 1; uid <= 1000; ++uid) add("m" + std::to_string(uid), uid, false);
  exec(db, "COMMIT");
  for (std::uint32_t uid = 1; uid <= 1000; ++uid) {
    auto r = queue("m" + std::to_string(uid), {true, false, false, false});
    ASSERT_TRUE(r) << uid << ": " << r.error().to_string();
  }
  EXPECT_EQ(scalar(db, "SELECT COUNT(DISTINCT id) FROM pending_ops"), 1000);
}

TEST_F(Flags, SkippedWhenMovedOrWithoutFolder) {
  add("m1", 1, false);
  // Once a move is confirmed the message can take no flag change, and an unknown id is skipped as
  // well.
  ASSERT_TRUE(confirm_message_move(db, folder("f1"), {"m1"}));
  EXPECT_FALSE(*queue("m1", {true, false, false, false}));
  EXPECT_FALSE(*queue("nope", {true, false, false, false}));
  // A message whose folder row is gone has no UIDVALIDITY to prove its identity with.
  add("m3", 3, false, false, "f2");
  // Foreign keys are turned off only so the folder row can be deleted under m3, leaving m3
  // orphaned.
  exec(db, "PRAGMA foreign_keys=OFF; DELETE FROM folders WHERE id='f2'; PRAGMA foreign_keys=ON");
  auto orphan = flag_change_target(db, "m3");
  ASSERT_TRUE(orphan && *orphan);
  EXPECT_FALSE((*orphan)->uid_validity.has_value());
  EXPECT_FALSE(*queue("m3", {true, false, false, false}));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pending_ops"), 0);
  // After the refused change, m3 stays unread.
  EXPECT_FALSE((*get_message_flags(db, "m3"))->seen);
  // The storage function itself refuses such a target rather than queue an unprovable change.
  EXPECT_FALSE(queue_flag_change(db, "m3", **orphan, {true, false, false, false}));
}

// The flag refresh reads only the messages the server's flags may replace: those of the UID range
// without a queued flag change (another kind of queued operation does not count), each with
// whether its move away holds for the folder's current UIDVALIDITY.
TEST_F(Flags, RefreshableFlagsLeaveQueuedChangesAlone) {
  // Within UIDs 1 to 4 of f1: m3 has a queued flag change and is left out; the other-kind
  // operation on UID 1 does not exclude m1; m5 lies outside the range; o2 is in f2. That leaves m1
  // and m2.
  add("m1", 1, false);
  add("m2", 2, true);
  add("m3", 3, false);
  add("m5", 5, false);
  add("o2", 2, false, false, "f2");
  ASSERT_TRUE(*queue("m3", {true, false, false, false}));
  ASSERT_TRUE(confirm_message_move(db, folder("f1"), {"m2"}));
  exec(db, "INSERT INTO pending_ops (id, account_id, kind, uid, folder_id) VALUES ('other','a1','other',1,'f1')");
  auto by_uid = [&] {
    std::map<std::uint32_t, RefreshableFlags> out;
    auto rows = refreshable_flags(db, "f1", 1, 4);
    EXPECT_TRUE(rows) << rows.error().to_string();
    if (rows)
      for (auto& r : *rows) out.emplace(r.uid, std::move(r));
    return out;
  };
  auto rows = by_uid();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].id, "m1");
  EXPECT_FALSE(rows[1].moved);
  EXPECT_EQ(rows[1].flags, (MessageFlags{false, false, false, false}));
  EXPECT_EQ(rows[2].id, "m2");
  EXPECT_TRUE(rows[2].moved);
  // The confirmed move marks m2 deleted locally, and the refresh reports it with that flag.
  EXPECT_TRUE(rows[2].flags.deleted);
  exec(db, "UPDATE folders SET uid_validity=78 WHERE id='f1'");
  EXPECT_FALSE(by_uid()[2].moved);
}

TEST_F(Flags, MoveConfirmationKeepsMessageDeletedWhileIdentityHolds) {
  add("m1", 1, false);
  add("m2", 2, true);
  // Starting from counters (1,2), confirming both messages moved leaves (0,0) and drops m2's
  // queued operation.
  ASSERT_TRUE(set_folder_counts(db, "f1", 1, 2));
  ASSERT_TRUE(queue("m2", {true, true, false, false}));
  ASSERT_TRUE(confirm_message_move(db, folder("f1"), {"m1", "m2"}));
  EXPECT_EQ(counts(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pending_ops"), 0);
  EXPECT_TRUE(*is_move_confirmed(db, "m1"));
  // While the move is confirmed, setting flags without deleted still leaves m1 deleted.
  ASSERT_TRUE(set_message_flags(db, "m1", {true, false, false, false}));
  EXPECT_TRUE((*get_message_flags(db, "m1"))->deleted);
  // A new UIDVALIDITY voids the confirmation.
  exec(db, "UPDATE folders SET uid_validity=78 WHERE id='f1'");
  EXPECT_FALSE(*is_move_confirmed(db, "m1"));
  ASSERT_TRUE(set_message_flags(db, "m1", {true, false, false, false}));
  EXPECT_FALSE((*get_message_flags(db, "m1"))->deleted);
}

TEST_F(Flags, MoveConfirmationIsAllOrNothing) {
  add("m1", 1, false);
  add("m2", 2, false, false, "f2");
  struct Case { FolderRecord folder; std::vector<std::string> ids; MailError error; };
  FolderRecord f1 = folder("f1");
  FolderRecord stale = f1;
  stale.uid_validity = 76;
  // f2's UIDVALIDITY is zeroed before folder("f2") is read into the cases, so that case carries an
  // unknown identity.
  exec(db, "UPDATE folders SET uid_validity=0 WHERE id='f2'");
  // The cases are: m2 in another folder, an id with no row, a folder record whose UIDVALIDITY of
  // 76 differs from the stored 77, and f2 with UIDVALIDITY 0. Each fails with the same error.
  const Case cases[] = {
      {f1, {"m1", "m2"}, MailError::Protocol("Moved mailbox identity changed")},       // other folder
      {f1, {"m1", "missing"}, MailError::Protocol("Moved mailbox identity changed")},  // no row
      {stale, {"m1"}, MailError::Protocol("Moved mailbox identity changed")},
      {folder("f2"), {"m2"}, MailError::Protocol("Moved mailbox identity changed")},   // identity unknown
  };
  for (const auto& c : cases) {
    auto r = confirm_message_move(db, c.folder, c.ids);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // A failing batch writes nothing: not even m1, which would pass on its own, is confirmed or
    // marked deleted.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM confirmed_message_moves"), 0);
    EXPECT_FALSE((*get_message_flags(db, "m1"))->deleted);
  }
}

TEST_F(Flags, CompletePendingOpRetiresTheMessage) {
  add("m1", 1, false);
  ASSERT_TRUE(set_folder_counts(db, "f1", 1, 1));
  // Queues flagged only, with deleted left false.
  ASSERT_TRUE(queue("m1", {false, true, false, false}));
  std::string op = (*list_pending_ops(db, "a1"))[0].id;
  EXPECT_TRUE(*pending_op_exists(db, op));
  ASSERT_TRUE(complete_pending_op(db, op));
  EXPECT_FALSE(*pending_op_exists(db, op));
  // Completing the operation marks m1 deleted and takes the counters from (1,1) to (0,0).
  EXPECT_TRUE((*get_message_flags(db, "m1"))->deleted);
  EXPECT_EQ(counts(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  // An operation whose message is gone is simply deleted.
  exec(db, "INSERT INTO pending_ops (id, account_id, kind, uid, folder_id) VALUES ('orphan','a1','set_flags_v1',99,'f1')");
  ASSERT_TRUE(complete_pending_op(db, "orphan"));
  EXPECT_FALSE(*pending_op_exists(db, "orphan"));
  // Deleting an operation that is already gone still succeeds.
  ASSERT_TRUE(delete_pending_op(db, "orphan"));
}

TEST_F(Flags, PayloadReaderRefusesBadJson) {
  // The bad payloads are: empty text, a JSON array, a missing uidValidity, a negative uidValidity,
  // and seen given as a number instead of a boolean.
  for (const char* bad : {"", "[]", "{\"flags\":{}}", "{\"uidValidity\":-1,\"flags\":{}}",
                          "{\"uidValidity\":1,\"flags\":{\"seen\":1,\"flagged\":false,\"deleted\":false,\"draft\":false}}"}) {
    auto r = parse_pending_flags(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), MailErrorKind::Storage);
  }
}

// An injected failure in the last statement of each transactional operation leaves the file
// byte-identical.
TEST_F(Flags, FailureMidTransactionLeavesFileUnchanged) {
  add("m1", 1, false);
  add("m2", 2, false);
  ASSERT_TRUE(set_folder_counts(db, "f1", 2, 2));
  ASSERT_TRUE(queue("m2", {false, true, false, false}));
  ASSERT_TRUE(index_message_fts(db, "m1", "hello", "a", "b", "body", "p"));
  std::string op = (*list_pending_ops(db, "a1"))[0].id;
  // The trigger aborts any update of folders while inject.v is 1; the comment above makes that
  // update the last statement of each operation.
  exec(db, "CREATE TRIGGER fail_folder_update BEFORE UPDATE ON folders WHEN (SELECT v FROM inject) = 1 "
           "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  exec(db, "CREATE TABLE inject (v INTEGER); INSERT INTO inject VALUES (0)");
  struct Case { const char* name; std::function<MailResult<void>()> run; };
  const Case cases[] = {
      {"queue", [&] { return discard(queue("m1", {true, false, false, false})); }},
      {"move", [&] { return confirm_message_move(db, folder("f1"), {"m1", "m2"}); }},
      {"complete", [&] { return complete_pending_op(db, op); }},
      {"reset", [&] { return discard(reset_folder_for_uid_validity(db, "f1", 99)); }},
  };
  for (const auto& c : cases) {
    // Truncating the WAL writes all committed changes into the main file, so its bytes capture the
    // full state before the call.
    exec(db, "UPDATE inject SET v=1; PRAGMA wal_checkpoint(TRUNCATE)");
    std::string before = read_file_bytes(path);
    auto r = c.run();
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().text().find("injected failure"), std::string::npos) << c.name << r.error().to_string();
    // Checkpointing again after the failure means anything the failed call had committed would
    // appear in the file.
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    EXPECT_EQ(read_file_bytes(path), before) << c.name;
    // Clears the injection so the next case starts from a working store.
    exec(db, "UPDATE inject SET v=0");
  }
}

TEST_F(Flags, UidValidityReset) {
  add("m1", 1, false);
  add("m2", 2, false);
  add("o1", 1, false, false, "f2");
  // m1 in f1 and o1 in f2 are both indexed with zebra, so the reset must remove exactly one of the
  // two hits.
  ASSERT_TRUE(index_message_fts(db, "m1", "zebra", "", "", "", ""));
  ASSERT_TRUE(index_message_fts(db, "o1", "zebra", "", "", "", ""));
  ASSERT_TRUE(set_last_seen_uid(db, "f1", 2));
  ASSERT_TRUE(set_folder_counts(db, "f1", 2, 2));
  ASSERT_TRUE(queue("m1", {true, false, false, false}));
  ASSERT_TRUE(confirm_message_move(db, folder("f1"), {"m2"}));
  // An other-kind operation in f1 and o1's flag change in f2 must both survive the reset.
  exec(db, "INSERT INTO pending_ops (id, account_id, kind, uid, folder_id) VALUES ('keep','a1','other',1,'f1')");
  ASSERT_TRUE(queue("o1", {true, false, false, false}));

  // Same value: nothing dropped.
  EXPECT_FALSE(*reset_folder_for_uid_validity(db, "f1", 77));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM messages WHERE folder_id='f1'"), 2);

  auto r = reset_folder_for_uid_validity(db, "f1", 99);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(*r);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM messages WHERE folder_id='f1'"), 0);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM confirmed_message_moves"), 0);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pending_ops WHERE folder_id='f1' AND kind='set_flags_v1'"), 0);
  // The two rows left are the other-kind operation in f1 and o1's queued change in f2.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pending_ops"), 2);  // other kind, other folder
  auto f = folder("f1");
  EXPECT_EQ(f.uid_validity, 99u);
  EXPECT_EQ(f.last_seen_uid, 0u);
  EXPECT_EQ(f.unread_count, 0u);
  EXPECT_EQ(f.total_count, 0u);
  auto hits = fts_search(db, *fts_match_query("zebra"), 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].message_id, "o1");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM fts WHERE fts MATCH 'zebra'"), 1);
}

TEST_F(Flags, UidValidityFirstSyncAndRefusals) {
  // f3 starts with UIDVALIDITY 0, meaning none is known yet.
  add_folder("f3", "a1", "New", std::nullopt, 0);
  add("n1", 1, false, false, "f3");
  // The first value seen is stored and reported as false, so n1 is kept.
  EXPECT_FALSE(*reset_folder_for_uid_validity(db, "f3", 7));
  EXPECT_EQ(folder("f3").uid_validity, 7u);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM messages WHERE folder_id='f3'"), 1);
  // A UIDVALIDITY of 0 from the server is refused with a protocol error.
  auto zero = reset_folder_for_uid_validity(db, "f3", 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), MailError::Protocol("Mailbox version unavailable"));
  auto missing = reset_folder_for_uid_validity(db, "nope", 3);
  ASSERT_FALSE(missing);
  // An unknown folder id fails with a storage error because its row cannot be read.
  EXPECT_EQ(missing.error().to_string(), "storage error: Query returned no rows");
}

}  // namespace
}  // namespace vyr::store
