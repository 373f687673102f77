#include "libs/mail-core/error/app_error.hpp"

#include <gtest/gtest.h>

namespace vyr {
namespace {

TEST(CommandResponse, SerialisesCompactInFixedKeyOrder) {
  EXPECT_EQ(CommandResponse::success().to_json(), R"({"ok":true,"data":null})");
  EXPECT_EQ(CommandResponse::success(false).to_json(), R"({"ok":true,"data":false})");
  EXPECT_EQ(CommandResponse::success("pong").to_json(), R"({"ok":true,"data":"pong"})");
  json::Ordered obj = json::Ordered::object();
  obj["z"] = 1;
  obj["a"] = "邮件";
  EXPECT_EQ(CommandResponse::success(obj).to_json(), R"({"ok":true,"data":{"z":1,"a":"邮件"}})");
  EXPECT_EQ(CommandResponse::failure({"NOT_FOUND", "say \"hi\"\nnow\\"}).to_json(),
            R"({"ok":false,"error":{"code":"NOT_FOUND","message":"say \"hi\"\nnow\\"}})");
}

TEST(CommandResponse, InvalidUtf8DoesNotThrow) {
  std::string bad = "a\xff" "b";
  EXPECT_NO_THROW({
    auto s = CommandResponse::failure({"X", bad}).to_json();
    EXPECT_NE(s.find("\xEF\xBF\xBD"), std::string::npos);
  });
}

TEST(AppError, DisplayAndDebugForms) {
  AppError e{"NOT_FOUND", "没有"};
  EXPECT_EQ(e.to_string(), "NOT_FOUND: 没有");
  EXPECT_EQ(e.debug(), R"(AppError { code: "NOT_FOUND", message: "没有" })");
  EXPECT_EQ((AiError{"A", "b"}).to_string(), "A: b");
}

TEST(AppErrorFromMail, SentinelsThenFixedTexts) {
  struct Case { MailError in; const char* code; const char* message; };
  const Case cases[] = {
      {MailError::Auth("GMAIL_NOT_SUPPORTED"), "GMAIL_NOT_SUPPORTED", "当前版本暂不支持 Gmail，请使用其他邮箱。"},
      {MailError::Auth("GMAIL_NOT_SUPPORTED "), "AUTH_FAILED", "登录失败：请检查密码/授权码，或确认已开启 IMAP/SMTP 服务。"},
      {MailError::Network("GMAIL_SEND_UNCERTAIN"), "GMAIL_SEND_UNCERTAIN",
       "发送结果暂时无法确认，请先检查已发送邮件再重试，避免重复发送。"},
      {MailError::Protocol("GMAIL_SEND_UNCERTAIN"), "GMAIL_SEND_UNCERTAIN",
       "发送结果暂时无法确认，请先检查已发送邮件再重试，避免重复发送。"},
      {MailError::Protocol("SMTP_SEND_UNCERTAIN"), "SMTP_SEND_UNCERTAIN",
       "发送结果暂时无法确认，请先核对收件或已发送，勿重复发送。"},
      {MailError::Network("SMTP_SEND_UNCERTAIN"), "NETWORK", "网络错误：请检查网络连接。"},
      {MailError::Protocol("GMAIL_API_DISABLED"), "GMAIL_NOT_CONFIGURED", "Gmail 服务暂不可用，请联系应用支持。"},
      {MailError::Auth("GMAIL_API_DISABLED"), "AUTH_FAILED", "登录失败：请检查密码/授权码，或确认已开启 IMAP/SMTP 服务。"},
      {MailError::GmailAppPasswordFormat(), "GMAIL_APP_PASSWORD_FORMAT", "请输入 Google 生成的 16 位应用专用密码。"},
      {MailError::Network("no host"), "HOST_UNREACHABLE", "无法连接服务器：请检查主机名与网络。"},
      {MailError::Network("timeout"), "TIMEOUT", "连接超时：请稍后重试。"},
      {MailError::Tls("x"), "TLS_HANDSHAKE_FAILED", "安全连接失败：无法与服务器建立加密连接。"},
      {MailError::Tls("required"), "TLS_REQUIRED", "需要加密连接：不支持明文端口。"},
      {MailError::Protocol("x"), "PROTOCOL_ERROR", "服务器响应异常：请稍后重试。"},
      {MailError::NeedsReauth(), "NEEDS_REAUTH", "授权已过期：请重新登录账户。"},
      {MailError::MailProxyNotConfigured(), "MAIL_PROXY_NOT_CONFIGURED", "请先在网络设置中保存代理地址。"},
      {MailError::Storage("secret path /home/x"), "STORAGE", "操作失败：请稍后重试。"},
      {MailError::Cancelled(), "CANCELLED", "操作失败：请稍后重试。"},
      {MailError::QuotaExceeded("q"), "QUOTA_EXCEEDED", "操作失败：请稍后重试。"},
      {MailError::AttachmentTooLarge(), "ATTACHMENT_TOO_LARGE", "操作失败：请稍后重试。"},
      {MailError::Internal("i"), "INTERNAL", "操作失败：请稍后重试。"},
      {recipient_refused("bob@dest.example", "550 5.1.1 no such user"), "RECIPIENT_REFUSED",
       "bob@dest.example\n550 5.1.1 no such user"},
  };
  for (const auto& c : cases) {
    AppError e = app_error_from_mail(c.in);
    EXPECT_EQ(e.code, c.code) << c.in.debug();
    EXPECT_EQ(e.message, c.message) << c.in.debug();
  }
}

