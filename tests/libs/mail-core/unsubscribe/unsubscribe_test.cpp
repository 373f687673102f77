/*
 * Tests reading unsubscribe data from raw messages: List-Unsubscribe and List-Unsubscribe-Post
 * headers become a mailto target, an http(s) target and a one-click flag, or nothing when no
 * usable target exists. Inputs come from fixture files or from a small message built around a
 * header snippet. The lower-level bracket splitter and header text cleaner are checked on their
 * own. A store-backed fixture then covers keeping one parsed row per message, replacing it,
 * leaving it alone when a message has no headers, and losing it when the message row is deleted. A
 * final test checks the JSON form of the parsed result.
 */
#include "libs/mail-core/unsubscribe/unsubscribe.hpp"

#include <gtest/gtest.h>

#include "tests/libs/mail-core/storage/store_fixture.hpp"

namespace vyr::unsubscribe {
namespace {

// VYR_SOURCE_DIR is set at build time, so the fixtures are read from the source tree whatever the
// working directory is.
std::string fixture(const std::string& name) {
  return store::testing::read_file_bytes(std::string(VYR_SOURCE_DIR) + "/tests/libs/mail-core/unsubscribe/fixtures/" + name);
}

// Each header snippet must end in its own CRLF; the snippet lands between Subject and
// Content-Type, ahead of the blank line that starts the body.
std::string message(const std::string& headers) {
  return "From: a@example.com\r\nSubject: s\r\n" + headers + "Content-Type: text/plain\r\n\r\nbody\r\n";
}

TEST(Unsubscribe, Fixtures) {
  EXPECT_EQ(parse_unsubscribe_headers(fixture("newsletter.eml")),
            (UnsubscribeHeaders{"unsub@list.example?subject=unsubscribe", "https://list.example/u/abc?x=1", true}));
  EXPECT_EQ(parse_unsubscribe_headers(fixture("no-post.eml")),
            (UnsubscribeHeaders{"unsub@list.example?subject=unsubscribe", "https://list.example/u/abc", false}));
  EXPECT_EQ(parse_unsubscribe_headers(fixture("mailto-only.eml")),
            (UnsubscribeHeaders{"unsub@list.example", "", false}));
}

TEST(Unsubscribe, HeaderTable) {
  struct Case {
    const char* headers;
    std::optional<UnsubscribeHeaders> want;
  };
  // The table shows these rules. The one-click token matches without regard to case, but only as a
  // whole item, and a later Post header without it clears the flag. The first mailto and the first
  // http(s) target each win. A "mailto:" prefix in all lowercase or all uppercase is stripped,
  // repeatedly, while mixed case is kept verbatim. Header names match without regard to case, and
  // repeated List-Unsubscribe headers merge. Spaces inside brackets are trimmed. Unbracketed,
  // unclosed or unsupported targets give nullopt.
  const Case cases[] = {
      {"List-Unsubscribe: <https://x.example/u>\r\nList-Unsubscribe-Post: LIST-UNSUBSCRIBE=ONE-CLICK, other\r\n",
       UnsubscribeHeaders{"", "https://x.example/u", true}},
      {"List-Unsubscribe: <https://x.example/u>\r\nList-Unsubscribe-Post: other List-Unsubscribe=One-Click\r\n",
       UnsubscribeHeaders{"", "https://x.example/u", true}},
      {"List-Unsubscribe: <https://x.example/u>\r\nList-Unsubscribe-Post: List-Unsubscribe=One-Click-Extra\r\n",
       UnsubscribeHeaders{"", "https://x.example/u", false}},
      {"List-Unsubscribe: <https://x.example/u>\r\nList-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"
       "List-Unsubscribe-Post: nothing\r\n",
       UnsubscribeHeaders{"", "https://x.example/u", false}},
      {"List-Unsubscribe: <mailto:first@x.example>, <mailto:second@x.example>\r\n",
       UnsubscribeHeaders{"first@x.example", "", false}},
      {"List-Unsubscribe: <http://plain.example/u>, <https://secure.example/u>\r\n",
       UnsubscribeHeaders{"", "http://plain.example/u", false}},
      {"List-Unsubscribe: <MAILTO:up@x.example>\r\n", UnsubscribeHeaders{"up@x.example", "", false}},
      {"List-Unsubscribe: <Mailto:mixed@x.example>\r\n", UnsubscribeHeaders{"Mailto:mixed@x.example", "", false}},
      {"List-Unsubscribe: <mailto:mailto:MAILTO:x@y.example>\r\n", UnsubscribeHeaders{"x@y.example", "", false}},
      {"List-Unsubscribe: <HTTPS://Case.Example/U>\r\n", UnsubscribeHeaders{"", "HTTPS://Case.Example/U", false}},
      {"List-Unsubscribe: <mailto:a@x.example>\r\nlist-unsubscribe: <https://second.example/u>\r\n",
       UnsubscribeHeaders{"a@x.example", "https://second.example/u", false}},
      {"List-Unsubscribe: < https://spaced.example/u >\r\n", UnsubscribeHeaders{"", "https://spaced.example/u", false}},
      {"List-Unsubscribe: <ftp://x.example/u>, <tel:123456789>\r\n", std::nullopt},
      {"List-Unsubscribe: <mailto:>, <http:/>\r\n", std::nullopt},
      {"List-Unsubscribe: https://no-brackets.example/u\r\n", std::nullopt},
      {"List-Unsubscribe: <https://open.example/u\r\n", std::nullopt},
      {"", std::nullopt},
  };
  // Streaming the headers names the failing case.
  for (const Case& c : cases) EXPECT_EQ(parse_unsubscribe_headers(message(c.headers)), c.want) << c.headers;
  // Input with no headers at all gives nullopt rather than an error.
  EXPECT_EQ(parse_unsubscribe_headers(""), std::nullopt);
}

TEST(Unsubscribe, AngleBracketItems) {
  // An unclosed trailing item is dropped while empty brackets give an empty item. An item ends at
  // the first '>', so "<x<y>z>" yields "x<y" and ignores the rest. In the cleaner, a line break
  // plus the whitespace that follows it becomes one space, and the ends are trimmed.
  EXPECT_EQ(angle_bracket_items("<a> , < b >,<>, <c"), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(angle_bracket_items("<x<y>z>"), (std::vector<std::string>{"x<y"}));
  EXPECT_EQ(clean_header_text(" a\r\n b \n"), "a b");
}

class UnsubscribeRows : public store::testing::StoreTest {
 protected:
  // Account, folder and message m1 are created first so that rows keyed on m1 satisfy the foreign
  // key to messages.
  void SetUp() override {
    StoreTest::SetUp();
    add_account("a1");
    add_folder("f1", "a1", "INBOX");
    add_message("m1", "a1", "f1", 1);
  }
};

// The count check after the second upsert shows that it replaced the first row rather than adding
// one.
TEST_F(UnsubscribeRows, StoreReadUpdateAndCascade) {
  EXPECT_EQ(unsubscribe_row(db, "m1"), std::nullopt);
  EXPECT_TRUE(upsert_unsubscribe_row(db, "m1", fixture("no-post.eml")));
  EXPECT_EQ(unsubscribe_row(db, "m1")->one_click, false);
  EXPECT_TRUE(upsert_unsubscribe_row(db, "m1", fixture("newsletter.eml")));
  EXPECT_EQ(unsubscribe_row(db, "m1"),
            (UnsubscribeHeaders{"unsub@list.example?subject=unsubscribe", "https://list.example/u/abc?x=1", true}));
  EXPECT_EQ(store::testing::scalar(db, "SELECT count(*) FROM unsubscribe_headers"), 1);

  // A message without the headers leaves the stored row alone.
  EXPECT_FALSE(upsert_unsubscribe_row(db, "m1", message("")));
  EXPECT_TRUE(unsubscribe_row(db, "m1"));

  store::testing::exec(db, "DELETE FROM messages WHERE id='m1'");
  EXPECT_EQ(unsubscribe_row(db, "m1"), std::nullopt);
  EXPECT_EQ(store::testing::scalar(db, "SELECT count(*) FROM unsubscribe_headers"), 0);
}

TEST_F(UnsubscribeRows, FailuresAreAbsentOrFalse) {
  // A message id that is not in the store: the foreign key refuses the row.
  EXPECT_FALSE(upsert_unsubscribe_row(db, "missing", fixture("newsletter.eml")));
  // A row whose mailto is a single space and whose http is empty reads back as absent, like a
  // message with no usable target.
  store::testing::exec(db, "INSERT INTO unsubscribe_headers (message_pk, mailto, http) VALUES ('m1', ' ', '')");
  EXPECT_EQ(unsubscribe_row(db, "m1"), std::nullopt);
  // With the table gone, a read reports absent and a write reports false instead of throwing.
  store::testing::exec(db, "DROP TABLE unsubscribe_headers");
  EXPECT_EQ(unsubscribe_row(db, "m1"), std::nullopt);
  EXPECT_FALSE(upsert_unsubscribe_row(db, "m1", fixture("newsletter.eml")));
}

TEST(Unsubscribe, JsonForm) {
  // Field names in the JSON are camelCase, and key order is mailto, http, oneClick.
  EXPECT_EQ(unsubscribe_to_json({"a@b", "https://c", true}).dump(),
            R"({"mailto":"a@b","http":"https://c","oneClick":true})");
}

}  // namespace
}  // namespace vyr::unsubscribe
