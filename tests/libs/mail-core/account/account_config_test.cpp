// AccountConfig JSON, the Gmail rules and the flag records.
#include <gtest/gtest.h>

#include "libs/mail-core/account/account_config.hpp"
#include "libs/mail-core/account/message_flags.hpp"

namespace vyr {
namespace {

json::Value parse(std::string_view text) { return json::Value::parse(text); }

const char* kMinimal = R"({"id":"a1","displayName":"Me","email":"me@example.test","imapHost":"imap.example.test",
  "imapPort":993,"imapTls":"ssl","smtpHost":"smtp.example.test","smtpPort":587,"smtpTls":"startTls",
  "authMethod":"password","colorIndex":3,"disabled":false,"extra":"ignored"})";

TEST(AccountConfigJson, DefaultsAndFixedKeyOrderOnWrite) {
  auto c = deserialize_account_config(parse(kMinimal));
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->smtp_route, SmtpRoute::System);
  EXPECT_FALSE(c->use_proxy);
  EXPECT_FALSE(c->oauth.has_value());
  EXPECT_FALSE(c->signature.has_value());
  EXPECT_EQ(json::write(serialize_account_config(*c)),
            R"({"id":"a1","displayName":"Me","email":"me@example.test","imapHost":"imap.example.test",)"
            R"("imapPort":993,"imapTls":"ssl","smtpHost":"smtp.example.test","smtpPort":587,"smtpTls":"startTls",)"
            R"("smtpRoute":"system","useProxy":false,"authMethod":"password","oauth":null,"colorIndex":3,)"
            R"("signature":null,"disabled":false})");
}

TEST(AccountConfigJson, RoundTripWithEverySet) {
  AccountConfig c;
  c.id = "x";
  c.display_name = "名字";
  c.email = "x@y.z";
  c.imap_host = "h";
  c.imap_port = 65535;
  c.imap_tls = TlsMode::StartTls;
  c.smtp_host = "s";
  c.smtp_port = 0;
  c.smtp_tls = TlsMode::Ssl;
  c.smtp_route = SmtpRoute::GmailDirect;
  c.use_proxy = true;
  c.auth_method = AuthMethod::OAuth2;
  c.oauth = OAuthMeta{OAuthProviderId::Microsoft, "cid", {"a", "b"}};
  c.color_index = 255;
  c.signature = "--\nme";
  c.disabled = true;
  auto back = deserialize_account_config(parse(json::write(serialize_account_config(c))));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, c);
  // The array form of the sixteen values in order is accepted too.
  const json::Value object = parse(json::write(serialize_account_config(c)));
  json::Value ordered = json::Value::array();
  for (const char* k : {"id", "displayName", "email", "imapHost", "imapPort", "imapTls", "smtpHost", "smtpPort",
                        "smtpTls", "smtpRoute", "useProxy", "authMethod", "oauth", "colorIndex", "signature", "disabled"})
    ordered.push_back(object[k]);
  auto from_array = deserialize_account_config(ordered);
  ASSERT_TRUE(from_array.has_value()) << from_array.error();
  EXPECT_EQ(*from_array, c);
  ordered.erase(ordered.size() - 1);
  EXPECT_FALSE(deserialize_account_config(ordered).has_value());
}

TEST(AccountConfigJson, RefusedInputsNameTheProblem) {
  struct Case { std::string patch; std::string needle; } cases[] = {
      {R"({"disabled":null})", "invalid type"},
      {R"({"colorIndex":256})", "invalid value: integer `256`"},
      {R"({"imapPort":-1})", "invalid value: integer `-1`"},
      {R"({"imapPort":993.5})", "invalid type: floating point"},
      {R"({"imapTls":"STARTTLS"})", "unknown variant `STARTTLS`, expected `ssl` or `startTls`"},
      {R"({"authMethod":"token"})", "unknown variant `token`, expected one of `password`, `oAuth2`, `gmailAppPassword`"},
      {R"({"email":7})", "invalid type: integer `7`, expected a string"},
      {R"({"oauth":{"provider":"gmail","scopes":[]}})", "missing field `clientId`"},
  };
  for (const auto& c : cases) {
    auto j = parse(kMinimal);
    j.merge_patch(parse(c.patch));
    if (c.patch == R"({"disabled":null})") j.erase("disabled");
    auto r = deserialize_account_config(j);
    ASSERT_FALSE(r.has_value()) << c.patch;
    if (c.patch == R"({"disabled":null})") EXPECT_EQ(r.error(), "missing field `disabled`");
    else EXPECT_NE(r.error().find(c.needle), std::string::npos) << r.error();
  }
  // The first missing key in the fixed order is named.
  auto j = parse(kMinimal);
  j.erase("colorIndex");
  j.erase("imapTls");
  EXPECT_EQ(deserialize_account_config(j).error(), "missing field `imapTls`");
}

