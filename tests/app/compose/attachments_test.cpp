// Outgoing attachments: storing base64 uploads with their checks and recognised types, and
// removing them only while no draft lists them.
#include <gtest/gtest.h>

#include <regex>

#include "app/compose/outgoing_attachments.hpp"
#include "app/compose/stored_message.hpp"
#include "libs/mail-core/storage/drafts.hpp"
#include "tests/app/compose/fixture.hpp"

namespace vyr::compose {
namespace {

using testing::ComposeFixture;
using testing::failure;

// Concatenates n copies. Used to build names of a known byte length from a multibyte character.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Drives attachments in two ways. add goes through the dispatcher and returns its JSON reply.
// add_raw calls add_outgoing_attachment directly with raw base64 text, so malformed encodings and
// exact error values can be checked.
class Attachments : public ComposeFixture {
 protected:
  json::Value add(const std::string& filename, std::string_view bytes, const std::string& account = "a1") {
    return call("compose_attachment_add",
                {{"accountId", account}, {"filename", filename}, {"content", base64_encode(bytes)}});
  }
  MailResult<store::OutgoingAttachment> add_raw(std::string_view filename, std::string_view base64_text) {
    return add_outgoing_attachment(state->store, "a1", filename, base64_text);
  }
  // Counts stored rows across all accounts.
  std::int64_t rows() { return scalar("SELECT count(*) FROM outgoing_attachments"); }
};

TEST_F(Attachments, StoredWithRecognisedTypeAndFreshId) {
  struct Case {
    std::string bytes;
    const char* mime;
  };
  // The type is sniffed from leading bytes, and each signature needs its full length: five bytes
  // for PDF, eight for PNG, three for JPEG. One byte short falls back to application/octet-stream,
  // as do GIF, other bytes and empty content.
  const std::vector<Case> cases = {
      {"%PDF-", "application/pdf"},
      {"%PDF", "application/octet-stream"},
      {std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {std::string("\x89PNG\r\n\x1a", 7), "application/octet-stream"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"\xFF\xD8", "application/octet-stream"},
      {"GIF89a....", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  std::set<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mime) + " size " + std::to_string(c.bytes.size()));
    // The name plays no part in the type.
    auto r = add("picture.png", c.bytes);
    ASSERT_EQ(r["ok"], true) << r.dump();
    const auto& d = r["data"];
    EXPECT_EQ(d["filename"], "picture.png");
    EXPECT_EQ(d["mime"], c.mime);
    EXPECT_EQ(d["size"], c.bytes.size());
    std::string id = d["id"];
    // Each id has 32 lowercase hex digits, and the set checks that every add gets a different one.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    EXPECT_TRUE(ids.insert(id).second);
    // The stored content length equals the decoded size, so decoded bytes are kept rather than the
    // base64 text.
    EXPECT_EQ(scalar("SELECT length(content) FROM outgoing_attachments WHERE id='" + id + "'"),
              static_cast<std::int64_t>(c.bytes.size()));
  }
  // Keys in their fixed order.
  auto out = h.call("compose_attachment_add", R"({"accountId":"a1","filename":"a.txt","content":"aGk="})");
  // Pins the key order. "aGk=" decodes to 2 bytes, hence size 2.
  EXPECT_TRUE(std::regex_match(out.text, std::regex(
      R"(\{"ok":true,"data":\{"id":"[0-9a-f]{32}","filename":"a.txt","mime":"application/octet-stream","size":2\}\})")))
      << out.text;
}

TEST_F(Attachments, FileNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The limit is 255 bytes, not characters: 85 copies of a three-byte UTF-8 character make 255
  // bytes and pass, while 86 make 258 and fail. Path separators and control characters (tab, DEL
  // and the C1 character) are refused.
  const std::vector<Case> cases = {
      {std::string(255, 'n'), true},
      {std::string(256, 'n'), false},
      {"", false},
      {"a/b", false},
      {"a\\b", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\xC2\x85" "b", false},  // U+0085
      {"\xE6\x8A\xA5\xE5\x91\x8A.pdf", true},
      {repeat("\xE6\x8A\xA5", 85), true},
      {repeat("\xE6\x8A\xA5", 86), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    auto r = add_raw(c.name, "aGk=");
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error(), MailError::InvalidArgument("Invalid attachment name or size (maximum 50 MiB)"));
    }
  }
  // Only the three accepted names were stored; a refusal writes nothing.
  EXPECT_EQ(rows(), 3);
}

TEST_F(Attachments, EncodingAndSizeChecks) {
  const auto bad_encoding = MailError::InvalidArgument("Invalid attachment encoding");
  // Each text is refused: missing padding, a trailing newline, an inner space, nonzero bits under
  // the padding (the 'l' in "aGl="), and a character outside the alphabet.
  for (std::string_view text : {"aGk", "aGk=\n", "a Gk=", "aGl=", "aG*="}) {
    SCOPED_TRACE(text);
    auto r = add_raw("f", text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), bad_encoding);
  }
  // 69,905,068 characters decode to 52,428,801 bytes: refused as too large after decoding.
  std::string text(69905068, 'A');
  // This text is within the encoded-length cap but over 50 MiB once decoded, so the name-or-size
  // message applies.
  auto over = add_raw("f", text);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), MailError::InvalidArgument("Invalid attachment name or size (maximum 50 MiB)"));
  // At 69,905,069 characters the text exceeds the encoded-length cap and is refused before
  // decoding, with a different message.
  text.push_back('A');
  auto too_long = add_raw("f", text);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), MailError::InvalidArgument("Attachment exceeds 50 MiB"));
  // Exactly 50 MiB is stored.
  text.assign(69905064, 'A');
  text += "AAA=";
  auto exact = add_raw("f", text);
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_EQ(exact->size, 52428800u);
  EXPECT_EQ(rows(), 1);
}

