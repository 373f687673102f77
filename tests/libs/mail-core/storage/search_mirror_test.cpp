// The in-memory filter search against the statement it stands for, on a generated store.
#include <sqlite3.h>

#include <filesystem>
#include <random>

#include "libs/mail-core/storage/search_mirror.hpp"
#include "tests/libs/mail-core/storage/store_fixture.hpp"

namespace vyr::store {
namespace {

using testing::exec;
using testing::make_message;

std::vector<std::string> ids_of(const std::vector<MessageEnvelope>& found) {
  std::vector<std::string> out;
  for (const auto& e : found) out.push_back(e.id);
  return out;
}

MessageSearchFilter text(std::vector<std::string> words) {
  MessageSearchFilter f;
  f.text_terms = std::move(words);
  return f;
}

const std::string kLong = [] {
  std::string s;
  for (int i = 0; i < 300; ++i) s += "long thread subject " + std::to_string(i) + " ";
  return s;
}();

class SearchMirror : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    drop_search_mirrors();
    set_search_mirror_min_rows(0);  // the generated store is small
    add_account("a1");
    add_account("a2");
    add_folder("f1", "a1", "INBOX");
    add_folder("f2", "a1", "Archive");
    add_folder("g1", "a2", "INBOX");
    const char* subjects[] = {"Budget review", "Re: Budget review", "BUDGET REVIEW q3", "100% off sale", "100 percent",
                              "a_b plan", "axb plan", "项目进度报告", "回复：项目进度报告", "Élan vital", "élan VITAL",
                              "ｂｕｄｇｅｔ", "", kLong.c_str(), "Meeting notes", "meeting Notes 2",
                              "Replacement \xEF\xBF\xBD char", "Quad\xE2\x80\x80"};
    const char* names[] = {"Alice", "Bob Budget", "张三", "Carol"};
    std::mt19937 rng(7);
    exec(db, "BEGIN");
    for (int n = 0; n < 1500; ++n) {
      const std::string account = n % 5 == 4 ? "a2" : "a1";
      const std::string folder = account == "a2" ? "g1" : (n % 2 ? "f2" : "f1");
      // Uids repeat across the two folders of a1, so equal uids must come out in the statement's order.
      auto m = make_message("m" + std::to_string(n), account, folder, static_cast<std::uint32_t>(1 + n / 2));
      m.subject = subjects[rng() % std::size(subjects)];
      m.from_name = names[rng() % std::size(names)];
      m.from_addr = "user" + std::to_string(rng() % 40) + "@example.com";
      m.preview = rng() % 3 ? "text of " + m.subject + " and 项目 notes" : "nothing here";
      m.has_attachments = rng() % 4 == 0;
      m.deleted = rng() % 9 == 0;
      add_message(m);
    }
    exec(db, "COMMIT");
    // Values the store's own writers never produce but a file may hold, in live messages of a2:
    // malformed UTF-8 (an overlong "/", a surrogate, U+FFFE), an embedded NUL, a number and a blob.
    // Listing such a message fails the search; whether it fails shows whether the row matched.
    exec(db, "UPDATE messages SET deleted = 0 WHERE id IN ('m14','m19','m24','m29','m34','m39','m44')");
    exec(db, "UPDATE messages SET subject = CAST(x'4f7665726c6f6e67c0af' AS TEXT) WHERE id IN ('m14','m19')");
    exec(db, "UPDATE messages SET subject = CAST(x'737572726f67617465eda080' AS TEXT) WHERE id = 'm24'");
    exec(db, "UPDATE messages SET preview = CAST(x'6e6f6e63686172efbfbe' AS TEXT) WHERE id = 'm29'");
    exec(db, "UPDATE messages SET subject = CAST(x'6265666f7265006166746572' AS TEXT) WHERE id = 'm34'");
    exec(db, "UPDATE messages SET subject = 4242 WHERE id = 'm39'");
    exec(db, "UPDATE messages SET from_name = x'426c6f62' WHERE id = 'm44'");
  }

