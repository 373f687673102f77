// Label rules: the seed table, sender and domain matching, RE2 subject patterns (refused ones
// dropped, none able to stall), first-match order, and corrections turned into suggestions and rules.
#include "mail-ai/classify/label_rules.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "mail-ai/classify/suggestions.hpp"

namespace vyr::ai {
namespace {

// Builds a rule with an empty account, builtin false and zero hits, so each test only chooses the
// id, kind, value and class.
LabelRule rule(std::string id, RuleKind kind, std::string value, MailClass c) {
  return LabelRule{std::move(id), "", kind, std::move(value), c, false, 0};
}

// Compiles the list again on every call, applies it to message "m", and returns the id of the
// deciding rule, or nullopt when no rule fires; the subject defaults to "s" so that sender tests
// need not give one.
std::optional<std::string> decided_by(const std::vector<LabelRule>& rules, std::string from, std::string subject = "s") {
  auto o = apply_label_rules(compile_label_rules(rules), "m", from, subject);
  if (!o) return std::nullopt;
  return o->rule_id;
}

// Pins the seed table's size, three positions, unique ids and exactly six newsletter seeds, then
// checks that each seed decides for a sender built from its own value.
TEST(SeedRules, TwentyFiveBuiltInRulesInTheirFixedOrder) {
  auto seeds = seed_label_rules();
  ASSERT_EQ(seeds.size(), 25u);
  EXPECT_EQ(seeds.front().id, "seed-github");
  EXPECT_EQ(seeds[8].id, "seed-ci-travis");
  EXPECT_EQ(seeds.back().id, "seed-juejin");
  std::set<std::string> ids;
  int newsletters = 0;
  for (const auto& s : seeds) {
    ids.insert(s.id);
    EXPECT_TRUE(s.builtin);
    EXPECT_EQ(s.hits, 0u);
    EXPECT_TRUE(s.account_id.empty());
    if (s.kind == RuleKind::FromDomain) {
      // Seeds keep exactly one leading "@" and a dot after it, because a domain rule without a dot
      // labels nothing.
      EXPECT_TRUE(s.value.starts_with("@") && !s.value.starts_with("@@")) << s.value;
      EXPECT_NE(s.value.find('.'), std::string::npos) << s.id << " would never match";
    } else {
      EXPECT_EQ(s.kind, RuleKind::FromAddr);
      EXPECT_NE(s.value.find('@'), std::string::npos) << s.id;
    }
    // The bool comparison adds 0 or 1, so this counts the newsletter seeds.
    newsletters += s.mail_class == MailClass::Newsletter;
  }
  EXPECT_EQ(ids.size(), 25u);
  EXPECT_EQ(newsletters, 6);
  // Each seed decides for a sender of its own value.
  for (const auto& s : seeds) {
    std::string sender = s.kind == RuleKind::FromAddr ? s.value : "x" + s.value;
    auto o = apply_label_rules(compile_label_rules(seeds), "m", "Svc <" + sender + ">", "");
    ASSERT_TRUE(o) << s.id;
    EXPECT_EQ(o->mail_class, s.mail_class) << s.id;
  }
}

TEST(BareAddress, DisplayFormsAndCase) {
  // Surrounding blanks are trimmed, the display name is dropped, and the address in the angle
  // brackets is lowered.
  EXPECT_EQ(bare_address("  Ann Lee <Ann.Lee@Example.ORG>  "), "ann.lee@example.org");
  EXPECT_EQ(bare_address(" BOB@X.ORG "), "bob@x.org");
  // The quoted name holds a "<", yet the address still comes from the last bracket pair, with the
  // blanks inside the brackets trimmed.
  EXPECT_EQ(bare_address("\"a<b\" < c@d.org >"), "c@d.org") << "the last brackets";
  EXPECT_EQ(bare_address("x> y <z"), "x> y <z") << "brackets in the wrong order";
  // Non-ASCII capitals are lowered here too, so "Ä" becomes "ä".
  EXPECT_EQ(bare_address("ÄBC@X.ORG"), "äbc@x.org");
}

TEST(ApplyRules, DomainRulesCoverSubdomainsInAnyCaseButNotLookalikes) {
  // A padded, doubled-"@", mixed-case value still works, so domain rule values are normalised
  // before matching.
  std::vector<LabelRule> rules = {rule("d", RuleKind::FromDomain, " @@Example.COM ", MailClass::Promotion)};
  struct {
    const char* from;
    bool hit;
  } cases[] = {
      {"a@example.com", true},          {"A@EXAMPLE.COM", true},        {"Shop <a@mail.example.com>", true},
      {"a@badexample.com", false},      {"a@example.com.evil.org", false}, {"example.com", false},
      {"a@", false},                    {"a@x.example.com", true},
  };
  // Subdomains hit only at a dot boundary, so "badexample.com" misses. The domain must end the
  // address, so "example.com.evil.org" misses. A sender with no "@" or no domain misses as well.
  for (const auto& c : cases) EXPECT_EQ(decided_by(rules, c.from).has_value(), c.hit) << c.from;
  EXPECT_FALSE(decided_by({rule("d", RuleKind::FromDomain, "@localhost", MailClass::Promotion)}, "a@localhost"))
      << "a domain without a dot labels nothing";
  // A value that trims to a lone "@" names no domain and matches nothing.
  EXPECT_FALSE(decided_by({rule("d", RuleKind::FromDomain, " @ ", MailClass::Promotion)}, "a@"));
}

TEST(ApplyRules, AddressRulesMatchTheBareAddressInAnyCase) {
  std::vector<LabelRule> rules = {rule("a", RuleKind::FromAddr, "Boss@Corp.example", MailClass::Important)};
  // The rule value and the sender's bare address are both lowered and compared whole; the next two
  // lines show that neither a suffix nor a prefix is enough.
  EXPECT_EQ(decided_by(rules, "The Boss <BOSS@corp.EXAMPLE>"), "a");
  EXPECT_FALSE(decided_by(rules, "boss@corp.example.org"));
  EXPECT_FALSE(decided_by(rules, "xboss@corp.example"));
}

TEST(ApplyRules, TheFirstMatchingRuleInListOrderDecides) {
  // A seed domain rule before a stored address rule in that domain: the seed decides.
  std::vector<LabelRule> rules = seed_label_rules();
  // Appended after all 25 seeds, so every seed is tried before it.
  rules.push_back(rule("r-user", RuleKind::FromAddr, "octocat@github.com", MailClass::Important));
  auto o = apply_label_rules(compile_label_rules(rules), "m", "octocat@github.com", "");
  ASSERT_TRUE(o);
  // seed-github comes earlier and covers this address's domain, so the class is Notification, not
  // the stored rule's Important.
  EXPECT_EQ(o->rule_id, "seed-github");
  EXPECT_EQ(o->mail_class, MailClass::Notification);
  EXPECT_EQ(o->source, LabelSource::Rule);

  // Orders across kinds: the earliest of a subject, a domain and an address hit wins.
  std::vector<LabelRule> mixed = {rule("s1", RuleKind::SubjectRegex, "^never$", MailClass::Promotion),
                                  rule("d1", RuleKind::FromDomain, "@x.org", MailClass::Newsletter),
                                  rule("s2", RuleKind::SubjectRegex, "Sale", MailClass::Promotion),
                                  rule("a1", RuleKind::FromAddr, "a@y.org", MailClass::Important),
                                  rule("s3", RuleKind::SubjectRegex, "Invoice", MailClass::Important)};
  // Trace: s1 needs the whole subject "never" and fails, then d1 hits on the domain. It decides
  // even though s2 would also match "Sale".
  EXPECT_EQ(decided_by(mixed, "a@x.org", "Sale"), "d1");
  // d1 misses "y.org", and s2 finds "Sale" anywhere in "Big Sale". Because s2 comes earlier, it
  // wins over the address rule a1.
  EXPECT_EQ(decided_by(mixed, "a@y.org", "Big Sale"), "s2");
  // s2 misses "Invoice", so a1 hits before s3 is reached.
  EXPECT_EQ(decided_by(mixed, "a@y.org", "Invoice"), "a1");
  EXPECT_EQ(decided_by(mixed, "b@y.org", "Invoice 7"), "s3");
  EXPECT_EQ(decided_by(mixed, "b@y.org", "Invoice for the Sale"), "s2") << "two patterns match: the earlier rule";
  // Lowercase "sale" matches no pattern, because patterns are case-sensitive unless a pattern sets
  // an inline flag.
  EXPECT_FALSE(decided_by(mixed, "b@y.org", "sale"));
  // The same address twice: the first one's class.
  std::vector<LabelRule> twice = {rule("first", RuleKind::FromAddr, "a@y.org", MailClass::Important),
                                  rule("second", RuleKind::FromAddr, "A@Y.ORG", MailClass::Promotion)};
  // The two values differ only in case, so both match and the earlier rule decides.
  EXPECT_EQ(decided_by(twice, "a@y.org"), "first");
}

TEST(SubjectPatterns, CaseSensitiveUnanchoredWithInlineFlagsAndDroppedWhenRefused) {
  // "[" does not compile, and RE2 has no back-references. Both rules are counted as dropped rather
  // than failing the whole list.
  std::vector<LabelRule> rules = {rule("bad", RuleKind::SubjectRegex, "[", MailClass::Important),
                                  rule("ci", RuleKind::SubjectRegex, "(?i)weekly digest", MailClass::Newsletter),
                                  rule("cs", RuleKind::SubjectRegex, "订单\\d+", MailClass::Notification),
                                  rule("backref", RuleKind::SubjectRegex, "(a)\\1", MailClass::Promotion)};
  auto compiled = compile_label_rules(rules);
  EXPECT_EQ(compiled.dropped(), 2u) << "a lone [ and a back-reference RE2 refuses";
  ASSERT_EQ(compiled.rules().size(), 2u);
  // The surviving rules keep their input order.
  EXPECT_EQ(compiled.rules()[0].rule.id, "ci");
  // The inline (?i) flag makes only this pattern case-insensitive, and it matches in the middle of
  // the subject.
  EXPECT_EQ(decided_by(rules, "x@y.org", "Your WEEKLY Digest #3"), "ci");
  EXPECT_EQ(decided_by(rules, "x@y.org", "您的订单123已发货"), "cs");
  // "\d+" needs at least one digit after the prefix, so this subject misses.
  EXPECT_FALSE(decided_by(rules, "x@y.org", "订单号"));
}

TEST(SubjectPatterns, APathologicalPatternRunsInLinearTime) {
  // Exponential on a backtracking engine; RE2 answers at once.
  std::vector<LabelRule> rules = {rule("evil", RuleKind::SubjectRegex, "^(a+)+$", MailClass::Promotion),
                                  rule("big", RuleKind::SubjectRegex, "(x{1000}){1000}", MailClass::Promotion)};
  auto compiled = compile_label_rules(rules);
  EXPECT_EQ(compiled.dropped(), 1u) << "a pattern over the memory bound is refused";
  // The run of 'a' ends in "!", so "^(a+)+$" fails only at the last character, the worst case for
  // a backtracking engine.
  std::string subject(5000, 'a');
  subject += "!";
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(apply_label_rules(compiled, "m", "x@y.org", subject));
  // The whole apply over both compiled states must finish well under 200 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

TEST(Suggestions, TwoDistinctMessagesOfOneSenderAreNeeded) {
  using C = LabelCorrection;
  const auto NL = MailClass::Newsletter, PR = MailClass::Promotion;
  // Both corrections carry message id m1, so there is one distinct message and no suggestion.
  EXPECT_FALSE(suggest_rule_from_corrections("a@x.org", {C{"m1", "a@x.org", NL}, C{"m1", "a@x.org", PR}}))
      << "two corrections of one message";
  // The sender trims to nothing, so there is no suggestion even with two messages.
  EXPECT_FALSE(suggest_rule_from_corrections("  ", {C{"m1", "", NL}, C{"m2", "", NL}}));
  auto s = suggest_rule_from_corrections(
      "News <A@X.org>", {C{"m1", "a@x.org", NL}, C{"m9", "b@x.org", PR}, C{"m2", "A@x.ORG", NL}, C{"m3", "a@x.org", PR},
                         C{"m4", "a@x.org", PR}});
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (RuleSuggestion{RuleKind::FromAddr, "a@x.org", NL, 4, {"m1", "m2", "m3"}}))
      << "a tie of two against two goes to the class met first";
  // Two Newsletter against one Promotion: the majority wins, and all three ids fit in the samples.
  auto three = suggest_rule_from_corrections("a@x.org", {C{"m1", "a@x.org", NL}, C{"m2", "a@x.org", NL}, C{"m3", "a@x.org", PR}});
  ASSERT_TRUE(three);
  EXPECT_EQ(three->mail_class, NL);
  EXPECT_EQ(three->count, 3u);
  EXPECT_EQ(three->sample_message_ids.size(), 3u);
}

TEST(Suggestions, ACorrectionReplacesTheSameMessagesEarlierOne) {
  using C = LabelCorrection;
  // m2's later Promotion replaces its earlier Newsletter, leaving m1 as Newsletter and m2 as
  // Promotion, a 1-1 tie. The outcome echoes m2 with its corrected class as a user label.
  auto r = classify_correction(C{"m2", "a@x.org", MailClass::Promotion},
                               {C{"m1", "a@x.org", MailClass::Newsletter}, C{"m2", "a@x.org", MailClass::Newsletter}});
  EXPECT_EQ(r.outcome, (ClassifyOutcome{"m2", "", "", MailClass::Promotion, LabelSource::User}));
  ASSERT_TRUE(r.suggestion);
  EXPECT_EQ(r.suggestion->mail_class, MailClass::Newsletter) << "m1's newsletter came first";
  EXPECT_EQ(r.suggestion->sample_message_ids, (std::vector<std::string>{"m1", "m2"}));
  // After the replacement only m1 remains, one distinct message, so there is no suggestion.
  EXPECT_FALSE(classify_correction(C{"m1", "a@x.org", MailClass::Promotion}, {C{"m1", "a@x.org", MailClass::Newsletter}}).suggestion);
}

TEST(RuleFromSuggestion, ChecksThenAStableIdOfKindAccountAndValue) {
  RuleSuggestion s{RuleKind::FromAddr, "a@x.org", MailClass::Newsletter, 2, {"m1", "m2"}};
  auto r = rule_from_suggestion(s);
  ASSERT_TRUE(r);
  // The id is compared with itself, so this checks the other fields: empty account, builtin false
  // and zero hits.
  EXPECT_EQ(*r, (LabelRule{r->id, "", RuleKind::FromAddr, "a@x.org", MailClass::Newsletter, false, 0}));
  // The id is "r-" plus 16 lowercase hex digits, one 64-bit hash.
  ASSERT_EQ(r->id.size(), 18u);
  EXPECT_TRUE(r->id.starts_with("r-"));
  EXPECT_EQ(r->id.find_first_not_of("0123456789abcdef", 2), std::string::npos);
  // The same suggestion gives the same id every time.
  EXPECT_EQ(rule_from_suggestion(s)->id, r->id);
  // FNV-1a 64 of "from_addr\0\0a@x.org" (kind, account, value), computed apart with Python.
  EXPECT_EQ(r->id, "r-9a3f8a746ca75d3c");
  RuleSuggestion domain = s;
  domain.kind = RuleKind::FromDomain;
  EXPECT_NE(rule_from_suggestion(domain)->id, r->id) << "one value under two kinds is two rules";
  // The account is part of the hashed input, so a different account gives a different id.
  EXPECT_NE(confirmed_rule_id(RuleKind::FromAddr, "acct", "a@x.org"), r->id);
  EXPECT_NE(confirmed_rule_id(RuleKind::FromAddr, "", "a@x.org "), r->id) << "the value as supplied, untrimmed";

  RuleSuggestion blank{RuleKind::FromAddr, " \t", MailClass::Newsletter, 1, {}};
  EXPECT_EQ(rule_from_suggestion(blank).error(), (AiError{"INVALID_ARGUMENT", "规则匹配值不能为空"}))
      << "the blank value is checked before the count";
  // A non-blank value with a count below two gives the second error.
  s.count = 1;
  EXPECT_EQ(rule_from_suggestion(s).error(),
            (AiError{"INVALID_ARGUMENT", "纠正次数不足，无法生成规则（这是人确认动作的入口）"}));
}

}  // namespace
}  // namespace vyr::ai
