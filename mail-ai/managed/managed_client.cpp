/*
 * Talks to the managed model service with the signed-in session's bearer token. A GET rejected as
 * Unauthorized triggers one token refresh, which saves the rotated tokens and installs them in the
 * shared session slot before a single retry. The file also builds request headers, turns a second
 * rejection into the sign-in-expired error, and checks whether a model slot's settings point at
 * the managed service.
 */
#include "mail-ai/managed/managed_client.hpp"

#include "libs/common/utf8.hpp"
#include "mail-ai/calls/call_preparation.hpp"

namespace vyr::ai {

ManagedClient::ManagedClient(std::string_view origin, std::shared_ptr<HttpTransport> transport,
                             std::shared_ptr<const AccountContext> account, std::shared_ptr<SessionSlot> session)
    : base_url_(trim_end_char(origin, '/')),
      transport_(std::move(transport)),
      account_(std::move(account)),
      session_(std::move(session)) {}

Headers managed_headers(std::string_view token, std::optional<std::string_view> idempotency_key) {
  Headers h{{"Authorization", "Bearer " + std::string(token)}};
  if (idempotency_key) h.emplace_back("Idempotency-Key", std::string(*idempotency_key));
  return h;
}

AccountApiError session_expired_error(AccountApiError e) {
  if (e.kind == AccountApiError::Kind::Unauthorized) return AccountApiError::service("AUTH_INVALID_TOKEN", "登录已失效，请重新登录");
  return e;
}

std::expected<AccountSession, AccountApiError> ManagedClient::access_token() const {
  auto [guard, marked] = session_->lock();
  // A marked session lock is reported as a transport failure and the slot is not read.
  if (marked) return std::unexpected(AccountApiError::of(AccountApiError::Kind::Transport, "登录会话不可用"));
  if (!*guard) return std::unexpected(AccountApiError::service("AUTH_INVALID_TOKEN", "请先登录 VYR 账号"));
  return **guard;
}

std::expected<AccountSession, AccountApiError> ManagedClient::refresh_session(const AccountSession& session) const {
  // The network refresh and the save run without the session lock; the slot is replaced only after
  // the rotated tokens are stored, so a failed save leaves the old session installed.
  auto pair = refresh_account_tokens(*account_, *transport_, session.refresh_token);
  if (!pair) return std::unexpected(AccountApiError::service(pair.error().code, pair.error().message));
  AccountSession rotated = session;
  rotated.access_token = pair->access_token;
  rotated.refresh_token = pair->refresh_token;
  if (auto saved = save_stored_session(*account_, rotated); !saved)
    return std::unexpected(AccountApiError::service(saved.error().code, saved.error().message));
  auto [guard, marked] = session_->lock();
  if (marked) return std::unexpected(AccountApiError::of(AccountApiError::Kind::Transport, "登录会话不可用"));
  *guard = rotated;
  return rotated;
}

std::expected<Bytes, AccountApiError> ManagedClient::get_json(std::string_view path) const {
  auto session = access_token();
  if (!session) return std::unexpected(session.error());
  std::string url = base_url_ + std::string(path);
  auto reply = transport_->get_json(url, managed_headers(session->access_token));
  // Success, and any failure other than Unauthorized, is returned unchanged; only Unauthorized
  // earns the refresh.
  if (reply || reply.error().kind != AccountApiError::Kind::Unauthorized) return reply;
  auto fresh = refresh_session(*session);
  if (!fresh) return std::unexpected(fresh.error());
  auto again = transport_->get_json(url, managed_headers(fresh->access_token));
  // A rejection even with the fresh token becomes the "登录已失效" error, since another refresh would
  // not help.
  if (!again) return std::unexpected(session_expired_error(again.error()));
  return again;
}

std::expected<void, AiError> reject_managed_embeddings(int kind, const SlotConfig& slot) {
  bool provider = slot.provider_id == "vyr-managed", format = slot.format == "vyr_managed",
       base = slot.base_url == "vyr-managed";
  // A slot with none of the three managed markers is not this check's concern.
  if (!provider && !format && !base) return {};
  // Any managed marker on the embedding slot (kind 2) is refused outright.
  if (kind == 2) return std::unexpected(AiError{"INVALID_ARGUMENT", "VYR 托管尚未开放向量计量，请为语义搜索配置 BYOK"});
  bool model = !utf8::trim(slot.model_id).empty();
  // Otherwise all three markers and a non-blank model id are required; a partial mix, such as the
  // managed provider with another base URL, is refused.
  if (provider && format && base && model) return {};
  return std::unexpected(AiError{"INVALID_ARGUMENT", "请选择 VYR 托管模型，托管端点由 VYR 管理"});
}

}  // namespace vyr::ai
