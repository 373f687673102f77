#include "app/ai/gmail_consent.hpp"

#include <algorithm>

#include "libs/common/utf8.hpp"
#include "libs/mail-core/storage/settings.hpp"

namespace vyr {
namespace {

constexpr std::string_view kGmailImapHost = "imap.gmail.com";
constexpr std::string_view kGmailSmtpHost = "smtp.gmail.com";
constexpr std::string_view kGmailHosts[] = {"imap.gmail.com", "smtp.gmail.com", "imap.googlemail.com",
                                            "smtp.googlemail.com"};
constexpr std::string_view kGmailDomains[] = {"gmail.com", "googlemail.com"};

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool well_formed_address(std::string_view email) {
  std::size_t at = email.find('@');
  if (at == std::string_view::npos || at == 0 || email.find('@', at + 1) != std::string_view::npos) return false;
  std::string_view domain = email.substr(at + 1);
  if (domain.empty() || domain.find('.') == std::string_view::npos) return false;
  for (std::size_t i = 0; i < email.size();) {
    auto c = utf8::next(email, i);
    if (c && (utf8::is_white_space(*c) || is_control(*c))) return false;
  }
  return true;
}

// Surrounding Unicode white space removed, ASCII letters lower-cased.
std::string trim_lower(std::string_view s) {
  std::string out(utf8::trim(s));
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

bool is_gmail_host(std::string_view host) {
  std::string h = trim_lower(host);
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty()) return false;
  return std::find(std::begin(kGmailHosts), std::end(kGmailHosts), h) != std::end(kGmailHosts);
}

std::optional<SlotConfig> slot_from_json(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  SlotConfig s;
  std::string* fields[] = {&s.provider_id, &s.model_id, &s.base_url, &s.format};
  const char* keys[] = {"providerId", "modelId", "baseUrl", "format"};
  for (int i = 0; i < 4; ++i) {
    auto it = v.find(keys[i]);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    *fields[i] = it->get<std::string>();
  }
  return s;
}

json::Ordered slot_to_json(const SlotConfig& s) {
  json::Ordered o = json::Ordered::object();
  o["providerId"] = s.provider_id;
  o["modelId"] = s.model_id;
  o["baseUrl"] = s.base_url;
  o["format"] = s.format;
  return o;
}

std::optional<AiConfig> ai_config_from_text(const std::string& text) {
  auto doc = json::read(text);
  if (!doc) return std::nullopt;
  return ai_config_from_json(*doc);
}

}  // namespace

std::optional<AiConfig> ai_config_from_json(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  AiConfig c;
  SlotConfig* slots[] = {&c.assistant, &c.summarizer, &c.embedding};
  const char* keys[] = {"assistant", "summarizer", "embedding"};
  for (int i = 0; i < 3; ++i) {
    auto it = v.find(keys[i]);
    if (it == v.end()) return std::nullopt;
    auto slot = slot_from_json(*it);
    if (!slot) return std::nullopt;
    *slots[i] = std::move(*slot);
  }
  auto reviews = v.find("cloudDataReviews");
  if (reviews != v.end() && !reviews->is_null()) {
    if (!reviews->is_array()) return std::nullopt;
    for (const auto& r : *reviews) {
      if (!r.is_string()) return std::nullopt;
      c.cloud_data_reviews.push_back(r.get<std::string>());
    }
  }
  return c;
}

json::Ordered ai_config_to_json(const AiConfig& c) {
  json::Ordered o = json::Ordered::object();
  o["assistant"] = slot_to_json(c.assistant);
  o["summarizer"] = slot_to_json(c.summarizer);
  o["embedding"] = slot_to_json(c.embedding);
  o["cloudDataReviews"] = c.cloud_data_reviews;
  return o;
}

AiConfig consent_fingerprint(AiConfig config) {
  config.embedding = SlotConfig{};
  auto& r = config.cloud_data_reviews;
  std::sort(r.begin(), r.end());
  r.erase(std::unique(r.begin(), r.end()), r.end());
  return config;
}

bool ai_config_eq(const AiConfig& a, const AiConfig& b) {
  return a.assistant == b.assistant && a.summarizer == b.summarizer && a.embedding == b.embedding &&
         a.cloud_data_reviews == b.cloud_data_reviews;
}

bool is_gmail_app_password_config(const AccountConfig& a) {
  if (!well_formed_address(a.email)) return false;
  if (a.oauth) return false;
  if (a.imap_host != kGmailImapHost || a.imap_port != 993 || a.imap_tls != TlsMode::Ssl) return false;
  if (a.smtp_host != kGmailSmtpHost) return false;
  return (a.smtp_port == 587 && a.smtp_tls == TlsMode::StartTls) ||
         (a.smtp_port == 465 && a.smtp_tls == TlsMode::Ssl);
}

bool is_gmail_account(const AccountConfig& a) {
  if (a.auth_method == AuthMethod::GmailAppPassword) return true;
  if (a.oauth && a.oauth->provider == OAuthProviderId::Gmail) return true;
  std::string email = trim_lower(a.email);
  std::size_t at = email.rfind('@');
  std::string_view domain = at == std::string::npos ? std::string_view(email) : std::string_view(email).substr(at + 1);
  if (std::find(std::begin(kGmailDomains), std::end(kGmailDomains), domain) != std::end(kGmailDomains)) return true;
  return is_gmail_host(a.imap_host) || is_gmail_host(a.smtp_host);
}

MailResult<std::optional<AiConfig>> gmail_ai_consent_snapshot(store::Connection& conn, const AccountConfig& account) {
  using Out = std::optional<AiConfig>;
  if (account.disabled || account.auth_method != AuthMethod::GmailAppPassword ||
      !is_gmail_app_password_config(account)) {
    return Out();
  }
  std::string key(kGmailConsentKeyPrefix);
  key += account.id;
  auto consent_row = store::get_setting(conn, key);
  if (!consent_row) return std::unexpected(consent_row.error());
  // A row that is not a valid configuration counts as no consent.
  Out consent = *consent_row ? ai_config_from_text(**consent_row) : Out();
  auto model_row = store::get_setting(conn, kModelConfigKey);
  if (!model_row) return std::unexpected(model_row.error());
  Out model = *model_row ? ai_config_from_text(**model_row) : Out();
  if (!consent || !model) return Out();
  // The stored consent is compared as stored: only a fingerprint written by a grant can match.
  if (!ai_config_eq(*consent, consent_fingerprint(*model))) return Out();
  return consent;
}

}  // namespace vyr