  void TearDown() override {
    set_search_mirror_min_rows(kSearchMirrorMinRows);
    StoreTest::TearDown();
  }

  // The copy is made on the second call that finds the store unchanged; the first runs the statement.
  std::optional<MailResult<std::vector<MessageEnvelope>>> mirrored(const std::string& account,
                                                                   const MessageSearchFilter& f, std::uint32_t limit) {
    auto r = search_messages_mirrored(db, account, f, limit);
    return r ? r : search_messages_mirrored(db, account, f, limit);
  }

  // The in-memory answer equals the statement's (the same envelopes, or the same failure), and
  // the copy did answer.
  void expect_same(const std::string& account, const MessageSearchFilter& f, std::uint32_t limit,
                   const std::string& label) {
    auto fast = mirrored(account, f, limit);
    ASSERT_TRUE(fast.has_value()) << label << ": not answered from memory";
    auto plain = search_messages_by_statement(db, account, f, limit);
    ASSERT_EQ(fast->has_value(), plain.has_value()) << label << ": " << (plain ? fast->error() : plain.error()).to_string();
    if (!plain) {
      EXPECT_EQ(fast->error().to_string(), plain.error().to_string()) << label;
      return;
    }
    EXPECT_EQ(ids_of(**fast), ids_of(*plain)) << label;
    EXPECT_TRUE(**fast == *plain) << label << ": envelopes differ";
  }
};

TEST_F(SearchMirror, AnswersAsTheStatementForATableOfWords) {
  struct Case {
    std::string word;
    std::string why;
  };
  const Case cases[] = {
      {"Budget review", "a thread subject, ASCII case folded"},
      {"budget REVIEW", "upper and lower case swapped"},
      {"review q3", "one subject only"},
      {"100%", "a % in the word is a wildcard"},
      {"100% off", "wildcard inside a phrase"},
      {"a_b", "_ matches one character: a_b and axb"},
      {"_", "any single character"},
      {"%", "everything"},
      {"", "the empty word matches every row"},
      {"项目进度报告", "CJK"},
      {"回复：项目", "CJK with a full-width colon"},
      {"项目 notes", "CJK run and ASCII in the preview"},
      {"张三", "CJK sender name"},
      {"élan", "non-ASCII letters are compared exactly: É is not é"},
      {"Élan", "the capital form"},
      {"ｂｕｄｇｅｔ", "full-width letters are not folded"},
      {kLong.substr(0, 2500), "a very long subject"},
      {"thread subject 299", "the end of the very long subject"},
      {"user1", "sender addresses user1, user10..user19"},
      {"@EXAMPLE.COM", "every sender address"},
      {"Bob Budget", "sender name"},
      {"Overlong/", "an overlong encoding of / is read as U+FFFD, never as /"},
      {"Overlong\xEF\xBF\xBD", "U+FFFD matches the overlong bytes"},
      {"Overlong\xC0\xAF", "the same malformed bytes in the word"},
      {"surrogate\xEF\xBF\xBD", "a surrogate is read as U+FFFD"},
      {"nonchar\xEF\xBF\xBD", "U+FFFE is read as U+FFFD"},
      {"Replacement \xC0\xAF", "malformed bytes in the word are read as U+FFFD and match a real one"},
      {"Replacement \xEF\xBF\xBE", "so is U+FFFE"},
      {"Quad\xC2\x80\x80", "SQLite reads C2 80 80 as one character, U+2000, as it reads E2 80 80"},
      {"before", "text before an embedded NUL"},
      {"after", "text after an embedded NUL is never matched"},
      {"4242", "a number stored in subject"},
      {"blob", "a blob stored in from_name"},
      {"no such words at all", "no hit: every row is read"},
      {std::string("budget\0review", 13), "a word cut at its NUL"},
  };
  for (const auto& c : cases) {
    for (std::uint32_t limit : {0u, 1u, 10u, 200u, 5000u}) {
      for (const char* account : {"a1", "a2", "nobody"}) {
        expect_same(account, text({c.word}), limit, c.why + " / " + account + " / limit " + std::to_string(limit));
      }
    }
  }
}

