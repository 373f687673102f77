// A filter search by attachment kind starts from the matching attachment rows: over all accounts
// it must not walk every message of the store.
#include <gtest/gtest.h>

#include "libs/mail-core/storage/filter_search.hpp"
#include "tests/libs/mail-core/storage/store_fixture.hpp"

namespace vyr::store {
namespace {

class FilterSearchShape : public testing::StoreTest {};

TEST_F(FilterSearchShape, AttachmentKindDrivesFromAttachments) {
  for (std::optional<std::string> account : {std::optional<std::string>{}, std::optional<std::string>{"a1"}}) {
    MessageSearchFilter f;
    f.attachment_kinds = {AttachmentKind::Pdf};
    f.from_terms = {"sender1"};
    auto built = build_message_search(account, f, 50);
    std::string sql = built.sql;
    for (std::size_t i = built.params.size(); i >= 1; --i) {
      std::string n = "?" + std::to_string(i);
      for (std::size_t pos; (pos = sql.find(n)) != std::string::npos;)
        sql.replace(pos, n.size(), "'" + built.params[i - 1] + "'");
    }
    auto rows = query_all<std::string>(db, "EXPLAIN QUERY PLAN " + sql, {}, [](const Row& r) { return r.text(3); });
    ASSERT_TRUE(rows) << rows.error().to_string();
    std::string plan;
    for (const auto& d : *rows) plan += d + "\n";
    EXPECT_EQ(plan.find("SCAN messages"), std::string::npos) << plan;
    EXPECT_NE(plan.find("SCAN a"), std::string::npos) << plan;
    EXPECT_NE(plan.find("COVERING INDEX idx_messages_envelope_by_id"), std::string::npos) << plan;
  }
}

}  // namespace
}  // namespace vyr::store
