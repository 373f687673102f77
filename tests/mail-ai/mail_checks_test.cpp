// The assistant's rule engines that need no model: the notification decision table, the new-mail
// step with label rules, clean-up groups, protection and headline, and the reading of the phishing
// review's reply.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "mail-ai/cleanup/cleanup.hpp"
#include "mail-ai/notify/notify_filter.hpp"
#include "mail-ai/phish/phish_review.hpp"

namespace vyr::ai {
namespace {

using S = NotifyStrictness;
using C = MailClass;

NotifyCandidate cand(std::string subject, std::string preview = "", std::optional<MailClass> cls = std::nullopt,
                     bool contact = false) {
  return NotifyCandidate{"m", "a@x.com", std::move(subject), std::move(preview), cls, contact};
}

// The expected verdicts fix the precedence of the decision lines. Strictness All passes
// everything. ContactsOnly looks at the contact flag alone. Smart then tries, in order: a
// non-important class, an action word, a question sign, a contact sender, and finally an important
// mail with no signal. A mail that matches two lines is decided by the earlier one.
TEST(NotifyDecision, TableFirstMatchingLineWins) {
  struct Case {
    const char* name;
    NotifyCandidate c;
    S strictness;
    NotifyVerdict want;
  };
  // Matching is by substring with no word boundaries: "sign" is found in "design" and "how" in
  // "show". For "urgent: 合同 deadline" the reason names 合同, so the order of the action-word list
  // decides, not the word's position in the subject. A Notification-class mail from a contact
  // still gets false, because the class line comes before the contact line.
  const std::vector<Case> cases = {
      {"all ignores the class", cand("sale", "", C::Promotion), S::All, {true, "strictness=all"}},
      {"contacts-only, contact, promotion", cand("x", "", C::Promotion, true), S::ContactsOnly,
       {true, "contacts-only + 联系人"}},
      {"contacts-only ignores action words", cand("请确认 urgent?"), S::ContactsOnly, {false, "contacts-only + 非联系人"}},
      {"class line before the action word", cand("请确认", "", C::Newsletter), S::Smart, {false, "smart: 非重要（newsletter）"}},
      {"notification class", cand("x", "", C::Notification, true), S::Smart, {false, "smart: 非重要（notification）"}},
      {"promotion class", cand("x", "", C::Promotion), S::Smart, {false, "smart: 非重要（promotion）"}},
      {"capitals matched lower-cased, named as listed", cand("PLEASE Confirm the order"), S::Smart,
       {true, "smart: 行动词「please confirm」"}},
      {"Invoice in capitals", cand("Invoice 42"), S::Smart, {true, "smart: 行动词「invoice」"}},
      {"first word of the list wins over later ones", cand("urgent: 合同 deadline"), S::Smart,
       {true, "smart: 行动词「合同」"}},
      {"action word beats a question", cand("周会", "明天开会吗", C::Important), S::Smart, {true, "smart: 行动词「开会」"}},
      {"sign inside design counts", cand("new design drafts"), S::Smart, {true, "smart: 行动词「sign」"}},
      {"question mark in the subject", cand("lunch tomorrow?"), S::Smart, {true, "smart: 疑问句"}},
      {"full-width question mark in the preview", cand("周末", "一起吃饭？"), S::Smart, {true, "smart: 疑问句"}},
      {"how inside show", cand("Photos from the show"), S::Smart, {true, "smart: 疑问句"}},
      {"Chinese question particle", cand("周末", "你去吗"), S::Smart, {true, "smart: 疑问句"}},
      {"plain text from a contact", cand("Photos", "from Bali", std::nullopt, true), S::Smart,
       {true, "smart: 来自联系人"}},
      {"important, no signal, not a contact", cand("Photos", "from Bali", C::Important), S::Smart,
       {false, "smart: 重要但无行动信号"}},
  };
  // Each case's name is streamed after the check, so a failing row says which case it is.
  for (const auto& c : cases) EXPECT_EQ(notify_decision(c.c, c.strictness), c.want) << c.name;
}

// notify_decisions gives one verdict per candidate, in input order, and an empty vector for no
// candidates. The JSON read and write use camelCase keys.
TEST(NotifyDecision, OneVerdictPerCandidateInOrderAndTheReplyShape) {
  std::vector<NotifyCandidate> cs = {cand("x?"), cand("x", "", C::Promotion)};
  auto v = notify_decisions(cs, S::Smart);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_TRUE(v[0].notify);
  EXPECT_FALSE(v[1].notify);
  // The dump fixes the member order, notify before reason, along with the exact reason text.
  EXPECT_EQ(v[1].to_json().dump(), R"({"notify":false,"reason":"smart: 非重要（promotion）"})");
  EXPECT_TRUE(notify_decisions({}, S::Smart).empty());
  auto read = notify_candidate_from_json(json::Value::parse(
      R"({"messageId":"m1","fromAddr":"a@b","subject":"s","preview":"p","class":"newsletter","isContact":true})"));
  EXPECT_EQ(read.message_id, "m1");
  EXPECT_EQ(read.mail_class, C::Newsletter);
  EXPECT_TRUE(read.is_contact);
  // Every other member is absent here and the read still succeeds; a null class becomes an empty
  // optional rather than an error.
  EXPECT_FALSE(notify_candidate_from_json(json::Value::parse(R"({"class":null})")).mail_class);
}

// A stand-in for the label-rule engine: from_addr rules matched exactly.
std::vector<std::optional<MailClass>> by_sender(const std::vector<store::LabelRuleRow>& rules,
                                                const std::vector<NotifyCandidate>& cs) {
  // The result is aligned index by index with cs, so a sender with no matching rule still takes
  // one slot, holding nullopt.
  std::vector<std::optional<MailClass>> out;
  for (const auto& c : cs) {
    std::optional<MailClass> hit;
    for (const auto& r : rules)
      if (!hit && r.match_kind == "from_addr" && r.match_value == c.from_addr) hit = mail_class_from_name(r.label);
    out.push_back(hit);
  }
  return out;
}

// The rule only fills a missing class. m1 takes Notification from the rule and is silenced. m2
// keeps Important and is notified for its question mark. m3 matches no rule and is also judged on
// the question mark.
TEST(NotifyNewMail, UnlabelledCandidatesTakeTheRuleClassLabelledOnesKeepTheirs) {
  // by_sender reads the third, fourth and fifth fields of this row: the match kind, the match
  // value and the label.
  std::vector<store::LabelRuleRow> rules = {{"seed-1", "", "from_addr", "noreply@bank.com", "notification", true, 0, 0}};
  NotifyCandidate from_rule{"m1", "noreply@bank.com", "Statement ready?", "", std::nullopt, false};
  NotifyCandidate labelled{"m2", "noreply@bank.com", "Statement ready?", "", C::Important, false};
  NotifyCandidate other{"m3", "boss@x.com", "Statement ready?", "", std::nullopt, false};
  auto v = notify_new_mail_decisions({from_rule, labelled, other}, rules, S::Smart, by_sender);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0], (NotifyVerdict{false, "smart: 非重要（notification）"}));
  EXPECT_EQ(v[1], (NotifyVerdict{true, "smart: 疑问句"}));
  EXPECT_EQ(v[2], (NotifyVerdict{true, "smart: 疑问句"}));
  // Without a classifier (or rules) the candidates are judged as they are.
  EXPECT_EQ(notify_new_mail_decisions({from_rule}, rules, S::Smart, {})[0], (NotifyVerdict{true, "smart: 疑问句"}));
  // Under All, the rule's Notification class is set but makes no difference.
  EXPECT_EQ(notify_new_mail_decisions({from_rule}, rules, S::All, by_sender)[0], (NotifyVerdict{true, "strictness=all"}));
}