TEST(AccountConfigJson, EnumerationAsSingleKeyObject) {
  auto j = parse(kMinimal);
  j["imapTls"] = parse(R"({"startTls":null})");
  auto c = deserialize_account_config(j);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->imap_tls, TlsMode::StartTls);
  j["imapTls"] = parse(R"({"startTls":1})");
  EXPECT_FALSE(deserialize_account_config(j).has_value());
}

AccountConfig gmail_app_password(std::uint16_t smtp_port, TlsMode smtp_tls) {
  AccountConfig c;
  c.email = "someone@gmail.com";
  c.imap_host = "imap.gmail.com";
  c.imap_port = 993;
  c.imap_tls = TlsMode::Ssl;
  c.smtp_host = "smtp.gmail.com";
  c.smtp_port = smtp_port;
  c.smtp_tls = smtp_tls;
  c.auth_method = AuthMethod::GmailAppPassword;
  return c;
}

TEST(AccountValidation, GmailRules) {
  struct Case { AccountConfig config; std::optional<AppError> error; const char* what; };
  AccountConfig plain;
  plain.email = "me@example.test";
  plain.imap_host = "imap.example.test";
  plain.smtp_host = "smtp.example.test";
  AccountConfig direct = plain;
  direct.smtp_route = SmtpRoute::GmailDirect;
  AccountConfig gmail_pw = plain;
  gmail_pw.email = " Me@GMAIL.com ";
  AccountConfig gmail_host = plain;
  gmail_host.imap_host = "IMAP.GMAIL.COM..";
  AccountConfig gmail_oauth = plain;
  gmail_oauth.auth_method = AuthMethod::OAuth2;
  gmail_oauth.oauth = OAuthMeta{OAuthProviderId::Gmail, "c", {}};
  AccountConfig ms_oauth = plain;
  ms_oauth.auth_method = AuthMethod::OAuth2;
  ms_oauth.oauth = OAuthMeta{OAuthProviderId::Microsoft, "c", {}};
  AccountConfig bad_addr = gmail_app_password(465, TlsMode::Ssl);
  bad_addr.email = "some one@gmail.com";
  const AppError gmail_no{"GMAIL_NOT_SUPPORTED", "当前版本暂不支持 Gmail，请使用其他邮箱。"};
  const AppError bad_app{"INVALID_ARGUMENT", "Invalid Gmail app-password configuration"};
  Case cases[] = {
      {plain, std::nullopt, "ordinary account"},
      {direct, AppError{"INVALID_ARGUMENT", "Direct Gmail SMTP requires a Gmail app-password account"}, "gmailDirect"},
      {gmail_pw, gmail_no, "password on a Gmail address"},
      {gmail_host, gmail_no, "Gmail host spelled oddly"},
      {gmail_oauth, gmail_no, "Gmail OAuth"},
      {ms_oauth, AppError{"INVALID_ARGUMENT", "Unsupported OAuth provider"}, "OAuth of another provider"},
      {gmail_app_password(465, TlsMode::Ssl), std::nullopt, "app password 465 ssl"},
      {gmail_app_password(587, TlsMode::StartTls), std::nullopt, "app password 587 starttls"},
      {gmail_app_password(465, TlsMode::StartTls), bad_app, "app password 465 starttls"},
      {bad_addr, bad_app, "address with a space"},
  };
  for (const auto& c : cases) {
    auto r = validate_account_config(c.config);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(r.has_value()) << c.what;
    }
    // ensure_gmail_supported folds the same Gmail decision into one MailError.
    auto e = ensure_gmail_supported(c.config);
    bool gmail_refusal = c.error && c.error->message != "Unsupported OAuth provider";
    EXPECT_EQ(!e.has_value(), gmail_refusal) << c.what;
    if (!e) {
      EXPECT_EQ(e.error(), MailError::Auth("GMAIL_NOT_SUPPORTED"));
    }
  }
}

