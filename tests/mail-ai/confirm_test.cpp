/*
 * Tests the confirmation helpers: normalising whitelist entries, looking an address up in a
 * whitelist, and building the record shown before sending to a recipient. The first two are
 * table-driven, and each case is traced by its input.
 */
#include "mail-ai/confirm/confirm.hpp"

#include <gtest/gtest.h>

namespace vyr::ai {
namespace {

// Address entries need text before the first "@" and a domain with a dot that does not lead it.
// Domain entries gain a leading "@". Entries that fail give nullopt.
TEST(WhitelistEntry, NormalisesOrDrops) {
  struct Case {
    const char* value;
    bool domain;
    std::optional<WhitelistEntry> expected;
  };
  const Case cases[] = {
      {"  Boss@Example.COM \t", false, WhitelistEntry{"boss@example.com", false}},
      {"@example.com", false, std::nullopt},      // nothing before "@"
      {"boss@", false, std::nullopt},             // nothing after it
      {"boss@localhost", false, std::nullopt},    // no "." after it
      {"boss@.example.com", false, std::nullopt}, // domain part begins with "."
      {"boss", false, std::nullopt},
      {"   ", false, std::nullopt},
      {"a@b@c.org", false, WhitelistEntry{"a@b@c.org", false}},  // the first "@" splits
      {" @ Example.ORG ", true, WhitelistEntry{"@example.org", true}},
      {"Example.org", true, WhitelistEntry{"@example.org", true}},
      {"@", true, std::nullopt},
      {"@ ", true, std::nullopt},
      {"localhost", true, std::nullopt},
      {"Ünï.Example", true, WhitelistEntry{"@Ünï.example", true}},  // only ASCII letters are lowered
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(normalize_whitelist_entry(c.value, c.domain), c.expected);
  }
}

// The exact address entry wins although listed after its domain entry, and a domain entry matches
// only that exact domain.
TEST(WhitelistEntry, FindsAddressRuleBeforeDomainRuleWithoutSuffixMatching) {
  const std::vector<WhitelistEntry> list = {
      {"@example.com", true}, {"boss@example.com", false}, {"@b.org", true}};
  struct Case {
    const char* address;
    std::optional<WhitelistEntry> expected;
  };
  const Case cases[] = {
      {" BOSS@example.com ", WhitelistEntry{"boss@example.com", false}},
      {"other@EXAMPLE.com", WhitelistEntry{"@example.com", true}},
      {"x@mail.example.com", std::nullopt},  // a sub-domain is another domain
      {"x@a@b.org", WhitelistEntry{"@b.org", true}},  // the last "@" names the domain
      {"no-at-sign", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // The looked-up address is trimmed and lowered before comparing.
    EXPECT_EQ(find_address_rule(list, c.address), c.expected);
  }
}

// Levels map to "L1", "L2" and "L3". The address is kept as supplied, untrimmed, and a missing
// name becomes empty. The last field is true only when the normalised address matches the
// whitelist, so a blank address gives false.
TEST(RecipientConfirmation, CarriesLevelAndWhitelistVerdict) {
  const std::vector<WhitelistEntry> list = {{"@example.com", true}};
  EXPECT_EQ(recipient_confirmation(std::string("Boss"), " Boss@Example.com", AutonomyLevel::ConfirmAll, list),
            (RecipientConfirmation{" Boss@Example.com", "Boss", "L1", true}));
  EXPECT_EQ(recipient_confirmation(std::nullopt, "a@other.com", AutonomyLevel::ConfirmSend, list),
            (RecipientConfirmation{"a@other.com", "", "L2", false}));
  EXPECT_EQ(recipient_confirmation(std::nullopt, " ", AutonomyLevel::WhitelistAuto, list),
            (RecipientConfirmation{" ", "", "L3", false}));
}

}  // namespace
}  // namespace vyr::ai
