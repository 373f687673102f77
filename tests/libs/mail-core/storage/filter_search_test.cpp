/*
 * Checks two things: the SQL text and numbered parameters that build_message_search produces, and
 * the rows that search_messages returns from a small seeded store. The statement tests fix the
 * exact shape of the query: the clause order, the numbering of ?N, the reuse of one parameter, and
 * the clamping of the limit. The fixture seeds two accounts with five messages, one of them
 * deleted, plus attachment rows. A table of filters is then run against that store, each with its
 * expected ids, newest uid first.
 */
#include "libs/mail-core/storage/filter_search.hpp"
#include "tests/libs/mail-core/storage/store_fixture.hpp"

namespace vyr::store {
namespace {

using testing::exec;
using testing::make_message;

TEST(BuildMessageSearch, StatementAndParameterNumbering) {
  MessageSearchFilter f;
  auto empty = build_message_search(std::nullopt, f, 50);
  // An empty filter keeps only the deleted = 0 condition, the ordering and the limit, and binds no
  // parameters.
  EXPECT_EQ(empty.sql, std::string(ENVELOPE_COLUMNS) + " WHERE deleted = 0 ORDER BY uid DESC LIMIT 50");
  EXPECT_TRUE(empty.params.empty());

  f.text_terms = {"invoice"};
  auto one = build_message_search(std::string("a1"), f, 10);
  // The account is always ?1 when given; a text term is bound once, wrapped in %, and that single
  // ?2 is reused by all four LIKE columns.
  EXPECT_EQ(one.params, (std::vector<std::string>{"a1", "%invoice%"}));
  EXPECT_EQ(one.sql, std::string(ENVELOPE_COLUMNS) +
                         " WHERE deleted = 0 AND account_id = ?1 AND (subject LIKE ?2 OR preview LIKE ?2 OR "
                         "from_name LIKE ?2 OR from_addr LIKE ?2) ORDER BY uid DESC LIMIT 10");

  MessageSearchFilter img;
  img.has_attachment = true;
  img.attachment_kinds = {AttachmentKind::Image};
  img.subject_terms = {"x"};
  auto i = build_message_search(std::string("a1"), img, 1000);
  // The 11 parameters are the account (?1), the subject term (?2), the mime pattern image/% (?3),
  // and eight filename patterns from %.png (?4) to %.heic (?11).
  ASSERT_EQ(i.params.size(), 11u);
  EXPECT_EQ(i.params[2], "image/%");
  EXPECT_EQ(i.params[3], "%.png");
  EXPECT_EQ(i.params[10], "%.heic");
  // has_attachment adds the has_attachments = 1 column test, and each attachment kind becomes an
  // EXISTS subquery after the subject condition.
  EXPECT_NE(i.sql.find("subject LIKE ?2 AND has_attachments = 1 AND (EXISTS"), std::string::npos) << i.sql;
  EXPECT_NE(i.sql.find("LOWER(a.filename) LIKE ?11))"), std::string::npos) << i.sql;
  // The limit is clamped: a request of 1000 comes out as LIMIT 200, and a request of 0 comes out
  // as LIMIT 1.
  EXPECT_NE(i.sql.find("LIMIT 200"), std::string::npos);
  EXPECT_NE(build_message_search(std::nullopt, f, 0).sql.find("LIMIT 1"), std::string::npos);
}

class FilterSearch : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_account("a1");
    add_account("a2");
    add_folder("f1", "a1", "INBOX", SpecialUse::Inbox);
    add_folder("g1", "a2", "INBOX", SpecialUse::Inbox);
    // m1's PDF is recognisable only by its upper-case extension, since its mime type is generic;
    // m2 carries an image and an archive; m3's subject holds the LIKE wildcard characters % and _;
    // m4 is the only message in account a2; m5 is deleted just below.
    msg("m1", "f1", 1, "Invoice March", "Alice", "alice@corp.com", {{"bill.PDF", "application/octet-stream"}});
    msg("m2", "f1", 2, "Holiday photos", "Bob", "bob@home.net", {{"beach.jpg", "image/jpeg"}, {"a.zip", "application/zip"}});
    msg("m3", "f1", 3, "100% off_sale", "Shop", "deals@shop.com", {});
    msg("m4", "g1", 4, "Invoice April", "Alice", "alice@corp.com", {{"Q1.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}});
    msg("m5", "f1", 5, "invoice deleted", "Alice", "alice@corp.com", {});
    exec(db, "UPDATE messages SET deleted=1 WHERE id='m5'");
  }
  void msg(const std::string& id, const std::string& folder, std::uint32_t uid, const std::string& subject,
           const std::string& name, const std::string& addr, std::vector<std::pair<std::string, std::string>> atts) {
    // The account is derived from the folder: f1 belongs to a1, and any other folder to a2.
    auto m = make_message(id, folder == "f1" ? "a1" : "a2", folder, uid);
    m.subject = subject;
    m.from_name = name;
    m.from_addr = addr;
    // has_attachments is stored from whether any attachments were passed, independently of the
    // attachment rows inserted below.
    m.has_attachments = !atts.empty();
    add_message(m);
    int n = 0;
    for (auto& [file, mime] : atts) {
      // Attachment ids are the message id plus a running number, for example m2-1 and m2-2.
      ASSERT_TRUE(insert_attachment(db, {id + "-" + std::to_string(++n), id, file, mime, 1, {}, {}, false}));
    }
  }
  // Returns the ids in the order the search gave them; on an error the failure is recorded and an
  // empty list is returned.
  std::vector<std::string> ids(const std::optional<std::string>& account, const MessageSearchFilter& f,
                               std::uint32_t limit = 50) {
    auto r = search_messages(db, account, f, limit);
    EXPECT_TRUE(r) << r.error().to_string();
    std::vector<std::string> out;
    if (r) for (const auto& e : *r) out.push_back(e.id);
    return out;
  }
};

// Several kinds must all match: Image plus Archive finds m2, which has both, while Pdf plus
// Archive finds nothing because no message has both. ALICE matches regardless of case. The deleted
// m5 never appears.
TEST_F(FilterSearch, CasesFromTheQuerySyntax) {
  struct Case { std::optional<std::string> account; MessageSearchFilter f; std::vector<std::string> ids; };
  auto kinds = [](std::vector<AttachmentKind> k) { MessageSearchFilter f; f.attachment_kinds = k; return f; };
  MessageSearchFilter text; text.text_terms = {"invoice"};
  MessageSearchFilter from; from.from_terms = {"ALICE"};
  MessageSearchFilter subj; subj.subject_terms = {"photos"};
  MessageSearchFilter pct; pct.subject_terms = {"100%"};
  MessageSearchFilter under; under.subject_terms = {"off_sale"};
  MessageSearchFilter file; file.filename_terms = {"BEACH"};
  MessageSearchFilter has; has.has_attachment = true;
  const Case cases[] = {
      {std::nullopt, {}, {"m4", "m3", "m2", "m1"}},  // newest uid first, deleted excluded
      {std::string("a1"), text, {"m1"}},
      {std::nullopt, text, {"m4", "m1"}},
      {std::nullopt, from, {"m4", "m1"}},
      {std::nullopt, subj, {"m2"}},
      {std::nullopt, pct, {"m3"}},
      {std::nullopt, under, {"m3"}},
      {std::nullopt, kinds({AttachmentKind::Pdf}), {"m1"}},  // by extension, case-folded
      {std::nullopt, kinds({AttachmentKind::Image}), {"m2"}},
      {std::nullopt, kinds({AttachmentKind::Image, AttachmentKind::Archive}), {"m2"}},
      {std::nullopt, kinds({AttachmentKind::Pdf, AttachmentKind::Archive}), {}},
      {std::nullopt, kinds({AttachmentKind::Spreadsheet}), {"m4"}},
      {std::nullopt, kinds({AttachmentKind::Document}), {}},
      {std::nullopt, file, {"m2"}},
      {std::string("a1"), has, {"m2", "m1"}},
  };
  int n = 0;
  for (const auto& c : cases) EXPECT_EQ(ids(c.account, c.f), c.ids) << "case " << n++;
  // A limit of 0 still returns one row, matching the LIMIT 1 clamp.
  EXPECT_EQ(ids(std::nullopt, {}, 0).size(), 1u);
}

// Stores m2's subject as the bytes 00 ff instead of text; the test expects the whole search to
// fail rather than skip that row.
TEST_F(FilterSearch, BadRowFailsTheSearch) {
  exec(db, "UPDATE messages SET subject=x'00ff' WHERE id='m2'");
  auto r = search_messages(db, std::nullopt, {}, 10);
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace vyr::store