// ---- clean-up ----

CleanupRow row(std::string from, std::uint32_t n, std::uint64_t bytes, std::string sample = "news",
               std::uint32_t unread = 0) {
  // Field order: sender, oldest date, sample subject, bytes, count, unread, then an empty
  // per-message list. With an empty list the whole group is judged by its sample subject alone.
  return CleanupRow{std::move(from), "2024-01-01", std::move(sample), bytes, n, unread, {}};
}

// Both subject and address are searched case-insensitively. The result is the first entry in table
// order, returned as it is listed, not as it appears in the mail. An empty address is accepted.
TEST(CleanupProtection, KeywordsInTableOrderOverSubjectAndAddress) {
  EXPECT_EQ(find_protected_keyword("Your BOARDING PASS", "x@air.com"), "boarding pass");
  EXPECT_EQ(find_protected_keyword("订单号 1234", "shop@x.com"), "订单");  // the shorter entry comes first
  EXPECT_EQ(find_protected_keyword("hello", "otp@bank.com"), "otp");      // the address counts too
  EXPECT_EQ(find_protected_keyword("Ihr Kontoauszug", "x@y.de"), std::nullopt);
  EXPECT_EQ(find_protected_keyword("2FA", ""), "2fa");
}

TEST(CleanupProtection, EveryListedKeywordProtectsInAnyLetterCase) {
  // One-time codes, travel, billing.
  const std::vector<std::string> words = {
      "验证码", "校验码", "动态码", "短信码", "verification code", "one-time code", "otp", "security code", "2fa",
      "行程", "行程单", "电子客票", "订单", "订单号", "预订", "预定确认", "itinerary", "booking", "reservation",
      "order confirmation", "e-ticket", "登机", "登机牌", "值机", "boarding pass", "check-in", "checkin", "gate change",
      "登机口", "账单", "对账单", "发票", "收据", "付款", "扣款", "交易", "报销", "invoice", "receipt", "statement",
      "payment", "charged", "refund"};
  // Checking the count makes an entry added to or removed from this list show up, even though the
  // loop below would still pass.
  ASSERT_EQ(words.size(), 43u);
  for (const auto& w : words) {
    std::string upper = w;
    // The cast to unsigned char keeps std::toupper defined for UTF-8 bytes above 127. Under the
    // default C locale those bytes are left as they are, so the Chinese entries go through
    // unchanged.
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    auto found = find_protected_keyword("Re: " + upper + " #42", "someone@example.com");
    ASSERT_TRUE(found) << w;
    // An entry that contains a shorter listed one may report the shorter one: 行程单 can give 行程, 订单号
    // 订单, 登机牌 登机.
    EXPECT_NE(w.find(*found), std::string::npos) << w << " matched " << *found;  // it or a shorter listed entry
  }
  EXPECT_FALSE(find_protected_keyword("Quarterly newsletter", "news@example.com"));
}

