#include "libs/mail-core/storage/settings.hpp"
#include "tests/libs/mail-core/storage/store_fixture.hpp"

namespace vyr::store {
namespace {

using testing::scalar;

class Settings : public testing::StoreTest {};

TEST_F(Settings, MissingKeyIsNoneAndEmptyValueIsPresent) {
  auto missing = get_setting(db, "never");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  ASSERT_TRUE(put_setting(db, "empty", ""));
  auto empty = get_setting(db, "empty");
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_EQ(**empty, "");
}

TEST_F(Settings, SecondPutReplacesValueAndTime) {
  ASSERT_TRUE(put_setting(db, "mail:network-proxy", R"({"proxyUrl":"a"})", 100));
  ASSERT_TRUE(put_setting(db, "mail:network-proxy", R"({"proxyUrl":"b"})", 200));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM ai_settings"), 1);
  EXPECT_EQ(scalar(db, "SELECT updated_at FROM ai_settings"), 200);
  EXPECT_EQ(**get_setting(db, "mail:network-proxy"), R"({"proxyUrl":"b"})");
  ASSERT_TRUE(put_setting(db, "x", "y", -5));
  EXPECT_EQ(scalar(db, "SELECT updated_at FROM ai_settings WHERE key='x'"), 0);
}

TEST_F(Settings, ListedInByteOrderOfKeys) {
  EXPECT_TRUE(list_settings(db)->empty());
  for (const char* k : {"glossary", "Glossary", "mail-center:accounts", "mail", "autonomy"})
    ASSERT_TRUE(put_setting(db, k, "1"));
  auto list = list_settings(db);
  ASSERT_TRUE(list);
  std::vector<std::string> keys;
  for (auto& [k, v] : *list) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Glossary", "autonomy", "glossary", "mail", "mail-center:accounts"}));
}

TEST_F(Settings, DeleteOfMissingKeySucceeds) {
  ASSERT_TRUE(put_setting(db, "k", "v"));
  ASSERT_TRUE(delete_setting(db, "k"));
  ASSERT_TRUE(delete_setting(db, "k"));
  EXPECT_FALSE(get_setting(db, "k")->has_value());
}

}  // namespace
}  // namespace vyr::store