TEST(AccountValidation, AppPasswordNormalisation) {
  EXPECT_EQ(*normalize_gmail_app_password(AuthMethod::GmailAppPassword, "abcd efgh ijkl mnop"), "abcdefghijklmnop");
  EXPECT_EQ(*normalize_gmail_app_password(AuthMethod::GmailAppPassword, "ABCD1234efgh5678"), "ABCD1234efgh5678");
  for (const char* bad : {"abcd-efgh-ijkl-mnop", "abcd\tefgh\tijkl\tmnop", "abcdefghijklmno", "abcdefghijklmnopq", "",
                          "abcdefghijklmnö"}) {
    auto r = normalize_gmail_app_password(AuthMethod::GmailAppPassword, bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().code(), MailErrorCode::GMAIL_APP_PASSWORD_FORMAT);
    EXPECT_EQ(*normalize_gmail_app_password(AuthMethod::Password, bad), bad);
  }
}

TEST(AccountHelpers, TakeByIdAndLineBreaks) {
  std::vector<AccountConfig> list(3);
  list[0].id = "a";
  list[1].id = "B";
  list[2].id = "b";
  list[2].email = "second";
  EXPECT_EQ(take_account_by_id(list, "b")->email, "second");
  EXPECT_FALSE(take_account_by_id(list, "c").has_value());
  EXPECT_TRUE(has_line_break("a\rb"));
  EXPECT_TRUE(has_line_break("a\n"));
  EXPECT_FALSE(has_line_break("a b"));
}

TEST(FlagRecords, PendingFlagsJson) {
  PendingFlags p{42, std::string(64, 'a'), {true, false, true, false}};
  EXPECT_EQ(write_pending_flags(p),
            R"({"uidValidity":42,"flags":{"seen":true,"flagged":false,"deleted":true,"draft":false},"rawSha256":")" +
                std::string(64, 'a') + "\"}");
  EXPECT_EQ(*read_pending_flags(write_pending_flags(p)), p);
  PendingFlags no_hash{0, std::nullopt, {}};
  EXPECT_EQ(*read_pending_flags(write_pending_flags(no_hash)), no_hash);

  const std::string flags = R"({"seen":true,"flagged":false,"deleted":false,"draft":true})";
  struct Case { std::string text; bool ok; } cases[] = {
      {R"({"uidValidity":1,"flags":)" + flags + "}", true},
      {R"({"uidValidity":1,"flags":)" + flags + R"(,"rawSha256":null})", true},
      {R"({"uidValidity":1,"uidvalidity":2,"flags":)" + flags + "}", false},  // unknown key
      {R"({"uidValidity":1,"uidValidity":1,"flags":)" + flags + "}", false},  // key twice
      {R"({"uidValidity":1,"flags":{"seen":true,"flagged":false,"deleted":false}})", false},  // draft missing
      {R"({"uidValidity":1,"flags":{"seen":true,"flagged":false,"deleted":false,"draft":true,"x":1}})", true},
      {R"({"uidValidity":1,"flags":{"seen":true,"seen":true,"flagged":false,"deleted":false,"draft":true}})", false},
      {R"({"uidValidity":-1,"flags":)" + flags + "}", false},
      {"[7," + flags + "]", true},
      {"[7," + flags + ",\"ab\"]", true},
      {"[7]", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_pending_flags(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(read_pending_flags("[7," + flags + "]")->uid_validity, 7u);
}

}  // namespace
}  // namespace vyr