TEST_F(Attachments, StoreAndRandomFailures) {
  // An account that is not (or no longer) stored: not found, never a storage failure to retry.
  EXPECT_EQ(add("f", "x", "no-such-account"), failure("NOT_FOUND", "操作失败：请稍后重试。"));
  EXPECT_EQ(rows(), 0);
  // A failure to generate the id is an Internal error and leaves no row, so the id is drawn before
  // anything is written.
  FakeEntropy broken;
  broken.fail_with(std::make_error_code(std::errc::io_error));
  auto r = add_outgoing_attachment(state->store, "a1", "f", "aGk=", broken);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), MailError::Internal("Attachment ID generation failed"));
  EXPECT_EQ(rows(), 0);
  // After poisoning, add and remove both answer INTERNAL, but with the different texts pinned
  // here.
  poison();
  EXPECT_EQ(add("f", "x"), failure("INTERNAL", "操作失败：请稍后重试。"));
  EXPECT_EQ(call("compose_attachment_remove", {{"accountId", "a1"}, {"id", "x"}}),
            failure("INTERNAL", "内部存储忙，请重试"));
}

TEST_F(Attachments, RemoveOnlyWhileNoDraftListsIt) {
  std::string id = add("f.txt", "hello")["data"]["id"];
  // Returns the command's data flag, which is true only when a row was deleted.
  auto remove = [&](const std::string& account) {
    return call("compose_attachment_remove", {{"accountId", account}, {"id", id}})["data"];
  };
  // A draft of another account listing the id protects it.
  auto saved = call("draft_save", {{"draft",
                                    {{"id", "d2"}, {"accountId", "a2"}, {"to", ""}, {"cc", ""}, {"bcc", ""},
                                     {"subject", ""}, {"body", ""}, {"html", false}, {"inReplyTo", ""},
                                     {"updatedAt", ""}}}});
  ASSERT_EQ(saved["ok"], true);
  // The attachment list is written by SQL because the draft_save payload here carries none. The
  // list names the id under a draft of account a2.
  exec("UPDATE local_drafts SET attachments_json='[{\"id\":\"" + id + "\",\"filename\":\"f\",\"mime\":\"m\",\"size\":5}]'");
  // The listing draft belongs to a2 yet still blocks a1's removal, so drafts of every account are
  // checked.
  EXPECT_EQ(remove("a1"), false);
  EXPECT_EQ(rows(), 1);
  ASSERT_EQ(call("draft_delete", {{"id", "d2"}})["data"], true);
  EXPECT_EQ(remove("a2"), false);  // right id, wrong account
  EXPECT_EQ(remove("a1"), true);
  // A second removal finds no row and reports false.
  EXPECT_EQ(remove("a1"), false);
  EXPECT_EQ(rows(), 0);
  // The page must name the argument `id`.
  auto wrong = h.call("compose_attachment_remove", R"({"accountId":"a1","attachmentId":"x"})");
  EXPECT_FALSE(wrong.resolved);
}

}  // namespace
}  // namespace vyr::compose

namespace vyr::compose {
namespace {

// A send reads a stored file in pieces on a connection of its own, front to back; a file whose
// length is not the one measured when the message was built is refused, never read in part.
TEST_F(Attachments, ReadInPiecesForSendingAndRefusedWhenItsLengthChanged) {
  std::string bytes;
  // Bytes vary with i, so a misplaced or repeated piece would change the result. 700,000 bytes
  // take eleven reads of the 64 KiB buffer before the zero-length read.
  for (int i = 0; i < 700000; ++i) bytes += static_cast<char>(i * 31 + i / 7);
  auto added = add_raw("big.bin", base64_encode(bytes));
  ASSERT_TRUE(added.has_value());
  std::string path;
  std::optional<store::OutgoingAttachmentInfo> info;
  {
    // The guard lives only in this block, so the store lock is released before the opener reads
    // through its own connection to the file at path.
    auto [g, marked] = state->store.lock();
    path = store_file(*g);
    info = **store::outgoing_attachment_info(*g, added->id, "a1");
  }
  ASSERT_FALSE(path.empty());
  auto open = stored_attachment_opener(state->store, path);
  // The ref carries the size measured when the message was built; the opener compares it with the
  // stored length.
  smtp::AttachmentRef ref{info->filename, info->mime, info->size, info->rowid};
  auto reader = open(ref);
  ASSERT_TRUE(reader.has_value()) << reader.error();
  std::string got;
  char buf[65536];
  while (true) {
    auto n = (*reader)->read(std::span<char>(buf, sizeof buf));
    ASSERT_TRUE(n.has_value()) << n.error();
    // A read of zero bytes marks the end of the stored content.
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_TRUE(got == bytes);
  // The store's own connection stays free while a reader is open.
  EXPECT_EQ(scalar("SELECT count(*) FROM outgoing_attachments"), 1);

  // One byte less than stored, so open refuses before any byte is read.
  ref.size -= 1;
  auto shorter = open(ref);
  ASSERT_FALSE(shorter.has_value());
  EXPECT_EQ(shorter.error(), MailError::Internal("stored message changed"));
}

}  // namespace
}  // namespace vyr::compose
