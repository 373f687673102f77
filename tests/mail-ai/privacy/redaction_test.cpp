// The privacy filter of activity summary lines, pass by pass, and the activity log that applies it.
#include "mail-ai/privacy/redaction.hpp"

#include <gtest/gtest.h>

#include "mail-ai/privacy/activity_log.hpp"

namespace vyr::ai {
namespace {

struct Case {
  const char* what;
  std::string in;
  std::string out;
};

void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(redact_sensitive_text(c.in), c.out) << c.what;
}

TEST(Redaction, CredentialLookingWords) {
  const std::string hex40(40, 'a'), hex31 = std::string(30, 'F') + "0";
  run({
      {"bearer word arms the next word", "Authorization: Bearer abc", "Authorization: Bearer [redacted]"},
      {"bearer in capitals arms it too", "BEARER abc def", "BEARER [redacted] def"},
      {"several spaces keep the flag", "Bearer    abc", "Bearer    [redacted]"},
      {"bearer at the end arms nothing", "token Bearer", "token Bearer"},
      {"capitals-only prefix is not the prefix test", "BEARERabcdefghij", "BEARERabcdefghij"},
      {"bearer prefix on a long word", "bearerabcdefghij x", "[redacted] x"},
      {"provider key in punctuation", "key (sk-abcdef123456), next", "key [redacted] next"},
      {"provider key of 11 bytes stays", "sk-abcdefgh", "sk-abcdefgh"},
      {"provider key anywhere in the core", "xyz-sk-abcdefghij", "[redacted]"},
      {"40 hex digits", "sha " + hex40 + ".", "sha [redacted]"},
      {"31 hex digits stay", hex31, hex31},
      {"chat token of 20 bytes stays", "xoxb-123456789012345", "xoxb-123456789012345"},
      {"chat token of 21 bytes", "xoxb-1234567890123456", "[redacted]"},
      {"underscores and hyphens are part of the core", "_sk-abcdefghijk_", "[redacted]"},
  });
}

TEST(Redaction, EmailAddresses) {
  run({
      {"brackets and comma kept", "to <ann.lee@example.com>, bob", "to <a***@example.com>, bob"},
      {"domain without a dot", "ann@localhost", "ann@localhost"},
      {"two at-signs", "a@b@c.com", "a@b@c.com"},
      {"core begins with an at-sign", "@ann.example.com", "@ann.example.com"},
      {"domain ending with a dot is cut at the last alphanumeric", "ann@x.org.", "a***@x.org."},
      {"domain with a bad character", "ann@ex_ample.com", "ann@ex_ample.com"},
      {"address in CJK text stays whole", "发件人 ann@x.cn 收", "发件人 a***@x.cn 收"},
  });
  EXPECT_EQ(mask_email("(ann@x.org)\n"), "(a***@x.org)\n");
}

TEST(Redaction, CodesAndPhoneNumbers) {
  run({
      {"code word before six digits", "您的验证码是 123456", "您的验证码是 ******"},
      {"order number without a code word", "订单号 12345678 已发货", "订单号 12345678 已发货"},
      {"code word in capitals", "CODE: 1234", "CODE: ****"},
      {"code word further than 24 characters", "code " + std::string(24, 'x') + " 1234",
       "code " + std::string(24, 'x') + " 1234"},
      {"mobile number", "call 13812345678 now", "call 138****5678 now"},
      {"second digit 2 is not a mobile number", "12812345678", "12812345678"},
      {"plus and 13 digits", "+8613812345678", "+861****5678"},
      {"plus and 7 digits", "+1234567", "+1234567"},
      {"plus and code word", "otp +123456", "otp ******"},
      {"digits inside a word", "otp ab1234cd", "otp ab****cd"},
      {"nine digits without a code word", "id 123456789", "id 123456789"},
  });
}

TEST(Redaction, TextWithNothingToMaskIsUnchangedByteForByte) {
  const std::string texts[] = {"", "   ", "total=23 rule=5 llm=18", "a\t\tb\n", "bad \xFF\xFE bytes 12",
                               "全角\u3000空格 and\u00A0nbsp", "chars=4001 verdict=phishing"};
  for (const auto& t : texts) EXPECT_EQ(redact_sensitive_text(t), t);
}

TEST(Redaction, PassesRunInOrderOnEachOthersOutput) {
  // The address is masked after pass 1 left it alone, and the code after the address was masked.
  EXPECT_EQ(redact_sensitive_text("Bearer tok ann@x.org 验证码 4321"), "Bearer [redacted] a***@x.org 验证码 ****");
}

TEST(ActivityLog, RecordFiltersAndStampsPushKeepsTheLineAsGiven) {
  ActivityLog log;
  FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'123)));
  record_activity(log, clock, 8, "classify_batch", 18, "total=23 rule=5 llm=18 from ann@x.org");
  push_activity(log, ActivityEntry{"draft-approve", "ann@x.org", 7, 1, false, 5});
  FakeClock before(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  record_activity(log, before, 3, "phish-review", 0, "chars=10 verdict=ok");
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (ActivityEntry{"classify_batch", "total=23 rule=5 llm=18 from a***@x.org", 1'700'000'123, 18, true, 8}));
  EXPECT_EQ(entries[1], (ActivityEntry{"draft-approve", "ann@x.org", 7, 1, false, 5}));
  EXPECT_EQ(entries[2].at, 0u) << "a clock before the epoch stamps 0";
}

TEST(ActivityLog, AMarkedLockDropsTheEntry) {
  ActivityLog log;
  record_activity(log, Clock::system(), 8, "classify_batch", 0, "total=0 rule=0 llm=0");
  log.mark();
  record_activity(log, Clock::system(), 8, "classify_batch", 0, "total=1 rule=1 llm=0");
  push_activity(log, ActivityEntry{});
  EXPECT_TRUE(log.entries().empty());
}

}  // namespace
}  // namespace vyr::ai