TEST(CleanupCandidates, DropsSmallGroupsSortsAndMarksProtectedGroups) {
  auto groups = cleanup_candidates({row("four@x.com", 4, 9000), row("b@x.com", 5, 100), row("a@x.com", 6, 100),
                                    row("air@x.com", 5, 500, "Your Boarding Pass")},
                                   5);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].key, "air@x.com");
  EXPECT_EQ(groups[0].protected_count, 5u);
  EXPECT_EQ(groups[1].key, "a@x.com");  // equal bytes: key ascending
  EXPECT_EQ(groups[2].key, "b@x.com");
  EXPECT_EQ(groups[0].to_json().dump(),
            R"({"key":"air@x.com","kind":"fromAddr","count":5,"bytes":500,"oldest":"2024-01-01","unreadPercent":0,"protected":5})");
  // Fully protected groups add nothing to the cleanable figures: bytes 100+100=200 and messages
  // 6+5=11. The air group's 500 bytes are left out and its 5 messages are counted as protected.
  // 200 bytes shows as 0 MB.
  auto s = cleanup_summary(groups);
  EXPECT_EQ(s.cleanable_bytes, 200u);
  EXPECT_EQ(s.cleanable_messages, 11u);
  EXPECT_EQ(s.protected_messages, 5u);
  EXPECT_EQ(s.to_json().dump(),
            R"({"groups":3,"cleanableMessages":11,"protectedMessages":5,"cleanableBytes":200,"headline":"3 组 · 11 封 · 0 MB · 另 5 封受保护"})");
}

