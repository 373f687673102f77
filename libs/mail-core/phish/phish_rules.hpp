// Rule-based phishing signals: ten weighted predicates over a small record of one message
// (word lists in Chinese and English, sender-domain comparisons, brand look-alikes, link hosts).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::phish {

struct PhishInput {
  std::string_view from_addr;
  std::string_view from_name;
  std::string_view reply_to;
  std::string_view subject;
  std::string_view body;                 // at most 4000 characters
  const std::vector<std::string>* links = nullptr;  // lower-cased, at most 64; null = none
  // rule_haystack(*this) computed once by the caller, so that the word rules do not each lower-case
  // the body again; null = compute on demand.
  const std::string* haystack = nullptr;
};

struct PhishRule {
  std::string_view id;
  std::string_view reason;
  std::uint8_t weight;
  bool (*predicate)(const PhishInput&);
};

bool rule_payment_change_account(const PhishInput& in);
bool rule_urgent_deadline(const PhishInput& in);
bool rule_secrecy(const PhishInput& in);
bool rule_credential_request(const PhishInput& in);
bool rule_lookalike_domain(const PhishInput& in);
bool rule_link_mismatch(const PhishInput& in);
bool rule_display_spoof(const PhishInput& in);
bool rule_replyto_mismatch(const PhishInput& in);
bool rule_attachment_urge(const PhishInput& in);
bool rule_greeting_generic(const PhishInput& in);

inline constexpr std::array<PhishRule, 10> PHISH_RULES = {{
    {"payment-change-account", "要求变更收款账号/银行信息（改账号的合法变更极少走邮件）", 55, rule_payment_change_account},
    {"urgent-deadline", "制造时间压力（限时/紧急/最后期限）", 35, rule_urgent_deadline},
    {"secrecy", "要求保密（不要告诉任何人）", 30, rule_secrecy},
    {"credential-request", "索要账号/密码/验证码/银行卡等凭据", 40, rule_credential_request},
    {"lookalike-domain", "域名与常见品牌形近（字符替换/增删连字符）", 45, rule_lookalike_domain},
    {"link-mismatch", "链接文字与真实跳转地址不一致", 40, rule_link_mismatch},
    {"display-spoof", "显示名与发件域不一致（仿冒常见品牌）", 35, rule_display_spoof},
    {"replyto-mismatch", "Reply-To 与 From 域不一致（回信会到别处）", 35, rule_replyto_mismatch},
    {"attachment-urge", "催你打开附件/点击链接并伴随时间压力", 25, rule_attachment_urge},
    {"greeting-generic", "泛化称呼（尊敬的客户/用户）却谈具体资金事项", 20, rule_greeting_generic},
}};

inline constexpr std::array<std::string_view, 11> SPOOF_BRANDS = {
    "paypal", "apple", "google", "microsoft", "amazon", "alipay", "taobao", "wechat", "qq", "163", "bank"};

inline constexpr std::array<std::string_view, 16> LOOKALIKE_BRANDS = {
    "paypal", "apple", "google", "microsoft", "amazon", "alipay", "taobao", "wechat",
    "icbc",   "ccb",   "cmbchina", "abchina", "boc", "bankofchina", "163.com", "qq.com"};

// Subject, LF, body; full Unicode lower-casing.
std::string rule_haystack(const PhishInput& in);
// Full Unicode lower-casing with a direct path for ASCII-only text.
std::string lower_full(std::string_view text);
// Text after the first "@" up to the next "@" (or the end), ASCII lower-cased; absent when empty.
std::optional<std::string> mail_domain(std::string_view address);
std::string lookalike_normalize(std::string_view text);
std::string collapse_repeats(std::string_view text);

}  // namespace vyr::phish
