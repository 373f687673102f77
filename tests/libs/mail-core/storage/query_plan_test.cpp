// The hot queries must run on the query indexes, never by walking rows (and their raw messages).
#include "libs/mail-core/storage/envelopes.hpp"
#include "libs/mail-core/storage/filter_search.hpp"
#include "tests/libs/mail-core/storage/store_fixture.hpp"

namespace vyr::store {
namespace {

class QueryPlans : public testing::StoreTest {
 protected:
  std::string plan(const std::string& sql, std::vector<Param> params) {
    // Each EXPLAIN QUERY PLAN row carries its description in column 3, and no values are bound, so
    // the statement must already hold literals in place of parameters.
    auto rows = query_all<std::string>(db, "EXPLAIN QUERY PLAN " + sql, {}, [](const Row& r) { return r.text(3); });
    (void)params;
    EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().to_string());
    std::string out;
    // One line per plan step, each ending in a newline, so a caller can match a bare step such as
    // "SCAN messages\n" exactly; a failed EXPLAIN yields an empty string, which then fails the
    // find checks.
    if (rows) for (const auto& d : *rows) out += d + "\n";
    return out;
  }
};

// Each case pairs a statement with a plan fragment it must contain; every case must also avoid a
// table walk of messages and a sort built at run time.
TEST_F(QueryPlans, EnvelopeAndCountQueriesUseCoveringIndexes) {
  std::string env(ENVELOPE_COLUMNS);
  std::string page = env + std::string(FOLDER_PAGE_WHERE);
  // Turn the page statement's ?1..?4 into literals so EXPLAIN can plan it; each name is two
  // characters, hence the length 2 in replace, and every occurrence of a name is replaced.
  for (auto [n, v] : {std::pair{"?1", "'f'"}, {"?2", "100"}, {"?3", "5000"}, {"?4", "4294967295"}})
    for (std::size_t pos; (pos = page.find(n)) != std::string::npos;) page.replace(pos, 2, v);
  struct Case { std::string sql; std::string expect; };
  const Case cases[] = {
      {env + " WHERE folder_id='f' AND deleted=0 ORDER BY uid DESC LIMIT 100 OFFSET 0",
       "USING COVERING INDEX idx_messages_envelope_by_folder"},
      // A deep page steps over the narrow index only, then seeks the envelope index by uid.
      {page, "USING COVERING INDEX idx_messages_folder_live_uid (folder_id=? AND deleted=? AND uid<?)"},
      {page, "USING COVERING INDEX idx_messages_envelope_by_folder (folder_id=? AND uid<?)"},
      {env + " INDEXED BY idx_messages_envelope_by_id WHERE id = 'm1'", "USING COVERING INDEX idx_messages_envelope_by_id"},
      {"SELECT COUNT(*) FROM messages WHERE folder_id='f' AND seen=0 AND deleted=0",
       "USING COVERING INDEX idx_messages_folder_flags"},
      // Either narrow (folder_id, deleted, ...) index counts the live rows.
      {"SELECT COUNT(*) FROM messages WHERE folder_id='f' AND deleted=0", "USING COVERING INDEX idx_messages_folder_"},
      {"SELECT id, uid FROM messages WHERE folder_id='f' AND seen=0 AND deleted=0 ORDER BY uid DESC LIMIT 1",
       "USING COVERING INDEX idx_messages_envelope_by_folder"},
      {env + " WHERE deleted = 0 AND account_id = 'a' AND (subject LIKE '%x%' OR preview LIKE '%x%') ORDER BY uid DESC LIMIT 50",
       "USING COVERING INDEX idx_messages_envelope_by_account"},
      {"DELETE FROM attachments WHERE message_pk='m'", "idx_attachments_message"},
      // The smart inbox's newest unlabelled messages: walked newest first, no sort of the folder.
      {"SELECT m.id, m.from_addr FROM messages m LEFT JOIN message_labels l ON l.message_pk = m.id "
       "WHERE m.folder_id='f' AND m.deleted=0 AND l.message_pk IS NULL ORDER BY m.date DESC LIMIT 100",
       "USING INDEX idx_messages_folder_live_date (folder_id=? AND deleted=?)"},
  };
  for (const auto& c : cases) {
    std::string p = plan(c.sql, {});
    EXPECT_NE(p.find(c.expect), std::string::npos) << c.sql << "\n" << p;
    // The trailing newline matches only a bare table walk, never a step line such as SCAN messages
    // USING COVERING INDEX ...
    EXPECT_EQ(p.find("SCAN messages\n"), std::string::npos) << c.sql << "\n" << p;
    // A TEMP B-TREE step is a sort or grouping built while the query runs, which the index order
    // must make unneeded.
    EXPECT_EQ(p.find("TEMP B-TREE"), std::string::npos) << c.sql << "\n" << p;
  }
}

TEST_F(QueryPlans, AttachmentKindConditionsUseTheMessageIndex) {
  MessageSearchFilter f;
  f.attachment_kinds = {AttachmentKind::Pdf};
  auto built = build_message_search(std::string("a1"), f, 50);
  std::string sql = built.sql;
  // Inline the parameters for EXPLAIN (they are plain patterns here).
  for (std::size_t i = built.params.size(); i >= 1; --i) {
    std::string n = "?" + std::to_string(i);
    for (std::size_t pos; (pos = sql.find(n)) != std::string::npos;) sql.replace(pos, n.size(), "'" + built.params[i - 1] + "'");
  }
  std::string p = plan(sql, {});
  // The attachment-kind condition must reach attachment rows through the index on their message.
  EXPECT_NE(p.find("idx_attachments_message"), std::string::npos) << p;
}

}  // namespace
}  // namespace vyr::store