TEST_F(SearchMirror, AnswersAsTheStatementForEveryKindOfWord) {
  std::vector<std::pair<MessageSearchFilter, std::string>> filters;
  auto add = [&](std::string why, auto fill) {
    MessageSearchFilter f;
    fill(f);
    filters.emplace_back(std::move(f), std::move(why));
  };
  add("from word", [](auto& f) { f.from_terms = {"budget"}; });
  add("from and text", [](auto& f) { f.from_terms = {"alice"};
    f.text_terms = {"review"}; });
  add("subject word", [](auto& f) { f.subject_terms = {"notes"}; });
  add("subject word in preview only", [](auto& f) { f.subject_terms = {"项目 notes"}; });
  add("subject or preview", [](auto& f) { f.subject_preview_terms = {"项目 notes"}; });
  add("two text words", [](auto& f) { f.text_terms = {"budget", "q3"}; });
  add("attachment and a word", [](auto& f) { f.has_attachment = true;
    f.text_terms = {"plan"}; });
  add("every kind", [](auto& f) {
    f.text_terms = {"e"};
    f.from_terms = {"@"};
    f.subject_preview_terms = {"t"};
    f.subject_terms = {"_"};
    f.has_attachment = true;
  });
  for (const auto& [f, why] : filters) {
    for (std::uint32_t limit : {1u, 10u, 200u}) expect_same("a1", f, limit, why + " / limit " + std::to_string(limit));
  }
}

