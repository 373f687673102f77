// The managed model service as the signed-in account sees it: the credit balance and the models
// offered under the product key "mail", read strictly and folded into one record. Asked afresh on
// every request, under account_refresh_lock (the client may rotate the tokens).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/mail-core/error/app_error.hpp"
#include "mail-ai/managed/managed_client.hpp"

namespace vyr::ai {

struct MailDataDisclosure {
  std::string review_id, provider, terms_url, retention, deletion, processing_region;
  friend bool operator==(const MailDataDisclosure&, const MailDataDisclosure&) = default;
};

// The user interface's form: "reviewId", "provider", "termsUrl", "retention", "deletion",
// "processingRegion", in that order.
json::Ordered disclosure_json(const MailDataDisclosure& d);
// The disclosure reply {"data": [disclosure, ...]} (other members ignored); nothing when it does not
// read: not JSON, "data" missing or twice, an element missing one of its six strings.
std::optional<std::vector<MailDataDisclosure>> read_disclosures(std::string_view reply);

struct ManagedModel {
  std::string id;
  std::string name;
  bool supports_tools = false;
  std::uint32_t max_input_tokens = 0;
  std::uint32_t max_output_tokens = 0;
  std::vector<MailDataDisclosure> data_policy;
  std::int64_t input_rate = 0, output_rate = 0, cache_read_rate = 0, cache_write_rate = 0;
  friend bool operator==(const ManagedModel&, const ManagedModel&) = default;
};

struct CreditBucket {
  std::string expires_at;
  std::int64_t remaining_micro = 0;
  friend bool operator==(const CreditBucket&, const CreditBucket&) = default;
};

struct CreditGrant {
  std::string at;
  std::int64_t credits_micro = 0;
  friend bool operator==(const CreditGrant&, const CreditGrant&) = default;
};

struct ManagedStatus {
  bool enabled = false;
  std::int64_t available_micro = 0, reserved_micro = 0, debt_micro = 0;
  std::vector<ManagedModel> models;
  std::vector<CreditBucket> buckets;
  std::vector<CreditGrant> next_grants;
  friend bool operator==(const ManagedStatus&, const ManagedStatus&) = default;
  // The user interface's form ("availableMicro", "models"[..]."dataPolicy", ...).
  json::Ordered to_json() const;
};

// max(0, (approved ⊖ spent) ⊖ reserved) with saturating subtraction.
std::int64_t remaining_micro(std::int64_t approved, std::int64_t spent, std::int64_t reserved);

// The two replies folded; PROTOCOL_ERROR "VYR 积分响应无效" when either does not read.
std::expected<ManagedStatus, AiError> read_managed_status(std::string_view credits_reply, std::string_view models_reply);

// Takes `refresh_lock` for the whole request.
std::expected<ManagedStatus, AiError> managed_status(const ManagedClient& client, std::mutex& refresh_lock);

}  // namespace vyr::ai
