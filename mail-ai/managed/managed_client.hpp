// The client of the managed model service outside the agent core (status, credits, models,
// disclosures): the signed-in session's bearer token, and one token refresh when the service
// rejects it. Created per use; its callers hold account_refresh_lock around their whole work.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mail-ai/account/account.hpp"

namespace vyr::ai {

class ManagedClient {
 public:
  ManagedClient(std::string_view origin, std::shared_ptr<HttpTransport> transport,
                std::shared_ptr<const AccountContext> account, std::shared_ptr<SessionSlot> session);

  // A copy of the session; Service AUTH_INVALID_TOKEN "请先登录 VYR 账号" when signed out,
  // Transport "登录会话不可用" when the session lock is broken.
  std::expected<AccountSession, AccountApiError> access_token() const;
  // GET base URL + path; on Unauthorized one refresh and one more GET.
  std::expected<Bytes, AccountApiError> get_json(std::string_view path) const;
  // Refreshes, saves and installs the rotated session.
  std::expected<AccountSession, AccountApiError> refresh_session(const AccountSession& session) const;

  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_;
  std::shared_ptr<HttpTransport> transport_;
  std::shared_ptr<const AccountContext> account_;
  std::shared_ptr<SessionSlot> session_;
};

Headers managed_headers(std::string_view token, std::optional<std::string_view> idempotency_key = std::nullopt);
// Unauthorized -> Service AUTH_INVALID_TOKEN "登录已失效，请重新登录"; others unchanged.
AccountApiError session_expired_error(AccountApiError e);

struct SlotConfig;
// Slot kinds 0, 1, 2: assistant, summarizer, embedding.
std::expected<void, AiError> reject_managed_embeddings(int kind, const SlotConfig& slot);

}  // namespace vyr::ai