TEST_F(SearchMirror, FollowsWritesFromOtherConnections) {
  auto other = Connection::open_read_write(path);
  ASSERT_TRUE(other);
  const MessageSearchFilter f = text({"Budget review"});
  expect_same("a1", f, 10, "before");
  const std::string writes[] = {
      "INSERT INTO messages (id, account_id, folder_id, uid, subject) VALUES ('new1', 'a1', 'f1', 9000, 'budget REVIEW fresh')",
      "UPDATE messages SET subject = 'nothing' WHERE id = 'new1'",
      "UPDATE messages SET from_name = 'Budget Review team' WHERE id = 'new1'",
      "UPDATE messages SET deleted = 1 WHERE id = 'new1'",
      "UPDATE messages SET deleted = 0, account_id = 'a2' WHERE id = 'new1'",
      "DELETE FROM messages WHERE id = 'new1'",
      // The highest row id removed and given again to a message with other text.
      "INSERT INTO messages (id, account_id, folder_id, uid, subject) VALUES ('new2', 'a1', 'f2', 9001, 'x')",
      "DELETE FROM messages WHERE id = 'new2'",
      "INSERT INTO messages (id, account_id, folder_id, uid, subject) VALUES ('new3', 'a1', 'f2', 9001, 'Budget review again')",
  };
  for (const auto& sql : writes) {
    exec(*other, sql);
    expect_same("a1", f, 10, sql);
    expect_same("a2", f, 10, sql);
  }
  auto found = search_messages(db, std::string("a1"), f, 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(ids_of(*found), std::vector<std::string>{"new3"});
}

// After a commit of another connection the very first call answers from memory: the copy takes in
// just the rows the change log and the new row ids name, and still answers as the statement does.
TEST_F(SearchMirror, CatchesUpOnTheFirstCallAfterACommit) {
  add_folder("e0", "a1", "Early");
  add_folder("f3", "a1", "Late");
  auto other = Connection::open_read_write(path);
  ASSERT_TRUE(other);
  const std::vector<MessageSearchFilter> filters = {text({"Budget review"}), text({"fresh"}), text({"项目"})};
  for (const auto& f : filters) expect_same("a1", f, 200, "before");
  const std::string writes[] = {
      "UPDATE messages SET subject = 'fresh start', deleted = 0 WHERE id IN ('m0', 'm1')",
      "INSERT INTO messages (id, account_id, folder_id, uid, subject) VALUES ('n1', 'a1', 'f1', 9000, 'budget REVIEW fresh')",
      // Equal uids in two folders and ids ordered across old and new rows.
      "INSERT INTO messages (id, account_id, folder_id, uid, subject) VALUES ('m0a', 'a1', 'f3', 1, 'fresh 项目 budget review')",
      "INSERT INTO messages (id, account_id, folder_id, uid, subject) VALUES ('a0', 'a1', 'e0', 1, 'fresh too')",
      "UPDATE messages SET subject = 'nothing' WHERE id = 'n1'",
      "UPDATE messages SET seen = 1 WHERE id = 'm2'",  // a flag the copy does not hold
      "UPDATE messages SET deleted = 1 WHERE id IN ('m0', 'm1', 'm2', 'm3')",
      "UPDATE messages SET deleted = 0 WHERE id IN ('m1', 'm3')",
      "UPDATE messages SET uid = 2, folder_id = 'e0' WHERE id = 'm8'",
      "UPDATE messages SET account_id = 'a2', folder_id = 'g1' WHERE id = 'm6'",
      "UPDATE messages SET preview = 'fresh preview' WHERE id = 'm10'",
      "DELETE FROM messages WHERE id = 'a0'",
      // The highest row removed, its row id handed out again in the same commit.
      "DELETE FROM messages WHERE id = 'm0a'; INSERT INTO messages (id, account_id, folder_id, uid, subject) "
      "VALUES ('re', 'a1', 'f2', 5, 'fresh budget review reused')",
      "DELETE FROM messages WHERE folder_id = 'f2' AND uid < 40",
  };
  for (const auto& sql : writes) {
    exec(*other, sql);
    for (const auto& f : filters) {
      for (const char* account : {"a1", "a2"}) {
        auto fast = search_messages_mirrored(db, account, f, 200);
        ASSERT_TRUE(fast.has_value()) << sql << ": the first call after the commit was not answered from memory";
        auto plain = search_messages_by_statement(db, std::string(account), f, 200);
        // A few live messages of a2 hold values that fail the listing: both fail alike then.
        ASSERT_EQ(fast->has_value(), plain.has_value()) << sql << " / " << account;
        if (plain) EXPECT_EQ(ids_of(**fast), ids_of(*plain)) << sql << " / " << account;
      }
    }
  }
}

// Where the log cannot say what changed, the copy is made again from the whole table.
TEST_F(SearchMirror, ALogThatCannotBeFollowedMakesTheCopyAgain) {
  auto other = Connection::open_read_write(path);
  ASSERT_TRUE(other);
  const MessageSearchFilter f = text({"Budget review"});
  const std::string breaks[] = {
      // Entries the copy has not seen cut from the log.
      "UPDATE messages SET subject = 'Budget review cut' WHERE id = 'm4'; DELETE FROM search_changes",
      // The log's triggers dropped: an edit is no longer logged.
      "DROP TRIGGER search_changes_on_update; UPDATE messages SET subject = 'Budget review untracked' WHERE id = 'm5'",
  };
  for (const auto& sql : breaks) {
    expect_same("a1", f, 200, "copy made");
    exec(*other, sql);
    EXPECT_FALSE(search_messages_mirrored(db, "a1", f, 200).has_value()) << sql;
    expect_same("a1", f, 200, sql);
  }
}

TEST_F(SearchMirror, AStoreFileReplacedUnderTheSamePathIsReadAgain) {
  const MessageSearchFilter f = text({"Budget review"});
  expect_same("a1", f, 10, "first file");
  db = Connection();
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
  auto fresh = open_store(path);
  ASSERT_TRUE(fresh);
  db = std::move(*fresh);
  add_account("a1");
  add_folder("f1", "a1", "INBOX");
  auto m = make_message("only", "a1", "f1", 1);
  m.subject = "budget review";
  add_message(m);
  expect_same("a1", f, 10, "second file");
  auto found = search_messages(db, std::string("a1"), f, 10);
  ASSERT_TRUE(found);
  EXPECT_EQ(ids_of(*found), std::vector<std::string>{"only"});
}

TEST_F(SearchMirror, LeavesToTheStatementWhatTheCopyCannotAnswer) {
  // The caller's own uncommitted message is found, as by the statement.
  exec(db, "BEGIN");
  exec(db, "INSERT INTO messages (id, account_id, folder_id, uid, subject) VALUES ('tx', 'a1', 'f1', 9999, 'Budget review open')");
  EXPECT_FALSE(search_messages_mirrored(db, "a1", text({"budget"}), 5));
  auto inside = search_messages(db, std::string("a1"), text({"budget review open"}), 5);
  ASSERT_TRUE(inside);
  EXPECT_EQ(ids_of(*inside), std::vector<std::string>{"tx"});
  exec(db, "ROLLBACK");

  // A statement of the caller still stepping keeps its connection at an older snapshot.
  {
    auto open = Statement::prepare(db, "SELECT id FROM messages");
    ASSERT_TRUE(open);
    ASSERT_TRUE(open->step().value_or(false));
    EXPECT_FALSE(search_messages_mirrored(db, "a1", text({"budget"}), 5));
  }
  EXPECT_TRUE(mirrored("a1", text({"budget"}), 5));

  // A pattern over the connection's LIKE limit fails the search as the statement does.
  sqlite3_limit(db.handle(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 50);
  const MessageSearchFilter too_long = text({std::string(60, 'x')});
  EXPECT_FALSE(mirrored("a1", too_long, 10));
  auto failed = search_messages(db, std::string("a1"), too_long, 10);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("LIKE or GLOB pattern too complex"), std::string::npos)
      << failed.error().to_string();
  expect_same("a1", text({std::string(48, 'x')}), 10, "a pattern at the limit");

  // Attachment kinds and file names are matched on attachment rows by the statement.
  MessageSearchFilter kinds = text({"plan"});
  kinds.attachment_kinds = {AttachmentKind::Pdf};
  EXPECT_FALSE(mirrored("a1", kinds, 10));

  // Without the account's envelope index the statement sorts equal uids its own way.
  exec(db, "DROP INDEX idx_messages_envelope_by_account");
  EXPECT_FALSE(mirrored("a1", text({"budget"}), 10));
  EXPECT_TRUE(search_messages(db, std::string("a1"), text({"budget"}), 10));

  // A store without a file.
  auto memory = open_store(":memory:");
  ASSERT_TRUE(memory);
  EXPECT_FALSE(search_messages_mirrored(*memory, "a1", text({"x"}), 10));
}

// A store below the size where the statement gets slow keeps no copy: every call runs the statement.
TEST_F(SearchMirror, ASmallStoreIsLeftToTheStatement) {
  set_search_mirror_min_rows(kSearchMirrorMinRows);
  for (int call = 0; call < 3; ++call) EXPECT_FALSE(search_messages_mirrored(db, "a1", text({"budget"}), 10).has_value());
  set_search_mirror_min_rows(1500);  // the generated store's highest row id is 1500
  EXPECT_TRUE(mirrored("a1", text({"budget"}), 10).has_value());
}

TEST_F(SearchMirror, TheLogIsFoldedBackWhenTheCopyClosesLast) {
  expect_same("a1", text({"budget"}), 10, "copy made");
  db = Connection();
  ASSERT_TRUE(std::filesystem::exists(path + "-wal"));  // the copy's connection is still open
  drop_search_mirrors();
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}

TEST_F(SearchMirror, ARowThatCannotBeReadFailsTheSearchAsTheStatementDoes) {
  exec(db, "UPDATE messages SET subject = x'00ff', preview = 'unreadable row', deleted = 0 WHERE id = 'm0'");
  auto fast = mirrored("a1", text({"unreadable"}), 10);
  ASSERT_TRUE(fast.has_value());
  EXPECT_FALSE(*fast);
  expect_same("a1", text({"unreadable"}), 10, "unreadable row");
}

}  // namespace
}  // namespace vyr::store
