/*
 * Checks the Uuid type in four ways: v4 generation from an injected entropy source, v4 generation
 * from the system, passing on an entropy failure as an error, and parsing. Each accepted text form
 * must print back as the same lower-case hyphenated string, and each rejected form must fail to
 * parse.
 */
#include "libs/common/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vyr {
namespace {

TEST(Uuid, V4SetsVersionAndVariantBitsFromEntropy) {
  FakeEntropy entropy(0xF0);
  // The fake bytes count up from 0xf0. Byte 6, 0xf6, gets high nibble 4 and becomes 0x46. Byte 8,
  // 0xf8, gets top bits 10 and becomes 0xb8.
  auto u = Uuid::v4(entropy);
  ASSERT_TRUE(u.has_value());
  // Bytes f0 f1 f2 ... ff with version nibble and variant bits forced.
  EXPECT_EQ(u->to_string(), "f0f1f2f3-f4f5-46f7-b8f9-fafbfcfdfeff");
  EXPECT_EQ(u->version(), 4);
}

TEST(Uuid, V4FromTheSystemIsUniqueAndWellFormed) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto s = new_uuid_v4();
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ(s->size(), 36u);
    // Index 14 is the first digit of the third group, which holds the version. Index 19 starts the
    // fourth group, where the variant bits 10 allow only 8, 9, a or b.
    EXPECT_EQ((*s)[14], '4');
    EXPECT_NE(std::string("89ab").find((*s)[19]), std::string::npos);
    // insert's second member is false on a repeat, so any duplicate among the 1000 fails.
    EXPECT_TRUE(seen.insert(*s).second);
  }
}

TEST(Uuid, EntropyFailureIsAnErrorNotAWeakId) {
  FakeEntropy entropy;
  entropy.fail_with(std::make_error_code(std::errc::function_not_supported));
  auto u = Uuid::v4(entropy);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error(), std::make_error_code(std::errc::function_not_supported));
}

TEST(Uuid, ParsesEveryStandardForm) {
  const std::string want = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "URN:UUID:67e55044-10B1-426f-9247-bb680e5fe0c8",
  };
  for (const char* f : forms) {
    auto u = Uuid::parse(f);
    ASSERT_TRUE(u.has_value()) << f;
    EXPECT_EQ(u->to_string(), want) << f;
  }
}

TEST(Uuid, RefusesMalformedText) {
  const char* bad[] = {
      "",
      "67e55044-10b1-426f-9247-bb680e5fe0c",     // short
      "67e55044-10b1-426f-9247-bb680e5fe0c8a",   // long
      "67e55044_10b1-426f-9247-bb680e5fe0c8",    // wrong separator
      "67e5504-410b1-426f-9247-bb680e5fe0c8",    // hyphen misplaced
      "67e55044-10b1-426f-9247-bb680e5fe0cg",    // not hex
      "{67e5504410b1426f9247bb680e5fe0c8}",      // braces need hyphens
      "(67e55044-10b1-426f-9247-bb680e5fe0c8)",  //
      "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
      "67e5504410b1426f9247bb680e5fe0-8",
      "+7e55044-10b1-426f-9247-bb680e5fe0c8",
      " 67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* f : bad) EXPECT_FALSE(Uuid::parse(f).has_value()) << f;
}

}  // namespace
}  // namespace vyr