std::string redact(const std::string& m) { return redact_error_message({"PROVIDER", m}).message; }

TEST(Redaction, WordsJudgedOnTheirCore) {
  struct Case { std::string in; std::string out; };
  const std::vector<Case> cases = {
      {"key sk-12345678 bad", "key sk-12345678 bad"},               // 11-byte core stays
      {"key sk-123456789 bad", "key [redacted] bad"},               // 12 bytes replaced
      {"key abcsk-123456 bad", "key [redacted] bad"},               // marker anywhere
      {"key \"(sk-123456789)\", next", "key [redacted] next"},      // punctuation goes with it
      {"got sk-123456789.", "got [redacted]"},
      {"Authorization: Bearer abc", "Authorization: Bearer abc"},   // the scheme alone is 6 bytes
      {"auth:Bearer_abcdef", "auth:Bearer_abcdef"},                 // core begins "auth", not Bearer
      {"Bearer:abcdef", "[redacted]"},
      {"bearer:abcdef", "[redacted]"},
      {"BEARER:abcdef", "BEARER:abcdef"},
      {"Bearer:abcd.", "Bearer:abcd."},                             // core of 11 bytes stays
      {"t xoxb-123456789012345 x", "t xoxb-123456789012345 x"},       // 20-byte core stays
      {"t xoxb-1234567890123456 x", "t [redacted] x"},             // 21 bytes replaced
      {"a \t\n  b\u3000sk-aaaaaaaaaa", "a \t\n  b\u3000[redacted]"}, // white space kept exactly
      {"-sk-aaaaaaaaaa_", "[redacted]"},                            // hyphen/underscore not stripped
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
}

TEST(Redaction, CodeIsCopiedUnchanged) {
  EXPECT_EQ(redact_error_message({"sk-1234567890123", "x"}).code, "sk-1234567890123");
}

TEST(Redaction, TruncatesByCharactersNotBytes) {
  std::string cjk300;
  for (int i = 0; i < 300; ++i) cjk300 += "邮";
  EXPECT_EQ(redact(cjk300), cjk300);
  EXPECT_EQ(redact(cjk300 + "件"), cjk300 + "…");
  std::string ascii(400, 'a');
  EXPECT_EQ(redact(ascii), std::string(300, 'a') + "…");
}

TEST(Redaction, InvalidUtf8NeverCrashes) {
  std::string bad = "\xff\xfe sk-123456789\xc3 \xe4\xb8";
  auto out = redact(bad);
  EXPECT_NE(out.find("[redacted]"), std::string::npos);
}

}  // namespace
}  // namespace vyr