// With a per-message list, each subject is tested on its own. m2 (verification code) and m4
// (refund) are protected. The cleanable bytes are the sum of the three remaining messages,
// 3×1000=3000, not the group's 5000.
TEST(CleanupCandidates, EachMessageIsTestedOnItsOwnSubject) {
  // The sample subject (the greatest) is harmless; one older message is a one-time code.
  CleanupRow r = row("svc@x.com", 5, 5000, "Weekly digest");
  r.messages = {{"m1", "Weekly digest", 1000}, {"m2", "Your verification code", 1000}, {"m3", "News", 1000},
                {"m4", "Refund issued", 1000}, {"m5", "Weekly digest", 1000}};
  auto groups = cleanup_candidates({r}, 5);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].protected_count, 2u);
  auto s = cleanup_summary(groups);
  EXPECT_EQ(s.cleanable_messages, 3u);
  EXPECT_EQ(s.protected_messages, 2u);
  EXPECT_EQ(s.cleanable_bytes, 3000u);
  auto split = protected_split(r);
  EXPECT_EQ(split.cleanable, 3u);
  EXPECT_EQ(split.protected_count, 2u);
  // cleanable_ids keeps the input order of the messages that are not protected.
  EXPECT_EQ(split.cleanable_ids, (std::vector<std::string>{"m1", "m3", "m5"}));
  // Statistics only: the sample decides for the whole group.
  EXPECT_EQ(protected_split(row("a@x.com", 3, 10, "Receipt")).protected_count, 3u);
  EXPECT_EQ(protected_split(row("a@x.com", 3, 10, "News")).cleanable, 3u);
}

// Worked values: 1/3 gives 33.3→33, and 1/8 gives 12.5→13, so a half rounds up. 1/200 gives 0.5→1,
// while 1/201 gives 0.497→0. A zero count gives 0 rather than dividing by zero. 9/5 is capped at
// 100. 4e9/4e9 gives 100, even though 4e9×100 would not fit in 32 bits.
TEST(CleanupCandidates, UnreadPercentRoundsHalvesAwayFromZero) {
  struct Case { std::uint32_t unread, count; std::uint8_t want; };
  for (auto c : std::vector<Case>{{1, 3, 33}, {2, 3, 67}, {3, 7, 43}, {1, 8, 13}, {1, 200, 1}, {1, 201, 0},
                                  {0, 0, 0}, {9, 5, 100}, {4'000'000'000u, 4'000'000'000u, 100}})
    EXPECT_EQ(unread_percent(c.unread, c.count), c.want) << c.unread << "/" << c.count;
}

// Megabytes are rounded to the nearest whole, so 1073741823 bytes (one short of 1024×1048576)
// reads "1024 MB". The switch to GB is decided on the byte count, and from there one decimal is
// shown: 1.5×1073741824 gives "1.5 GB".
TEST(CleanupSummary, HeadlineSwitchesToGigabytesAt1024Megabytes) {
  struct Case { std::uint64_t bytes; const char* size; };
  for (auto c : std::vector<Case>{{0, "0 MB"},
                                  {1073741823, "1024 MB"},
                                  {1073741824, "1.0 GB"},
                                  {1610612736, "1.5 GB"},
                                  {std::uint64_t(1023.4 * 1048576), "1023 MB"}}) {
    EXPECT_EQ(cleanup_headline(2, 10, c.bytes, 3), std::string("2 组 · 10 封 · ") + c.size + " · 另 3 封受保护");
  }
  // An empty group list still produces a full headline with every figure at zero.
  EXPECT_EQ(cleanup_summary({}).headline, "0 组 · 0 封 · 0 MB · 另 0 封受保护");
}

