/*
 * Implements the weighted phishing predicates and the text helpers they share. The word rules
 * search a lower-cased "subject LF body" haystack. It is taken from PhishInput::haystack when set,
 * and otherwise built per call by the local Haystack wrapper. Most word rules need one hit from
 * each of two lists. The sender rules compare domains from mail_domain, look for brand names in
 * the display name, and compare a normalised first domain label with LOOKALIKE_BRANDS. The link
 * rule inspects the caller's already lower-cased link list.
 */
#include "libs/mail-core/phish/phish_rules.hpp"

#include <initializer_list>

#include "libs/common/utf8.hpp"

namespace vyr::phish {

namespace {

using Words = std::initializer_list<std::string_view>;

// Every list word is already lower case, so a plain substring search over the lower-cased
// haystack is the case-insensitive test.
bool any_of(std::string_view hay, Words words) {
  // Returns on the first word found; an empty list gives false.
  for (auto w : words)
    if (hay.find(w) != std::string_view::npos) return true;
  return false;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The input's haystack, computed here only when the caller did not supply it.
class Haystack {
 public:
  // view_ points either at the caller's string or at own_, so any view taken from this object is
  // valid only while the object lives.
  explicit Haystack(const PhishInput& in) {
    if (in.haystack) {
      view_ = *in.haystack;
    } else {
      own_ = rule_haystack(in);
      view_ = own_;
    }
  }
  operator std::string_view() const { return view_; }

 private:
  std::string own_;
  std::string_view view_;
};

}  // namespace

// Full Unicode lower-casing runs only when a byte ≥ 0x80 is present; pure ASCII takes the
// byte-wise path.
std::string lower_full(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return utf8::to_lower(text);
  return ascii_lower(text);
}

std::string rule_haystack(const PhishInput& in) {
  std::string s(in.subject);
  s.push_back('\n');
  s.append(in.body);
  return lower_full(s);
}

bool rule_payment_change_account(const PhishInput& in) {
  // Kept as a named local because h views into it for both searches below.
  const Haystack hs(in);
  const std::string_view h = hs;
  // Needs both a change-of-receiving-account phrase and a deadline or time-pressure word.
  return any_of(h, {"更换收款账户", "更换收款账号", "变更收款账户", "变更收款信息", "修改收款银行", "新的收款账户",
                    "改一下收款", "新的银行账户", "change the bank account", "update your payment account",
                    "new bank details", "change payment details"}) &&
         any_of(h, {"请务必", "务必在", "今日", "今天", "截止", "24小时", "24 小时", "逾期"});
}

bool rule_urgent_deadline(const PhishInput& in) {
  const Haystack hs(in);
  const std::string_view h = hs;
  return any_of(h, {"紧急", "急件", "立刻", "立即", "马上", "尽快", "抓紧", "逾期", "超时", "最后期限", "最后一天",
                    "今天之内", "24 小时内", "24小时内", "两小时内", "urgent", "immediately", "asap", "final notice",
                    "act now", "expires"}) &&
         any_of(h, {"账号", "账户", "银行", "密码", "验证码", "发票", "账单", "欠款", "货款", "合同", "款项", "余额",
                    "支付", "收款", "password", "account", "invoice"});
}

bool rule_secrecy(const PhishInput& in) {
  // The Haystack temporary lives to the end of the full expression, so the view stays valid during
  // the search.
  return any_of(Haystack(in), {"不要告诉", "请勿告知", "不要声张", "保密", "切勿泄露", "不要外传", "不要与他人",
                                    "仅限本人", "勿转发", "do not tell", "keep this confidential", "don't share",
                                    "do not forward"});
}

bool rule_credential_request(const PhishInput& in) {
  return any_of(Haystack(in),
                {"输入您的密码", "填写密码", "验证密码", "登录密码", "短信验证码", "动态验证码", "银行卡号", "身份证号",
                 "安全码", "cvv", "cvv2", "完整卡号", "enter your password", "verify your account",
                 "confirm your password", "security code", "card number"});
}

bool rule_attachment_urge(const PhishInput& in) {
  const Haystack hs(in);
  const std::string_view h = hs;
  return any_of(h, {"点击链接", "点此查看", "点击此处", "请查收附件", "打开附件", "下载查看", "立即查看", "click here",
                    "download the attachment", "open the attachment"}) &&
         any_of(h, {"紧急", "尽快", "今日", "今天", "逾期", "截止", "24小时"});
}

bool rule_greeting_generic(const PhishInput& in) {
  const Haystack hs(in);
  const std::string_view h = hs;
  return any_of(h, {"尊敬的客户", "尊敬的用户", "亲爱的客户", "敬启者", "先生/女士", "客户朋友", "dear customer",
                    "dear user", "valued customer", "sir or madam"}) &&
         any_of(h, {"账户", "账号", "银行", "款项", "转账", "付款", "余额", "发票", "账单", "欠款", "account", "payment",
                    "transfer", "invoice", "balance"});
}

std::optional<std::string> mail_domain(std::string_view address) {
  const auto at = address.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = address.substr(at + 1);
  rest = rest.substr(0, rest.find('@'));
  if (rest.empty()) return std::nullopt;
  return ascii_lower(rest);
}

bool rule_replyto_mismatch(const PhishInput& in) {
  // A blank Reply-To never fires. Domains are compared as whole strings, so "mail.b.c" against
  // "b.c" counts as a mismatch.
  if (utf8::trim(in.reply_to).empty()) return false;
  const auto d1 = mail_domain(in.from_addr);
  const auto d2 = mail_domain(in.reply_to);
  return d1 && d2 && *d1 != *d2;
}

bool rule_display_spoof(const PhishInput& in) {
  const std::string_view name = utf8::trim(in.from_name);
  const std::string fd = mail_domain(in.from_addr).value_or("");
  // The two domains are tested for containment both ways, so a name domain "b.c" with From
  // "mail.b.c" does not fire. With no From domain, fd is empty and always contained, so this
  // branch cannot fire.
  if (name.find('@') != std::string_view::npos) {
    if (const auto nd = mail_domain(name)) {
      if (fd.find(*nd) == std::string::npos && nd->find(fd) == std::string::npos) return true;
    }
  }
  const std::string lower = lower_full(name);
  // A brand in the display name that is absent from the From domain fires. With an empty fd, any
  // brand in the name fires.
  for (auto brand : SPOOF_BRANDS)
    if (lower.find(brand) != std::string::npos && fd.find(brand) == std::string::npos) return true;
  return false;
}

// Drops separators and maps look-alike characters. For example, both "paypa1" and "paypal" become
// "paypai", so applying it to both sides makes them compare equal.
std::string lookalike_normalize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '-': case '.': case '_': break;
      case '0': out.push_back('o'); break;
      case '1': case 'l': case '|': out.push_back('i'); break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Runs are collapsed per character, so a repeated multi-byte character also shrinks to one.
std::string collapse_repeats(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::string_view prev;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    // Advances pos past one whole character, so prev always holds a complete character's bytes.
    utf8::next(text, pos);
    const std::string_view ch = text.substr(start, pos - start);
    if (ch != prev) out.append(ch);
    prev = ch;
  }
  return out;
}

bool rule_lookalike_domain(const PhishInput& in) {
  // Uses the last "@", unlike mail_domain. An address with no "@" is treated as all domain.
  const auto at = in.from_addr.rfind('@');
  const std::string_view raw_domain = at == std::string_view::npos ? in.from_addr : in.from_addr.substr(at + 1);
  const std::string domain = lower_full(utf8::trim(raw_domain));
  // Only the first label is compared. For example, "g00gle" normalises to "googie" and collapses
  // to "gogie", which is also what "google" becomes, so the rule fires.
  const std::string label = domain.substr(0, domain.find('.'));
  if (label.empty()) return false;
  const std::string nl = collapse_repeats(lookalike_normalize(label));
  std::string nh;
  // Second test: the label with hyphens and underscores removed, so "pay-pal" matches "paypal".
  for (char c : label)
    if (c != '-' && c != '_') nh.push_back(c);
  for (auto entry : LOOKALIKE_BRANDS) {
    std::string b;
    for (char c : entry)
      if (c != '.') b.push_back(c);
    // Brands of three characters or fewer after dot removal are skipped, such as "ccb" and "boc".
    // An exact label match is skipped because it is the brand itself.
    if (b.size() <= 3 || label == b) continue;
    if (nl == collapse_repeats(lookalike_normalize(b)) || nh == b) return true;
  }
  return false;
}

bool rule_link_mismatch(const PhishInput& in) {
  // Fires on the first link that is plain http, has a host starting with '1' or '2', or has a
  // bracketed host. Protocol-relative "//" links contain no "://" and pass all three tests.
  if (!in.links) return false;
  for (const std::string& link : *in.links) {
    if (link.starts_with("http://")) return true;
    if (link.find("://1") != std::string::npos || link.find("://2") != std::string::npos) return true;
    const auto sep = link.find("://");
    if (sep != std::string::npos) {
      const std::string_view host = std::string_view(link).substr(sep + 3);
      if (host.starts_with('[')) return true;
    }
  }
  return false;
}

}  // namespace vyr::phish
