// Version ordering against a hand-written table (pre-release and build metadata included) and the
// version syntax.
#include <gtest/gtest.h>

#include "app/update/version.hpp"

namespace vyr::update {
namespace {

// Each row orders strictly before the next.
constexpr const char* kAscending[] = {
    "0.3.0-alpha",     "0.3.0-alpha.1", "0.3.0-alpha.beta", "0.3.0-beta",     "0.3.0-beta.2",
    "0.3.0-beta.11",   "0.3.0-rc.1",    "0.3.0",            "0.3.0+build.1",  "0.3.0+build.2",
    "0.3.0+build.10",  "0.3.0+build.a", "0.3.1-0",          "0.3.1-9",        "0.3.1-10",
    "0.3.1-a",         "0.3.1",         "0.10.0",           "1.0.0",          "18446744073709551615.0.0",
};

// Every pair is compared, each row with itself included, so i <=> j demands less, equal and
// greater in every direction. The table puts build metadata after the plain release and orders it
// as well.
TEST(Version, OrdersTheTable) {
  for (std::size_t i = 0; i < std::size(kAscending); ++i) {
    for (std::size_t j = 0; j < std::size(kAscending); ++j) {
      auto a = parse_version(kAscending[i]);
      auto b = parse_version(kAscending[j]);
      ASSERT_TRUE(a && b) << kAscending[i] << " " << kAscending[j];
      EXPECT_EQ(compare_versions(*a, *b), i <=> j) << kAscending[i] << " vs " << kAscending[j];
    }
  }
}

// The refusals cover missing or extra parts and leading zeros in numeric parts and numeric
// pre-release identifiers. They also cover empty identifiers, characters other than letters,
// digits and hyphen, surrounding spaces, and a major one past the table's largest.
TEST(Version, RefusesWhatIsNotASemanticVersion) {
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3-01",
                          "1.2.3-a..b", "1.2.3+", "1.2.3+a_b", "v1.2.3", " 1.2.3", "1.2.3 ", "1.2.-3",
                          "18446744073709551616.0.0", "1.2.3-beta+", "1..3"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
  // "+001" passes: leading zeros are refused only outside build metadata.
  for (const char* good : {"0.0.0", "1.2.3-0", "1.2.3-x-y.1", "1.2.3+001", "1.2.3-rc.1+exp.sha.5114f85"}) {
    EXPECT_TRUE(parse_version(good)) << good;
  }
}

// Build metadata never sets the channel, so "+dev.4" stays stable.
TEST(Version, ChannelIsTheFirstPreReleaseIdentifier) {
  EXPECT_EQ(version_channel(*parse_version("1.4.0")), "stable");
  EXPECT_EQ(version_channel(*parse_version("1.4.0-beta.2")), "beta");
  EXPECT_EQ(version_channel(*parse_version("1.4.0-dev")), "dev");
  EXPECT_EQ(version_channel(*parse_version("1.4.0+dev.4")), "stable");
}

}  // namespace
}  // namespace vyr::update
