/*
 * Converts the assistant's model configuration between JSON and its slots, and keeps a per-account
 * consent record for Gmail app-password accounts. A grant stores, under the consent key prefix
 * plus the account id, the fingerprint of the configuration: the embedding slot cleared and the
 * review list sorted and deduplicated. A snapshot returns the stored consent only while it equals
 * the fingerprint of the currently saved model configuration. Any later change to the assistant or
 * summarizer slots or to the reviews therefore withdraws consent until it is granted again.
 */
#include "app/ai/gmail_consent.hpp"

#include <algorithm>

#include "libs/mail-core/account/account_config.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/settings.hpp"

namespace vyr {
namespace {

// All four keys must be present as strings; one missing or non-string field rejects the slot, and
// extra keys are ignored.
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

// Text that is not JSON gives no configuration, the same as an invalid shape.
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
    // Every one of the three slots is required.
    if (it == v.end()) return std::nullopt;
    auto slot = slot_from_json(*it);
    if (!slot) return std::nullopt;
    *slots[i] = std::move(*slot);
  }
  auto reviews = v.find("cloudDataReviews");
  // The review list may be absent or null (an empty list), but a non-array value or any non-string
  // entry rejects the whole configuration.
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

// Example: reviews ["b","a","b"] become ["a","b"]. The embedding slot is cleared so that changing
// it never affects consent.
AiConfig consent_fingerprint(AiConfig config) {
  config.embedding = SlotConfig{};
  auto& r = config.cloud_data_reviews;
  std::sort(r.begin(), r.end());
  r.erase(std::unique(r.begin(), r.end()), r.end());
  return config;
}

// Review lists compare in order, which is why both sides are fingerprinted to sorted lists before
// being compared.
bool ai_config_eq(const AiConfig& a, const AiConfig& b) {
  return a.assistant == b.assistant && a.summarizer == b.summarizer && a.embedding == b.embedding &&
         a.cloud_data_reviews == b.cloud_data_reviews;
}

MailResult<std::optional<AiConfig>> gmail_ai_consent_snapshot(store::Connection& conn, const AccountConfig& account) {
  using Out = std::optional<AiConfig>;
  // Ineligible accounts answer "no consent", not an error.
  if (account.disabled || account.auth_method != AuthMethod::GmailAppPassword ||
      !is_gmail_app_password_config(account)) {
    return Out();
  }
  std::string key(kGmailConsentKeyPrefix);
  key += account.id;
  auto consent_row = store::get_setting(conn, key);
  // Store read errors propagate; a missing row is simply no consent.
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

MailResult<bool> gmail_ai_consent_set(store::Connection& conn, const std::string& account_id,
                                      const std::optional<AiConfig>& consent) {
  auto accounts = store::list_accounts(conn);
  if (!accounts) return std::unexpected(accounts.error());
  const AccountConfig* account = nullptr;
  for (const auto& a : *accounts) {
    // Revoking needs only a matching id and auth method; granting also skips disabled accounts and
    // invalid app-password configurations.
    if (a.id != account_id || a.auth_method != AuthMethod::GmailAppPassword) continue;
    if (consent && (a.disabled || !is_gmail_app_password_config(a))) continue;
    account = &a;
    break;
  }
  if (!account) return std::unexpected(MailError::NotFound("Gmail app-password account"));
  std::string key(kGmailConsentKeyPrefix);
  key += account_id;
  if (!consent) {
    if (auto r = store::delete_setting(conn, key); !r) return std::unexpected(r.error());
    // A revoke deletes the row and answers false.
    return false;
  }
  AiConfig given = consent_fingerprint(*consent);
  auto model_row = store::get_setting(conn, kModelConfigKey);
  if (!model_row) return std::unexpected(model_row.error());
  std::optional<AiConfig> model = *model_row ? ai_config_from_text(**model_row) : std::nullopt;
  auto empty_slot = [](const SlotConfig& s) { return s.provider_id.empty() && s.model_id.empty() && s.base_url.empty(); };
  // A grant is refused with an Auth error in three cases: both assistant and summarizer slots are
  // empty (format is ignored), no valid model configuration is saved, or the given fingerprint
  // differs from the saved one's.
  if ((empty_slot(given.assistant) && empty_slot(given.summarizer)) || !model ||
      !ai_config_eq(consent_fingerprint(*model), given)) {
    return std::unexpected(MailError::Auth("Saved AI configuration changed. Review it again before enabling Gmail AI."));
  }
  // The fingerprint is stored rather than the consent as given, so the snapshot's comparison can
  // match it; success answers true.
  if (auto r = store::put_setting(conn, key, ai_config_to_json(given).dump()); !r) return std::unexpected(r.error());
  return true;
}

}  // namespace vyr
