/*
 * Exercises the key/value settings store on a freshly opened store file. A read returns a result
 * that wraps an optional, so a missing key is a success with no value. A second write to a key
 * replaces its value and time. Listing, with or without a prefix, yields rows in byte order of
 * keys. A delete succeeds whether or not the key exists. The prefix test also checks the filter
 * that keeps a key only when its value holds at least one of the given needles.
 */
#include "libs/mail-core/storage/settings.hpp"
#include "libs/mail-core/storage/center_settings.hpp"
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
  // An empty string is stored as a present value, unlike a key that was never written.
  EXPECT_EQ(**empty, "");
}

TEST_F(Settings, SecondPutReplacesValueAndTime) {
  ASSERT_TRUE(put_setting(db, "mail:network-proxy", R"({"proxyUrl":"a"})", 100));
  ASSERT_TRUE(put_setting(db, "mail:network-proxy", R"({"proxyUrl":"b"})", 200));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM ai_settings"), 1);
  EXPECT_EQ(scalar(db, "SELECT updated_at FROM ai_settings"), 200);
  EXPECT_EQ(**get_setting(db, "mail:network-proxy"), R"({"proxyUrl":"b"})");
  // The expectation below shows that a negative time is stored as 0 rather than kept as given.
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
  // Byte order puts 'G' (0x47) before every lowercase letter, and puts "mail" before
  // "mail-center:accounts" because a key that is a prefix of another sorts first.
  EXPECT_EQ(keys, (std::vector<std::string>{"Glossary", "autonomy", "glossary", "mail", "mail-center:accounts"}));
}

TEST_F(Settings, DeleteOfMissingKeySucceeds) {
  ASSERT_TRUE(put_setting(db, "k", "v"));
  ASSERT_TRUE(delete_setting(db, "k"));
  ASSERT_TRUE(delete_setting(db, "k"));
  EXPECT_FALSE(get_setting(db, "k")->has_value());
}

// "p;" sorts directly after every "p:..." key because ';' follows ':', and "o:z" sorts before
// them. The range must stop at both of them while still including "p:é", whose last bytes are
// above ASCII.
TEST_F(Settings, AKeyRangeIsReadWholeOrByTheNeedlesItsValuesHold) {
  // Keys beside the range on both sides.
  for (auto [k, v] : std::initializer_list<std::pair<const char*, const char*>>{
           {"p:", "root"}, {"p:a", R"({"ids":["m1","m2"]})"}, {"p:b", R"({"ids":["m3"]})"}, {"p:c", ""},
           {"p:é", "m2 again"}, {"p;", "m1 outside"}, {"o:z", "m1 outside"}})
    ASSERT_TRUE(put_setting(db, k, v));
  auto keys_of = [](const MailResult<std::vector<std::pair<std::string, std::string>>>& rows) {
    std::vector<std::string> keys;
    EXPECT_TRUE(rows);
    if (rows)
      for (const auto& [k, v] : *rows) keys.push_back(k);
    return keys;
  };
  const std::vector<std::string> all = {"p:", "p:a", "p:b", "p:c", "p:é"};
  EXPECT_EQ(keys_of(list_settings_with_prefix(db, "p:")), all);
  std::vector<std::string> visited;
  ASSERT_TRUE(visit_settings_with_prefix(db, "p:", [&](std::string_view k, std::string_view v) {
    visited.emplace_back(k);
    if (k == "p:a") EXPECT_EQ(v, R"({"ids":["m1","m2"]})");
  }));
  EXPECT_EQ(visited, all);

  using Texts = std::vector<std::string>;
  // Needles match as substrings of the value, quote characters included. A key is kept when any
  // needle matches: {"m3","root"} keeps "p:" through "root" and "p:b" through "m3". The
  // out-of-range "m1 outside" values never count, and "p:c" with its empty value matches only the
  // empty needle.
  const std::vector<std::pair<Texts, Texts>> cases = {
      {Texts{"\"m1\""}, Texts{"p:a"}},
      {Texts{"m2"}, Texts{"p:a", "p:é"}},
      {Texts{"m3", "root"}, Texts{"p:", "p:b"}},
      {Texts{"nowhere"}, Texts{}},
      {Texts{std::string()}, all},  // an empty needle is in every value
      {Texts{}, all},
  };
  for (const auto& c : cases)
    EXPECT_EQ(keys_of(list_settings_with_prefix_containing(db, "p:", c.first)), c.second) << c.first.size();
}

}  // namespace
}  // namespace vyr::store
