/*
 * Checks each phishing rule predicate against small hand-built inputs, then checks the helper
 * functions the rules use. The text and sender builders fill only the fields a rule reads, so each
 * case exercises one rule in isolation. run feeds a table of cases to one predicate and labels any
 * failure with the case description. The cases show that most word-list rules need two kinds of
 * words together: a trigger phrase alone does not fire. An input with every field empty fires no
 * rule at all.
 */
#include "libs/mail-core/phish/phish_rules.hpp"

#include <gtest/gtest.h>

namespace vyr::phish {
namespace {

// One expectation for one predicate; `what` is streamed into the failure message so the failing
// row can be found.
struct Case {
  const char* what;
  PhishInput input;
  bool want;
};

// Takes a plain function pointer, so only rules declared as free functions with exactly this
// signature can be passed.
void run(bool (*rule)(const PhishInput&), std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(rule(c.input), c.want) << c.what;
}

PhishInput text(std::string_view subject, std::string_view body) {
  PhishInput in;
  in.subject = subject;
  in.body = body;
  return in;
}

// Name and reply-to default to empty, so a case that passes only an address leaves the rules
// nothing to compare against in those fields.
PhishInput sender(std::string_view addr, std::string_view name = "", std::string_view reply_to = "") {
  PhishInput in;
  in.from_addr = addr;
  in.from_name = name;
  in.reply_to = reply_to;
  return in;
}

TEST(PhishRules, WordLists) {
  // The rule fires only when an account-change phrase and a deadline word both appear. The third
  // case shows they may sit in subject and body separately, and that English matching ignores
  // ASCII case.
  run(rule_payment_change_account,
      {{"account change with deadline", text("", "请更换收款账户，请务必今天完成"), true},
       {"account change alone", text("", "我们需要更换收款账户"), false},
       {"english, deadline in subject", text("Due 今天", "Please CHANGE THE BANK ACCOUNT"), true},
       {"deadline alone", text("", "请务必 今天"), false}});
  run(rule_urgent_deadline,
      {{"capital subject", text("URGENT: ACCOUNT SUSPENDED", ""), true},
       {"urgent without money word", text("Urgent", "lunch?"), false},
       {"chinese pair", text("", "紧急：发票问题"), true}});
  run(rule_secrecy, {{"keep quiet", text("", "此事请保密"), true},
                     {"english", text("", "Do Not Tell anyone"), true},
                     {"nothing", text("", "hello"), false}});
  run(rule_credential_request, {{"cvv", text("", "reply with CVV"), true},
                                {"sms code", text("", "把短信验证码发给我"), true},
                                {"plain", text("", "verify the numbers"), false}});
  run(rule_attachment_urge, {{"click and today", text("", "Click here 今天"), true},
                             {"click alone", text("", "click here"), false}});
  run(rule_greeting_generic, {{"dear customer + balance", text("", "Dear Customer, your BALANCE"), true},
                              {"greeting alone", text("", "尊敬的客户 您好"), false}});
}

TEST(PhishRules, DisplaySpoof) {
  // Fires when the display name holds a brand word, or an address whose domain is unrelated to the
  // sender's domain. A parent domain of the sender's domain counts as related, and a sender
  // address with no domain never fires. The last case passes the address test but still fires,
  // because a brand word is found afterwards.
  run(rule_display_spoof,
      {{"brand name, other domain", sender("service@secure-pay.com", "PayPal Service"), true},
       {"brand name, brand domain", sender("service@mail.paypal.com", "PayPal Service"), false},
       {"name address, unrelated domain", sender("a@evil.com", "support@bank-of-x.com"), true},
       {"name address at parent domain", sender("a@mail.example.com", "help@example.com"), false},
       {"name address, no from domain", sender("nobody", "help@example.com"), false},
       {"name with brand in address, from has it", sender("x@apple.com", " notice@apple.com "), false},
       {"ordinary name", sender("bob@example.com", "Bob"), false},
       {"brand found after address test", sender("x@example.com", "Bank@example.com"), true}});
}

TEST(PhishRules, LookalikeDomain) {
  // Only the leftmost label of the sender's domain is compared, after trimming and lower-casing.
  // That is why a look-alike further right, or an empty first label, does not fire. The split is
  // at the last '@'. Three-letter brands are exempt even with a substituted digit.
  run(rule_lookalike_domain,
      {{"digit one", sender("x@paypa1.com"), true},
       {"doubled letter", sender("x@paypall.com"), true},
       {"hyphen", sender("x@pay-pal.com"), true},
       {"zero for o", sender("x@micros0ft.net"), true},
       {"upper case, whitespace", sender("x@ PAYPA1.com "), true},
       {"the brand itself", sender("x@paypal.com"), false},
       {"short brands never match", sender("x@cbc.cn"), false},
       {"boc", sender("x@b0c.cn"), false},
       {"brand further right", sender("x@secure.paypa1.com"), false},
       {"consumer mail domain look-alike", sender("x@qq-com.cn"), true},
       {"last @ counts", sender("a@paypal.com@paypa1.com"), true},
       {"empty label", sender("x@.paypa1.com"), false},
       {"nothing", sender(""), false}});
}

TEST(PhishRules, ReplyToMismatch) {
  // Domains are compared without regard to case. The rule fires only when both addresses yield a
  // domain, so a reply-to without '@' or made of blanks never fires.
  run(rule_replyto_mismatch,
      {{"other domain", sender("a@example.com", "", "b@elsewhere.net"), true},
       {"letter case only", sender("a@Example.COM", "", "b@example.com"), false},
       {"no @ in reply-to", sender("a@example.com", "", "elsewhere.net"), false},
       {"blank reply-to", sender("a@example.com", "", "  "), false},
       {"no from domain", sender("a", "", "b@x.com"), false}});
}

TEST(PhishRules, LinkMismatch) {
  struct L {
    std::vector<std::string> links;
    bool want;
  };
  // Plain http and numeric IPv4 or bracketed IPv6 hosts fire; a protocol-relative link does not,
  // nor does an empty list.
  for (const L& c : {L{{"http://example.com"}, true}, L{{"https://192.168.1.1/login"}, true},
                     L{{"https://203.0.113.5/"}, true}, L{{"https://[2001:db8::1]/"}, true},
                     L{{"https://example.com/a"}, false}, L{{"https://1example.com"}, true},
                     L{{"//example.com", "https://ok.org"}, false}, L{{}, false}}) {
    PhishInput in;
    // PhishInput refers to the vector by address rather than holding it, so the vector must
    // outlive the call; here it lives in the loop's list.
    in.links = &c.links;
    // The empty-list case is labelled with an empty string, so the vector is never indexed.
    EXPECT_EQ(rule_link_mismatch(in), c.want) << (c.links.empty() ? "" : c.links[0]);
  }
}

TEST(PhishRules, EmptyInputFiresNothing) {
  const PhishInput empty;
  // Every entry of PHISH_RULES must return false for a default-constructed input; `rule.id` names
  // the rule that failed.
  for (const auto& rule : PHISH_RULES) EXPECT_FALSE(rule.predicate(empty)) << rule.id;
}

TEST(PhishRules, Helpers) {
  // The split is at the last '@' and the domain is lower-cased. An empty or missing domain gives
  // nullopt.
  EXPECT_EQ(mail_domain("a@B.com@c"), "b.com");
  EXPECT_EQ(mail_domain("a@"), std::nullopt);
  EXPECT_EQ(mail_domain("abc"), std::nullopt);
  // Traced: '-', '.', '_' are dropped; '0' becomes 'o'; 'l', '|' and '1' each become 'i'. So
  // "p-a.y_p0l|1" gives "pay" + "p" + "o" + "iii".
  EXPECT_EQ(lookalike_normalize("p-a.y_p0l|1"), "paypoiii");
  EXPECT_EQ(collapse_repeats("goooogle"), "gogle");
  // Runs are collapsed by whole character, not by byte, so a repeated three-byte UTF-8 character
  // collapses to one.
  EXPECT_EQ(collapse_repeats("中中文"), "中文");
}

}  // namespace
}  // namespace vyr::phish