// ---- the phishing review's reply ----

TEST(PhishReply, ReadsTheObjectBetweenTheOuterBracesAndNeverCallsAFailureClean) {
  // Text before the first brace and after the last brace is dropped, and what lies between must
  // parse as one object. Anything else, including the empty reply, gives Unavailable with an empty
  // reason, never Clean.
  struct Case {
    const char* name;
    std::string reply;
    PhishVerdict verdict;
    std::string reason;
  };
  // A 300-character reason is expected back cut to its first 120 characters.
  const std::string long_reason(300, 'r');
  // The "two objects" reply takes the text from its first brace to its last, which is not valid
  // JSON. An absent isPhishing counts as false, but a string or null one makes the reply
  // unreadable. A repeated key is refused even though both values are booleans.
  const std::vector<Case> cases = {
      {"prose around", "Sure! {\"isPhishing\": true, \"reason\": \"fake bank\"} hope it helps", PhishVerdict::Phishing,
       "fake bank"},
      {"clean", R"({"isPhishing":false,"reason":"newsletter"})", PhishVerdict::Clean, "newsletter"},
      {"no reason", R"({"isPhishing":true})", PhishVerdict::Phishing, ""},
      {"absent isPhishing is false", R"({"reason":"x","extra":1})", PhishVerdict::Clean, "x"},
      {"leading white space", "{ \n \"isPhishing\":true}", PhishVerdict::Phishing, ""},
      {"two objects", R"({"isPhishing":true} and {"isPhishing":false})", PhishVerdict::Unavailable, ""},
      {"string boolean", R"({"isPhishing":"true"})", PhishVerdict::Unavailable, ""},
      {"null boolean", R"({"isPhishing":null})", PhishVerdict::Unavailable, ""},
      {"duplicate key", R"({"isPhishing":false,"isPhishing":true})", PhishVerdict::Unavailable, ""},
      {"no brace", "phishing", PhishVerdict::Unavailable, ""},
      {"closing brace first", "} {", PhishVerdict::Unavailable, ""},
      {"empty", "", PhishVerdict::Unavailable, ""},
      {"reason cut to 120 characters", R"({"isPhishing":true,"reason":")" + long_reason + "\"}", PhishVerdict::Phishing,
       std::string(120, 'r')},
  };
  for (const auto& c : cases) {
    auto r = read_phish_reply(c.reply);
    EXPECT_EQ(r.verdict, c.verdict) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
  }
  // 120 characters, not bytes.
  std::string cjk;
  // Each 钓 is three UTF-8 bytes, so 130 of them are cut to 120 characters, which is 360 bytes. The
  // cut falls between characters, never inside one.
  for (int i = 0; i < 130; ++i) cjk += "钓";
  EXPECT_EQ(read_phish_reply(R"({"isPhishing":true,"reason":")" + cjk + "\"}").reason.size(), 120u * 3);
}

TEST(PhishReply, UnavailableIsADistinctAnswer) {
  // Unavailable serialises isPhishing as null, so a caller can tell it apart from a Clean false.
  EXPECT_EQ(PhishReview{}.to_json().dump(), R"({"isPhishing":null,"reason":"","verdict":"unavailable"})");
  EXPECT_EQ((PhishReview{PhishVerdict::Clean, "ok"}.to_json().dump()), R"({"isPhishing":false,"reason":"ok","verdict":"clean"})");
  // The subject and body are wrapped in their own tags and joined by one newline; the Chinese
  // subject passes through as it is.
  EXPECT_EQ(phish_review_data("主题", "body"), "<subject>主题</subject>\n<body>body</body>");
}

}  // namespace
}  // namespace vyr::ai
