/*
 * Checks how reply recipients and threading headers are built from a raw original message, then
 * message-id validation, folder-role naming and two text helpers. The test literals use LF line
 * ends; crlf converts them to CRLF before parsing, since the parser reads CRLF messages. draft and
 * the ok lambda record a failure but still return a value, so one bad case does not stop the rest
 * of the table.
 */
#include <gtest/gtest.h>

#include <string>

#include "libs/mail-core/reply/reply_headers.hpp"

namespace vyr::mail {
namespace {

// Each '\n' gains a preceding '\r'. Input that already holds "\r\n" would end up with a doubled
// '\r'.
std::string crlf(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// On error it returns an empty ReplyDraft, so the comparison that follows still runs and reports
// the case.
ReplyDraft draft(std::string_view eml, std::string_view own, bool all) {
  auto r = reply_draft_from(crlf(eml), own, all);
  EXPECT_TRUE(r.has_value());
  return r ? *r : ReplyDraft{};
}

// A ReplyDraft is compared as {to, cc}. Own addresses are matched trimmed and without regard to
// case. Group syntax such as "T: a, b;" contributes its members, an empty group contributes
// nothing, and a message addressed only to oneself yields two empty lists.
TEST(ReplyDraftFrom, Recipients) {
  const struct {
    const char* eml;
    const char* own;
    bool all;
    ReplyDraft expect;
  } cases[] = {
      // Reply-To naming only an empty group: the reply goes to From.
      {"From: Ann <ann@example.com>\nReply-To: Nobody:;\nTo: me@example.com\n\nx\n", "me@example.com", false,
       {"ann@example.com", ""}},
      {"From: Ann <ann@example.com>\nReply-To: List <list@example.com>\nTo: me@example.com\n\nx\n",
       "me@example.com", false, {"list@example.com", ""}},
      // Replying to one's own sent message goes to its To recipients, less oneself.
      {"From: Me <me@example.com>\nTo: bob@example.com, ME@example.com, carol@example.com\n\nx\n",
       " Me@Example.com ", false, {"bob@example.com, carol@example.com", ""}},
      // Reply-all: From also in Cc is listed once, in to.
      {"From: ann@example.com\nTo: me@example.com, bob@example.com\nCc: ANN@example.com, dan@example.com\n\nx\n",
       "me@example.com", true, {"ann@example.com, bob@example.com", "dan@example.com"}},
      {"From: ann@example.com\nTo: T: bob@example.com, me@example.com;\nCc: G: ;\n\nx\n", "me@example.com", true,
       {"ann@example.com, bob@example.com", ""}},
      {"From: me@example.com\nTo: me@example.com\n\nx\n", "me@example.com", true, {"", ""}},
      // Last occurrence of a header counts.
      {"From: old@example.com\nFrom: new@example.com\n\nx\n", "me@example.com", false, {"new@example.com", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(draft(c.eml, c.own, c.all), c.expect) << c.eml;
  }
  // Empty input is a Parse error with a fixed text, distinct from the identity error tested
  // further down.
  auto bad = reply_draft_from("", "me@example.com", false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), MailErrorKind::Parse);
  EXPECT_EQ(bad.error().text(), "Invalid original message");
}

// Builds a single-line References header holding n identifiers, r0 to r(n-1).
std::string refs_header(int n) {
  std::string h = "References:";
  for (int i = 0; i < n; ++i) h += " <r" + std::to_string(i) + "@example.com>";
  return h;
}

TEST(ReplyHeaders, Block) {
  auto ok = [](std::string eml) {
    auto r = reply_headers(crlf(eml));
    EXPECT_TRUE(r.has_value()) << eml;
    return r ? *r : std::string("<error>");
  };
  // No Message-ID means no threading headers at all: an empty block, not an error.
  EXPECT_EQ(ok("Subject: x\n\nb\n"), "");
  // The References header is folded one identifier per line, with continuation lines starting with
  // a space and every line ending in CRLF.
  EXPECT_EQ(ok("Message-ID: <a@example.com>\n\nb\n"),
            "In-Reply-To: <a@example.com>\r\nReferences: <a@example.com>\r\n");
  EXPECT_EQ(ok("Message-ID: <c@example.com>\nReferences: <a@example.com>\n <b@example.com>\n\nb\n"),
            "In-Reply-To: <c@example.com>\r\nReferences: <a@example.com>\r\n <b@example.com>\r\n <c@example.com>\r\n");
  // Already ending with the message's own identifier: not extended.
  EXPECT_EQ(ok("Message-ID: <b@example.com>\nReferences: <a@example.com> <b@example.com>\n\nb\n"),
            "In-Reply-To: <b@example.com>\r\nReferences: <a@example.com>\r\n <b@example.com>\r\n");
  // An item holding a space is dropped; the others remain.
  EXPECT_EQ(ok("Message-ID: <c@example.com>\nReferences: <a@example.com> <bad id@example.com> <b@example.com>\n\nb\n"),
            "In-Reply-To: <c@example.com>\r\nReferences: <a@example.com>\r\n <b@example.com>\r\n <c@example.com>\r\n");

  // 40 valid references: the first 30 are kept, then the message's own identifier.
  std::string block = ok("Message-ID: <own@example.com>\n" + refs_header(40) + "\n\nb\n");
  std::size_t count = 0;
  for (std::size_t p = block.find('<'); p != std::string::npos; p = block.find('<', p + 1)) ++count;
  // Traced: 1 in In-Reply-To, plus r0 to r29 (30), plus the own identifier (1), gives 32 '<'
  // characters.
  EXPECT_EQ(count, 32u);  // In-Reply-To plus 31 references
  EXPECT_NE(block.find("<r29@example.com>\r\n <own@example.com>\r\n"), std::string::npos);
  EXPECT_EQ(block.find("<r30@example.com>"), std::string::npos);
}

TEST(ReplyHeaders, IdentityChecks) {
  // 965 + 5 = 970 characters, the longest identifier accepted; appending "x" makes 971 and is
  // rejected.
  std::string id970(965, 'a');
  id970 += "@e.co";
  ASSERT_EQ(id970.size(), 970u);
  auto ok = reply_headers(crlf("Message-ID: <" + id970 + ">\n\nb\n"));
  ASSERT_TRUE(ok.has_value());
  // Position 0 shows that In-Reply-To is the first line of the block.
  EXPECT_EQ(ok->find("In-Reply-To: <" + id970 + ">"), 0u);

  for (std::string bad : {"<" + id970 + "x>", std::string("<a b@example.com>")}) {
    auto r = reply_headers(crlf("Message-ID: " + bad + "\n\nb\n"));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text(), "Invalid original message identity");
  }
  auto unparsable = reply_headers("");
  ASSERT_FALSE(unparsable.has_value());
  EXPECT_EQ(unparsable.error().text(), "Invalid original message");
}

TEST(IsValidMessageId, Characters) {
  // Non-ASCII UTF-8 is allowed on both sides of '@'.
  EXPECT_TRUE(is_valid_message_id("a@b"));
  EXPECT_TRUE(is_valid_message_id("邮件@例子.中国"));
  for (std::string bad : {std::string(""), std::string("a b"), std::string("a<b"), std::string("a>b"),
                          std::string("a\x7f"), std::string("a\xc2\x85"), std::string("a\xc2\xa0"),
                          std::string("a\xe3\x80\x80"), std::string("a\xe2\x80\xa8"), std::string("a\tb"),
                          std::string("a\0b", 3), std::string(971, 'a')}) {
    EXPECT_FALSE(is_valid_message_id(bad)) << bad;
  }
  // 970 characters is accepted and 971 is rejected, so the limit is inclusive.
  EXPECT_TRUE(is_valid_message_id(std::string(970, 'a')));
}

TEST(FolderRole, Table) {
  const struct {
    const char* name;
    std::optional<SpecialUse> role;
  } cases[] = {
      {"INBOX", SpecialUse::Inbox},
      {"InBox", SpecialUse::Inbox},
      {"收件箱", SpecialUse::Inbox},
      {"Old Inbox", std::nullopt},
      {"Inbox Sent", SpecialUse::Sent},
      {"Sent Messages", SpecialUse::Sent},
      {"已发送", SpecialUse::Sent},
      {"发件箱", SpecialUse::Sent},
      {"Drafts", SpecialUse::Drafts},
      {"草稿箱", SpecialUse::Drafts},
      {"Sent Drafts", SpecialUse::Sent},
      {"Deleted Items", SpecialUse::Trash},
      {"TRASH", SpecialUse::Trash},
      {"垃圾箱", SpecialUse::Trash},
      {"垃圾邮件", SpecialUse::Junk},
      {"Junk E-mail", SpecialUse::Junk},
      {"[Gmail]/Spam", SpecialUse::Junk},
      {"Archive", SpecialUse::Archive},
      {"归档", SpecialUse::Archive},
      {"Work", std::nullopt},
  };
  // Inbox needs the whole name, in any case, so "Old Inbox" has no role. When a name holds words
  // of two roles, as in "Inbox Sent" or "Sent Drafts", these cases resolve to Sent. A
  // path-prefixed Spam name still maps to Junk.
  for (const auto& c : cases) EXPECT_EQ(folder_role_from_name(c.name), c.role) << c.name;
  EXPECT_EQ(special_use_name(SpecialUse::Drafts), "drafts");
}

TEST(TextRoutines, TrimQuotesAndSplit) {
  // Every leading and trailing '"' is stripped while inner quotes stay, so a string of quotes
  // alone becomes empty.
  EXPECT_EQ(trim_quotes("\"\"a\"b\"\""), "a\"b");
  EXPECT_EQ(trim_quotes("\"\"\""), "");
  EXPECT_EQ(trim_quotes("x"), "x");
  // split_next trims each piece, including tabs and the U+3000 space, and skips pieces left empty.
  // It returns nullopt once the text is used up, which ends the loop.
  SplitState st{" a@x.com ,, \u3000b@y.com,\t, c ", ','};
  std::vector<std::string> pieces;
  while (auto p = split_next(st)) pieces.emplace_back(*p);
  EXPECT_EQ(pieces, (std::vector<std::string>{"a@x.com", "b@y.com", "c"}));
  SplitState empty{"", ','};
  EXPECT_FALSE(split_next(empty).has_value());
}

}  // namespace
}  // namespace vyr::mail
